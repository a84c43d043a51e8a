// Which session id was current, and since when, across launches. Every launch adds one entry
// (with no session id) to the persisted history; setting a session id replaces that entry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Context/Session/SessionHistoryInfo.h"

namespace beacon {

inline constexpr const char* kSessionIdHistoryKey = "SessionIdHistory";

class SessionContext {
 public:
  static std::shared_ptr<SessionContext> sharedInstance();
  static void resetSharedInstance();

  std::optional<std::string> sessionId() const;
  void setSessionId(std::optional<std::string> sessionId);
  // The id of the newest entry that began strictly before the date; nothing if none did.
  std::optional<std::string> sessionIdAt(platform::TimePoint date) const;
  void clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession);
  // A copy of the history, oldest first.
  std::vector<SessionHistoryInfo> sessionHistory() const;

  SessionContext();

 private:
  void store();

  mutable std::mutex mutex_;
  std::shared_ptr<SessionHistoryInfo> currentSessionInfo_;
  std::vector<std::shared_ptr<SessionHistoryInfo>> sessionHistory_;
};

}  // namespace beacon
