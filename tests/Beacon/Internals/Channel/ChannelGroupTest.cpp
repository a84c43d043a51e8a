// The channel group: units sharing one queue and store, the group's delegates, enable and pause
// spread over the ingestion and the units, units added while other threads use the group, and
// one run through the real Beacon ingestion to a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "ChannelTestSupport.h"
#include "support/HttpTestServer.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::namesOf;

class ChannelGroupTest : public testsupport::ChannelFixture {};

TEST_F(ChannelGroupTest, TwoUnitsShareTheQueueAndTheStoreWithoutInterfering) {
  auto first = addUnit(ChannelUnitConfiguration::defaultConfiguration("first"));
  auto second = addUnit(ChannelUnitConfiguration::defaultConfiguration("second"));
  auto again = addUnit(ChannelUnitConfiguration::defaultConfiguration("first"));
  EXPECT_EQ(group_->channelUnitForGroupId("first"), first);
  EXPECT_EQ(group_->channelUnitForGroupId("second"), second);
  EXPECT_FALSE(group_->channelUnitForGroupId("third"));
  EXPECT_EQ(group_->channels().size(), 3u);
  EXPECT_EQ(first->logsDispatchQueue(), second->logsDispatchQueue());
  EXPECT_FALSE(group_->addChannelUnitWithConfiguration(std::nullopt));

  enqueue(first, "a");
  enqueue(second, "b");
  advance(6s);
  ASSERT_EQ(ingestion_->sentCount(), 2u);
  std::set<std::vector<std::string>> batches = {namesOf(ingestion_->sent(0).container),
                                                namesOf(ingestion_->sent(1).container)};
  EXPECT_EQ(batches, (std::set<std::vector<std::string>>{{"a"}, {"b"}}));
  second->setEnabled(false, true);
  drain();
  EXPECT_EQ(storage_->countLogs(), 1u);  // the first unit's log, still in flight, stays
}

TEST_F(ChannelGroupTest, AGroupWithoutAnIngestionDropsTheLogsOfItsDefaultUnits) {
  auto unit = std::static_pointer_cast<ChannelUnitDefault>(
      group_->addChannelUnitWithConfiguration(ChannelUnitConfiguration::defaultConfiguration("x")));
  enqueue(unit, "dropped");
  advance(6s);
  EXPECT_EQ(storage_->countLogs(), 0u);
  EXPECT_EQ(delegate_->count("complete", "dropped"), 1u);
  EXPECT_TRUE(logged(LogLevel::Debug, "but ingestion is not ready to send it."));
  EXPECT_FALSE(group_->logUrl());
  EXPECT_FALSE(group_->appSecret());
}

TEST_F(ChannelGroupTest, PausingWithOneObjectAndResumingWithAnotherKeepsTheUnitsPaused) {
  // A group with a Beacon ingestion, whose enabled state follows the last call.
  auto beaconIngestion = BeaconIngestion::create(HttpClient::create(environment()),
                                                 "http://127.0.0.1:9", "install", environment());
  group_ = ChannelGroupDefault::create(beaconIngestion, storage_, environment());
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("pause"));
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  group_->pauseWithIdentifyingObject(a);
  EXPECT_FALSE(beaconIngestion->isEnabled());
  group_->resumeWithIdentifyingObject(b);
  EXPECT_TRUE(beaconIngestion->isEnabled());
  enqueue(unit, "held");
  advance(10s);
  EXPECT_TRUE(stateOf(unit).paused);
  EXPECT_EQ(ingestion_->sentCount(), 0u);
  group_->resumeWithIdentifyingObject(a);
  advance(6s);
  EXPECT_EQ(ingestion_->sentCount(), 1u);
}

TEST_F(ChannelGroupTest, DisablingWithDeletionIsHeardBeforeTheUnitsProcessIt) {
  auto unit = addUnit(ChannelUnitConfiguration::defaultConfiguration("gone"));
  enqueue(unit, "log", 3);
  drain();
  // The queue is held while the group is disabled: the group's delegates have heard of it, the
  // units not yet.
  std::promise<void> release;
  group_->logsDispatchQueue()->async([f = release.get_future().share()] { f.wait(); });
  group_->setEnabled(false, true);
  EXPECT_EQ(delegate_->enables(), std::vector<std::string>{"disabled+delete"});
  EXPECT_EQ(delegate_->count("failed:100"), 0u);
  release.set_value();
  drain();
  EXPECT_EQ(delegate_->enables(), (std::vector<std::string>{"disabled+delete", "disabled+delete"}));
  EXPECT_EQ(delegate_->count("failed:100"), 3u);
  EXPECT_EQ(storage_->countLogs(), 0u);
  EXPECT_TRUE(stateOf(unit).discardLogs);
}

TEST_F(ChannelGroupTest, UnitsAddedWhileOtherThreadsUseTheGroup) {
  Logger::setCurrentLogLevel(LogLevel::Warning);
  std::atomic<bool> adding{true};
  std::thread user([&] {
    // Rounds until the units are all added (and at least a few), each reading the unit list.
    for (int round = 0; round < 500 && (adding.load() || round < 20); ++round) {
      group_->setEnabled(true, false);
      group_->pauseWithIdentifyingObject(group_);
      group_->resumeWithIdentifyingObject(group_);
      group_->channelUnitForGroupId("unit-7");
    }
  });
  for (int i = 0; i < 20; ++i)
    addUnit(ChannelUnitConfiguration::defaultConfiguration("unit-" + std::to_string(i)));
  adding = false;
  user.join();
  drain();
  EXPECT_EQ(group_->channels().size(), 20u);
  EXPECT_TRUE(group_->channelUnitForGroupId("unit-7"));
  for (const auto& unit : group_->channels())
    EXPECT_FALSE(stateOf(unit).paused);
}

TEST_F(ChannelGroupTest, LogsGoThroughTheBeaconIngestionToTheServerAndAreDeleted) {
  testsupport::HttpTestServer server;
  auto client = HttpClient::create(environment());
  auto group = ChannelGroupDefault::create(client, "00000000-0000-4000-8000-000000000001",
                                           server.url(), environment());
  group->setAppSecret("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(group->logUrl(), server.url());
  group->addDelegate(delegate_);
  auto unit = std::static_pointer_cast<ChannelUnitDefault>(group->addChannelUnitWithConfiguration(
      ChannelUnitConfiguration::defaultConfiguration("e2e")));
  for (int i = 0; i < 50; ++i)
    unit->enqueueItem(testsupport::namedLog("wire" + std::to_string(i)), 1);
  ASSERT_TRUE(server.waitForRequests(1));
  // The outcome comes back on the session's thread and is moved onto the log queue.
  EXPECT_TRUE(delegate_->waitForCount("succeeded", 50));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/logs");
  EXPECT_NE(request.body.find("wire49"), std::string::npos);
  group->logsDispatchQueue()->drain();
  EXPECT_EQ(group->storage()->countLogs(), 0u);
}

}  // namespace
}  // namespace beacon
