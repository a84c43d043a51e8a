// Generic-password items in a per-user secret store, with the status codes callers check:
// add (which refuses a duplicate), copy matching, delete. The file backend keeps one XML
// property list per service, readable only by its owner, under
// $XDG_DATA_HOME/<bundle id>/Keychain/; an in-memory backend serves tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainParam = -50;
inline constexpr KeychainStatus kKeychainIO = -36;
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;

struct KeychainItem {
  std::string service;
  std::string account;
  std::vector<std::uint8_t> data;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The user's secret store (the file backend) unless a test installed another.
  static std::shared_ptr<Keychain> shared();
  static void setShared(std::shared_ptr<Keychain> keychain);
  static void resetShared();

  // Duplicate-item status when the service already holds the account.
  virtual KeychainStatus add(const KeychainItem& item) = 0;
  virtual KeychainStatus copyMatching(const std::string& service, const std::string& account,
                                      std::vector<std::uint8_t>* data) = 0;
  // Without an account, deletes every item of the service.
  virtual KeychainStatus remove(const std::string& service,
                                const std::optional<std::string>& account) = 0;
};

}  // namespace platform
