// Helpers of the channel tests: an ingestion that records every batch and answers as the test
// says, a delegate that records every event, and a fixture with a real log store in a private
// SDK directory on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
#include "Beacon/Internals/Ingestion/IngestionProtocol.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "support/ModelFixtures.h"
#include "support/StorageFixture.h"

namespace testsupport {

// Keeps every batch it is given; the test answers each one.
class FakeIngestion final : public beacon::IngestionProtocol {
 public:
  struct Sent {
    std::shared_ptr<beacon::LogContainer> container;
    beacon::IngestionSendCompletion completion;
  };

  void sendAsync(const std::shared_ptr<beacon::LogContainer>& data,
                 beacon::IngestionSendCompletion completionHandler) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({data, std::move(completionHandler)});
  }
  void sendAsync(const std::shared_ptr<beacon::LogContainer>& data,
                 const std::optional<std::string>&,
                 beacon::IngestionSendCompletion completionHandler) override {
    sendAsync(data, std::move(completionHandler));
  }
  bool isReadyToSend() override {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  bool isEnabled() override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  void setEnabled(bool isEnabled, bool) override {
    std::lock_guard lock(mutex_);
    enabled_ = isEnabled;
  }
  void setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
  }
  void addResumeObserver(std::function<bool()> observer) override {
    std::lock_guard lock(mutex_);
    resumeObservers_.push_back(std::move(observer));
  }
  // Sending resumes after a pause: tells the observers, as the HTTP client does.
  void resume() {
    std::vector<std::function<bool()>> observers;
    {
      std::lock_guard lock(mutex_);
      observers = resumeObservers_;
    }
    for (const auto& observer : observers)
      observer();
  }

  std::size_t sentCount() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  Sent sent(std::size_t index) {
    std::lock_guard lock(mutex_);
    return sent_.at(index);
  }
  // Answers the batch with a status (0: no response), from this thread, as the HTTP client does
  // from its own; the same batch id may be answered again.
  void answer(std::size_t index, long status, const std::string& batchIdOverride = "",
              const std::optional<beacon::Error>& error = std::nullopt) {
    const Sent batch = sent(index);
    std::optional<beacon::HttpResponse> response;
    if (status != 0) {
      response.emplace();
      response->statusCode = status;
    }
    const std::string id =
        batchIdOverride.empty() ? batch.container->batchId().value_or("") : batchIdOverride;
    batch.completion(id, response, std::nullopt, error);
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::function<bool()>> resumeObservers_;
  bool ready_ = true;
  bool enabled_ = true;
};

// Counts events per log (by the service name the test logs carry) and keeps their order.
class RecordingDelegate final : public beacon::ChannelDelegate {
 public:
  void channelPrepareLog(beacon::ChannelProtocol&,
                         const std::shared_ptr<beacon::AbstractLog>& log) override {
    record("prepare", log);
  }
  void channelDidPrepareLog(beacon::ChannelProtocol&,
                            const std::shared_ptr<beacon::AbstractLog>& log, const std::string&,
                            std::uint64_t) override {
    record("didPrepare", log);
  }
  void channelDidCompleteEnqueueingLog(beacon::ChannelProtocol&,
                                       const std::shared_ptr<beacon::AbstractLog>& log,
                                       const std::string&) override {
    record("complete", log);
  }
  void channelWillSendLog(beacon::ChannelProtocol&,
                          const std::shared_ptr<beacon::AbstractLog>& log) override {
    record("willSend", log);
  }
  void channelDidSucceedSendingLog(beacon::ChannelProtocol&,
                                   const std::shared_ptr<beacon::AbstractLog>& log) override {
    record("succeeded", log);
  }
  void channelDidFailSendingLog(beacon::ChannelProtocol&,
                                const std::shared_ptr<beacon::AbstractLog>& log,
                                const std::optional<beacon::Error>& error) override {
    record(error ? "failed:" + std::to_string(error->code) : "failed", log);
  }
  void channelDidSetEnabled(beacon::ChannelProtocol&, bool isEnabled, bool deleteData) override {
    std::lock_guard lock(mutex_);
    enables_.push_back(std::string(isEnabled ? "enabled" : "disabled") +
                       (deleteData ? "+delete" : ""));
  }
  bool channelUnitShouldFilterLog(beacon::ChannelUnitProtocol&,
                                  const std::shared_ptr<beacon::AbstractLog>& log) override {
    std::lock_guard lock(mutex_);
    return filtered_.count(nameOf(log)) > 0;
  }

