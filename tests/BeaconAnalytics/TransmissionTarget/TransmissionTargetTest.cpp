// Transmission targets on a started SDK: the tree of enabled flags, merged properties and
// inherited Compact Schema fields, the authentication provider on virtual time, and one trip to a
// loopback server with a ticket, a pause and a resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Ingestion/TicketCache.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "BeaconAnalytics/Analytics.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

const std::string kParentToken = "parent0001-aaaa-bbbb-cccc-dddddddddddd";
const std::string kChildToken = "child00002-eeee-ffff-0000-111111111111";

// Answers token requests when the test says so, keeping every completion it was given.
class TokenSource final : public AnalyticsAuthenticationProviderDelegate {
 public:
  void authenticationProviderAcquireToken(AnalyticsAuthenticationProvider&,
                                          AcquireTokenCompletion completion) override {
    completions.push_back(std::move(completion));
  }
  std::vector<AcquireTokenCompletion> completions;
};

class TransmissionTargetTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    testsupport::useTestApplicationBundle();
  }
  // A start with a target token only: the log URL is then the Relay endpoint's.
  void start(const std::string& logUrl = "http://127.0.0.1:1") {
    Beacon::setLogUrl(logUrl);
    Beacon::start("target=" + kParentToken, {Analytics::serviceClass()});
    parent_ = Analytics::transmissionTargetForToken(kParentToken);
    child_ = parent_->transmissionTargetForToken(kChildToken);
  }
  std::vector<std::shared_ptr<CompactSchemaLog>> storedRelayLogs() {
    const auto group = Beacon::sharedInstance()->channelGroup();
    for (int i = 0; i < 3; ++i)
      group->logsDispatchQueue()->drain();
    std::vector<std::shared_ptr<CompactSchemaLog>> logs;
    group->logsDispatchQueue()->sync([&] {
      group->storage()->loadLogsWithGroupId(
          "Analytics/relay", 1000, std::nullopt, [&](auto loaded, const auto&) {
            for (const auto& log : loaded)
              logs.push_back(std::dynamic_pointer_cast<CompactSchemaLog>(log));
          });
    });
    return logs;
  }

  // Token requests reach their delegates on a queue of their own; this waits for those made.
  static void askedDelegates() { AnalyticsAuthenticationProvider::delegateQueue()->drain(); }

  std::shared_ptr<AnalyticsTransmissionTarget> parent_;
  std::shared_ptr<AnalyticsTransmissionTarget> child_;
};

TEST_F(TransmissionTargetTest, ADisabledParentDisablesItsDescendants) {
  start();
  auto grandchild = child_->transmissionTargetForToken("grand00003-2222-3333-4444-555555555555");
  parent_->setEnabled(false);
  EXPECT_FALSE(child_->isEnabled());
  EXPECT_FALSE(grandchild->isEnabled());

  LogCapture logs;
  child_->setEnabled(true);
  EXPECT_FALSE(child_->isEnabled());
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Can't enable; parent transmission target and/or Analytics service is "
                           "disabled."));
  child_->trackEvent("while_disabled");
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "This transmission target is disabled."));

  parent_->setEnabled(true);
  EXPECT_TRUE(child_->isEnabled());
  EXPECT_TRUE(grandchild->isEnabled());
  // The analytics service's switch reaches its targets.
  Analytics::sharedInstance()->setEnabled(false);
  EXPECT_FALSE(parent_->isEnabled());
  EXPECT_FALSE(grandchild->isEnabled());
}

