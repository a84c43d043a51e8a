/*
 * Stores a history entry's timestamp under one archive key and reads it back. decode builds a base
 * entry and returns nullptr when the key is absent, after decodeTimestamp has reported the failure
 * to the unarchiver.
 */
#include "Beacon/Internals/Model/HistoryInfo.h"

namespace beacon {
namespace {
constexpr const char* kTimestampKey = "timestampKey";
}  // namespace

void HistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encode(kTimestampKey, timestamp);
}

bool HistoryInfo::decodeTimestamp(const KeyedUnarchiver& coder) {
  auto value = coder.decodeDate(kTimestampKey);
  if (!value) {
    // archiveClassName() is virtual, so a subclass's own archive name appears in the failure.
    coder.failWithReason(archiveClassName() + " has no timestamp");
    return false;
  }
  timestamp = *value;
  return true;
}

std::shared_ptr<HistoryInfo> HistoryInfo::decode(const KeyedUnarchiver& coder) {
  auto info = std::make_shared<HistoryInfo>();
  if (!info->decodeTimestamp(coder)) return nullptr;
  return info;
}

}  // namespace beacon
