/*
 * Implements the channel group. The factory overloads fill in, in turn, a Beacon ingestion built
 * on an HTTP client and a log store made from the environment, and the constructor makes the one
 * serial log queue and the queue limit that every unit shares. Adding a unit makes the group that
 * unit's delegate, so each unit event reaches the group's own delegates through the pass-through
 * overrides at the end. Enable, pause and resume go to the ingestion first, then to each unit in
 * the order added. Shutdown runs two synchronous steps on the log queue around a bounded wait for
 * batches in flight, then closes the queue.
 */
#include "Beacon/Internals/Channel/ChannelGroupDefault.h"

#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Logger.h"

namespace beacon {

std::shared_ptr<ChannelGroupDefault> ChannelGroupDefault::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& installId,
    const std::string& logUrl, const SdkEnvironment& environment) {
  // The ingestion gets the log URL as its base and the install id; the store is made by the next
  // overload.
  return create(BeaconIngestion::create(std::move(httpClient), logUrl, installId, environment),
                environment);
}

std::shared_ptr<ChannelGroupDefault> ChannelGroupDefault::create(
    std::shared_ptr<BeaconIngestion> ingestion, const SdkEnvironment& environment) {
  // A null ingestion is passed on as it is: units that fall back to the group's ingestion then get
  // none.
  return create(std::move(ingestion), std::make_shared<LogDBStorage>(environment), environment);
}

std::shared_ptr<ChannelGroupDefault> ChannelGroupDefault::create(
    std::shared_ptr<BeaconIngestion> ingestion, std::shared_ptr<Storage> storage,
    const SdkEnvironment& environment) {
  // The constructor is private, so std::make_shared cannot reach it. The group must be owned by a
  // shared_ptr, because adding a unit calls shared_from_this.
  return std::shared_ptr<ChannelGroupDefault>(
      new ChannelGroupDefault(std::move(ingestion), std::move(storage), environment));
}

ChannelGroupDefault::ChannelGroupDefault(std::shared_ptr<BeaconIngestion> ingestion,
                                         std::shared_ptr<Storage> storage,
                                         const SdkEnvironment& environment)
    : environment_(environment),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      queue_(platform::DispatchQueue::createSerial(kChannelGroupQueueLabel)),
      queueLimit_(LogQueueLimit::create()) {}

// --- Units -----------------------------------------------------------------------------------

std::shared_ptr<ChannelUnitProtocol> ChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::optional<ChannelUnitConfiguration>& configuration) {
  // A null ingestion selects the group's own ingestion in the overload below.
  return addChannelUnitWithConfiguration(configuration, nullptr);
}

std::shared_ptr<ChannelUnitProtocol> ChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::optional<ChannelUnitConfiguration>& configuration,
    std::shared_ptr<IngestionProtocol> ingestion) {
  // Without a configuration, no unit is made, nothing is stored and no delegate is told.
  if (!configuration) return nullptr;
  if (!ingestion) ingestion = ingestion_;
  // Every unit gets the same store, log queue and queue limit; only the ingestion may differ.
  auto unit = ChannelUnitDefault::create(std::move(ingestion), storage_, *configuration, queue_,
                                         environment_, queueLimit_);
  // A unit added while (or after) the pipeline shuts down takes no logs.
  if (shutdownStarted_) unit->refuseNewLogs();
  // At once rather than queued: the group (and through it the services) must hear of the
  // preparation of the very first log enqueued on the unit.
  unit->addDelegate(shared_from_this());
  // Logs stored by an earlier run are sent once their wait has passed.
  queue_->async([weak = std::weak_ptr<ChannelUnitDefault>(unit)] {
    if (auto live = weak.lock()) live->checkPendingLogs();
  });
  {
    std::lock_guard lock(channelsMutex_);
    // Units are kept in the order added. A second unit with an existing group id is stored too,
    // but channelUnitForGroupId keeps answering with the first.
    channels_.push_back(unit);
  }
  // Delegates are called after channelsMutex_ is released, so one may add or look up units from
  // this callback without blocking on that non-recursive mutex.
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelGroupDidAddChannelUnit(*this, unit);
  return unit;
}

