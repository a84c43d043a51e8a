// The pipeline's end and its bounded log queue, against a fake ingestion and the real log store:
// a shutdown stores everything handed over before it, gives the sends on the wire their deadline
// and keeps the logs of those it cancels; it refuses where it would wait on itself; a log queue
// that is full refuses logs with an error and counts them exactly; a log the store cannot keep is
// reported failed, never stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "Beacon/Beacon.h"
#include "ChannelTestSupport.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::namedLog;

class ChannelShutdownTest : public testsupport::ChannelFixture {
 protected:
  // Descriptors of this process open on files of the SDK directory (the store's among them).
  std::size_t openStoreHandles() const {
    const auto directory = std::filesystem::weakly_canonical(environment().sdkDirectory).string();
    std::size_t open = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(entry.path(), linkError);
      if (!linkError && target.string().rfind(directory, 0) == 0) ++open;
    }
    return open;
  }
  // The logs on disk, read by a store of a next process.
  std::uint64_t storedOnDisk() { return LogDBStorage(environment()).countLogs(); }

  // Holds the log queue until released, so that what is enqueued meanwhile waits in memory.
  void holdLogQueue() {
    {
      std::lock_guard lock(holdMutex_);
      released_ = false;
    }
    group_->logsDispatchQueue()->async([this] {
      std::unique_lock lock(holdMutex_);
      holdReleased_.wait(lock, [this] { return released_; });
    });
  }
  void releaseLogQueue() {
    {
      std::lock_guard lock(holdMutex_);
      released_ = true;
    }
    holdReleased_.notify_all();
  }

 private:
  std::mutex holdMutex_;
  std::condition_variable holdReleased_;
  bool released_ = false;
};

TEST_F(ChannelShutdownTest, EveryLogHandedOverBeforeShutdownIsStoredAndNothingStaysOpen) {
  // A long flush interval: nothing is sent, so everything must be in the store.
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("exit", 3600));
  drain();
  holdLogQueue();
  enqueue(unit, "tracked", 300);
  releaseLogQueue();
  // At once: the 300 logs are still on the log queue.
  EXPECT_TRUE(group_->shutdown(0ms));
  EXPECT_EQ(delegate_->count("complete"), 300u);
  EXPECT_EQ(delegate_->count("failed"), 0u);
  EXPECT_TRUE(group_->logsDispatchQueue()->isClosed());
  EXPECT_EQ(openStoreHandles(), 0u);
  EXPECT_EQ(storedOnDisk(), 300u);

  // Later logs are refused with the shutdown error, once said in the log; a second shutdown
  // answers at once.
  enqueue(unit, "late", 3);
  EXPECT_EQ(delegate_->count("failed:" + std::to_string(kChannelShutDownErrorCode)), 3u);
  settle();
  EXPECT_EQ(logs_->count(LogLevel::Warning, "The SDK has shut down; logs of group exit"), 1u);
  EXPECT_FALSE(group_->shutdown(10s));
  EXPECT_EQ(storedOnDisk(), 300u);
}

TEST_F(ChannelShutdownTest, SendsOnTheWireEndWithinTheDeadlineOrAreCancelledWithTheirLogsKept) {
  struct Case {
    const char* name;
    bool answered;  // the server answers both batches while the shutdown waits
    bool expectedInTime;
    std::uint64_t expectedOnDisk;
  } cases[] = {
      {"answered", true, true, 0},
      {"silent", false, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingestion_ = std::make_shared<testsupport::FakeIngestion>();
    start();
    auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration(c.name));
    drain();
    // Saved in one commit, then sent as two full batches.
    holdLogQueue();
    enqueue(unit, "sent", 100);
    releaseLogQueue();
    drain();
    ASSERT_EQ(ingestion_->sentCount(), 2u);
    auto shutdown = std::async(std::launch::async,
                               [this, &c] { return group_->shutdown(c.answered ? 20s : 100ms); });
    if (c.answered) {
      ingestion_->answer(0, 200);
      ingestion_->answer(1, 200);
    }
    EXPECT_EQ(shutdown.get(), c.expectedInTime);
    // An answer after the end touches nothing.
    if (!c.answered) ingestion_->answer(0, 200);
    EXPECT_EQ(storedOnDisk(), c.expectedOnDisk);
    EXPECT_EQ(openStoreHandles(), 0u);
  }
}

