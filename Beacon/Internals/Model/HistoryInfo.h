// An entry of a persisted history: something that was current from `timestamp` on. Subclasses
// add what was current (a device, a session id, a user id).
#pragma once

#include <memory>
#include <string>

#include "Beacon/Internals/Util/KeyedArchive.h"
#include "platform/runtime/Clock.h"

namespace beacon {

class HistoryInfo : public Archivable {
 public:
  HistoryInfo() = default;
  explicit HistoryInfo(platform::TimePoint timestamp) : timestamp(timestamp) {}

  platform::TimePoint timestamp{};

  std::string archiveClassName() const override { return "BKBCHistoryInfo"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<HistoryInfo> decode(const KeyedUnarchiver& coder);

 protected:
  // Reads the timestamp. An entry without one has no place in a history: the decode fails.
  bool decodeTimestamp(const KeyedUnarchiver& coder);
};

}  // namespace beacon
