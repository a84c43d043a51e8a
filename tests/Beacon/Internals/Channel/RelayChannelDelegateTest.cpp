// The Relay channel delegate on a real channel group and log store: sibling units, the routing of
// token-bearing logs, per-tenant sequence numbers (also under concurrent enqueues), name rules,
// mirrored state, and one trip to a loopback server.
#include <gtest/gtest.h>

#include <thread>

#include "Beacon/Internals/Channel/RelayChannelDelegate.h"
#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Ingestion/BeaconIngestion.h"
#include "Beacon/Internals/Ingestion/FakeHttpClient.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "ChannelTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"

namespace beacon {
namespace {

using testsupport::FakeHttpClient;
using testsupport::HttpTestServer;

// Install id given to every delegate in these tests; the sequence test expects it back as
// installId in each Relay log's sdk extension.
const std::string kInstallId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// The two tenant tokens differ in their first nine characters ("tenantaaa", "tenantbbb"), so the
// routing test can tell which token a stored copy kept by taking token.substr(0, 9).
const std::string kTenantA = "tenantaaa-1111-2222-3333-444455556666";
const std::string kTenantB = "tenantbbb-7777-8888-9999-000011112222";

// Builds an EventLog with a fresh random event id and a test device, tagged with every given
// token. An empty token list gives an event with no target token, which stays on the ordinary
// unit.
std::shared_ptr<EventLog> tokenEvent(const std::string& name, std::vector<std::string> tokens) {
  auto event = std::make_shared<EventLog>();
  event->setName(name);
  event->setEventId(Utility::randomUuidString());
  event->setDevice(testsupport::makeDevice());
  for (const auto& token : tokens)
    event->addTransmissionTargetToken(token);
  return event;
}

class RelayChannelDelegateTest : public testsupport::ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    // The delegate gets a FakeHttpClient, so logs routed to the Relay sibling are only stored
    // here; the trip to a real server is in RelayRouteTest.
    relay_ = std::make_shared<RelayChannelDelegate>(std::make_shared<FakeHttpClient>(), kInstallId,
                                                    "https://relay.example.com", environment());
    // The delegate is in place before addUnit creates "Analytics"; the first test checks that a
    // sibling then exists.
    group_->addDelegate(relay_);
    // Flush interval 3 is set so the first test can see whether the sibling copies it.
    unit_ = addUnit(ChannelUnitConfiguration::defaultConfiguration("Analytics", 3));
    // static_pointer_cast does no type check; a null result from the delegate is caught by
    // ASSERT_TRUE in the first test.
    sibling_ =
        std::static_pointer_cast<ChannelUnitDefault>(relay_->relayChannelForGroupId("Analytics"));
  }

  // What the store holds for a group, in the order it would be sent.
  std::vector<std::shared_ptr<AbstractLog>> stored(const std::string& groupId) {
    // drain() first, so enqueues still waiting on the dispatch queue reach the store before it is
    // read.
    drain();
    std::vector<std::shared_ptr<AbstractLog>> logs;
    // The load runs inside sync on the logs dispatch queue, so it does not race the group's own
    // storage work. The limit of 100000 is far above any count here, so one load returns every
    // row.
    group_->logsDispatchQueue()->sync([&] {
      storage_->loadLogsWithGroupId(groupId, 100000, std::nullopt,
                                    [&](auto loaded, const auto&) { logs = loaded; });
    });
    return logs;
  }
  // Throws std::bad_cast if the log is not a CompactSchemaLog, which fails the test rather than
  // reading the wrong type.
  static const CompactSchemaLog& cs(const std::shared_ptr<AbstractLog>& log) {
    return dynamic_cast<const CompactSchemaLog&>(*log);
  }

  std::shared_ptr<RelayChannelDelegate> relay_;
  std::shared_ptr<ChannelUnitDefault> unit_;
  std::shared_ptr<ChannelUnitDefault> sibling_;
};

