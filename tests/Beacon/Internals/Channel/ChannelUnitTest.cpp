// The channel unit on virtual time, against a fake ingestion and the real log store: batching by
// size and by the flush timer, batches in flight, outcomes, the shutdown after a final failure,
// filtering, pause lanes, held-back target keys and long waits that survive a restart.
#include <gtest/gtest.h>

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "ChannelTestSupport.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::namedLog;
using testsupport::namesOf;

class ChannelUnitTest : public testsupport::ChannelFixture {};

TEST_F(ChannelUnitTest, TheFiftiethLogFlushesAtOnceAndASingleLogWaitsForItsTimer) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("full"));
  enqueue(unit, "log", 49);
  drain();
  EXPECT_EQ(ingestion_->sentCount(), 0u);
  EXPECT_TRUE(stateOf(unit).timerRunning);
  enqueue(unit, "last");
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(ingestion_->sent(0).container->logs().size(), 50u);
  EXPECT_FALSE(stateOf(unit).timerRunning);

  auto single = addUnit(ChannelUnitConfiguration::defaultConfiguration("single"));
  enqueue(single, "alone");
  drain();
  EXPECT_EQ(ingestion_->sentCount(), 1u);
  advance(5999ms);
  EXPECT_EQ(ingestion_->sentCount(), 1u);
  advance(1ms);
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  EXPECT_EQ(namesOf(ingestion_->sent(1).container), std::vector<std::string>{"alone"});
  // Every log was prepared, completed and handed over once.
  EXPECT_EQ(delegate_->count("prepare"), 51u);
  EXPECT_EQ(delegate_->count("didPrepare"), 51u);
  EXPECT_EQ(delegate_->count("complete"), 51u);
  EXPECT_EQ(delegate_->count("willSend"), 51u);
}

TEST_F(ChannelUnitTest, ASlowBackEndGetsThreeBatchesAndTheFirstSuccessSendsTheRest) {
  // 180 logs stored by an earlier run; the unit finds them when it starts.
  {
    auto earlier = addUnit(ChannelUnitConfiguration::defaultConfiguration("slow"));
    ingestion_->setReady(false);  // nothing goes out in the earlier run
    for (int i = 0; i < 180; ++i)
      ASSERT_TRUE(storage_->saveLog(namedLog("log" + std::to_string(i)), "slow", 1));
  }
  ingestion_->setReady(true);
  start();
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("slow"));
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 3u);
  auto state = stateOf(unit);
  EXPECT_TRUE(state.pendingBatchQueueFull);
  EXPECT_TRUE(state.availableBatchFromStorage);
  EXPECT_EQ(state.pendingBatchIds.size(), 3u);

  ingestion_->answer(1, 200);
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 4u);
  EXPECT_EQ(ingestion_->sent(3).container->logs().size(), 30u);
  EXPECT_EQ(delegate_->count("succeeded"), 50u);
  EXPECT_EQ(storage_->countLogs(), 130u);
  // Recoverable failures free their slots and keep their logs.
  ingestion_->answer(0, 503);
  ingestion_->answer(2, 0);
  drain();
  EXPECT_EQ(delegate_->count("failed"), 100u);
  EXPECT_EQ(storage_->countLogs(), 130u);
  EXPECT_EQ(stateOf(unit).pendingBatchIds.size(), 1u);
  EXPECT_FALSE(stateOf(unit).discardLogs);
}

TEST_F(ChannelUnitTest, ARecoverablyFailedBatchGoesOutAgainWithTheNextFlushNeverAtOnce) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("retry"));
  enqueue(unit, "log", 50);
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  const auto sentNames = [&](std::size_t index) {
    const auto names = namesOf(ingestion_->sent(index).container);
    return std::set<std::string>(names.begin(), names.end());
  };
  const auto firstBatch = sentNames(0);

  // The failure hands nothing out at once: no resend loop while the back end is down.
  ingestion_->answer(0, 503);
  drain();
  EXPECT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(storage_->countLogs(), 50u);
  EXPECT_TRUE(stateOf(unit).pendingBatchIds.empty());

  // Sending resumes after the pause: the same logs go out again, without a new log or restart.
  ingestion_->resume();
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  EXPECT_EQ(sentNames(1), firstBatch);

  // Failed again, then a new log: the failed logs are not counted as new (no flush at once),
  // and the flush of the new log takes them, the oldest, first.
  ingestion_->answer(1, 0);
  enqueue(unit, "late");
  drain();
  EXPECT_EQ(ingestion_->sentCount(), 2u);
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 4u);
  EXPECT_EQ(sentNames(2), firstBatch);
  EXPECT_EQ(sentNames(3), std::set<std::string>{"late"});
  ingestion_->answer(2, 200);
  ingestion_->answer(3, 200);
  drain();
  EXPECT_EQ(storage_->countLogs(), 0u);
  EXPECT_EQ(delegate_->count("succeeded"), 51u);
  EXPECT_EQ(delegate_->count("failed"), 100u);
}

