/*
 * Moves a file or folder into a freedesktop.org trash. trashItem resolves the item's folder, then
 * reads the mount table: when the item shares a mount with the home trash, or either mount is
 * unknown, the home trash is used, otherwise the trash at the top of the item's own mount. It then
 * claims a free name by creating the information file exclusively before renaming the item into
 * files/. The helpers create trash folders with mode 0700, accept an administrator's .Trash, and
 * format the deletion date.
 */
#include "move/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "move/Mounts.h"
#include "platform/system/Paths.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

// File systems that keep no user data across boots or hold none at all.
const std::set<std::string>& systemInternalTypes() {
  // A mount of one of these types that differs from the home trash's mount is refused rather than
  // given a trash.
  static const std::set<std::string> types = {
      "tmpfs",  "ramfs",   "proc",      "sysfs",    "devtmpfs",   "devpts",
      "cgroup", "cgroup2", "debugfs",   "tracefs",  "securityfs", "pstore",
      "bpf",    "mqueue",  "hugetlbfs", "configfs", "fusectl",    "autofs"};
  return types;
}

std::string errnoText(int error) {
  return std::strerror(error);
}

// The nearest folder at or above `path` that exists.
fs::path existingAncestor(fs::path path) {
  std::error_code ec;
  // The home trash may not exist yet, so its nearest existing ancestor stands in when finding its
  // mount; the loop stops at the root, whose parent is itself.
  while (!path.empty() && !fs::exists(path, ec)) {
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path;
}

bool makeFolder(const fs::path& path, std::string* error) {
  int errorNumber = 0;
  if (!platform::createDirectories(path, 0700, &errorNumber)) {
    if (error) *error = "cannot create " + path.string() + ": " + errnoText(errorNumber);
    return false;
  }
  return true;
}

// `.Trash/<uid>` of a top folder, when the administrator prepared `.Trash` as the freedesktop.org
// trash layout asks: a real folder (not a symbolic link) with the sticky bit.
std::optional<fs::path> adminTrash(const fs::path& top) {
  struct stat st {};
  const fs::path shared = top / ".Trash";
  // lstat, not stat, so a symbolic link named .Trash is refused; any failure here sends trashItem
  // to .Trash-<uid> instead.
  if (::lstat(shared.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0) return std::nullopt;
  const fs::path mine = shared / std::to_string(::getuid());
  std::string ignored;
  if (!makeFolder(mine / "files", &ignored) || !makeFolder(mine / "info", &ignored)) {
    return std::nullopt;
  }
  return mine;
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // Local time to the second, with no zone suffix.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string encodeTrashInfoPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Every other byte becomes "%" and two uppercase hex digits: a space becomes "%20".
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<fs::path> trashItem(const fs::path& path, std::string* error,
                                  const TrashOptions& options) {
  auto fail = [&](std::string why) -> std::optional<fs::path> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return fail(ec.message());
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) return fail(absolute.string() + ": " + errnoText(errno));
  // The item itself is moved, so only its folder's symbolic links are resolved.
  const fs::path folder = fs::canonical(absolute.parent_path(), ec);
  if (ec) return fail(absolute.parent_path().string() + ": " + ec.message());
  const fs::path item = folder / absolute.filename();
  // A path with no last name, such as "/", cannot be moved and is refused.
  if (absolute.filename().empty() || item == folder) return fail("cannot trash a root folder");

  const auto mounts = readMountInfo(options.procRoot);
  const auto itemMount = mountContaining(mounts, item);
  const fs::path homeTrash = platform::xdgDataHome() / "Trash";
  const auto homeMount =
      mountContaining(mounts, fs::weakly_canonical(existingAncestor(homeTrash), ec));

  fs::path trash;
  bool relativeInfoPath = false;
  fs::path top;
  // An unreadable mount table leaves both mounts unknown, so the home trash is used; rename then
  // fails when the item lies on another file system.
  if (!itemMount || !homeMount || itemMount->mountId == homeMount->mountId) {
    trash = homeTrash;
    if (!makeFolder(trash / "files", error) || !makeFolder(trash / "info", error)) {
      return std::nullopt;
    }
  } else {
    if (systemInternalTypes().count(itemMount->fileSystemType)) {
      return fail("Trashing on system internal mounts is not supported (" +
                  itemMount->fileSystemType + " at " + itemMount->mountPoint.string() + ")");
    }
    top = itemMount->mountPoint;
    // Top-folder trashes record the path relative to the mount point: "/media/usb/x" under
    // "/media/usb" is recorded as "x".
    relativeInfoPath = true;
    if (auto admin = adminTrash(top)) {
      trash = *admin;
    } else {
      trash = top / (".Trash-" + std::to_string(::getuid()));
      if (!makeFolder(trash / "files", error) || !makeFolder(trash / "info", error)) {
        return std::nullopt;
      }
    }
  }

  const std::string infoPath =
      relativeInfoPath ? item.lexically_relative(top).string() : item.string();
  const std::string info = "[Trash Info]\nPath=" + encodeTrashInfoPath(infoPath) +
                           "\nDeletionDate=" + deletionDate() + "\n";

  // The information file is created exclusively first: it claims the name, so two trashers never
  // pick the same one, and a crash leaves an information file rather than an orphaned item.
  const std::string base = item.filename().string();
  for (int attempt = 1; attempt < 10000; ++attempt) {
    // Names run "a", "a.2", "a.3" and so on up to 9999; ".1" is never used.
    const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
    const fs::path infoFile = trash / "info" / (name + ".trashinfo");
    const int fd =
        ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("cannot create " + infoFile.string() + ": " + errnoText(errno));
    }
    // A short write counts as a failure, and fsync puts the information file on disk before the
    // item moves.
    const bool written = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !synced) {
      ::unlink(infoFile.c_str());
      return fail("cannot write " + infoFile.string());
    }
    const fs::path target = trash / "files" / name;
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
      // An item without its information file; leave it and take the next name.
      ::unlink(infoFile.c_str());
      continue;
    }
    // rename moves the item only within one file system, which is why the trash is chosen on the
    // item's own mount; on failure the claimed information file is removed.
    if (::rename(item.c_str(), target.c_str()) != 0) {
      const int renameError = errno;
      ::unlink(infoFile.c_str());
      return fail("cannot move " + item.string() + " to " + target.string() + ": " +
                  errnoText(renameError));
    }
    return target;
  }
  return fail("no free name in " + trash.string());
}

}  // namespace glowmark
