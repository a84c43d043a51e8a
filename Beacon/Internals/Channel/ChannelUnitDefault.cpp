#include "Beacon/Internals/Channel/ChannelUnitDefault.h"

#include <algorithm>
#include <chrono>

#include "Beacon/Internals/DeviceTracker.h"
#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/CallbackScope.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Clock.h"

namespace beacon {
namespace {

std::string typeOf(const std::shared_ptr<AbstractLog>& log) {
  return log->type().value_or("(null)");
}

}  // namespace

void ShutdownLatch::add(std::size_t batches) {
  std::lock_guard lock(mutex_);
  pending_ += batches;
}

void ShutdownLatch::batchDone() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ > 0) --pending_;
  }
  done_.notify_all();
}

bool ShutdownLatch::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return done_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

std::shared_ptr<ChannelUnitDefault> ChannelUnitDefault::create(
    std::shared_ptr<IngestionProtocol> ingestion, std::shared_ptr<Storage> storage,
    ChannelUnitConfiguration configuration, std::shared_ptr<platform::DispatchQueue> queue,
    const SdkEnvironment& environment, std::shared_ptr<LogQueueLimit> queueLimit) {
  std::shared_ptr<ChannelUnitDefault> unit(
      new ChannelUnitDefault(std::move(ingestion), std::move(storage), std::move(configuration),
                             std::move(queue), environment, std::move(queueLimit)));
  // The store is the log queue's: it is counted there, by a task queued ahead of anything done
  // with the unit. Nobody waits for it, so a unit can be created while the queue is busy with work
  // that needs the creating thread's locks.
  unit->onQueue([](ChannelUnitDefault& self) {
    self.itemsCount_ = self.storage_ ? self.storage_->countLogs() : 0;
  });
  // Logs given back by failed sends wait for the next flush; when the ingestion resumes after a
  // pause, the unit looks at once.
  if (unit->ingestion_) {
    unit->ingestion_->addResumeObserver([weak = std::weak_ptr<ChannelUnitDefault>(unit)] {
      auto self = weak.lock();
      if (!self) return false;
      self->onQueue([](ChannelUnitDefault& u) { u.ingestionDidResume(); });
      return true;
    });
  }
  return unit;
}

ChannelUnitDefault::ChannelUnitDefault(std::shared_ptr<IngestionProtocol> ingestion,
                                       std::shared_ptr<Storage> storage,
                                       ChannelUnitConfiguration configuration,
                                       std::shared_ptr<platform::DispatchQueue> queue,
                                       const SdkEnvironment& environment,
                                       std::shared_ptr<LogQueueLimit> queueLimit)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      clock_(environment.clock ? environment.clock : platform::Clock::shared()),
      defaults_(environment.defaults ? environment.defaults : BeaconUserDefaults::shared()),
      queueLimit_(std::move(queueLimit)) {}

ChannelUnitDefault::~ChannelUnitDefault() {
  if (timer_) timer_->cancel();
}