TEST_F(RelayChannelDelegateTest, EveryUnitGetsExactlyOneSibling) {
  ASSERT_TRUE(sibling_);
  EXPECT_EQ(sibling_->configuration().groupId(), "Analytics/relay");
  // The sibling keeps its unit's flush interval but uses the default batch size limit.
  EXPECT_EQ(sibling_->configuration().flushInterval(), 3u);
  EXPECT_EQ(sibling_->configuration().batchSizeLimit(), kChannelDefaultBatchSizeLimit);
  EXPECT_EQ(group_->channelUnitForGroupId("Analytics/relay"), sibling_);
  // A unit of a Relay group gets none.
  addUnit(ChannelUnitConfiguration::defaultConfiguration("Other/relay"));
  // Three units: "Analytics", its sibling, and "Other/relay", which got no sibling of its own.
  EXPECT_EQ(group_->channels().size(), 3u);
  EXPECT_FALSE(relay_->relayChannelForGroupId("Other/relay"));
}

TEST_F(RelayChannelDelegateTest, TokenBearingLogsGoOnlyToTheSiblingOnePerToken) {
  // Two tokens, so the store should get two Compact Schema copies. Flags 2 is checked on relay[0]
  // at the end.
  unit_->enqueueItem(tokenEvent("display.boosted", {kTenantA, kTenantB}), 2);
  unit_->enqueueItem(tokenEvent("no_tokens", {}), 1);
  // A Compact Schema log given to the ordinary unit goes to the sibling as it is.
  auto ready = tokenEvent("made.elsewhere", {kTenantA})->toCompactSchemaLogsWithFlags(1).front();
  unit_->enqueueItem(ready, 1);

  // Only the token-free event stays in the ordinary unit's group.
  const auto beacon = stored("Analytics");
  ASSERT_EQ(beacon.size(), 1u);
  EXPECT_EQ(dynamic_cast<const EventLog&>(*beacon[0]).name(), "no_tokens");

  const auto relay = stored("Analytics/relay");
  ASSERT_EQ(relay.size(), 3u);
  // A multiset, because the order among the three Relay logs is not asserted, and a duplicated
  // copy would show up as an extra entry.
  std::multiset<std::string> seen;
  for (const auto& log : relay) {
    // The store kept each log's single token.
    ASSERT_EQ(log->transmissionTargetTokens().size(), 1u);
    const std::string token = *log->transmissionTargetTokens().begin();
    // Each copy's iKey comes from the one token it carries.
    EXPECT_EQ(cs(log).iKey(), Utility::iKeyFromTargetToken(token));
    seen.insert(cs(log).name().value_or("") + "@" + token.substr(0, 9));
  }
  EXPECT_EQ(seen,
            (std::multiset<std::string>{"display.boosted@tenantaaa", "display.boosted@tenantbbb",
                                        "made.elsewhere@tenantaaa"}));
  // In store order relay[0] comes from the first enqueue, a display.boosted copy sent with flags
  // 2; made.elsewhere went in with 1.
  EXPECT_EQ(cs(relay[0]).flags(), 2);
}

TEST_F(RelayChannelDelegateTest, EachTenantCountsFromOneInItsOwnEpoch) {
  // Two tenant-A events, then one tenant-B event, so in store order relay[0] and relay[1] are A's
  // and relay[2] is B's.
  for (const auto* name : {"first", "second"})
    unit_->enqueueItem(tokenEvent(std::string(name) + "_a", {kTenantA}), 1);
  unit_->enqueueItem(tokenEvent("first_b", {kTenantB}), 1);
  auto relay = stored("Analytics/relay");
  ASSERT_EQ(relay.size(), 3u);
  const auto& a1 = *cs(relay[0]).ext()->sdkExt;
  const auto& a2 = *cs(relay[1]).ext()->sdkExt;
  const auto& b1 = *cs(relay[2]).ext()->sdkExt;
  // Numbering is per tenant: A gets 1 and 2 in one epoch, and B starts again at 1 in an epoch of
  // its own.
  EXPECT_EQ(a1.seq, 1);
  EXPECT_EQ(a2.seq, 2);
  EXPECT_EQ(b1.seq, 1);
  EXPECT_EQ(a1.epoch, a2.epoch);
  EXPECT_NE(a1.epoch, b1.epoch);
  EXPECT_EQ(a1.installId, kInstallId);
  const auto firstEpoch = a1.epoch;

  // Disabling the group with its data starts every tenant over, in a new epoch.
  group_->setEnabled(false, true);
  group_->setEnabled(true, false);
  unit_->enqueueItem(tokenEvent("again_a", {kTenantA}), 1);
  relay = stored("Analytics/relay");
  // Only the new log remains; the earlier three were deleted with the data.
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(cs(relay[0]).ext()->sdkExt->seq, 1);
  EXPECT_NE(cs(relay[0]).ext()->sdkExt->epoch, firstEpoch);
}

