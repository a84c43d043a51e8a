/*
 * Implements the prefixed key-value gateway and the one-time key migration. Reads and writes go
 * through getBeaconKeyFrom, which adds the prefix, and then to store(), resolved again on every
 * call. migrateKeys works on complete, unprefixed stored keys and moves each value with swapKeys.
 * It then records a per-service marker through the prefixed setObject, so a second call for the
 * same service does nothing.
 */
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"

#include <fmt/format.h>

#include "Beacon/Internals/Util/Assert.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Once.h"
#include "platform/system/UserDefaults.h"

namespace beacon {
namespace {

// A function-local static, built on first use, so shared() and resetSharedInstance() always reach
// the same slot.
platform::SharedInstance<BeaconUserDefaults>& beaconUserDefaultsSlot() {
  static platform::SharedInstance<BeaconUserDefaults> slot;
  return slot;
}

}  // namespace

const UserDefaultsMigrationTable& beaconUserDefaultsMigrationTable() {
  // Allocated once and never freed, so the reference stays valid during static destruction too. A
  // prefix entry such as the first moves every key that begins with the old prefix:
  // "BKChannelStartTimerX" becomes "BKBeaconChannelStartTimerX".
  static const auto* table = new UserDefaultsMigrationTable{
      {"BKBeaconChannelStartTimer", UserDefaultsPrefixKey("BKChannelStartTimer")},
      {"BKBeaconPastDevices", std::string("pastDevicesKey")},
      {"BKBeaconInstallId", std::string("BKInstallId")},
      {"BKBeaconBeaconIsEnabled", std::string("BKBeaconIsEnabled")},
      {"BKBeaconEncryptionKeyMetadata", std::string("BKEncryptionKeyMetadata")},
      {"BKBeaconSessionIdHistory", std::string("SessionIdHistory")},
      {"BKBeaconUserIdHistory", std::string("UserIdHistory")},
  };
  return *table;
}

const UserDefaultsMigrationTable& analyticsUserDefaultsMigrationTable() {
  static const auto* table = new UserDefaultsMigrationTable{
      {"BKBeaconAnalyticsIsEnabled", UserDefaultsPrefixKey("kBKAnalyticsIsEnabledKey")},
      {"BKBeaconPastSessions", std::string("pastSessionsKey")},
  };
  return *table;
}

std::shared_ptr<BeaconUserDefaults> BeaconUserDefaults::shared() {
  return beaconUserDefaultsSlot().get();
}

void BeaconUserDefaults::resetSharedInstance() {
  beaconUserDefaultsSlot().reset();
}

std::shared_ptr<platform::UserDefaults> BeaconUserDefaults::store() const {
  // Without a store of its own, the instance follows whatever standard() returns at the time of
  // each call.
  return store_ ? store_ : platform::UserDefaults::standard();
}

std::optional<platform::plist::Value> BeaconUserDefaults::objectForKey(std::string_view key) const {
  return store()->objectForKey(getBeaconKeyFrom(key));
}

void BeaconUserDefaults::setObject(std::optional<platform::plist::Value> value,
                                   std::string_view key) {
  store()->setObject(std::move(value), getBeaconKeyFrom(key));
}

bool BeaconUserDefaults::boolForKey(std::string_view key, bool defaultValue) const {
  const auto value = objectForKey(key);
  if (!value) return defaultValue;
  if (auto flag = value->asBool()) return *flag;
  if (auto number = value->asInteger()) return *number != 0;
  return defaultValue;
}

void BeaconUserDefaults::removeObjectForKey(std::string_view key) {
  store()->removeObject(getBeaconKeyFrom(key));
}

std::string BeaconUserDefaults::getBeaconKeyFrom(std::string_view key) const {
  BK_ASSERT(kBeaconLogTag, !key.starts_with(kBeaconUserDefaultsPrefix),
            "Please do not prepend the key with 'BKBeacon'. It's done automatically.");
  return kBeaconUserDefaultsPrefix + std::string(key);
}

void BeaconUserDefaults::migrateKeys(const UserDefaultsMigrationTable& table,
                                     std::string_view service) {
  // For service "Beacon" the marker is "310BeaconUserDefaultsMigratedKey", stored as
  // "BKBeacon310BeaconUserDefaultsMigratedKey" once prefixed.
  const std::string marker = fmt::format("310{}UserDefaultsMigratedKey", service);
  if (objectForKey(marker)) return;
  BKLOG_VERBOSE(kBeaconLogTag, "Migrating the old NSDefaults keys to new ones.");

  const auto store = this->store();
  for (const auto& entry : table) {
    const std::string* oldKey = std::get_if<std::string>(&entry.oldKey);
    if (const auto* value = std::get_if<platform::plist::Value>(&entry.oldKey)) {
      // A property-list value counts as a key only when asString() gives one. Otherwise oldKey
      // stays null, and since the entry is not a prefix key either, it reaches the assertion.
      oldKey = value->asString();
    }
    if (oldKey != nullptr) {
      swapKeys(*oldKey, entry.newKey, store->objectForKey(*oldKey));
    } else if (const auto* prefixKey = std::get_if<UserDefaultsPrefixKey>(&entry.oldKey)) {
      const std::string& prefix = prefixKey->keyPrefix();
      for (const std::string& key : store->keys()) {
        if (!key.starts_with(prefix)) continue;
        swapKeys(key, entry.newKey + key.substr(prefix.size()), store->objectForKey(key));
      }
    } else {
      BK_ASSERT(kBeaconLogTag, false, "Unsupported type");
    }
  }
  // Written after the loop, so a run cut short before this point is repeated by the next call;
  // values already moved are then absent at their old keys and are skipped by swapKeys.
  setObject(true, marker);
}

void BeaconUserDefaults::swapKeys(const std::string& oldKey, const std::string& newKey,
                                  const std::optional<platform::plist::Value>& value) {
  // Moving a key onto itself would delete the value it just wrote.
  if (!value || oldKey == newKey) return;
  const auto store = this->store();
  store->setObject(*value, newKey);
  store->removeObject(oldKey);
  BKLOG_VERBOSE(kBeaconLogTag, "Migrating key {} -> {}", oldKey, newKey);
}

}  // namespace beacon
