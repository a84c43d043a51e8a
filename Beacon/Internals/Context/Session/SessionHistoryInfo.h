// An entry of the session history: the session id that was current from `timestamp` on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/HistoryInfo.h"

namespace beacon {

// An entry archived under a fixed class name; the timestamp is handled by HistoryInfo, and the
// session id is written only when present.
class SessionHistoryInfo : public HistoryInfo {
 public:
  SessionHistoryInfo() = default;
  SessionHistoryInfo(platform::TimePoint timestamp, std::optional<std::string> sessionId)
      : HistoryInfo(timestamp), sessionId(std::move(sessionId)) {}

  std::optional<std::string> sessionId;

  std::string archiveClassName() const override { return "BKBCSessionHistoryInfo"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    HistoryInfo::encodeWithCoder(coder);
    coder.encodeIfPresent("sessionIdKey", sessionId);
  }
  static std::shared_ptr<SessionHistoryInfo> decode(const KeyedUnarchiver& coder) {
    auto info = std::make_shared<SessionHistoryInfo>();
    // An entry without a readable timestamp is rejected as a whole, while the session id may be
    // absent.
    if (!info->decodeTimestamp(coder)) return nullptr;
    info->sessionId = coder.decodeString("sessionIdKey");
    return info;
  }
};

}  // namespace beacon
