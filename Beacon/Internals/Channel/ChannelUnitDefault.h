// The pipeline of one log group. A log handed to `enqueueItem` is completed (timestamp, device)
// and prepared by the delegates on the caller's thread; everything else runs on the group's
// serial log queue: the delegates may filter the log, the store keeps it (saves waiting on the
// queue share one commit, after which they are reported enqueued), and batches of stored
// logs go to the ingestion once the flush interval has passed since the first pending log, or at
// once when a full batch waits (default interval only). At most `pendingBatchesLimit` batches are
// in flight; an accepted batch is deleted from the store, a batch refused for good shuts the unit
// down: its logs are deleted and reported failed, and later logs are discarded until it is
// enabled again.
//
// Threads: only log completion, the two prepare callbacks and the target-key derivation run on
// the caller's thread. Every field below the delegate set is touched on the log queue only.
// Ingestion completions arrive on other threads and only `async` onto the log queue. Delegates
// are called without any lock held, from a copy of the set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "Beacon/Internals/Channel/DelegateSet.h"
#include "Beacon/Internals/Channel/LogQueueLimit.h"
#include "Beacon/Internals/Ingestion/IngestionProtocol.h"
#include "Beacon/Internals/SdkEnvironment.h"
#include "Beacon/Internals/Storage/Storage.h"
#include "platform/runtime/Dispatch.h"