void ChannelUnitDefault::onQueue(std::function<void(ChannelUnitDefault&)> work) {
  queue_->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ChannelUnitDefault::onQueueNow(std::function<void(ChannelUnitDefault&)> work) {
  if (queue_->isCurrent()) {
    work(*this);
  } else {
    onQueue(std::move(work));
  }
}

void ChannelUnitDefault::addDelegate(const std::shared_ptr<ChannelDelegate>& delegate) {
  delegates_.add(delegate);
}

void ChannelUnitDefault::removeDelegate(const std::shared_ptr<ChannelDelegate>& delegate) {
  delegates_.remove(delegate);
}

// --- Enqueueing ------------------------------------------------------------------------------

void ChannelUnitDefault::enqueueItem(const std::shared_ptr<AbstractLog>& log, std::uint64_t flags) {
  if (!log) {
    BKLOG_WARNING(kBeaconLogTag, "Log is not valid.");
    return;
  }
  if (!log->timestamp()) log->setTimestamp(clock_->now());
  if (!log->device()) log->setDevice(DeviceTracker::sharedInstance()->device());
  if (!log->isValid()) {
    BKLOG_WARNING(kBeaconLogTag, "Log is not valid.");
    return;
  }
  const std::string internalId = Utility::randomUuidString();
  // Refused before anything else is done for it: after shutdown, or while the log queue is full.
  if (refusing_) {
    // The first refusal says why; later ones only count, so that a caller tracking on after
    // shutdown does not flood the log.
    if (refusedAfterShutdown_.fetch_add(1) == 0) {
      BKLOG_WARNING(kBeaconLogTag,
                    "The SDK has shut down; logs of group {} are no longer stored (type '{}').",
                    configuration_.groupId(), typeOf(log));
    }
    reportNotStored(
        log, internalId,
        Error{kErrorDomain, kChannelShutDownErrorCode, kChannelShutDownErrorDescription});
    return;
  }
  QueueTicket ticket;
  if (queueLimit_) {
    ticket = queueLimit_->admit(log->approximateMemorySize());
    if (!ticket) {
      reportNotStored(
          log, internalId,
          Error{kErrorDomain, kChannelQueueFullErrorCode, kChannelQueueFullErrorDescription});
      return;
    }
  }
  {
    const CallbackScope scope;
    const auto delegates = delegates_.snapshot();
    for (const auto& delegate : delegates)
      delegate->channelPrepareLog(*this, log);
    for (const auto& delegate : delegates)
      delegate->channelDidPrepareLog(*this, log, internalId, flags);
  }
  onQueue([log, internalId, flags, ticket = std::move(ticket)](ChannelUnitDefault& self) {
    self.enqueueOnQueue(log, internalId, flags, ticket);
  });
}

void ChannelUnitDefault::reportNotStored(const std::shared_ptr<AbstractLog>& log,
                                         const std::string& internalId, const Error& error) {
  const CallbackScope scope;
  const auto delegates = delegates_.snapshot();
  for (const auto& delegate : delegates)
    delegate->channelDidFailSendingLog(*this, log, error);
  for (const auto& delegate : delegates)
    delegate->channelDidCompleteEnqueueingLog(*this, log, internalId);
}

void ChannelUnitDefault::enqueueOnQueue(const std::shared_ptr<AbstractLog>& log,
                                        const std::string& internalId, std::uint64_t flags,
                                        QueueTicket ticket) {
  if (shutDown_) {
    reportNotStored(
        log, internalId,
        Error{kErrorDomain, kChannelShutDownErrorCode, kChannelShutDownErrorDescription});
    return;
  }
  const auto delegates = delegates_.snapshot();
  auto complete = [&] {
    for (const auto& delegate : delegates)
      delegate->channelDidCompleteEnqueueingLog(*this, log, internalId);
  };
  const bool filtered = std::any_of(delegates.begin(), delegates.end(), [&](const auto& delegate) {
    return delegate->channelUnitShouldFilterLog(*this, log);
  });
  if (filtered) {
    BKLOG_DEBUG(kBeaconLogTag, "Log of type '{}' was filtered out by delegate(s)", typeOf(log));
    complete();
    return;
  }
  if (!ingestion_ || !ingestion_->isReadyToSend()) {
    BKLOG_DEBUG(kBeaconLogTag,
                "Log of type '{}' was not filtered out by delegate(s) but ingestion is not ready "
                "to send it.",
                typeOf(log));
    complete();
    return;
  }
  if (discardLogs_) {
    BKLOG_WARNING(kBeaconLogTag, "Channel {} disabled in log discarding mode, discard this log.",
                  configuration_.groupId());
    notifyFailureBeforeSendingForItem(log, channelDeletedLogsError());
    complete();
    return;
  }
  BKLOG_DEBUG(kBeaconLogTag, "Saving log, type: {}, flags: {}.", typeOf(log),
              static_cast<std::uint32_t>(flags));
  if (!storage_) {
    complete();
    return;
  }
  // Saves waiting on the log queue are committed together; the log counts as enqueued once the
  // commit holding it is done (a log reported enqueued survives a crash). Its room in the log
  // queue is given back then too.
  const bool commitNeeded = storage_->saveLogInGroupCommit(
      log, configuration_.groupId(), flags,
      [weak = weak_from_this(), log, internalId, ticket = std::move(ticket)](bool stored) {
        if (auto self = weak.lock()) self->didCommitLog(log, internalId, stored);
      });
  if (commitNeeded) {
    queue_->async([storage = storage_] { storage->commitGroup(); });
  }
}

void ChannelUnitDefault::didCommitLog(const std::shared_ptr<AbstractLog>& log,
                                      const std::string& internalId, bool stored) {
  if (!stored) {
    // The store said why; the delegates hear that the log was not stored, never that it was.
    reportNotStored(
        log, internalId,
        Error{kErrorDomain, kChannelNotStoredErrorCode, kChannelNotStoredErrorDescription});
    return;
  }
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidCompleteEnqueueingLog(*this, log, internalId);
  ++itemsCount_;
  checkPendingLogs();
}

// --- Waiting and flushing --------------------------------------------------------------------

void ChannelUnitDefault::checkPendingLogs() {
  if (!paused_ && configuration_.flushInterval() == kChannelDefaultFlushInterval &&
      itemsCount_ >= configuration_.batchSizeLimit()) {
    flushQueue();
    return;
  }
  if (itemsCount_ == 0) return;
  const std::uint64_t wait = resolveFlushInterval();
  if (paused_) return;
  if (wait > 0) {
    startTimer(wait);
  } else {
    flushQueue();
  }
}

std::string ChannelUnitDefault::oldestPendingLogTimestampKey() const {
  return fmt::format("{}:{}", kChannelStartTimerKey, configuration_.groupId());
}

std::uint64_t ChannelUnitDefault::resolveFlushInterval() {
  const std::uint64_t interval = configuration_.flushInterval();
  if (interval <= kChannelDefaultFlushInterval) return interval;
  const std::string key = oldestPendingLogTimestampKey();
  const platform::TimePoint now = clock_->now();
  const auto stored = defaults_->objectForKey(key);
  const auto start = stored ? stored->asDate() : std::nullopt;
  if (start && *start <= now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
    if (now > *start + std::chrono::seconds(interval)) {
      defaults_->removeObjectForKey(key);
      return 0;
    }
    return interval - static_cast<std::uint64_t>(elapsed);
  }
  defaults_->setObject(platform::plist::Value(now), key);
  return interval;
}

void ChannelUnitDefault::removePersistedStart() {
  defaults_->removeObjectForKey(oldestPendingLogTimestampKey());
}

void ChannelUnitDefault::startTimer(std::uint64_t seconds) {
  if (!enabled_ || closing_) return;
  resetTimer();
  // The timer holds the unit weakly and fires once.
  timer_ = platform::DispatchTimer::create(
      queue_,
      [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The timer outlives its own handler even when the flush cancels and drops it.
        const auto running = self->timer_;
        if (self->itemsCount_ > 0) self->flushQueue();
        self->resetTimer();
        self->removePersistedStart();
      },
      clock_);
  timer_->schedule(clock_->now() + std::chrono::seconds(seconds), std::chrono::seconds(1),
                   std::chrono::seconds(1));
}

void ChannelUnitDefault::ingestionDidResume() {
  if (paused_ || handedBackLogs_ == 0) return;
  resendHandedBackLogs();
}

void ChannelUnitDefault::resendHandedBackLogs() {
  if (shutDown_ || closing_ || clientDisabled_) return;
  if (!ingestion_ || !ingestion_->isEnabled() || !enabled_ || !ingestion_->isReadyToSend()) return;
  // The logs of failed batches are the oldest the store hands out: loading just as many takes
  // them and leaves newer logs to their unit's wait.
  while (handedBackLogs_ > 0 && !pendingBatchQueueFull_) {
    const std::uint64_t limit = std::min(handedBackLogs_, configuration_.batchSizeLimit());
    std::uint64_t loaded = 0;
    storage_->loadLogsWithGroupId(
        configuration_.groupId(), limit, pausedTargetKeys_,
        [&](std::vector<std::shared_ptr<AbstractLog>> logs, std::optional<std::string> batchId) {
          if (logs.empty() || !batchId) return;
          loaded = logs.size();
          sendLogContainer(std::make_shared<LogContainer>(std::move(batchId), std::move(logs)));
        });
    if (loaded == 0) {
      handedBackLogs_ = 0;
      break;
    }
    handedBackLogs_ -= std::min(loaded, handedBackLogs_);
  }
}

void ChannelUnitDefault::resetTimer() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

void ChannelUnitDefault::flushQueue() {
  if (shutDown_) return;
  // Logs saved but not yet committed are committed (and reported) before any is sent.
  if (storage_) storage_->commitGroup();
  if (closing_) return;
  if (!ingestion_ || !ingestion_->isEnabled()) {
    BKLOG_DEBUG(kBeaconLogTag, "Beacon SDK is offline, groupId:{}.", configuration_.groupId());
    return;
  }
  // The client refused for good: nothing is sent (and reported failed again) until the unit is
  // enabled or resumed again, or the next start.
  if (clientDisabled_) return;
  if (!enabled_ || !ingestion_->isReadyToSend()) return;
  resetTimer();
  if (paused_ || pendingBatchQueueFull_) {
    if (itemsCount_ >= configuration_.batchSizeLimit()) {
      availableBatchFromStorage_ = true;
      itemsCount_ = 0;
    }
    return;
  }
  itemsCount_ = 0;
  // A full flush takes the logs of failed batches too.
  handedBackLogs_ = 0;
  bool sent = false;
  const bool more = storage_->loadLogsWithGroupId(
      configuration_.groupId(), configuration_.batchSizeLimit(), pausedTargetKeys_,
      [&](std::vector<std::shared_ptr<AbstractLog>> logs, std::optional<std::string> batchId) {
        if (logs.empty() || !batchId) return;
        sendLogContainer(std::make_shared<LogContainer>(std::move(batchId), std::move(logs)));
        sent = true;
      });
  availableBatchFromStorage_ = more;
  // Only a flush that sent a batch goes on: a store that answers "more" with nothing to hand
  // out would otherwise be asked again without end.
  if (more && sent && pendingBatchIds_.size() < configuration_.pendingBatchesLimit()) {
    flushQueue();
  }
}

// --- Sending ---------------------------------------------------------------------------------

void ChannelUnitDefault::sendLogContainer(const std::shared_ptr<LogContainer>& container) {
  const std::string batchId = container->batchId().value_or("");
  pendingBatchIds_.push_back(batchId);
  if (pendingBatchIds_.size() >= configuration_.pendingBatchesLimit()) {
    pendingBatchQueueFull_ = true;
  }
  const auto& logs = container->logs();
  if (static_cast<std::uint32_t>(Logger::currentLogLevel()) <=
      static_cast<std::uint32_t>(LogLevel::Debug)) {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      BKLOG_DEBUG(kBeaconLogTag,
                  "Sending {}/{} log, group Id: {}, batch Id: {}, session Id: {}, payload:\n{}",
                  i + 1, logs.size(), configuration_.groupId(), batchId,
                  logs[i]->sid().value_or("(null)"),
                  logs[i]->serializeLogWithPrettyPrinting(true).value_or("(null)"));
    }
  }
  const auto delegates = delegates_.snapshot();
  for (const auto& delegate : delegates) {
    for (const auto& log : logs)
      delegate->channelWillSendLog(*this, log);
  }
  // The completion arrives on another thread (or at once on this one when the send is refused):
  // it only moves the outcome onto the log queue.
  ingestion_->sendAsync(
      container, [weak = weak_from_this(), container](
                     const std::string& callId, const std::optional<HttpResponse>& response,
                     const std::optional<Bytes>&, const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        self->onQueue([callId, container, response, error](ChannelUnitDefault& unit) {
          unit.handleOutcome(callId, container, response, error);
        });
      });
}