TEST_F(RelayChannelDelegateTest, ConcurrentEnqueuesNeitherSkipNorRepeatASequenceNumber) {
  // 150 per thread makes 300 in total. A lost or doubled increment shows up as fewer than 300
  // distinct values.
  constexpr int kPerThread = 150;
  auto enqueueMany = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i)
      unit_->enqueueItem(tokenEvent(prefix + std::to_string(i), {kTenantA}), 1);
  };
  std::thread one(enqueueMany, "one_");
  std::thread two(enqueueMany, "two_");
  one.join();
  two.join();
  const auto relay = stored("Analytics/relay");
  ASSERT_EQ(relay.size(), 2u * kPerThread);
  std::set<std::int64_t> sequences;
  std::set<std::string> epochs;
  for (const auto& log : relay) {
    sequences.insert(cs(log).ext()->sdkExt->seq);
    epochs.insert(cs(log).ext()->sdkExt->epoch.value_or(""));
  }
  // 300 distinct values that run from exactly 1 to 300 mean no number was skipped or repeated.
  EXPECT_EQ(sequences.size(), 2u * kPerThread);
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), 2 * kPerThread);
  // value_or("") counts a missing epoch as its own value, which would also break the single-epoch
  // check.
  EXPECT_EQ(epochs.size(), 1u);
}

TEST_F(RelayChannelDelegateTest, NamesFollowTheCompactSchemaRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"abcd", true},  {"a.bc", true},  {"a_bc", true},  {"9a.b_c.d", true},
      {"abc", false},  {".abc", false}, {"abc.", false}, {"ab..c", false},
      {"_abc", false}, {"ab-c", false}, {"", false},     {"ab c", false},
  };
  // The table shows the rule: 4 to 100 characters, starting with an ASCII letter or digit. Dots
  // may appear only between other characters and never two in a row. Underscores may appear
  // anywhere but first, and nothing else is allowed. "abc" fails on length alone.
  for (const auto& c : cases)
    EXPECT_EQ(RelayChannelDelegate::validateLogName(std::string(c.name)), c.valid) << c.name;
  // 100 is the longest accepted length and 101 the first rejected.
  EXPECT_TRUE(RelayChannelDelegate::validateLogName(std::string(100, 'a')));
  EXPECT_FALSE(RelayChannelDelegate::validateLogName(std::string(101, 'a')));
  EXPECT_FALSE(RelayChannelDelegate::validateLogName(std::nullopt));
  testsupport::LogCapture logs;
  // One failure of each message form follows: a name that breaks the pattern, then an empty name.
  RelayChannelDelegate::validateLogName(std::string("a..b"));
  RelayChannelDelegate::validateLogName(std::string());
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Log validation failed. Name must match "
                           "'^[a-zA-Z0-9]((\\.(?!(\\.|$)))|[_a-zA-Z0-9]){3,99}$' but was 'a..b'"));
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Error, "Log validation failed. Name must not be nil or empty."));

  // An event with an invalid name is dropped on the Relay route and takes no number.
  unit_->enqueueItem(tokenEvent("ab", {kTenantA}), 1);
  unit_->enqueueItem(tokenEvent("valid_name", {kTenantA}), 1);
  const auto relay = stored("Analytics/relay");
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(cs(relay[0]).ext()->sdkExt->seq, 1);
}

TEST_F(RelayChannelDelegateTest, TheSiblingFollowsItsUnit) {
  auto stateOfSibling = [&] { return stateOf(sibling_); };
  unit_->setEnabled(false, false);
  EXPECT_FALSE(stateOfSibling().enabled);
  unit_->setEnabled(true, false);
  EXPECT_TRUE(stateOfSibling().enabled);

  // The shared_ptr identifies the pauser; resuming with the same object lifts the pause.
  auto pauser = std::make_shared<int>(1);
  unit_->pauseWithIdentifyingObject(pauser);
  EXPECT_TRUE(stateOfSibling().paused);
  unit_->resumeWithIdentifyingObject(pauser);
  EXPECT_FALSE(stateOfSibling().paused);

  // Disabled with deletion, the sibling loses its logs too.
  unit_->enqueueItem(tokenEvent("kept_then_deleted", {kTenantA}), 1);
  ASSERT_EQ(stored("Analytics/relay").size(), 1u);
  // Deleting the data through the unit also removes the sibling's rows.
  unit_->setEnabled(false, true);
  EXPECT_TRUE(stored("Analytics/relay").empty());
  // The change reaches the sibling before anything enqueued after it: a log enqueued right after
  // enabling again is kept.
  unit_->setEnabled(true, false);
  unit_->enqueueItem(tokenEvent("kept_after_enabling", {kTenantA}), 1);
  const auto relay = stored("Analytics/relay");
  ASSERT_EQ(relay.size(), 1u);
  // Only the log enqueued after enabling again is kept.
  EXPECT_EQ(cs(relay[0]).name(), "kept_after_enabling");
}

