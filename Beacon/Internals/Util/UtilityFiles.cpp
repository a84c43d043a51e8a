// Utility: files under the SDK's own directory. The directory and every folder in it are
// readable by their owner only (0700), every file in it too (0600): stored logs carry user data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/ProcessInfo.h"

namespace beacon {
namespace {

// Serialises the SDK's file operations and the one-time computation of the SDK directory. A leaf:
// every public operation takes it once and works through the `...Locked` helpers below, which
// never take it again; nothing that takes another lock of the SDK is called under it.
std::mutex& utilityLock() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& directorySlot() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::main();
  std::string id = bundle ? bundle->bundleIdentifier() : std::string();
  if (id.empty()) id = platform::ProcessInfo::shared()->processName();
  return id;
}

// A relative component that stays inside the directory it is joined to.
bool isSafeComponent(std::string_view component) {
  if (component.empty()) return false;
  const std::filesystem::path p(component);
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

void narrowAndLog(const std::filesystem::path& path, mode_t allowed) {
  if (auto previous = platform::narrowPermissions(path, allowed)) {
    BKLOG_WARNING(kBeaconLogTag, "{} was accessible to others (mode {:04o}); narrowed to {:04o}.",
                  path.string(), *previous, *previous & allowed);
  }
}

// Narrows the SDK directory and everything in it that others could read or write, as left by an
// earlier version or a wide umask. Symbolic links are neither followed nor changed.
void narrowDirectoryTree(const std::filesystem::path& root) {
  narrowAndLog(root, kFolderMode);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (std::filesystem::is_directory(status)) {
      narrowAndLog(it->path(), kFolderMode);
    } else if (std::filesystem::is_regular_file(status)) {
      narrowAndLog(it->path(), kFileMode);
    }
  }
}

// Writes the file in place (not atomically), creating it readable by its owner only.
bool writeFileInPlace(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, kFileMode) == 0;
  for (std::size_t written = 0; ok && written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

namespace {

bool createDirectoryLocked(const std::filesystem::path& url) {
  // Folders created here are private to the user (the platform call reports why it failed).
  int error = 0;
  if (!platform::createDirectories(url, kFolderMode, &error)) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create directory at {}: {}", url.string(),
                std::strerror(error));
    return false;
  }
  Utility::disableBackupForDirectoryURL(url);
  return true;
}

bool deleteFileLocked(const std::filesystem::path& url) {
  std::error_code ec;
  std::filesystem::remove_all(url, ec);
  if (ec) {
    BKLOG_DEBUG(kBeaconLogTag, "Couldn't remove item at {}: {}", url.string(), ec.message());
    return false;
  }
  return true;
}

std::filesystem::path directoryLocked() {
  auto& dir = directorySlot();
  if (!dir) {
    dir = platform::xdgDataHome() / mainBundleIdentifier() / kSdkDirectoryName;
    if (createDirectoryLocked(*dir)) narrowDirectoryTree(*dir);
  }
  return *dir;
}

std::optional<std::filesystem::path> fullUrlLocked(std::string_view component) {
  if (!isSafeComponent(component)) return std::nullopt;
  return directoryLocked() / component;
}

}  // namespace

std::filesystem::path Utility::beaconDirectoryURL() {
  std::lock_guard lock(utilityLock());
  return directoryLocked();
}

void Utility::resetBeaconDirectory() {
  std::lock_guard lock(utilityLock());
  directorySlot().reset();
}

std::optional<std::filesystem::path> Utility::fullURLForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  return fullUrlLocked(component);
}

bool Utility::fileExistsForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  std::error_code ec;
  return url && std::filesystem::exists(*url, ec);
}

std::optional<std::filesystem::path> Utility::createFileAtPathComponent(
    std::string_view component, const std::optional<Bytes>& data, bool atomically,
    bool forceOverwrite) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  if (!url) return std::nullopt;
  std::error_code ec;
  if (!forceOverwrite && std::filesystem::exists(*url, ec)) return url;
  createDirectoryLocked(url->parent_path());
  const std::string_view bytes =
      data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
           : std::string_view();
  bool written = false;
  if (atomically) {
    written = platform::writeFileAtomically(*url, bytes, 0600);
  } else {
    written = writeFileInPlace(*url, bytes);
  }
  if (!written) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create new file at path {}", url->string());
    return std::nullopt;
  }
  return url;
}

std::optional<std::filesystem::path> Utility::createDirectoryForPathComponent(
    std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  if (!url || !createDirectoryLocked(*url)) return std::nullopt;
  return url;
}

std::optional<Bytes> Utility::loadDataForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  if (!url) return std::nullopt;
  std::ifstream in(*url, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool Utility::deleteItemForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  if (!url) return false;
  return deleteFileLocked(*url);
}

bool Utility::deleteFileAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(utilityLock());
  return deleteFileLocked(url);
}

std::optional<std::vector<std::filesystem::path>> Utility::contentsOfDirectory(
    std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullUrlLocked(component);
  if (!url) return std::nullopt;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(*url, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    BKLOG_DEBUG(kBeaconLogTag, "Couldn't get files in the directory \"{}\": {}", url->string(),
                ec.message());
    return std::nullopt;
  }
  return entries;
}

bool Utility::createFileAtPath(const std::filesystem::path& path, const Bytes& contents) {
  std::lock_guard lock(utilityLock());
  return platform::writeFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()),
      0600);
}

bool Utility::createDirectoryAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(utilityLock());
  return createDirectoryLocked(url);
}

bool Utility::disableBackupForDirectoryURL(const std::filesystem::path& url) {
  // Backup tools skip a folder that carries a cache directory tag, with everything inside it, so
  // a folder below a tagged one is excluded already.
  static constexpr std::string_view kTag =
      "Signature: 8a477f597d28d172789f06886806bc55\n"
      "# This folder holds data that a backup need not keep.\n";
  std::error_code ec;
  for (auto dir = url; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CACHEDIR.TAG", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  const auto tag = url / "CACHEDIR.TAG";
  if (!platform::writeFileAtomically(tag, kTag, 0600)) {
    BKLOG_ERROR(kBeaconLogTag, "Error excluding {} from iCloud backup {}", url.string(),
                "cannot write CACHEDIR.TAG");
    return false;
  }
  return true;
}

}  // namespace beacon