  void filter(const std::string& name) {
    std::lock_guard lock(mutex_);
    filtered_.insert(name);
  }
  // How many times the event happened, for one log or (empty name) for all.
  std::size_t count(const std::string& event, const std::string& name = "") {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [e, log] : events_) {
      if (e == event && (name.empty() || log == name)) ++n;
    }
    return n;
  }
  // The events of one log, in their order.
  std::vector<std::string> eventsOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> events;
    for (const auto& [e, log] : events_) {
      if (log == name) events.push_back(e);
    }
    return events;
  }
  std::vector<std::string> enables() {
    std::lock_guard lock(mutex_);
    return enables_;
  }

  static std::string nameOf(const std::shared_ptr<beacon::AbstractLog>& log) {
    const auto* start = dynamic_cast<const beacon::StartServiceLog*>(log.get());
    return start && start->services() ? start->services()->front() : "?";
  }

 private:
  void record(const std::string& event, const std::shared_ptr<beacon::AbstractLog>& log) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, nameOf(log));
    }
    changed_.notify_all();
  }

 public:
  // Waits until the event happened that many times (for all logs); false after the timeout.
  bool waitForCount(const std::string& event, std::size_t expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& entry : events_) {
        if (entry.first == event) ++n;
      }
      return n >= expected;
    });
  }

 private:
  std::condition_variable changed_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> enables_;
  std::set<std::string> filtered_;
};

// A log kind that keeps its target tokens in storage.
class TokenLog : public beacon::StartServiceLog, public beacon::TargetTokenStoredLog {
 public:
  std::string archiveClassName() const override { return "BKBCTestTokenLog"; }
};

// A valid log the tests can tell apart by its single service name.
inline std::shared_ptr<beacon::StartServiceLog> namedLog(const std::string& name) {
  auto log = std::make_shared<beacon::StartServiceLog>();
  log->setServices(std::vector<std::string>{name});
  log->setTimestamp(fixedTime());
  log->setDevice(makeDevice());
  return log;
}

inline std::vector<std::string> namesOf(const std::shared_ptr<beacon::LogContainer>& container) {
  std::vector<std::string> names;
  for (const auto& log : container->logs())
    names.push_back(RecordingDelegate::nameOf(log));
  return names;
}

class ChannelFixture : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    registerAllArchiveClasses();
    start();
  }
  void TearDown() override {
    if (group_) group_->logsDispatchQueue()->drain();
    group_.reset();
    StorageFixture::TearDown();
  }

  // A new process: a new group over the same store file and preferences.
  void start() {
    if (group_) group_->logsDispatchQueue()->drain();
    group_.reset();
    storage_ = std::make_shared<beacon::LogDBStorage>(environment());
    group_ = beacon::ChannelGroupDefault::create(nullptr, storage_, environment());
    group_->addDelegate(delegate_);
  }
  std::shared_ptr<beacon::ChannelUnitDefault> addUnit(
      const beacon::ChannelUnitConfiguration& configuration) {
    return std::static_pointer_cast<beacon::ChannelUnitDefault>(
        group_->addChannelUnitWithConfiguration(configuration, ingestion_));
  }
  // Runs what is queued, and what that queues in turn (an outcome queues a shutdown, which
  // queues nothing further).
  void drain() {
    for (int generation = 0; generation < 4; ++generation)
      group_->logsDispatchQueue()->drain();
  }
  // Lets queued work start its timers, moves the clock and runs what became due.
  void advance(std::chrono::milliseconds by) {
    drain();
    clock_->advance(by);
    drain();
  }
  void enqueue(const std::shared_ptr<beacon::ChannelUnitDefault>& unit, const std::string& name,
               int count = 1) {
    for (int i = 0; i < count; ++i)
      unit->enqueueItem(namedLog(count == 1 ? name : name + std::to_string(i)), 1);
  }
  beacon::ChannelUnitDefault::State stateOf(const std::shared_ptr<beacon::ChannelUnitDefault>& u) {
    beacon::ChannelUnitDefault::State state;
    u->logsDispatchQueue()->sync([&] { state = u->state(); });
    return state;
  }

  std::shared_ptr<FakeIngestion> ingestion_ = std::make_shared<FakeIngestion>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<beacon::LogDBStorage> storage_;
  std::shared_ptr<beacon::ChannelGroupDefault> group_;
};

}  // namespace testsupport