std::shared_ptr<ChannelUnitProtocol> ChannelGroupDefault::channelUnitForGroupId(
    const std::string& groupId) {
  std::lock_guard lock(channelsMutex_);
  for (const auto& unit : channels_) {
    // Linear scan. configuration() returns by value, so each step builds a configuration to
    // compare.
    if (unit->configuration().groupId() == groupId) return unit;
  }
  return nullptr;
}

std::vector<std::shared_ptr<ChannelUnitDefault>> ChannelGroupDefault::channels() const {
  std::lock_guard lock(channelsMutex_);
  // Returned by value, so callers iterate without holding the lock while they call units.
  return channels_;
}

// --- Shutting down ---------------------------------------------------------------------------

bool ChannelGroupDefault::shutdown(std::chrono::milliseconds deadline) {
  // Refused at once because both queue_->sync steps below must run on this queue, and this thread
  // would have to wait on itself.
  if (queue_->isCurrent()) {
    BKLOG_ERROR(kBeaconLogTag, "The SDK cannot shut down from its own log queue; not shut down.");
    return false;
  }
  // exchange returns the old value: only the first call goes on, and every later call returns
  // false without waiting.
  if (shutdownStarted_.exchange(true)) return false;
  // One end point covers the whole wait. For example, a deadline of 2000 ms makes waitUntil give
  // up 2 s after this line, however long the first sync step took.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Taken once: the units refused here are exactly those shut down below.
  const auto units = channels();
  for (const auto& unit : units)
    unit->refuseNewLogs();
  // Everything enqueued before is behind this on the log queue: it is saved, then committed.
  auto latch = std::make_shared<ShutdownLatch>();
  // Running on the queue, no send outcome can be handled between a unit reporting its batches in
  // flight and the latch counting them. For example, units with 1 and 2 batches in flight make the
  // latch wait for 3 batchDone calls.
  queue_->sync([&] {
    if (storage_) storage_->commitGroup();
    for (const auto& unit : units)
      latch->add(unit->beginShutdown(latch));
  });
  // Blocks this thread, not the queue, so the queue keeps handling outcomes that call batchDone.
  // With nothing in flight, pending is already 0 and this returns true at once.
  const bool sent = latch->waitUntil(end);
  if (!sent) {
    BKLOG_WARNING(kBeaconLogTag,
                  "Sends still on the wire at shutdown are cancelled; their logs stay stored.");
  }
  // Cancelled sends report on the log queue before the last step below.
  for (const auto& unit : units)
    unit->cancelSends();
  // Cancels the group's ingestion; units with an ingestion of their own reach theirs through
  // cancelSends above.
  if (ingestion_) ingestion_->cancelAllSends();
  // Commits what was saved since the first commit. finishShutdown then sets each unit's shutDown_,
  // so later queued enqueues and outcomes no longer touch the store.
  queue_->sync([&] {
    if (storage_) storage_->commitGroup();
    for (const auto& unit : units)
      unit->finishShutdown();
  });
  // Its thread ends; whatever still reaches the queue (a late outcome, a timer) is dropped.
  queue_->close();
  BKLOG_INFO(kBeaconLogTag, "The SDK's log pipeline has shut down.");
  return sent;
}

// --- Enabling and pausing --------------------------------------------------------------------

void ChannelGroupDefault::addDelegate(const std::shared_ptr<ChannelDelegate>& delegate) {
  delegates_.add(delegate);
}

void ChannelGroupDefault::removeDelegate(const std::shared_ptr<ChannelDelegate>& delegate) {
  delegates_.remove(delegate);
}

void ChannelGroupDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  // The ingestion changes on this thread; each unit applies its change on the log queue, and at
  // once only when already on it.
  if (ingestion_) ingestion_->setEnabled(isEnabled, deleteDataOnDisabled);
  for (const auto& unit : channels())
    unit->setEnabled(isEnabled, deleteDataOnDisabled);
  // At once, on the caller's thread: before the units have processed the change.
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidSetEnabled(*this, isEnabled, deleteDataOnDisabled);
}

void ChannelGroupDefault::pauseWithIdentifyingObject(const IdentifyingObject& identifyingObject) {
  // The ingestion has no pause lane: pausing the group disables it without deleting data.
  if (ingestion_) ingestion_->setEnabled(false, false);
  for (const auto& unit : channels())
    unit->pauseWithIdentifyingObject(identifyingObject);
}