TEST_F(TransmissionTargetTest, PropertiesMergeAndFieldsComeFromTheNearestTarget) {
  start();
  parent_->propertyConfigurator()->setEventPropertyString("parent", "shared");
  parent_->propertyConfigurator()->setEventPropertyInt64(1, "fromParent");
  parent_->propertyConfigurator()->setAppVersion("9.9.9");
  parent_->propertyConfigurator()->setAppName("ParentName");
  child_->propertyConfigurator()->setEventPropertyString("child", "shared");
  child_->propertyConfigurator()->setEventPropertyString("child", "overridden");
  child_->propertyConfigurator()->setAppName("ChildName");
  child_->propertyConfigurator()->setUserId("bob");
  child_->propertyConfigurator()->setUserId("x:invalid");  // refused: not a Relay user id
  child_->trackEvent("with_defaults", std::map<std::string, std::string>{{"overridden", "call"}});

  const auto logs = storedRelayLogs();
  ASSERT_EQ(logs.size(), 1u);
  const auto& log = *logs[0];
  EXPECT_EQ(log.transmissionTargetTokens(), std::set<std::string>{kChildToken});
  const auto data = log.data()->serializeToDictionary();
  EXPECT_EQ(data["shared"], "child");
  EXPECT_EQ(data["fromParent"], 1);
  EXPECT_EQ(data["overridden"], "call");
  EXPECT_EQ(log.ext()->appExt->ver, "9.9.9");       // from the parent
  EXPECT_EQ(log.ext()->appExt->name, "ChildName");  // its own
  EXPECT_EQ(log.ext()->userExt->localId, "c:bob");
}

TEST_F(TransmissionTargetTest, TheProviderStoresOneTicketPerRequestAndRenewsBeforeExpiry) {
  start();
  auto source = std::make_shared<TokenSource>();
  auto provider =
      AnalyticsAuthenticationProvider::create(AuthenticationType::MsaCompact, "ticket-key", source);
  AnalyticsTransmissionTarget::addAuthenticationProvider(provider);
  askedDelegates();
  ASSERT_EQ(source->completions.size(), 1u);
  // A pending request is not asked again.
  provider->acquireTokenAsync();
  askedDelegates();
  ASSERT_EQ(source->completions.size(), 1u);

  const auto hash = Utility::sha256("ticket-key");
  const auto now = clock_->now();
  source->completions[0]("first-token", now + 1000s);
  source->completions[0]("second-answer", now + 5000s);
  EXPECT_EQ(TicketCache::sharedInstance()->ticketFor(hash), "p:first-token");
  EXPECT_EQ(provider->expiryDate(), now + 1000s);

  // 601 seconds before the expiry a log asks for nothing; 599 seconds before, it does.
  clock_->advance(399s);
  child_->trackEvent("at_601");
  askedDelegates();
  EXPECT_EQ(source->completions.size(), 1u);
  clock_->advance(2s);
  child_->trackEvent("at_599");
  askedDelegates();
  EXPECT_EQ(source->completions.size(), 2u);
  const auto logs = storedRelayLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]->ext()->protocolExt->ticketKeys, std::vector<std::string>{hash});

  LogCapture capture;
  source->completions[1](std::nullopt, now + 9000s);
  EXPECT_TRUE(capture.waitFor(LogLevel::Error, "Token must not be null"));
  AnalyticsTransmissionTarget::addAuthenticationProvider(nullptr);
  EXPECT_TRUE(capture.waitFor(LogLevel::Error, "Authentication provider may not be null."));
}

