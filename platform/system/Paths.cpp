/*
 * POSIX helpers for per-user folders and files. homeDirectory and the XDG getters accept only
 * absolute paths, falling back from the environment to the password database. Writes go through a
 * same-folder temporary file that is synced, renamed over the target, and followed by a sync of
 * the folder. readStoredFile refuses anything but a regular file within a size limit, and
 * narrowPermissions and moveDamagedFileAside let a caller tighten or set aside such files.
 * Failures are reported as diagnostics and, where a parameter allows it, returned as an errno
 * value.
 */
#include "platform/system/Paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Diagnostics.h"

namespace platform {
namespace {

std::string errnoText(int error) {
  return std::strerror(error);
}

void reportError(const std::string& message) {
  reportDiagnostic(DiagnosticLevel::Error, message);
}

// A set, absolute variable wins; an unset, empty or relative one falls back to the given folder
// below the home folder, and no home folder gives an empty path.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
  const char* value = ::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  std::filesystem::path home = homeDirectory();
  if (home.empty()) return {};
  return home / fallbackBelowHome;
}

// Flushes a folder's entries (a rename inside it) to disk.
bool syncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // EINVAL counts as success.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path homeDirectory() {
  // A relative HOME would put every folder below whatever the current directory happens to be;
  // like a relative XDG variable, it is passed over.
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);

  // sysconf may answer -1 when there is no limit, in which case the buffer starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    // On ERANGE the buffer doubles, 16384, 32768 and so on up to 1 MiB; after that the last result
    // is used as it is.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  // A missing entry or a relative home folder in the password database gives an empty path, just
  // as a relative HOME is refused.
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') return {};
  return std::filesystem::path(result->pw_dir);
}

std::filesystem::path xdgConfigHome() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path xdgDataHome() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path xdgCacheHome() {
  return xdgFolder("XDG_CACHE_HOME", ".cache");
}
std::filesystem::path xdgStateHome() {
  return xdgFolder("XDG_STATE_HOME", ".local/state");
}

bool createDirectories(const std::filesystem::path& path, mode_t mode, int* errorNumber) {
  if (path.empty()) {
    reportError("cannot create a folder with an empty path");
    if (errorNumber) *errorNumber = ENOENT;
    return false;
  }
  // Walk down from the root, creating what is missing, so that every new folder gets `mode`.
  std::filesystem::path current;
  // lexically_normal removes "." and folds "x/.." first. For "/home/u/app" the root is skipped,
  // "/home" and "/home/u" exist as folders and are passed over, and only "app" is created. mkdir
  // applies the umask to `mode`. A relative path is created below the current directory.
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // Something other than a folder in the way is reported as ENOTDIR rather than EEXIST.
    if (error == EEXIST) error = ENOTDIR;
    reportError("cannot create folder " + current.string() + ": " + errnoText(error));
    if (errorNumber) *errorNumber = error;
    return false;
  }
  return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || !path.has_filename()) {
    reportError("cannot write a file without a name: '" + path.string() + "'");
    return false;
  }
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";

  // The temporary file sits in the target's folder so that the rename stays on one file system;
  // "/d/a.plist" gives "/d/.a.plist.tmp-" plus six characters chosen by mkostemp.
  std::string pattern = (directory / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    reportError("cannot create a temporary file in " + directory.string() + ": " +
                errnoText(errno));
    return false;
  }
  // Each failure after the temporary file exists closes and unlinks it, so the target is never
  // touched by a failed write.
  auto fail = [&](const std::string& what, int error) {
    ::close(fd);
    ::unlink(pattern.c_str());
    reportError("cannot write " + path.string() + ": " + what + ": " + errnoText(error));
    return false;
  };

  // mkostemp creates the file as 0600; fchmod sets the exact `mode`, which the umask does not
  // alter.
  if (::fchmod(fd, mode) != 0) return fail("fchmod", errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // Short writes continue from where they stopped, and an interrupted write is retried.
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The data is on disk before the rename, so the name never points at content that a crash could
  // lose.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    reportError("cannot write " + path.string() + ": close: " + errnoText(error));
    return false;
  }
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    reportError("cannot write " + path.string() + ": rename: " + errnoText(error));
    return false;
  }
  if (!syncDirectory(directory)) {
    // The new content is in place; only its durability across a power loss is in doubt.
    reportDiagnostic(DiagnosticLevel::Warning,
                     "cannot flush folder " + directory.string() + ": " + errnoText(errno));
  }
  return true;
}

