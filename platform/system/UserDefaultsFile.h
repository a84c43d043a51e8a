// Preferences stored as one XML property-list file per domain.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/PropertyList.h"
#include "platform/system/UserDefaults.h"

namespace platform {

// One XML property-list file.
class FileUserDefaultsBackend final : public UserDefaultsBackend {
 public:
  explicit FileUserDefaultsBackend(std::filesystem::path file);
  // The file of `domain` for the application `bundleIdentifier`:
  // $XDG_CONFIG_HOME/<bundleIdentifier>/<domain>.plist. Characters that cannot be part of a file
  // name ('/' and NUL) become '_', and a name that would be empty or a dot folder is prefixed.
  static std::filesystem::path fileForDomain(const std::string& bundleIdentifier,
                                             const std::string& domain);

  const std::filesystem::path& file() const { return file_; }

  // A missing file is an empty store. Only a regular file of at most kMaxStoredFileSize bytes is
  // read (see readStoredFile); a named pipe, a device, a folder or a larger file in its place is
  // damage like a file that is not a property-list dictionary: it is renamed
  // to "<name>.damaged-<UTC yyyymmddTHHMMSSZ>" (with "-2", "-3"... when that exists), reported as
  // a Warning naming both paths, and the store starts empty. If it cannot be moved, it is left
  // alone and later saves fail rather than replace it.
  std::optional<plist::Dictionary> load() override;
  bool save(const plist::Dictionary& entries) override;

 private:
  std::filesystem::path file_;
  // Set when a damaged file could not be moved aside: it is then never written over.
  std::atomic<bool> keepDamagedFile_{false};
};

}  // namespace platform