void ChannelUnitDefault::handleOutcome(const std::string& batchId,
                                       const std::shared_ptr<LogContainer>& container,
                                       const std::optional<HttpResponse>& response,
                                       const std::optional<Error>& error) {
  if (shutDown_) return;
  const auto pending = std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId);
  if (pending == pendingBatchIds_.end()) {
    BKLOG_WARNING(kBeaconLogTag, "Batch Id {} not expected, ignore.", batchId);
    return;
  }
  const long statusCode = response ? response->statusCode : 0;
  const bool succeeded = HttpUtil::isSuccessStatusCode(statusCode);
  const auto delegates = delegates_.snapshot();
  if (succeeded) {
    BKLOG_DEBUG(kBeaconLogTag, "Log(s) sent with success, batch Id:{}.", batchId);
    for (const auto& delegate : delegates) {
      for (const auto& log : container->logs())
        delegate->channelDidSucceedSendingLog(*this, log);
    }
    storage_->deleteLogsWithBatchId(batchId, configuration_.groupId());
  } else {
    BKLOG_ERROR(kBeaconLogTag, "Log(s) sent with failure, batch Id:{}, status code:{}", batchId,
                statusCode);
    for (const auto& delegate : delegates) {
      for (const auto& log : container->logs())
        delegate->channelDidFailSendingLog(*this, log, error);
    }
    if (!HttpUtil::isRecoverableError(statusCode) && !closing_) {
      BKLOG_ERROR(kBeaconLogTag,
                  "Fatal error encountered; shutting down channel unit with group ID {}",
                  configuration_.groupId());
      // The batch stays in flight until the shutdown deletes it.
      setEnabled(false, true);
      return;
    }
    // The send may succeed later: the store hands the batch's logs out again, oldest first, with
    // the next flush (due to new logs, or the ingestion resuming after its pause). They are not
    // counted as new logs, so a back end that keeps failing gets no more requests than before.
    storage_->forgetBatchWithId(batchId, configuration_.groupId());
    availableBatchFromStorage_ = true;
    handedBackLogs_ += container->logs().size();
    // The client disabled itself (after a final failure of another unit's send): it refuses
    // every send at once, so this unit stops flushing rather than fail the same logs again.
    if (error && error->domain == kErrorDomain && error->code == kDisabledErrorCode)
      clientDisabled_ = true;
  }
  pendingBatchIds_.erase(std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId));
  // While shutting down, a batch that ends (sent, or failed and kept for the next start) is all
  // the shutdown waits for.
  if (shutdownLatch_) shutdownLatch_->batchDone();
  if (pendingBatchQueueFull_ && pendingBatchIds_.size() < configuration_.pendingBatchesLimit()) {
    pendingBatchQueueFull_ = false;
    if (succeeded && availableBatchFromStorage_) flushQueue();
  }
}

