// The SDK's one gateway to its small persistent values in the application's standard
// user-defaults domain. Callers pass short keys ("InstallId"); every key is stored with the prefix
// "BKBeacon". Values stored by older SDK versions under older names are moved once per service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/system/PropertyList.h"
#include "platform/system/UserDefaults.h"

namespace beacon {

inline constexpr const char* kBeaconUserDefaultsPrefix = "BKBeacon";

// In a migration table: every stored key that begins with `keyPrefix`.
class UserDefaultsPrefixKey {
 public:
  explicit UserDefaultsPrefixKey(std::string prefix) : keyPrefix_(std::move(prefix)) {}
  const std::string& keyPrefix() const { return keyPrefix_; }

  friend bool operator==(const UserDefaultsPrefixKey&, const UserDefaultsPrefixKey&) = default;

 private:
  std::string keyPrefix_;
};

// The old key of a migration entry: a key, a prefix key, or a property-list value, which is
// accepted as a key only when it is a string (anything else is a programming error).
using UserDefaultsOldKey = std::variant<std::string, UserDefaultsPrefixKey, platform::plist::Value>;

// One entry of a migration table: the value under the old key (or each key with the old prefix)
// moves to the new key (followed by the rest of the old key after the prefix). Both keys are
// complete stored keys; no prefix is added.
struct UserDefaultsMigrationEntry {
  std::string newKey;
  UserDefaultsOldKey oldKey;
};

using UserDefaultsMigrationTable = std::vector<UserDefaultsMigrationEntry>;

// The SDK core's table, migrated for the service "Beacon".
const UserDefaultsMigrationTable& beaconUserDefaultsMigrationTable();
// The analytics service's table, migrated for the service "Analytics".
const UserDefaultsMigrationTable& analyticsUserDefaultsMigrationTable();

// Has no state of its own: every call goes to the store it was given, or (the shared instance) to
// `platform::UserDefaults::standard()` as it is at the time, which is safe for use from any
// thread.
class BeaconUserDefaults {
 public:
  explicit BeaconUserDefaults(std::shared_ptr<platform::UserDefaults> store = nullptr)
      : store_(std::move(store)) {}

  static std::shared_ptr<BeaconUserDefaults> shared();
  static void resetSharedInstance();

  // The value of the prefixed key; nothing when absent.
  std::optional<platform::plist::Value> objectForKey(std::string_view key) const;
  // Stores the value under the prefixed key; nothing removes it.
  void setObject(std::optional<platform::plist::Value> value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  // A switch stored under the prefixed key: a boolean or a number (not 0 is on); the default when
  // absent or of another kind.
  bool boolForKey(std::string_view key, bool defaultValue) const;

  // "BKBeacon" followed by the key. A key that already has the prefix is a programming error
  // (asserted); it is prefixed all the same.
  std::string getBeaconKeyFrom(std::string_view key) const;

  // Moves the values of the table's old keys to their new keys, unless this was done for the
  // service before (a marker in the store says so). The marker is written either way.
  void migrateKeys(const UserDefaultsMigrationTable& table, std::string_view service);

  // Moves one value from the old key to the new key, both as given (not prefixed), replacing what
  // the new key held. Nothing happens without a value.
  void swapKeys(const std::string& oldKey, const std::string& newKey,
                const std::optional<platform::plist::Value>& value);

 private:
  std::shared_ptr<platform::UserDefaults> store() const;

  const std::shared_ptr<platform::UserDefaults> store_;
};

}  // namespace beacon
