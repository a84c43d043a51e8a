// An entry of the user-id history: the user id that was current from `timestamp` on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/HistoryInfo.h"

namespace beacon {

// Pairs a user id, possibly none, with the timestamp kept by HistoryInfo, and archives both under
// the class name the archive records for this entry type.
class UserIdHistoryInfo : public HistoryInfo {
 public:
  UserIdHistoryInfo() = default;
  UserIdHistoryInfo(platform::TimePoint timestamp, std::optional<std::string> userId)
      : HistoryInfo(timestamp), userId(std::move(userId)) {}

  std::optional<std::string> userId;

  std::string archiveClassName() const override { return "BKBCUserIdHistoryInfo"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    HistoryInfo::encodeWithCoder(coder);
    coder.encodeIfPresent("userIdKey", userId);
  }
  static std::shared_ptr<UserIdHistoryInfo> decode(const KeyedUnarchiver& coder) {
    auto info = std::make_shared<UserIdHistoryInfo>();
    // An entry whose timestamp can't be decoded is rejected as a whole, giving null; the user id
    // is read only after that check passes.
    if (!info->decodeTimestamp(coder)) return nullptr;
    info->userId = coder.decodeString("userIdKey");
    return info;
  }
};

}  // namespace beacon