void ChannelGroupDefault::resumeWithIdentifyingObject(const IdentifyingObject& identifyingObject) {
  // Any resume enables the ingestion again, while each unit stays paused until its own lane is
  // empty.
  if (ingestion_) ingestion_->setEnabled(true, false);
  for (const auto& unit : channels())
    unit->resumeWithIdentifyingObject(identifyingObject);
}

// --- Ingestion and store settings ------------------------------------------------------------

std::optional<std::string> ChannelGroupDefault::logUrl() const {
  // No ingestion: no URL rather than an empty one.
  if (!ingestion_) return std::nullopt;
  return ingestion_->baseURL();
}

void ChannelGroupDefault::setLogUrl(const std::string& logUrl) {
  if (ingestion_) ingestion_->setBaseURL(logUrl);
}

std::optional<std::string> ChannelGroupDefault::appSecret() const {
  if (!ingestion_) return std::nullopt;
  return ingestion_->appSecret();
}

void ChannelGroupDefault::setAppSecret(std::optional<std::string> appSecret) {
  if (ingestion_) ingestion_->setAppSecret(std::move(appSecret));
}

void ChannelGroupDefault::setMaxStorageSize(std::int64_t sizeInBytes,
                                            std::function<void(bool)> completionHandler) {
  // Queued behind the saves already on the log queue, because the store is touched only there. The
  // lambda keeps the store, not the group.
  queue_->async([storage = storage_, sizeInBytes, completion = std::move(completionHandler)] {
    if (storage) storage->setMaxStorageSize(sizeInBytes, completion);
  });
}

// --- Unit events, passed on ------------------------------------------------------------------

void ChannelGroupDefault::channelPrepareLog(ChannelProtocol& channel,
                                            const std::shared_ptr<AbstractLog>& log) {
  // The unit that raised the event is passed on as the channel, not the group.
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelPrepareLog(channel, log);
}

void ChannelGroupDefault::channelDidPrepareLog(ChannelProtocol& channel,
                                               const std::shared_ptr<AbstractLog>& log,
                                               const std::string& internalId, std::uint64_t flags) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidPrepareLog(channel, log, internalId, flags);
}

void ChannelGroupDefault::channelDidCompleteEnqueueingLog(ChannelProtocol& channel,
                                                          const std::shared_ptr<AbstractLog>& log,
                                                          const std::string& internalId) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidCompleteEnqueueingLog(channel, log, internalId);
}

void ChannelGroupDefault::channelWillSendLog(ChannelProtocol& channel,
                                             const std::shared_ptr<AbstractLog>& log) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelWillSendLog(channel, log);
}

void ChannelGroupDefault::channelDidSucceedSendingLog(ChannelProtocol& channel,
                                                      const std::shared_ptr<AbstractLog>& log) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidSucceedSendingLog(channel, log);
}

void ChannelGroupDefault::channelDidSetEnabled(ChannelProtocol& channel, bool isEnabled,
                                               bool deleteDataOnDisabled) {
  // After a group-wide setEnabled, group delegates hear it once with the group as channel and once
  // more per unit through here.
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidSetEnabled(channel, isEnabled, deleteDataOnDisabled);
}

void ChannelGroupDefault::channelDidFailSendingLog(ChannelProtocol& channel,
                                                   const std::shared_ptr<AbstractLog>& log,
                                                   const std::optional<Error>& error) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidFailSendingLog(channel, log, error);
}

bool ChannelGroupDefault::channelUnitShouldFilterLog(ChannelUnitProtocol& unit,
                                                     const std::shared_ptr<AbstractLog>& log) {
  for (const auto& delegate : delegates_.snapshot()) {
    // Stops at the first true, so later delegates are not asked about that log.
    if (delegate->channelUnitShouldFilterLog(unit, log)) return true;
  }
  return false;
}

void ChannelGroupDefault::channelDidPauseWithIdentifyingObject(ChannelProtocol& channel,
                                                               const IdentifyingObject& object) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidPauseWithIdentifyingObject(channel, object);
}

void ChannelGroupDefault::channelDidResumeWithIdentifyingObject(ChannelProtocol& channel,
                                                                const IdentifyingObject& object) {
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidResumeWithIdentifyingObject(channel, object);
}

}  // namespace beacon