TEST_F(ChannelUnitTest, AFinalFailureShutsTheUnitDownAndEveryLogIsReportedOnce) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("final"));
  enqueue(unit, "sent", 50);
  drain();
  enqueue(unit, "stored", 5);
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  ingestion_->answer(0, 400);
  drain();
  EXPECT_TRUE(logged(LogLevel::Error,
                     "Fatal error encountered; shutting down channel unit with group ID final"));
  // The batch failed as answered; the stored logs failed with the deletion error.
  EXPECT_EQ(delegate_->count("failed"), 50u);
  EXPECT_EQ(delegate_->count("failed:100"), 5u);
  EXPECT_EQ(storage_->countLogs(), 0u);
  const auto state = stateOf(unit);
  EXPECT_TRUE(state.discardLogs);
  EXPECT_FALSE(state.enabled);
  EXPECT_TRUE(state.pendingBatchIds.empty());
  EXPECT_EQ(delegate_->enables(), std::vector<std::string>{"disabled+delete"});

  // Later logs are discarded and reported failed; an answer for the old batch only logs.
  enqueue(unit, "late");
  ingestion_->answer(0, 200);
  drain();
  EXPECT_EQ(delegate_->count("failed:100", "late"), 1u);
  EXPECT_EQ(delegate_->count("complete", "late"), 1u);
  EXPECT_TRUE(logged(LogLevel::Warning,
                     "Channel final disabled in log discarding mode, discard this log."));
  EXPECT_TRUE(logged(LogLevel::Warning, "not expected, ignore."));
  EXPECT_EQ(delegate_->count("succeeded"), 0u);
  EXPECT_EQ(storage_->countLogs(), 0u);

  // Enabled again, it stores and sends.
  unit->setEnabled(true, false);
  enqueue(unit, "again");
  advance(6s);
  EXPECT_EQ(ingestion_->sentCount(), 2u);
}

// A disable with deletion, or a final failure, that lands before a log is saved, between its save
// and the commit of its group, or after that commit: the log hears of its enqueueing and of its
// deletion in a consistent order, the unit counts nothing afterwards, and the persisted start of
// the unit's wait is gone.
TEST_F(ChannelUnitTest, ADeletionCommitsTheOpenGroupFirstWhereverItLands) {
  enum class Cause { Disable, FinalFailure };
  enum class When { BeforeSave, BetweenSaveAndCommit, AfterCommit };
  const std::vector<std::string> discarded = {"prepare", "didPrepare", "willSend", "failed:100",
                                              "complete"};
  const std::vector<std::string> deleted = {"prepare", "didPrepare", "complete", "willSend",
                                            "failed:100"};
  struct Case {
    Cause cause;
    When when;
    std::vector<std::string> events;
  } cases[] = {
      {Cause::Disable, When::BeforeSave, discarded},
      {Cause::Disable, When::BetweenSaveAndCommit, deleted},
      {Cause::Disable, When::AfterCommit, deleted},
      {Cause::FinalFailure, When::BeforeSave, discarded},
      {Cause::FinalFailure, When::BetweenSaveAndCommit, deleted},
      {Cause::FinalFailure, When::AfterCommit, deleted},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string groupId = "deleted" + std::to_string(round++);
    SCOPED_TRACE(groupId);
    const auto sentBefore = ingestion_->sentCount();
    // Longer than the default wait: its start is persisted.
    auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration(groupId, 3600));
    if (c.cause == Cause::FinalFailure) {
      enqueue(unit, groupId + "-sent");
      advance(3600s);
      ASSERT_EQ(ingestion_->sentCount(), sentBefore + 1);
    }
    // What deletes: queued from this thread, as the log's save is.
    const auto deletion = [&] {
      if (c.cause == Cause::Disable) {
        unit->setEnabled(false, true);
      } else {
        ingestion_->answer(sentBefore, 400);
      }
    };
    const std::string name = groupId + "-log";
    switch (c.when) {
      case When::BeforeSave:
        deletion();
        enqueue(unit, name);
        break;
      case When::BetweenSaveAndCommit:
        // The save queues the group's commit behind the deletion queued meanwhile.
        enqueue(unit, name);
        deletion();
        break;
      case When::AfterCommit:
        enqueue(unit, name);
        drain();
        deletion();
        break;
    }
    drain();
    EXPECT_EQ(delegate_->eventsOf(name), c.events);
    EXPECT_EQ(stateOf(unit).itemsCount, 0u);
    EXPECT_FALSE(BeaconUserDefaults::shared()->objectForKey(unit->oldestPendingLogTimestampKey()));
    EXPECT_EQ(storage_->countLogs(), 0u);
    unit->setEnabled(true, false);
    drain();
  }
}

