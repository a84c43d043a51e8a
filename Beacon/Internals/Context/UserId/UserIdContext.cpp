/*
 * Keeps the persisted user id history, tells delegates when the current id changes, and checks and
 * prefixes user ids for the two back ends. As with sessions, each launch appends an entry with no
 * id, and changes rewrite that entry in place as the last one. Here, though, the history is stored
 * at once on construction, and setting an unchanged id does nothing. Delegates are held weakly
 * under the history's mutex. `setUserId` collects the live ones under the lock and calls them
 * after releasing it, so a delegate may call back into this context.
 */
#include "Beacon/Internals/Context/UserId/UserIdContext.h"

#include <algorithm>

#include "Beacon/Internals/Context/HistoryStore.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Once.h"
#include "platform/system/Utf8.h"

namespace beacon {
namespace {

platform::SharedInstance<UserIdContext>& userIdContextSlot() {
  static platform::SharedInstance<UserIdContext> s;
  return s;
}

constexpr const char* kCustomerPrefix = "c";

}  // namespace

std::shared_ptr<UserIdContext> UserIdContext::sharedInstance() {
  return userIdContextSlot().get();
}

void UserIdContext::resetSharedInstance() {
  userIdContextSlot().reset();
}

// The history is stored right away, so this launch's entry reaches the store even if no id is ever
// set.
UserIdContext::UserIdContext() : userIdHistory_(loadHistory<UserIdHistoryInfo>(kUserIdHistoryKey)) {
  BKLOG_DEBUG(kBeaconLogTag, "{} userId(s) in the history.", userIdHistory_.size());
  currentUserIdInfo_ =
      std::make_shared<UserIdHistoryInfo>(platform::Clock::shared()->now(), std::nullopt);
  userIdHistory_.push_back(currentUserIdInfo_);
  store();
}

void UserIdContext::store() {
  storeHistory(kUserIdHistoryKey, userIdHistory_);
}

std::optional<std::string> UserIdContext::userId() const {
  std::lock_guard lock(mutex_);
  return currentUserIdInfo_->userId;
}

void UserIdContext::setUserId(std::optional<std::string> userId) {
  std::vector<std::shared_ptr<UserIdContextDelegate>> delegates;
  {
    std::lock_guard lock(mutex_);
    // Setting the current value again changes nothing: the timestamp, the store and the delegates
    // are all left alone.
    if (currentUserIdInfo_->userId == userId) return;
    currentUserIdInfo_->timestamp = platform::Clock::shared()->now();
    currentUserIdInfo_->userId = userId;
    if (!userIdHistory_.empty()) userIdHistory_.pop_back();
    userIdHistory_.push_back(currentUserIdInfo_);
    store();
    BKLOG_VERBOSE(kBeaconLogTag, "Stored new userId:{} and timestamp: {}.",
                  userId.value_or("(null)"), Utility::dateToISO8601(currentUserIdInfo_->timestamp));
    // Copies the live delegates so they can be called with the lock released; expired entries are
    // skipped but stay in the list until the next add or remove.
    for (const auto& weak : delegates_) {
      if (auto delegate = weak.lock()) delegates.push_back(std::move(delegate));
    }
  }
  for (const auto& delegate : delegates)
    delegate->userIdContextDidUpdateUserId(*this, userId);
}

std::optional<std::string> UserIdContext::userIdAt(platform::TimePoint date) const {
  std::lock_guard lock(mutex_);
  for (auto it = userIdHistory_.rbegin(); it != userIdHistory_.rend(); ++it) {
    if ((*it)->timestamp < date) return (*it)->userId;
  }
  return std::nullopt;
}

void UserIdContext::clearUserIdHistory() {
  std::lock_guard lock(mutex_);
  // Keeps exactly one entry, the current one, which is also the last.
  userIdHistory_.assign(1, currentUserIdInfo_);
  store();
  BKLOG_VERBOSE(kBeaconLogTag, "Cleared old userIds while keeping current userId.");
}

std::vector<UserIdHistoryInfo> UserIdContext::userIdHistory() const {
  std::lock_guard lock(mutex_);
  std::vector<UserIdHistoryInfo> copy;
  for (const auto& entry : userIdHistory_)
    copy.push_back(*entry);
  return copy;
}

void UserIdContext::addDelegate(const std::shared_ptr<UserIdContextDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // Expired entries are dropped first, and a delegate that is already present is not added a
  // second time.
  std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : delegates_) {
    if (weak.lock() == delegate) return;
  }
  delegates_.push_back(delegate);
}

void UserIdContext::removeDelegate(const std::shared_ptr<UserIdContextDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [&](const auto& weak) {
    auto live = weak.lock();
    return !live || live == delegate;
  });
}

bool UserIdContext::isUserIdValidForBeacon(const std::optional<std::string>& userId) {
  // Length is counted in UTF-16 code units, not bytes; an absent id passes.
  if (userId && platform::utf16Length(*userId) > kMaxUserIdLength) {
    BKLOG_ERROR(kBeaconLogTag, "userId is limited to {} characters.", kMaxUserIdLength);
    return false;
  }
  return true;
}

bool UserIdContext::isUserIdValidForRelay(const std::optional<std::string>& userId) {
  if (!userId) return true;
  if (userId->empty()) {
    BKLOG_ERROR(kBeaconLogTag, "userId must not be empty.");
    return false;
  }
  // Only the text before the first colon counts as a prefix. "c:abc" passes, "x:abc" fails, "c:"
  // fails as empty, and an id with no colon passes this check.
  const auto colon = userId->find(':');
  if (colon != std::string::npos) {
    const std::string prefix = userId->substr(0, colon);
    if (prefix != kCustomerPrefix) {
      BKLOG_ERROR(kBeaconLogTag, "userId prefix must be '{}', '{}' is not supported.",
                  kCustomerPrefix, prefix);
      return false;
    }
    if (colon + 1 == userId->size()) {
      BKLOG_ERROR(kBeaconLogTag, "userId must not be empty.");
      return false;
    }
  }
  return true;
}

std::optional<std::string> UserIdContext::prefixedUserIdFromUserId(
    const std::optional<std::string>& userId) {
  // An id with no colon gets the customer prefix, so "abc" becomes "c:abc"; an id that has a
  // colon, or an absent id, is returned unchanged.
  if (userId && userId->find(':') == std::string::npos) {
    return fmt::format("{}{}{}", kCustomerPrefix, ":", *userId);
  }
  return userId;
}

}  // namespace beacon