// The whole route over the network: a log with two tokens leaves as two Compact Schema lines on
// the Relay path, and nothing of it reaches the Beacon path.
class RelayRouteTest : public testsupport::SdkFixture {};

TEST_F(RelayRouteTest, ATwoTokenEventArrivesAsTwoLinesOnTheRelayPathOnly) {
  // Registers the archive classes, so logs saved to storage can be read back for the flush.
  testsupport::registerAllArchiveClasses();
  HttpTestServer server;
  auto client = HttpClient::create(environment());
  // The Beacon ingestion and the Relay delegate point at the same loopback server, so the recorded
  // requests show which path was used.
  auto beaconIngestion = BeaconIngestion::create(client, server.url(), kInstallId, environment());
  beaconIngestion->setAppSecret("0123456789abcdef0123456789abcdef0123");
  auto group = ChannelGroupDefault::create(beaconIngestion, environment());
  // A real HttpClient this time, shared with the Beacon ingestion.
  auto relay =
      std::make_shared<RelayChannelDelegate>(client, kInstallId, server.url(), environment());
  group->addDelegate(relay);
  auto unit = group->addChannelUnitWithConfiguration(
      ChannelUnitConfiguration::defaultConfiguration("Analytics"));

  // Big enough to travel compressed.
  auto event = tokenEvent("display.boosted", {kTenantA, kTenantB});
  auto typed = std::make_shared<EventProperties>();
  typed->setString(std::string(1500, 'x'), "padding");
  event->setTypedProperties(typed);
  unit->enqueueItem(event, 1);
  // The saves, then the commit that holds them (and starts the flush timers).
  for (int i = 0; i < 2; ++i)
    group->logsDispatchQueue()->drain();
  // Six seconds on the test clock fires the flush timer started by the commit; the server then
  // receives the request.
  clock_->advance(std::chrono::seconds(6));
  ASSERT_TRUE(server.waitForRequests(1));
  // Lets the response handling on the logs queue finish before the requests are inspected.
  group->logsDispatchQueue()->drain();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.target, "/Relay/1.0");
  EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
  // Both tokens in one header, joined by a comma in the order they were added.
  EXPECT_EQ(seen.header("apikey"), kTenantA + "," + kTenantB);
  EXPECT_EQ(seen.header("Content-Type"), "application/x-json-stream; charset=utf-8");
  EXPECT_FALSE(seen.header("Tickets"));
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  // Splits the body at each '\n'. Afterwards start sits just past the last line feed, so the next
  // check proves nothing trails it.
  for (std::size_t end; (end = seen.body.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::json::parse(seen.body.substr(start, end - start)));
  EXPECT_EQ(start, seen.body.size()) << "the last line ends with a line feed";
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> iKeys;
  for (const auto& line : lines) {
    EXPECT_EQ(line["name"], "display.boosted");
    // Each copy is its tenant's first log, so both carry seq 1.
    EXPECT_EQ(line["ext"]["sdk"]["seq"], 1);
    EXPECT_EQ(line["ext"]["sdk"]["installId"], kInstallId);
    EXPECT_EQ(line["data"]["padding"], std::string(1500, 'x'));
    iKeys.insert(line["iKey"].get<std::string>());
  }
  // One line per tenant, told apart by iKey.
  EXPECT_EQ(iKeys, (std::set<std::string>{"o:tenantaaa", "o:tenantbbb"}));
  // Drains once more before the group and server are destroyed at the end of the scope.
  group->logsDispatchQueue()->drain();
}

}  // namespace
}  // namespace beacon
