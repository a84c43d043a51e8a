// Strings kept in the user's secret store as generic-password items of one service (the main
// bundle identifier followed by ".Beacon"). Storing replaces an existing item. Each operation works
// on the given secret store, the process-wide one unless given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Keychain;
}

namespace beacon {

class KeychainUtil {
 public:
  // "<bundle id>.Beacon", computed once per process.
  static std::string defaultServiceName();

  static bool storeString(const std::string& value, const std::string& key);
  static bool storeString(const std::string& value, const std::string& key,
                          const std::string& service,
                          const std::shared_ptr<platform::Keychain>& keychain = nullptr);
  // The deleted value, or nothing when there was none or it could not be deleted.
  static std::optional<std::string> deleteStringForKey(const std::string& key);
  static std::optional<std::string> deleteStringForKey(
      const std::string& key, const std::string& service,
      const std::shared_ptr<platform::Keychain>& keychain = nullptr);
  // The stored value, or nothing; the store's status code through `statusCode`.
  static std::optional<std::string> stringForKey(const std::string& key,
                                                 std::int32_t* statusCode = nullptr);
  static std::optional<std::string> stringForKey(
      const std::string& key, const std::string& service, std::int32_t* statusCode,
      const std::shared_ptr<platform::Keychain>& keychain = nullptr);
  // Deletes every item of the default service.
  static bool clear();
};

}  // namespace beacon