// The application's delegate is asked for a token from a log's preparation, and waits for an event
// tracked by another thread before it answers. It runs on a queue of its own: the tracking call
// returns, the other thread's event goes through, and the delegate answers; nothing waits for the
// time-out.
TEST_F(TransmissionTargetTest, ATokenDelegateWaitingForAnotherThreadsEventHoldsNoTrackerUp) {
  start();
  class WaitingSource final : public AnalyticsAuthenticationProviderDelegate {
   public:
    explicit WaitingSource(std::shared_ptr<AnalyticsTransmissionTarget> target)
        : target_(std::move(target)) {}
    void authenticationProviderAcquireToken(AnalyticsAuthenticationProvider&,
                                            AcquireTokenCompletion completion) override {
      const auto now = platform::Clock::shared()->now();
      if (++requests_ == 1) {
        // Within the renewal lead time: the next prepared log asks again.
        completion("first", now + 100s);
        return;
      }
      auto other = std::async(std::launch::async, [this] { target_->trackEvent("from_other"); });
      otherFinished = other.wait_for(10s) == std::future_status::ready;
      completion("second", now + 3600s);
      answered.countDown();
    }
    std::atomic<bool> otherFinished{false};
    testsupport::Latch answered;

   private:
    std::shared_ptr<AnalyticsTransmissionTarget> target_;
    int requests_ = 0;
  };
  auto source = std::make_shared<WaitingSource>(child_);
  auto provider =
      AnalyticsAuthenticationProvider::create(AuthenticationType::MsaCompact, "wait-key", source);
  AnalyticsTransmissionTarget::addAuthenticationProvider(provider);
  askedDelegates();
  ASSERT_TRUE(provider->expiryDate());

  auto tracking = std::async(std::launch::async, [this] { child_->trackEvent("renews"); });
  ASSERT_EQ(tracking.wait_for(5s), std::future_status::ready) << "tracking waited for the delegate";
  ASSERT_TRUE(source->answered.wait(std::chrono::seconds(15)));
  EXPECT_TRUE(source->otherFinished) << "the other thread's event waited for the delegate";
  EXPECT_EQ(TicketCache::sharedInstance()->ticketFor(Utility::sha256("wait-key")), "p:second");
  std::vector<std::string> names;
  for (const auto& log : storedRelayLogs())
    names.push_back(log->name().value_or(""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"from_other", "renews"}));
}

TEST_F(TransmissionTargetTest, AnEventReachesTheRelayPathWithItsTicketAndWaitsWhilePaused) {
  testsupport::HttpTestServer server;
  start(server.url());
  parent_->propertyConfigurator()->setAppVersion("7.0.0");
  child_->propertyConfigurator()->setEventPropertyBool(true, "childDefault");
  auto source = std::make_shared<TokenSource>();
  AnalyticsTransmissionTarget::addAuthenticationProvider(
      AnalyticsAuthenticationProvider::create(AuthenticationType::MsaDelegate, "key", source));
  askedDelegates();
  source->completions.at(0)("secret-token", clock_->now() + 3600s);

  const auto group = Beacon::sharedInstance()->channelGroup();
  // Runs what is queued and what that queues: the save, the Relay copy's save, their commits.
  const auto settle = [&] {
    for (int i = 0; i < 4; ++i)
      group->logsDispatchQueue()->drain();
  };
  child_->trackEvent("first_event", std::map<std::string, std::string>{{"fromCall", "yes"}});
  settle();
  clock_->advance(6s);
  ASSERT_TRUE(server.waitForRequests(1));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/Relay/1.0");
  EXPECT_EQ(request.header("apikey"), kChildToken);
  EXPECT_EQ(request.header("Tickets"),
            nlohmann::json({{Utility::sha256("key"), "d:secret-token"}}).dump());
  auto line = nlohmann::json::parse(request.body.substr(0, request.body.find('\n')));
  EXPECT_EQ(line["data"]["childDefault"], true);
  EXPECT_EQ(line["data"]["fromCall"], "yes");
  EXPECT_EQ(line["ext"]["app"]["ver"], "7.0.0");

  // Paused, the next event stays in the store until the target is resumed.
  child_->pause();
  child_->trackEvent("second_event");
  settle();
  clock_->advance(60s);
  settle();
  EXPECT_EQ(server.requestCount(), 1u);
  child_->resume();
  settle();
  clock_->advance(6s);
  ASSERT_TRUE(server.waitForRequests(2));
  line = nlohmann::json::parse(
      server.requests().at(1).body.substr(0, server.requests().at(1).body.find('\n')));
  EXPECT_EQ(line["name"], "second_event");
  // The clients let go of their connections before the server stops.
  parent_.reset();
  child_.reset();
  Analytics::resetSharedInstance();
  Beacon::resetSharedInstance();
}

}  // namespace
}  // namespace beacon
