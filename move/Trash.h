// The desktop trash as freedesktop.org lays it out: a file moves into `files/` of a trash folder
// and a `<name>.trashinfo` beside it in `info/` says where it came from and when it was trashed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace glowmark {

struct TrashOptions {
  // Where /proc is; the mount table decides which trash folder serves a file.
  std::filesystem::path procRoot = "/proc";
};

// Moves `path` (a file or a folder) into the trash. Files on the file system of the user's data
// folder go to `$XDG_DATA_HOME/Trash`; files elsewhere go to the trash of the top folder of their
// file system (`.Trash/<uid>` when an administrator prepared a sticky `.Trash`, else
// `.Trash-<uid>`). File systems that hold no user data (tmpfs, proc and the like) have no trash:
// that is a failure. Answers the path in the trash, or nullopt with the reason in `error`.
std::optional<std::filesystem::path> trashItem(const std::filesystem::path& path,
                                               std::string* error = nullptr,
                                               const TrashOptions& options = {});

// A path as a trash information file writes it: percent-encoded, slashes kept.
std::string encodeTrashInfoPath(const std::string& path);

}  // namespace glowmark
