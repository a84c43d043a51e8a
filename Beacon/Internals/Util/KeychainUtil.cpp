/*
 * Stores, reads and deletes strings as byte items named by a service and a key in a
 * platform::Keychain. The short overloads use defaultServiceName(), which is derived from the main
 * bundle, and any null store argument means the process-wide store. storeString replaces an
 * existing item by removing it and adding it again. deleteStringForKey reads the current value
 * first so it can return it. Each outcome is logged and reported as a bool or as an empty
 * optional.
 */
#include "Beacon/Internals/Util/KeychainUtil.h"

#include <mutex>

#include "Beacon/Logger.h"
#include "platform/system/Bundle.h"
#include "platform/system/Keychain.h"

namespace beacon {
namespace {

using platform::Keychain;

// A null store means the process-wide one, so callers may pass nullptr or leave the argument out.
std::shared_ptr<Keychain> orShared(const std::shared_ptr<Keychain>& keychain) {
  return keychain ? keychain : Keychain::shared();
}

// Each byte becomes one char with no decoding, so an empty item gives an empty string.
std::string bytesToString(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string KeychainUtil::defaultServiceName() {
  // The name is built once per process under call_once, so concurrent first callers all see the
  // same finished string. With no main bundle the prefix is empty and the name is ".Beacon".
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    auto bundle = platform::Bundle::main();
    name = fmt::format("{}.{}", bundle ? bundle->bundleIdentifier() : std::string(), "Beacon");
  });
  return name;
}

bool KeychainUtil::storeString(const std::string& value, const std::string& key) {
  return storeString(value, key, defaultServiceName());
}

bool KeychainUtil::storeString(const std::string& value, const std::string& key,
                               const std::string& service, const std::shared_ptr<Keychain>& store) {
  // The value's bytes are copied unchanged into the item, which the service and key identify.
  const platform::KeychainItem item{service, key,
                                    std::vector<std::uint8_t>(value.begin(), value.end())};
  auto keychain = orShared(store);
  platform::KeychainStatus status = keychain->add(item);
  // add refuses an item that already exists, so the old one is removed and the add is tried again.
  // The remove's own status is ignored, and only the second add decides the result.
  if (status == platform::kKeychainDuplicateItem) {
    keychain->remove(service, key);
    status = keychain->add(item);
  }
  if (status == platform::kKeychainSuccess) {
    BKLOG_VERBOSE(kBeaconLogTag, "Stored a string with key='{}', service='{}' to keychain.", key,
                  service);
    return true;
  }
  BKLOG_WARNING(kBeaconLogTag,
                "Failed to store item with key='{}', service='{}' to keychain. OS Status code {}",
                key, service, status);
  return false;
}

std::optional<std::string> KeychainUtil::deleteStringForKey(const std::string& key) {
  return deleteStringForKey(key, defaultServiceName());
}

std::optional<std::string> KeychainUtil::deleteStringForKey(
    const std::string& key, const std::string& service, const std::shared_ptr<Keychain>& store) {
  auto keychain = orShared(store);
  // The read uses the same resolved store so that the old value can be returned. A null status
  // pointer discards the read's status. An absent item returns nothing without trying a remove.
  auto current = stringForKey(key, service, nullptr, keychain);
  if (!current) return std::nullopt;
  const platform::KeychainStatus status = keychain->remove(service, key);
  if (status == platform::kKeychainSuccess) {
    BKLOG_VERBOSE(kBeaconLogTag, "Deleted a string with key='{}', service='{}' from keychain.", key,
                  service);
    return current;
  }
  // When the remove fails, the value read above is dropped and nothing is returned, the same
  // answer as when there was no item.
  BKLOG_WARNING(
      kBeaconLogTag,
      "Failed to delete item with key='{}', service='{}' from keychain. OS Status code {}", key,
      service, status);
  return std::nullopt;
}

std::optional<std::string> KeychainUtil::stringForKey(const std::string& key,
                                                      std::int32_t* statusCode) {
  return stringForKey(key, defaultServiceName(), statusCode);
}

std::optional<std::string> KeychainUtil::stringForKey(const std::string& key,
                                                      const std::string& service,
                                                      std::int32_t* statusCode,
                                                      const std::shared_ptr<Keychain>& store) {
  std::vector<std::uint8_t> data;
  const platform::KeychainStatus status = orShared(store)->copyMatching(service, key, &data);
  // The raw status is written even on success, so a caller can tell a missing item from other
  // failures.
  if (statusCode) *statusCode = status;
  if (status == platform::kKeychainSuccess) {
    BKLOG_VERBOSE(kBeaconLogTag, "Retrieved a string with key='{}', service='{}' from keychain.",
                  key, service);
    return bytesToString(data);
  }
  BKLOG_WARNING(
      kBeaconLogTag,
      "Failed to retrieve item with key='{}', service='{}' from keychain. OS Status code {}", key,
      service, status);
  return std::nullopt;
}

bool KeychainUtil::clear() {
  // A nullopt key targets every item of the service. This always uses the process-wide store,
  // never an injected one.
  const platform::KeychainStatus status =
      Keychain::shared()->remove(defaultServiceName(), std::nullopt);
  // Finding nothing to delete counts as success, so clearing an empty store returns true.
  return status == platform::kKeychainSuccess || status == platform::kKeychainItemNotFound;
}

}  // namespace beacon
