/*
 * Implements the test secret store as a map from a (service, account) pair to its data bytes,
 * guarded by one mutex. Each of add, copyMatching and remove first returns the status set by
 * failWith whenever that status is not success, and only then touches the map.
 */
#include "platform/system/KeychainInMemory.h"

namespace platform {

KeychainStatus InMemoryKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (failure_ != kKeychainSuccess) return failure_;
  // emplace never replaces an existing entry, so adding the same service and account twice leaves
  // the first data in place and answers kKeychainDuplicateItem.
  auto [it, inserted] = items_.emplace(std::make_pair(item.service, item.account), item.data);
  (void)it;
  return inserted ? kKeychainSuccess : kKeychainDuplicateItem;
}

KeychainStatus InMemoryKeychain::copyMatching(const std::string& service,
                                              const std::string& account,
                                              std::vector<std::uint8_t>* data) {
  std::lock_guard lock(mutex_);
  if (failure_ != kKeychainSuccess) return failure_;
  auto it = items_.find({service, account});
  if (it == items_.end()) return kKeychainItemNotFound;
  if (data) *data = it->second;
  return kKeychainSuccess;
}

KeychainStatus InMemoryKeychain::remove(const std::string& service,
                                        const std::optional<std::string>& account) {
  std::lock_guard lock(mutex_);
  if (failure_ != kKeychainSuccess) return failure_;
  // With an account, exactly one pair is erased or none is.
  if (account) return items_.erase({service, *account}) ? kKeychainSuccess : kKeychainItemNotFound;
  const auto before = items_.size();
  // Without an account, every entry of the service goes; the answer is not-found only when the map
  // size did not shrink.
  std::erase_if(items_, [&](const auto& entry) { return entry.first.first == service; });
  return items_.size() < before ? kKeychainSuccess : kKeychainItemNotFound;
}

void InMemoryKeychain::failWith(KeychainStatus status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

}  // namespace platform
