// Secrets kept in memory, for tests; can be told to fail every call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/Keychain.h"

namespace platform {

class InMemoryKeychain final : public Keychain {
 public:
  KeychainStatus add(const KeychainItem& item) override;
  KeychainStatus copyMatching(const std::string& service, const std::string& account,
                              std::vector<std::uint8_t>* data) override;
  KeychainStatus remove(const std::string& service,
                        const std::optional<std::string>& account) override;
  // Makes every following call answer this status (0 restores normal answers).
  void failWith(KeychainStatus status);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
  KeychainStatus failure_ = kKeychainSuccess;
};

}  // namespace platform