namespace beacon {

// Logs dropped because the unit was disabled with deletion fail with this error.
inline constexpr long kChannelDeletedLogsErrorCode = 100;
inline constexpr const char* kChannelDeletedLogsErrorDescription =
    "Canceled, connection paused with log deletion.";
// The persisted start of a flush wait: this, ":" and the group id.
inline constexpr const char* kChannelStartTimerKey = "ChannelStartTimer";

inline Error channelDeletedLogsError() {
  return Error{kErrorDomain, kChannelDeletedLogsErrorCode, kChannelDeletedLogsErrorDescription};
}
// A log refused because the log queue held as much as it may.
inline constexpr long kChannelQueueFullErrorCode = 101;
inline constexpr const char* kChannelQueueFullErrorDescription =
    "The log queue is full; the log is not stored.";
// A log the store could not keep (its reason is in the SDK's log).
inline constexpr long kChannelNotStoredErrorCode = 102;
inline constexpr const char* kChannelNotStoredErrorDescription = "The log could not be stored.";
// A log handed over after the SDK shut down.
inline constexpr long kChannelShutDownErrorCode = 103;
inline constexpr const char* kChannelShutDownErrorDescription =
    "The SDK has shut down; the log is not stored.";

// Counts the batches still on the wire while the pipeline shuts down; the shutting-down thread
// waits on it.
class ShutdownLatch {
 public:
  void add(std::size_t batches);
  void batchDone();
  // True when every batch ended before the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t pending_ = 0;
};

class ChannelUnitDefault final : public ChannelUnitProtocol,
                                 public std::enable_shared_from_this<ChannelUnitDefault> {
 public:
  // Queues the count of the stored logs (of every group) ahead of any other work for the unit;
  // never waits for the log queue. The clock times
  // the flush waits and the preferences keep the start of long ones. With a queue limit, logs
  // that find the log queue full are refused (none: no cap).
  static std::shared_ptr<ChannelUnitDefault> create(
      std::shared_ptr<IngestionProtocol> ingestion, std::shared_ptr<Storage> storage,
      ChannelUnitConfiguration configuration, std::shared_ptr<platform::DispatchQueue> queue,
      const SdkEnvironment& environment, std::shared_ptr<LogQueueLimit> queueLimit = nullptr);
  ~ChannelUnitDefault() override;
  ChannelUnitDefault(const ChannelUnitDefault&) = delete;
  ChannelUnitDefault& operator=(const ChannelUnitDefault&) = delete;

  // Take effect at once, under the set's lock, so that a delegate added before a log is enqueued
  // hears of its preparation.
  void addDelegate(const std::shared_ptr<ChannelDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<ChannelDelegate>& delegate) override;

  void enqueueItem(const std::shared_ptr<AbstractLog>& log, std::uint64_t flags) override;
  // Queued.
  void setEnabled(bool isEnabled, bool deleteDataOnDisabled) override;
  void pauseWithIdentifyingObject(const IdentifyingObject& identifyingObject) override;
  void resumeWithIdentifyingObject(const IdentifyingObject& identifyingObject) override;
  void pauseSendingLogsWithToken(const std::string& token) override;
  void resumeSendingLogsWithToken(const std::string& token) override;

  // --- Shutting down, in this order
  // Any thread: later logs are refused (reported failed, never stored).
  void refuseNewLogs() { refusing_ = true; }
  // On the log queue: no new sends and no flush waits; returns how many batches are on the wire,
  // and reports each that ends to the latch.
  std::size_t beginShutdown(std::shared_ptr<ShutdownLatch> latch);
  // Any thread: cancels the sends still on the wire (their logs stay stored).
  void cancelSends();
  // On the log queue, after the store committed what it held: nothing touches the store any
  // more; outcomes that still arrive are ignored.
  void finishShutdown();

  ChannelUnitConfiguration configuration() const override { return configuration_; }
  const std::shared_ptr<platform::DispatchQueue>& logsDispatchQueue() const { return queue_; }
  const std::shared_ptr<IngestionProtocol>& ingestion() const { return ingestion_; }

  // On the log queue: flushes now when a full batch waits (default interval), else starts or
  // resolves the flush wait.
  void checkPendingLogs();
  // On the log queue: sending resumed after a pause; sends again at once the logs of batches that
  // failed and were handed back. Other logs wait for the unit's interval.
  void ingestionDidResume();
  // On the log queue: the commit holding a saved log is done; reports the log enqueued.
  void didCommitLog(const std::shared_ptr<AbstractLog>& log, const std::string& internalId,
                    bool stored);
  // On the log queue: the seconds still to wait before a flush; persists the start of waits
  // longer than the default interval.
  std::uint64_t resolveFlushInterval();
  // "ChannelStartTimer:<group id>".
  std::string oldestPendingLogTimestampKey() const;

  // Snapshots of the queue-confined state, for tests; call on the log queue (or after draining
  // it while nothing else is queued).
  struct State {
    bool enabled = true;
    bool paused = false;
    bool discardLogs = false;
    bool availableBatchFromStorage = false;
    bool pendingBatchQueueFull = false;
    std::uint64_t itemsCount = 0;
    std::vector<std::string> pendingBatchIds;
    std::set<std::string> pausedTargetKeys;
    bool timerRunning = false;
  };
  State state() const;

 private:
  ChannelUnitDefault(std::shared_ptr<IngestionProtocol> ingestion, std::shared_ptr<Storage> storage,
                     ChannelUnitConfiguration configuration,
                     std::shared_ptr<platform::DispatchQueue> queue,
                     const SdkEnvironment& environment, std::shared_ptr<LogQueueLimit> queueLimit);

  using QueueTicket = std::shared_ptr<LogQueueLimit::Ticket>;
  void enqueueOnQueue(const std::shared_ptr<AbstractLog>& log, const std::string& internalId,
                      std::uint64_t flags, QueueTicket ticket);
  // A log that was not stored: its delegates hear of the failure, then of the end of its enqueue.
  void reportNotStored(const std::shared_ptr<AbstractLog>& log, const std::string& internalId,
                       const Error& error);
  void startTimer(std::uint64_t seconds);
  void resetTimer();
  void flushQueue();
  void resendHandedBackLogs();
  void sendLogContainer(const std::shared_ptr<LogContainer>& container);
  void handleOutcome(const std::string& batchId, const std::shared_ptr<LogContainer>& container,
                     const std::optional<HttpResponse>& response,
                     const std::optional<Error>& error);
  void setEnabledSync(bool isEnabled, bool deleteDataOnDisabled);
  void pauseWithIdentifyingObjectSync(const IdentifyingObject& identifyingObject);
  void resumeWithIdentifyingObjectSync(const IdentifyingObject& identifyingObject);
  void deleteAllLogsWithErrorSync(const Error& error);
  void notifyFailureBeforeSendingForItem(const std::shared_ptr<AbstractLog>& log,
                                         const Error& error);
  void removePersistedStart();
  // Runs the work on the log queue with the unit, if it still exists.
  void onQueue(std::function<void(ChannelUnitDefault&)> work);
  // For state changes: at once when called on the log queue (a delegate passing one unit's change
  // on to another from the queue), so that the change is not overtaken by work queued after it;
  // queued otherwise.
  void onQueueNow(std::function<void(ChannelUnitDefault&)> work);

  const ChannelUnitConfiguration configuration_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<IngestionProtocol> ingestion_;
  const std::shared_ptr<Storage> storage_;
  const std::shared_ptr<platform::Clock> clock_;
  const std::shared_ptr<BeaconUserDefaults> defaults_;
  const std::shared_ptr<LogQueueLimit> queueLimit_;
  DelegateSet<ChannelDelegate> delegates_;
  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> refusedAfterShutdown_{0};

  // On the log queue only.
  bool availableBatchFromStorage_ = false;
  bool pendingBatchQueueFull_ = false;
  bool enabled_ = true;
  bool paused_ = false;
  bool discardLogs_ = false;
  std::shared_ptr<platform::DispatchTimer> timer_;
  std::uint64_t itemsCount_ = 0;
  // Logs of failed batches handed back to the store and not sent again since.
  std::uint64_t handedBackLogs_ = 0;
  // A send was refused because the HTTP client disabled itself.
  bool clientDisabled_ = false;
  std::vector<std::string> pendingBatchIds_;
  // The pause lane: a weak hold on each living object that paused the unit.
  std::vector<std::weak_ptr<const void>> pausedIdentifyingObjects_;
  std::set<std::string> pausedTargetKeys_;
  // Shutting down: no new sends; then the store is not touched any more.
  bool closing_ = false;
  bool shutDown_ = false;
  std::shared_ptr<ShutdownLatch> shutdownLatch_;
};

}  // namespace beacon