void ChannelUnitDefault::notifyFailureBeforeSendingForItem(const std::shared_ptr<AbstractLog>& log,
                                                           const Error& error) {
  for (const auto& delegate : delegates_.snapshot()) {
    delegate->channelWillSendLog(*this, log);
    delegate->channelDidFailSendingLog(*this, log, error);
  }
}

// --- Enabling, pausing, held-back targets ----------------------------------------------------

void ChannelUnitDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  onQueueNow([isEnabled, deleteDataOnDisabled](ChannelUnitDefault& self) {
    self.setEnabledSync(isEnabled, deleteDataOnDisabled);
  });
}

void ChannelUnitDefault::setEnabledSync(bool isEnabled, bool deleteDataOnDisabled) {
  if (isEnabled != enabled_) {
    enabled_ = isEnabled;
    const IdentifyingObject self = shared_from_this();
    if (isEnabled) {
      clientDisabled_ = false;
      resumeWithIdentifyingObjectSync(self);
    } else {
      pauseWithIdentifyingObjectSync(self);
    }
  }
  if (!enabled_ && deleteDataOnDisabled) {
    BKLOG_DEBUG(kBeaconLogTag, "Delete all logs for group Id {}", configuration_.groupId());
    // Logs saved in the open group are committed (and reported enqueued) first, so that each log
    // hears of its enqueueing before its deletion, and the count and the persisted start of the
    // wait that the commit brings are cleared below rather than left behind. The unit is paused
    // by now: the commit starts no send.
    if (storage_ && !shutDown_) storage_->commitGroup();
    deleteAllLogsWithErrorSync(channelDeletedLogsError());
    itemsCount_ = 0;
    handedBackLogs_ = 0;
    availableBatchFromStorage_ = false;
    pendingBatchQueueFull_ = false;
    removePersistedStart();
    discardLogs_ = true;
  } else {
    discardLogs_ = false;
  }
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidSetEnabled(*this, isEnabled, deleteDataOnDisabled);
}