// When the client resumes, a unit sends at once only the logs of batches that failed and were
// handed back; every other log waits for the unit's interval, here an hour.
TEST_F(ChannelUnitTest, AResumeSendsAtOnceOnlyTheLogsOfFailedBatches) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("hourly-resume", 3600));
  enqueue(unit, "waiting");
  drain();
  ingestion_->resume();
  advance(3599s);
  EXPECT_EQ(ingestion_->sentCount(), 0u) << "sent before its interval";
  advance(1s);
  ASSERT_EQ(ingestion_->sentCount(), 1u);

  // The batch fails and is handed back; a newer log starts a new wait.
  ingestion_->answer(0, 503);
  enqueue(unit, "newer");
  drain();
  ingestion_->resume();
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  EXPECT_EQ(namesOf(ingestion_->sent(1).container), std::vector<std::string>{"waiting"});
  ingestion_->answer(1, 200);
  advance(3599s);
  EXPECT_EQ(ingestion_->sentCount(), 2u) << "the newer log went out with the resume";
  advance(1s);
  ASSERT_EQ(ingestion_->sentCount(), 3u);
  EXPECT_EQ(namesOf(ingestion_->sent(2).container), std::vector<std::string>{"newer"});
}

// Once the HTTP client has disabled itself it refuses every send at once: a unit whose send was
// refused so stops flushing, and its logs are not reported as sent and failed again and again.
// They stay stored and go with the next start.
TEST_F(ChannelUnitTest, AfterTheClientDisabledItselfAUnitStopsFlushingUntilTheNextStart) {
  const auto configuration = ChannelUnitConfiguration::defaultConfiguration("refused");
  auto unit = addUnit(configuration);
  enqueue(unit, "first");
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  ingestion_->answer(0, 0, "", disabledError());
  enqueue(unit, "second");
  advance(6s);
  ingestion_->resume();
  advance(60s);
  EXPECT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(
      delegate_->eventsOf("first"),
      (std::vector<std::string>{"prepare", "didPrepare", "complete", "willSend", "failed:3"}));
  EXPECT_EQ(delegate_->count("willSend", "second"), 0u);
  EXPECT_EQ(storage_->countLogs(), 2u);

  unit.reset();
  start();
  unit = addUnit(configuration);
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  EXPECT_EQ(namesOf(ingestion_->sent(1).container), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChannelUnitTest, AnAnswerForABatchNoLongerInFlightOnlyLogs) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("stale"));
  enqueue(unit, "one");
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  ingestion_->answer(0, 200);
  ingestion_->answer(0, 200);
  ingestion_->answer(0, 500, "an-unknown-batch");
  drain();
  EXPECT_EQ(delegate_->count("succeeded", "one"), 1u);
  EXPECT_EQ(delegate_->count("failed"), 0u);
  settle();
  EXPECT_EQ(logs_->count(LogLevel::Warning, "not expected, ignore."), 2u);
}

TEST_F(ChannelUnitTest, FilteredLogsAndLogsWithoutAReadyIngestionAreNeitherStoredNorSent) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("filter"));
  delegate_->filter("unwanted");
  enqueue(unit, "unwanted");
  drain();
  ingestion_->setReady(false);
  enqueue(unit, "early");
  drain();
  ingestion_->setReady(true);
  enqueue(unit, "kept");
  advance(6s);
  EXPECT_EQ(storage_->countLogs(), 1u);  // the one sent, in flight
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(namesOf(ingestion_->sent(0).container), std::vector<std::string>{"kept"});
  for (const char* name : {"unwanted", "early", "kept"})
    EXPECT_EQ(delegate_->count("complete", name), 1u) << name;
  EXPECT_TRUE(logged(LogLevel::Debug, "was filtered out by delegate(s)"));
  EXPECT_TRUE(logged(LogLevel::Debug, "but ingestion is not ready to send it."));

  // No log at all never reaches the delegates.
  unit->enqueueItem(nullptr, 1);
  drain();
  EXPECT_EQ(delegate_->count("prepare"), 3u);
}

