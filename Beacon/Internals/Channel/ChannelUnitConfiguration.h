// How one channel unit batches and sends the logs of its log group.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace beacon {

// The flush interval that counts as the default: only longer waits persist their start, and only
// units with it flush at once when a full batch is waiting.
inline constexpr std::uint64_t kChannelDefaultFlushInterval = 6;
inline constexpr std::int64_t kChannelDefaultPriority = 1;
inline constexpr std::uint64_t kChannelDefaultBatchSizeLimit = 50;
inline constexpr std::uint64_t kChannelDefaultPendingBatchesLimit = 3;

class ChannelUnitConfiguration {
 public:
  ChannelUnitConfiguration(std::string groupId, std::int64_t priority, std::uint64_t flushInterval,
                           std::uint64_t batchSizeLimit, std::uint64_t pendingBatchesLimit)
      : groupId_(std::move(groupId)),
        priority_(priority),
        batchSizeLimit_(batchSizeLimit),
        pendingBatchesLimit_(pendingBatchesLimit),
        flushInterval_(flushInterval) {}

  // Priority 1, batches of 50, 3 in flight.
  static ChannelUnitConfiguration defaultConfiguration(
      std::string groupId, std::uint64_t flushInterval = kChannelDefaultFlushInterval) {
    return ChannelUnitConfiguration(std::move(groupId), kChannelDefaultPriority, flushInterval,
                                    kChannelDefaultBatchSizeLimit,
                                    kChannelDefaultPendingBatchesLimit);
  }

  const std::string& groupId() const { return groupId_; }
  std::int64_t priority() const { return priority_; }
  std::uint64_t batchSizeLimit() const { return batchSizeLimit_; }
  std::uint64_t pendingBatchesLimit() const { return pendingBatchesLimit_; }
  // Seconds between the first pending log and sending.
  std::uint64_t flushInterval() const { return flushInterval_; }

 private:
  std::string groupId_;
  std::int64_t priority_;
  std::uint64_t batchSizeLimit_;
  std::uint64_t pendingBatchesLimit_;
  std::uint64_t flushInterval_;
};

}  // namespace beacon