void ChannelUnitDefault::deleteAllLogsWithErrorSync(const Error& error) {
  if (shutDown_) return;
  for (const auto& batchId : pendingBatchIds_)
    storage_->deleteLogsWithBatchId(batchId, configuration_.groupId());
  pendingBatchIds_.clear();
  for (const auto& log : storage_->deleteLogsWithGroupId(configuration_.groupId()))
    notifyFailureBeforeSendingForItem(log, error);
}

void ChannelUnitDefault::pauseWithIdentifyingObject(const IdentifyingObject& identifyingObject) {
  onQueueNow([identifyingObject](ChannelUnitDefault& self) {
    self.pauseWithIdentifyingObjectSync(identifyingObject);
  });
}

void ChannelUnitDefault::resumeWithIdentifyingObject(const IdentifyingObject& identifyingObject) {
  onQueueNow([identifyingObject](ChannelUnitDefault& self) {
    self.resumeWithIdentifyingObjectSync(identifyingObject);
  });
}

namespace {

// The same living object: compared by ownership, not by address, so that an object made where a
// dead one lived is another object.
bool isSameObject(const std::weak_ptr<const void>& entry, const IdentifyingObject& object) {
  return !entry.owner_before(object) && !object.owner_before(entry);
}

}  // namespace

void ChannelUnitDefault::pauseWithIdentifyingObjectSync(const IdentifyingObject& object) {
  const void* identity = object.get();
  // Objects that no longer exist leave the lane; they hold nothing back.
  std::erase_if(pausedIdentifyingObjects_, [](const auto& entry) { return entry.expired(); });
  const bool present =
      std::any_of(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                  [&](const auto& entry) { return isSameObject(entry, object); });
  if (!present) pausedIdentifyingObjects_.emplace_back(object);
  BKLOG_VERBOSE(kBeaconLogTag, "Identifying object {} added to pause lane for channel {}.",
                fmt::ptr(identity), configuration_.groupId());
  if (!paused_) {
    BKLOG_DEBUG(kBeaconLogTag, "Pause channel {}.", configuration_.groupId());
    paused_ = true;
    resetTimer();
  }
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidPauseWithIdentifyingObject(*this, object);
}