TEST_F(ChannelShutdownTest, ShutdownIsRefusedWhereItWouldWaitOnItself) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("inside", 3600));
  // From the log queue, where every delegate callback runs.
  bool fromQueue = true;
  group_->logsDispatchQueue()->sync([&] { fromQueue = group_->shutdown(1s); });
  EXPECT_FALSE(fromQueue);
  EXPECT_TRUE(logged(LogLevel::Error, "cannot shut down from its own log queue"));

  // From a prepare callback, on the tracking thread: the SDK's entry point refuses too.
  struct Reentrant final : ChannelDelegate {
    std::optional<bool> answer;
    void channelPrepareLog(ChannelProtocol&, const std::shared_ptr<AbstractLog>&) override {
      answer = Beacon::shutdown(1s);
    }
  };
  auto reentrant = std::make_shared<Reentrant>();
  unit->addDelegate(reentrant);
  enqueue(unit, "tracked");
  ASSERT_TRUE(reentrant->answer.has_value());
  EXPECT_FALSE(*reentrant->answer);
  EXPECT_FALSE(Beacon::isShutDown());
  EXPECT_TRUE(logged(LogLevel::Error, "cannot be called from a delegate callback"));

  // Still working: the log is stored.
  drain();
  EXPECT_EQ(storage_->countLogs(), 1u);
}

TEST_F(ChannelShutdownTest, AFullLogQueueRefusesWithAnErrorAndCountsExactly) {
  group_->queueLimit()->setLimits({100, 0});
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("flood", 3600));
  drain();
  holdLogQueue();
  enqueue(unit, "flood", 5000);
  EXPECT_EQ(group_->queueLimit()->queuedLogs(), 100u);
  releaseLogQueue();
  drain();

  const std::string refused = "failed:" + std::to_string(kChannelQueueFullErrorCode);
  EXPECT_EQ(delegate_->count(refused), 4900u);
  EXPECT_EQ(group_->queueLimit()->refusedLogs(), 4900u);
  EXPECT_EQ(group_->queueLimit()->peakLogs(), 100u);
  EXPECT_EQ(storage_->countLogs(), 100u);
  // Stored plus refused is what was tracked; every room was given back.
  EXPECT_EQ(storage_->countLogs() + delegate_->count(refused), 5000u);
  EXPECT_EQ(group_->queueLimit()->queuedLogs(), 0u);
  EXPECT_EQ(group_->queueLimit()->queuedBytes(), 0u);
  EXPECT_TRUE(logged(LogLevel::Warning, "The log queue is full"));
  // Refused logs are not prepared: nothing else is done for them.
  EXPECT_EQ(delegate_->count("prepare"), 100u);

  // A byte cap refuses just the same.
  group_->queueLimit()->setLimits({100, 1});
  enqueue(unit, "large");
  EXPECT_EQ(delegate_->count(refused, "large"), 1u);
}

TEST_F(ChannelShutdownTest, ALogTheStoreCannotKeepIsReportedFailedNeverStored) {
  bool accepted = false;
  storage_->setMaxStorageSize(kMinimumStorageSizeInBytes, [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(accepted);
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("full", 3600));
  unit->enqueueItem(namedLog(std::string(200 * 1024, 'x')), 1);
  enqueue(unit, "small");
  drain();
  const std::string notStored = "failed:" + std::to_string(kChannelNotStoredErrorCode);
  EXPECT_EQ(delegate_->count(notStored), 1u);
  EXPECT_EQ(delegate_->count(notStored, "small"), 0u);
  EXPECT_EQ(storage_->countLogs(), 1u);
  EXPECT_EQ(stateOf(unit).itemsCount, 1u);
}

}  // namespace
}  // namespace beacon