TEST_F(ChannelUnitTest, APauseLaneHoldsTheUnitUntilEveryObjectResumedOrIsGone) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("lane"));
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  unit->pauseWithIdentifyingObject(first);
  unit->pauseWithIdentifyingObject(second);
  enqueue(unit, "held");
  advance(10s);
  EXPECT_EQ(ingestion_->sentCount(), 0u);
  unit->resumeWithIdentifyingObject(first);
  advance(10s);
  EXPECT_TRUE(stateOf(unit).paused);
  EXPECT_EQ(ingestion_->sentCount(), 0u);
  // The second object ceases to exist: the next look at the lane lets the unit go.
  second.reset();
  unit->resumeWithIdentifyingObject(first);
  drain();
  EXPECT_FALSE(stateOf(unit).paused);
  advance(6s);
  EXPECT_EQ(ingestion_->sentCount(), 1u);
}

// An object made where a dead one lived (here: a pointer to the same address with another owner)
// is another object: it does not take over the dead one's place in the lane, so its own pause
// holds until it resumes, whatever the others do.
TEST_F(ChannelUnitTest, APauseLaneMatchesLivingObjectsNotAddresses) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("lane-owners"));
  const auto place = std::make_shared<int>(0);
  IdentifyingObject dead(std::make_shared<int>(1), place.get());
  unit->pauseWithIdentifyingObject(dead);
  drain();
  dead.reset();
  const IdentifyingObject successor(std::make_shared<int>(2), place.get());
  const IdentifyingObject other = std::make_shared<int>(3);
  unit->pauseWithIdentifyingObject(successor);
  unit->pauseWithIdentifyingObject(other);
  unit->resumeWithIdentifyingObject(other);
  drain();
  EXPECT_TRUE(stateOf(unit).paused) << "the successor's pause was lost";
  unit->resumeWithIdentifyingObject(successor);
  drain();
  EXPECT_FALSE(stateOf(unit).paused);
}

TEST_F(ChannelUnitTest, AWaitLongerThanTheDefaultSurvivesARestart) {
  const auto configuration = ChannelUnitConfiguration::defaultConfiguration("hourly", 3600);
  auto unit = addUnit(configuration);
  const std::string key = "ChannelStartTimer:hourly";
  enqueue(unit, "first");
  drain();
  ASSERT_TRUE(BeaconUserDefaults::shared()->objectForKey(key));
  EXPECT_EQ(*clock_->nextDue() - clock_->now(), std::chrono::seconds(3600));

  // A restart 1,000 seconds later waits the remaining 2,600 seconds.
  unit.reset();
  start();
  clock_->advance(1000s);
  unit = addUnit(configuration);
  drain();
  ASSERT_TRUE(clock_->nextDue());
  EXPECT_EQ(*clock_->nextDue() - clock_->now(), std::chrono::seconds(2600));
  EXPECT_EQ(ingestion_->sentCount(), 0u);

  // A restart after more than the interval sends at once and forgets the start.
  unit.reset();
  start();
  clock_->advance(2601s);
  unit = addUnit(configuration);
  drain();
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(namesOf(ingestion_->sent(0).container), std::vector<std::string>{"first"});
  EXPECT_FALSE(BeaconUserDefaults::shared()->objectForKey(key));
}

TEST_F(ChannelUnitTest, APausedTargetKeyKeepsItsLogsWhileTheOthersGo) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("targets"));
  KeyedArchive::registerClass("BKBCTestTokenLog", decodeLog<testsupport::TokenLog>);
  unit->pauseSendingLogsWithToken("key1-secret1");
  auto held = std::make_shared<testsupport::TokenLog>();
  held->setServices(std::vector<std::string>{"held"});
  held->setDevice(testsupport::makeDevice());
  held->addTransmissionTargetToken("key1-secret1");
  unit->enqueueItem(held, 1);
  enqueue(unit, "free");
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 1u);
  EXPECT_EQ(namesOf(ingestion_->sent(0).container), std::vector<std::string>{"free"});
  ingestion_->answer(0, 200);
  drain();
  unit->resumeSendingLogsWithToken("key1-secret1");
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  EXPECT_EQ(namesOf(ingestion_->sent(1).container), std::vector<std::string>{"held"});
  EXPECT_EQ(ingestion_->sent(1).container->logs()[0]->transmissionTargetTokens(),
            std::set<std::string>{"key1-secret1"});
}

}  // namespace
}  // namespace beacon