void ChannelUnitDefault::resumeWithIdentifyingObjectSync(const IdentifyingObject& object) {
  const void* identity = object.get();
  // Objects that no longer exist leave the lane too.
  std::erase_if(pausedIdentifyingObjects_,
                [&](const auto& entry) { return entry.expired() || isSameObject(entry, object); });
  BKLOG_VERBOSE(kBeaconLogTag, "Identifying object {} removed from pause lane for channel {}.",
                fmt::ptr(identity), configuration_.groupId());
  if (pausedIdentifyingObjects_.empty()) {
    BKLOG_DEBUG(kBeaconLogTag, "Resume channel {}.", configuration_.groupId());
    paused_ = false;
    clientDisabled_ = false;
    checkPendingLogs();
  }
  for (const auto& delegate : delegates_.snapshot())
    delegate->channelDidResumeWithIdentifyingObject(*this, object);
}

void ChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
  const auto key = Utility::targetKeyFromTargetToken(token);
  if (!key) return;
  onQueue([key = *key](ChannelUnitDefault& self) {
    BKLOG_DEBUG(kBeaconLogTag, "Pause channel for target key {}.", key);
    self.pausedTargetKeys_.insert(key);
  });
}

void ChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
  const auto key = Utility::targetKeyFromTargetToken(token);
  if (!key) return;
  onQueue([key = *key](ChannelUnitDefault& self) {
    BKLOG_DEBUG(kBeaconLogTag, "Resume channel for target key {}.", key);
    self.pausedTargetKeys_.erase(key);
    if (self.shutDown_) return;
    self.itemsCount_ = self.storage_->countLogs();
    self.checkPendingLogs();
  });
}

// --- Shutting down ---------------------------------------------------------------------------

std::size_t ChannelUnitDefault::beginShutdown(std::shared_ptr<ShutdownLatch> latch) {
  closing_ = true;
  resetTimer();
  shutdownLatch_ = std::move(latch);
  return pendingBatchIds_.size();
}

void ChannelUnitDefault::cancelSends() {
  if (ingestion_) ingestion_->cancelAllSends();
}

void ChannelUnitDefault::finishShutdown() {
  closing_ = true;
  shutDown_ = true;
  resetTimer();
  // Batches still on the wire were cancelled: their logs stay stored for the next start.
  pendingBatchIds_.clear();
  shutdownLatch_.reset();
}

ChannelUnitDefault::State ChannelUnitDefault::state() const {
  State s;
  s.enabled = enabled_;
  s.paused = paused_;
  s.discardLogs = discardLogs_;
  s.availableBatchFromStorage = availableBatchFromStorage_;
  s.pendingBatchQueueFull = pendingBatchQueueFull_;
  s.itemsCount = itemsCount_;
  s.pendingBatchIds = pendingBatchIds_;
  s.pausedTargetKeys = pausedTargetKeys_;
  s.timerRunning = timer_ && !timer_->isCancelled();
  return s;
}

}  // namespace beacon
