// Utility: files under the SDK's own directory.
#include <fstream>
#include <mutex>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/ProcessInfo.h"

namespace beacon {
namespace {

// Serialises file operations and the one-time computation of the SDK directory.
std::recursive_mutex& utilityLock() {
  static std::recursive_mutex m;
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

}  // namespace

std::filesystem::path Utility::beaconDirectoryURL() {
  std::lock_guard lock(utilityLock());
  auto& dir = directorySlot();
  if (!dir) {
    dir = platform::xdgDataHome() / mainBundleIdentifier() / kSdkDirectoryName;
    createDirectoryAtURL(*dir);
  }
  return *dir;
}

void Utility::resetBeaconDirectory() {
  std::lock_guard lock(utilityLock());
  directorySlot().reset();
}

std::optional<std::filesystem::path> Utility::fullURLForPathComponent(std::string_view component) {
  if (!isSafeComponent(component)) return std::nullopt;
  return beaconDirectoryURL() / component;
}

bool Utility::fileExistsForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  std::error_code ec;
  return url && std::filesystem::exists(*url, ec);
}

std::optional<std::filesystem::path> Utility::createFileAtPathComponent(
    std::string_view component, const std::optional<Bytes>& data, bool atomically,
    bool forceOverwrite) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return std::nullopt;
  std::error_code ec;
  if (!forceOverwrite && std::filesystem::exists(*url, ec)) return url;
  createDirectoryAtURL(url->parent_path());
  const std::string_view bytes =
      data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
           : std::string_view();
  bool written = false;
  if (atomically) {
    written = platform::writeFileAtomically(*url, bytes, 0600);
  } else {
    std::ofstream out(*url, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written = static_cast<bool>(out.flush());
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
  auto url = fullURLForPathComponent(component);
  if (!url || !createDirectoryAtURL(*url)) return std::nullopt;
  return url;
}

std::optional<Bytes> Utility::loadDataForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return std::nullopt;
  std::ifstream in(*url, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool Utility::deleteItemForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return false;
  return deleteFileAtURL(*url);
}

bool Utility::deleteFileAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(utilityLock());
  std::error_code ec;
  std::filesystem::remove_all(url, ec);
  if (ec) {
    BKLOG_DEBUG(kBeaconLogTag, "Couldn't remove item at {}: {}", url.string(), ec.message());
    return false;
  }
  return true;
}

std::optional<std::vector<std::filesystem::path>> Utility::contentsOfDirectory(
    std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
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
  std::error_code ec;
  std::filesystem::create_directories(url, ec);
  if (ec) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create directory at {}: {}", url.string(), ec.message());
    return false;
  }
  disableBackupForDirectoryURL(url);
  return true;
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
