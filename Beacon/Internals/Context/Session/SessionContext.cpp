/*
 * Keeps the persisted session history together with this launch's entry. The constructor loads
 * earlier entries, appends one with no id for this launch and keeps a pointer to it.
 * `setSessionId` rewrites that entry in place, keeps it last and writes the whole list back
 * through `storeHistory`. Every reader and writer takes the one mutex, and the shared instance
 * lives in a slot that can be reset.
 */
#include "Beacon/Internals/Context/Session/SessionContext.h"

#include "Beacon/Internals/Context/HistoryStore.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Once.h"

namespace beacon {
namespace {
platform::SharedInstance<SessionContext>& sessionContextSlot() {
  static platform::SharedInstance<SessionContext> s;
  return s;
}
}  // namespace

std::shared_ptr<SessionContext> SessionContext::sharedInstance() {
  return sessionContextSlot().get();
}

void SessionContext::resetSharedInstance() {
  sessionContextSlot().reset();
}

// Nothing is stored here, so the new launch entry stays in memory only until the first
// `setSessionId` or clear.
SessionContext::SessionContext()
    : sessionHistory_(loadHistory<SessionHistoryInfo>(kSessionIdHistoryKey)) {
  BKLOG_DEBUG(kBeaconLogTag, "{} session(s) in the history.", sessionHistory_.size());
  currentSessionInfo_ =
      std::make_shared<SessionHistoryInfo>(platform::Clock::shared()->now(), std::nullopt);
  sessionHistory_.push_back(currentSessionInfo_);
}

void SessionContext::store() {
  storeHistory(kSessionIdHistoryKey, sessionHistory_);
}

std::optional<std::string> SessionContext::sessionId() const {
  std::lock_guard lock(mutex_);
  return currentSessionInfo_->sessionId;
}

void SessionContext::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  // The current entry is always last, or the history is empty after a clear that dropped it. The
  // entry is popped and pushed back after the update, and because the same object sits in the
  // history, its new id and timestamp show in both.
  if (!sessionHistory_.empty()) sessionHistory_.pop_back();
  currentSessionInfo_->sessionId = std::move(sessionId);
  currentSessionInfo_->timestamp = platform::Clock::shared()->now();
  sessionHistory_.push_back(currentSessionInfo_);
  store();
  BKLOG_VERBOSE(kBeaconLogTag, "Stored new session with id:{} and timestamp: {}.",
                currentSessionInfo_->sessionId.value_or("(null)"),
                Utility::dateToISO8601(currentSessionInfo_->timestamp));
}

std::optional<std::string> SessionContext::sessionIdAt(platform::TimePoint date) const {
  std::lock_guard lock(mutex_);
  // Entries are walked from newest to oldest. With entries at t=10 and t=20, a date of 15 gives
  // the t=10 id, a date of 20 also gives it because the comparison is strict, and a date of 10 or
  // earlier gives nothing.
  for (auto it = sessionHistory_.rbegin(); it != sessionHistory_.rend(); ++it) {
    if ((*it)->timestamp < date) return (*it)->sessionId;
  }
  return std::nullopt;
}

void SessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
  std::lock_guard lock(mutex_);
  sessionHistory_.clear();
  // When the current entry is not kept, the history is stored empty. `currentSessionInfo_` still
  // holds the id, and the next `setSessionId` pushes it back as the only entry.
  if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
  store();
  BKLOG_VERBOSE(kBeaconLogTag, "Cleared old sessions.");
}

std::vector<SessionHistoryInfo> SessionContext::sessionHistory() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionHistoryInfo> copy;
  // Entries are copied by value, so callers cannot change the shared objects the history holds.
  for (const auto& entry : sessionHistory_)
    copy.push_back(*entry);
  return copy;
}

}  // namespace beacon
