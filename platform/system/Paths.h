// The user's home and per-user folders, and the file operations everything that persists state
// relies on: creating folders with a given mode and replacing a file atomically.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// $HOME when set and absolute, otherwise the password database entry of the current user (a
// relative HOME is ignored, as relative XDG variables are). Empty only when neither is available.
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME when set, non-empty and absolute; otherwise ~/.config.
std::filesystem::path xdgConfigHome();
// $XDG_DATA_HOME when set, non-empty and absolute; otherwise ~/.local/share.
std::filesystem::path xdgDataHome();
// $XDG_CACHE_HOME when set, non-empty and absolute; otherwise ~/.cache.
std::filesystem::path xdgCacheHome();
// $XDG_STATE_HOME when set, non-empty and absolute; otherwise ~/.local/state.
std::filesystem::path xdgStateHome();

// Creates `path` and any missing parents; folders created here get `mode` (before the umask).
// Folders that already exist keep their mode. Returns false, with an Error diagnostic and the
// errno value in `errorNumber` when given, on failure.
bool createDirectories(const std::filesystem::path& path, mode_t mode = 0700,
                       int* errorNumber = nullptr);

// Replaces the file at `path` with `bytes`: the data go to a temporary file in the same folder,
// which is flushed to disk and then renamed over the target, so a reader sees either the old
// content or the new, never a part. The folder must exist. The file gets `mode`. Returns false,
// with an Error diagnostic, on failure; the old content is then untouched.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// The whole content of a file; nullopt when it cannot be read, with the errno value in
// `errorNumber` when given (ENOENT for a missing file). Reports nothing: a missing file is often
// expected, and the caller knows what a failure means.
std::optional<std::string> readFile(const std::filesystem::path& path, int* errorNumber = nullptr);

// What readStoredFile found.
struct StoredFileRead {
  enum class Outcome {
    Read,        // `content` holds the whole file
    Missing,     // nothing at the path
    NotRegular,  // a named pipe, device, socket or folder (also behind a symbolic link)
    TooLarge,    // more than the limit
    Unreadable,  // open or read failed; `errorNumber` says why
  };
  Outcome outcome = Outcome::Missing;
  std::string content;
  int errorNumber = 0;
  // What is wrong, for a message: "a named pipe, not a regular file", "9000000 bytes, more than
  // the limit of 8388608", or the errno text.
  std::string problem;
};

// Settings, preferences and secret-store files are far smaller than this; a larger one is damage
// (and reading it whole would cost several times its size in memory).
inline constexpr std::size_t kMaxStoredFileSize = 8 * 1024 * 1024;

// Reads a file that the program itself stores (preferences, secrets, bundle information): only a
// regular file (a symbolic link to one is followed), opened without blocking, so a named pipe or a
// device in its place is answered at once instead of hanging or reading without end; and only up
// to `maxBytes`. Reports nothing.
StoredFileRead readStoredFile(const std::filesystem::path& path,
                              std::size_t maxBytes = kMaxStoredFileSize);

// Clears the permission bits of `path` outside `allowed` (group and other access, say), without
// following a symbolic link. Answers the mode it had when it was narrowed; nothing when it was
// within `allowed` already, is missing or is a symbolic link, or cannot be changed (then with an
// Error diagnostic).
std::optional<mode_t> narrowPermissions(const std::filesystem::path& path, mode_t allowed);

// Renames a damaged file to "<name>.damaged-<UTC yyyymmddTHHMMSSZ>" (with "-2", "-3"... when
// that exists), so that it is kept for inspection and never written over. Answers the new path,
// or nothing with the errno in `errorNumber`.
std::optional<std::filesystem::path> moveDamagedFileAside(const std::filesystem::path& file,
                                                          int* errorNumber = nullptr);

}  // namespace platform
