// The per-user secret store as files: one XML property list per service, readable only by its
// owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Keychain.h"
#include "platform/system/PropertyList.h"

namespace platform {

// A service's file that cannot be read as a property-list dictionary (also a named pipe, a device
// or a folder in its place, or a file larger than kMaxStoredFileSize) is moved aside with a
// Warning and the service starts empty; it is never written over.
class FileKeychain final : public Keychain {
 public:
  // The default folder is $XDG_DATA_HOME/<bundle id>/Keychain.
  explicit FileKeychain(std::filesystem::path directory = defaultDirectory());
  static std::filesystem::path defaultDirectory();

  KeychainStatus add(const KeychainItem& item) override;
  KeychainStatus copyMatching(const std::string& service, const std::string& account,
                              std::vector<std::uint8_t>* data) override;
  KeychainStatus remove(const std::string& service,
                        const std::optional<std::string>& account) override;

  // Every item in the folder, service by service. A file whose name is not one this store would
  // give its service (written by hand, or a service name with "/" in it) is left out.
  std::vector<KeychainItem> allItems();

 private:
  // The whole file: items are the data entries; any other entry (written by another version)
  // is kept as it is whenever the file is rewritten.
  using Items = plist::Dictionary;
  std::filesystem::path fileFor(const std::string& service) const;
  std::optional<Items> load(const std::string& service);
  bool save(const std::string& service, const Items& items);
  // Once per instance, before the first use: narrows the folder to 0700 and the files in it to
  // 0600 where an earlier version or a wide umask left them open to others (each one a Warning).
  void narrowPermissionsOnce();

  std::mutex mutex_;
  std::filesystem::path directory_;
  bool permissionsChecked_ = false;  // guarded by mutex_
};

}  // namespace platform