// The whole file is read with no size limit. On success `errorNumber` is set to 0, and an open
// folder is refused up front as EISDIR.
std::optional<std::string> readFile(const std::filesystem::path& path, int* errorNumber) {
  auto fail = [&](int error) -> std::optional<std::string> {
    if (errorNumber != nullptr) *errorNumber = error;
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(EISDIR);
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (errorNumber != nullptr) *errorNumber = 0;
  return content;
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

StoredFileRead readStoredFile(const std::filesystem::path& path, std::size_t maxBytes) {
  using Outcome = StoredFileRead::Outcome;
  StoredFileRead result;
  auto fail = [&](Outcome outcome, int error, std::string problem) {
    result.outcome = outcome;
    result.errorNumber = error;
    result.problem = std::move(problem);
    result.content.clear();
    return result;
  };
  auto notRegular = [&](mode_t mode) {
    return fail(Outcome::NotRegular, 0, std::string(kindOf(mode)) + ", not a regular file");
  };
  auto tooLarge = [&](unsigned long long size) {
    return fail(Outcome::TooLarge, EFBIG,
                std::to_string(size) + " bytes or more, more than the limit of " +
                    std::to_string(maxBytes));
  };

  // Look before opening: opening a device can have effects of its own.
  struct stat info {};
  // Only ENOENT counts as Missing; every other stat error is Unreadable.
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return fail(error == ENOENT ? Outcome::Missing : Outcome::Unreadable, error, errnoText(error));
  }
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);

  // O_NONBLOCK: should a pipe have taken the file's place since, opening it does not wait for a
  // writer. The opened file is checked again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return fail(error == ENOENT ? Outcome::Missing : Outcome::Unreadable, error, errnoText(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The opened file is checked again because something else may have taken the path between the
  // stat and the open.
  if (::fstat(fd, &info) != 0) return fail(Outcome::Unreadable, errno, errnoText(errno));
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  // The size from fstat is checked first, but the file can still grow while it is read, so the
  // loop below enforces the limit as well.
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
    return tooLarge(static_cast<unsigned long long>(info.st_size));
  }

  result.content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    // One byte more than the limit tells a file that grew past it from one that ends there.
    const std::size_t room = maxBytes + 1 - result.content.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Outcome::Unreadable, errno, errnoText(errno));
    }
    result.content.append(buffer, static_cast<std::size_t>(n));
    if (result.content.size() > maxBytes) return tooLarge(result.content.size());
  }
  result.outcome = Outcome::Read;
  return result;
}

// lstat keeps symlinks from being followed: a link, a missing path, a mode already within
// `allowed` or a failed chmod all give nullopt. Otherwise the old mode is returned; 0644 with
// allowed 0600 leaves 0044 outside, so the file becomes 0600 and 0644 is returned.
std::optional<mode_t> narrowPermissions(const std::filesystem::path& path, mode_t allowed) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  const mode_t current = info.st_mode & 07777;
  if ((current & ~allowed) == 0) return std::nullopt;
  if (::chmod(path.c_str(), current & allowed) != 0) {
    reportError("cannot narrow the permissions of " + path.string() + ": " + errnoText(errno));
    return std::nullopt;
  }
  return current;
}

std::optional<std::filesystem::path> moveDamagedFileAside(const std::filesystem::path& file,
                                                          int* errorNumber) {
  std::string stamp = "unknown-time";
  // The UTC stamp has the form year-month-day, "T", hour-minute-second, "Z"; if the time cannot be
  // split up, "unknown-time" is used.
  const time_t seconds = WallClock::to_time_t(Clock::shared()->now());
  struct tm parts {};
  if (::gmtime_r(&seconds, &parts) != nullptr) {
    char buffer[32];
    stamp.assign(buffer, ::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts));
  }
  const std::string base = file.string() + ".damaged-" + stamp;
  int error = 0;
  // Up to 1000 names are tried: the base, then base-2 through base-1000. RENAME_NOREPLACE turns a
  // taken name into EEXIST, so the next name is tried; any other error stops the loop.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // Kernels or file systems without RENAME_NOREPLACE answer EINVAL or ENOSYS; in that case an
    // existing name is treated as EEXIST, and otherwise a plain rename is used.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace; check first instead.
      std::error_code ec;
      if (std::filesystem::exists(target, ec)) {
        errno = EEXIST;
      } else {
        rc = ::rename(file.c_str(), target.c_str());
      }
    }
    if (rc == 0) return std::filesystem::path(target);
    error = errno;
    if (error != EEXIST) break;
  }
  // After all 1000 names are taken the error is EEXIST; otherwise it is the error that stopped the
  // loop.
  if (errorNumber) *errorNumber = error;
  return std::nullopt;
}

}  // namespace platform
