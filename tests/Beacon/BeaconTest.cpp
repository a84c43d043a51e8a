// The SDK's entry point and the service base: configuration from an application and a library,
// service start rules, the "BEACON_DISABLE" variable, the storage limit, the enabled switch while
// services start, the user id, the install id, one start-service log to a loopback server, and
// the lock order under three threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

// A log URL on which nothing listens: a flush that slips through fails at once, on loopback.
constexpr const char* kClosedLogUrl = "http://127.0.0.1:1";

// A service as the tests need it: its name, priority and secret requirement chosen per test, and
// a count of the enabled states it applied.
class ProbeService final : public ServiceAbstract {
 public:
  // The defaults, priority 500 and a required secret, are the ones most tests use.
  explicit ProbeService(std::string name, std::int64_t priority = 500, bool needsSecret = true)
      : name_(std::move(name)), priority_(priority), needsSecret_(needsSecret) {}

  // The group id is the name plus "Group", so "Off" belongs to "OffGroup", whose persisted switch
  // key is "OffGroupIsEnabled".
  std::string groupId() const override { return name_ + "Group"; }
  std::string serviceName() const override { return name_; }
  std::string logTag() const override { return name_; }
  std::string className() const override { return name_; }
  // A default configuration for the group means starting the service creates a channel unit for
  // it.
  std::optional<ChannelUnitConfiguration> channelUnitConfiguration() const override {
    return ChannelUnitConfiguration::defaultConfiguration(groupId());
  }
  std::int64_t initializationPriority() const override { return priority_; }
  bool isAppSecretRequired() const override { return needsSecret_; }
  // Each state passed in is recorded before the base class applies it, so tests can count
  // applications. The lock is dropped before the base call runs.
  void applyEnabledState(bool isEnabled) override {
    {
      std::lock_guard lock(mutex_);
      applied_.push_back(isEnabled);
    }
    ServiceAbstract::applyEnabledState(isEnabled);
  }

  // The factory captures a shared_ptr to this very instance, so Beacon starts the object the test
  // inspects. shared_from_this requires shared_ptr ownership, which is why probe uses make_shared.
  ServiceClass type() {
    auto self = std::static_pointer_cast<ProbeService>(shared_from_this());
    return [self] { return std::static_pointer_cast<ServiceAbstract>(self); };
  }
  // Returns a copy taken under the lock, because other threads may be appending.
  std::vector<bool> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  std::string name_;
  std::int64_t priority_;
  bool needsSecret_;
  std::vector<bool> applied_;
};

std::shared_ptr<ProbeService> probe(const std::string& name, std::int64_t priority = 500,
                                    bool needsSecret = true) {
  return std::make_shared<ProbeService>(name, priority, needsSecret);
}

class BeaconTest : public testsupport::SdkFixture {
 protected:
  // setLogUrl runs before any test calls start.
  void SetUp() override {
    SdkFixture::SetUp();
    testsupport::useTestApplicationBundle();
    Beacon::setLogUrl(kClosedLogUrl);
  }
  // The logs of a group in the store, after what is queued has run.
  std::vector<std::shared_ptr<AbstractLog>> stored(const std::string& groupId) {
    const auto group = Beacon::sharedInstance()->channelGroup();
    std::vector<std::shared_ptr<AbstractLog>> logs;
    // Draining more than once lets work queued by earlier work also run before the load.
    for (int i = 0; i < 3; ++i)
      group->logsDispatchQueue()->drain();
    // The load runs inside sync on the logs queue and relies on the callback having filled logs by
    // the time sync returns. At most 1000 logs are read.
    group->logsDispatchQueue()->sync([&] {
      group->storage()->loadLogsWithGroupId(groupId, 1000, std::nullopt,
                                            [&](auto loaded, const auto&) { logs = loaded; });
    });
    return logs;
  }
  // Collects names from each StartServiceLog in the Beacon group, in stored order. Other log types
  // are skipped, and a log without a services list adds nothing.
  std::vector<std::string> startServiceNames() {
    std::vector<std::string> names;
    for (const auto& log : stored(kBeaconGroupId)) {
      if (const auto* start = dynamic_cast<const StartServiceLog*>(log.get())) {
        for (const auto& name : start->services().value_or(std::vector<std::string>{}))
          names.push_back(name);
      }
    }
    return names;
  }
  // nullopt erases the variable, so an absent variable and an empty string ("") are distinct
  // cases.
  void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
    processInfo_->update([&](auto& facts) {
      if (value) {
        facts.environment[name] = *value;
      } else {
        facts.environment.erase(name);
      }
    });
  }
};

// A second application start is refused whole: the second service stays stopped, and the first
// secret and the single start log remain.
TEST_F(BeaconTest, ASecondStartFromTheApplicationFailsAndStartsNothing) {
  auto first = probe("First");
  auto second = probe("Second");
  Beacon::start("secret-1", {first->type()});
  LogCapture logs;
  Beacon::start("secret-2", {second->type()});
  EXPECT_TRUE(logs.waitFor(LogLevel::Assert, "Beacon SDK has already been configured."));
  EXPECT_TRUE(logs.waitFor(LogLevel::Assert, "Beacon SDK configuration failed."));
  EXPECT_TRUE(first->isStarted());
  EXPECT_FALSE(second->isStarted());
  EXPECT_EQ(Beacon::sharedInstance()->appSecret(), "secret-1");
  EXPECT_EQ(startServiceNames(), std::vector<std::string>{"First"});
}

TEST_F(BeaconTest, ALibraryStartThenAnApplicationStartBothSucceed) {
  auto service = probe("Probe", 500, /*needsSecret=*/false);
  LogCapture logs;
  Logger::setCurrentLogLevel(LogLevel::Verbose);
  Beacon::startFromLibraryWithServices({service->type()});
  EXPECT_TRUE(Beacon::sharedInstance()->isSdkConfigured());
  EXPECT_FALSE(Beacon::isConfigured());
  EXPECT_TRUE(service->isStarted());
  EXPECT_FALSE(service->isStartedFromApplication());
  // A library's start sends no start-service log.
  EXPECT_TRUE(startServiceNames().empty());

  // "app-secret;target=token-1" is split into the app secret and the transmission target token.
  Beacon::start("app-secret;target=token-1", {service->type()});
  EXPECT_TRUE(Beacon::isConfigured());
  EXPECT_TRUE(service->isStartedFromApplication());
  EXPECT_EQ(service->appSecret(), "app-secret");
  EXPECT_EQ(service->defaultTransmissionTargetToken(), "token-1");
  EXPECT_EQ(Beacon::sharedInstance()->appSecret(), "app-secret");
  EXPECT_EQ(startServiceNames(), std::vector<std::string>{"Probe"});
  EXPECT_TRUE(logs.waitFor(LogLevel::Info, "Beacon SDK configured from a library successfully."));
  EXPECT_TRUE(logs.waitFor(LogLevel::Info, "Beacon SDK configured successfully."));
  // One unit for the service: reconfiguring added no second one.
  std::size_t units = 0;
  // Adding each comparison counts 1 per matching unit.
  for (const auto& unit : Beacon::sharedInstance()->channelGroup()->channels())
    units += unit->configuration().groupId() == "ProbeGroup";
  EXPECT_EQ(units, 1u);
}

TEST_F(BeaconTest, ServicesStartByPriorityAndOnlyWithWhatTheyNeed) {
  auto low = probe("Low", 10, /*needsSecret=*/false);
  auto high = probe("High", 900, /*needsSecret=*/false);
  auto needsSecret = probe("NeedsSecret");
  LogCapture logs;
  Logger::setCurrentLogLevel(LogLevel::Verbose);
  // The expected order is High (900), NeedsSecret (500), Low (10), then (null) for the nullptr
  // entry. This start has no secret, so only NeedsSecret and the null entry fail.
  Beacon::startWithServices({low->type(), high->type(), needsSecret->type(), nullptr});
  EXPECT_TRUE(logs.waitFor(LogLevel::Verbose,
                           "Start services High, NeedsSecret, Low, (null) from an application"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Cannot start service NeedsSecret. Beacon was started without app "
                           "secret, but the service requires it."));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Cannot start service (null). Provided value is nil or invalid."));
  EXPECT_FALSE(needsSecret->isStarted());
  EXPECT_TRUE(low->isStarted());
  EXPECT_TRUE(high->isStarted());
}

// The cases show the matching rules: comma-separated names with surrounding whitespace trimmed,
// case-sensitive matching, "All" forbidding everything, no partial matches, and an empty value
// forbidding nothing.
TEST_F(BeaconTest, TheDisableVariableForbidsListedServicesByExactName) {
  struct Case {
    std::optional<std::string> value;
    bool forbidden;
  } cases[] = {
      {std::nullopt, false}, {"Other, Probe ,Third", true}, {"  Probe\t", true},
      {"All", true},         {"Other,All", true},           {"probe", false},
      {"all", false},        {"Prob,Probes", false},        {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    // Resetting makes each case a first configuration.
    Beacon::resetSharedInstance();
    setEnvironment(kDisableServicesVariable, c.value);
    auto service = probe("Probe");
    LogCapture logs;
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    Beacon::start("secret", {service->type()});
    EXPECT_EQ(service->isStarted(), !c.forbidden);
    // The flush makes sure the Debug message has reached the capture before it is counted.
    ASSERT_TRUE(Logger::flush());
    EXPECT_EQ(logs.count(LogLevel::Debug,
                         "Environment variable to disable service has been set; not starting "
                         "service Probe"),
              c.forbidden ? 1u : 0u);
  }
}

TEST_F(BeaconTest, TheStorageLimitIsTakenOnceBeforeConfigurationAndNotBelowTheMinimum) {
  // The atomics allow the handler to run on the logs queue while the test reads. value starts true
  // so that a false result shows the handler ran.
  struct Answer {
    std::atomic<int> calls{0};
    std::atomic<bool> value{true};
    std::function<void(bool)> handler() {
      return [this](bool ok) {
        value = ok;
        ++calls;
      };
    }
  };
  LogCapture logs;
  Answer tooSmall;
  // 24575 is one byte below the minimum 24576, so the answer is false at once.
  Beacon::setMaxStorageSize(24575, tooSmall.handler());
  EXPECT_EQ(tooSmall.calls, 1);
  EXPECT_FALSE(tooSmall.value);
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Cannot set storage size to 24575 bytes, minimum value is 24576 bytes"));

  // The smallest size allowed, asked before the group exists, is applied when it is created.
  Answer accepted;
  Beacon::setMaxStorageSize(24576, accepted.handler());
  // An accepted size is answered only once the group exists and its queue has run.
  EXPECT_EQ(accepted.calls, 0);
  Beacon::start("secret", {});
  Beacon::sharedInstance()->channelGroup()->logsDispatchQueue()->drain();
  EXPECT_EQ(accepted.calls, 1);
  EXPECT_TRUE(accepted.value);

  Answer again;
  // A second accepted size is refused. The earlier refused 24575 did not count as the one call,
  // since 24576 was still accepted after it.
  Beacon::setMaxStorageSize(1 << 20, again.handler());
  EXPECT_EQ(again.calls, 1);
  EXPECT_FALSE(again.value);
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Warning,
                   "setMaxStorageSize:completionHandler: may only be called once per app launch"));
}

TEST_F(BeaconTest, AStorageLimitAfterConfigurationIsRefusedAndCountsAsTheOneCall) {
  Beacon::start("secret", {});
  LogCapture logs;
  // The refused call after configuration does count as the one call, so the second attempt gets
  // the once-per-launch warning.
  for (const char* expected :
       {"Unable to set storage size after the application has configured Beacon",
        "setMaxStorageSize:completionHandler: may only be called once per app launch"}) {
    std::optional<bool> answer;
    Beacon::setMaxStorageSize(1 << 20, [&](bool ok) { answer = ok; });
    // The answer is checked right after the call, so a refusal is delivered synchronously.
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(logs.waitFor(LogLevel::Warning, expected));
  }
}

TEST_F(BeaconTest, ServicesStartedWhileTheSdkIsDisabledStayDisabledAndTheirLogWaits) {
  // The SDK switch is persisted as disabled before start.
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(false), kBeaconIsEnabledKey);
  auto service = probe("Probe");
  Beacon::start("secret", {service->type()});
  EXPECT_TRUE(service->isStarted());
  EXPECT_FALSE(service->isInstanceEnabled());
  EXPECT_FALSE(Beacon::isEnabled());
  EXPECT_TRUE(startServiceNames().empty());

  // Enabling releases the start-service log that was held back.
  Beacon::setEnabled(true);
  EXPECT_TRUE(Beacon::isEnabled());
  EXPECT_TRUE(service->isInstanceEnabled());
  EXPECT_EQ(startServiceNames(), std::vector<std::string>{"Probe"});
}

TEST_F(BeaconTest, TheSdkSwitchReachesEveryServiceAndAServiceCannotOverrideIt) {
  auto service = probe("Probe");
  Beacon::start("secret", {service->type()});
  EXPECT_TRUE(service->isEnabled());
  Beacon::setEnabled(false);
  EXPECT_FALSE(service->isEnabled());
  // The SDK switch is persisted under kBeaconIsEnabledKey.
  EXPECT_EQ(BeaconUserDefaults::shared()->objectForKey(kBeaconIsEnabledKey),
            platform::plist::Value(false));

  LogCapture logs;
  // A service cannot turn itself on while the SDK is off.
  service->setEnabled(true);
  EXPECT_FALSE(service->isInstanceEnabled());
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "The SDK is disabled. Re-enable the whole SDK from Beacon first before "
                           "enabling Probe service."));
  // The same value twice is applied once.
  Beacon::setEnabled(true);
  // After the SDK is enabled, the service is already on, so enabling it again applies nothing new.
  const auto applied = service->applied().size();
  service->setEnabled(true);
  EXPECT_EQ(service->applied().size(), applied);
}

TEST_F(BeaconTest, AServiceBeforeItsStartAndAServicePersistedAsDisabled) {
  auto early = probe("Early");
  LogCapture logs;
  // Asking about a service before it is started answers false and logs an error.
  EXPECT_FALSE(early->isEnabled());
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Early service hasn't been started. You need to call [BKBCBeacon "
                           "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));

  // This persists the Off group's own switch as disabled.
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(false), "OffGroupIsEnabled");
  auto off = probe("Off");
  Beacon::start("secret", {off->type()});
  EXPECT_TRUE(off->isStarted());
  EXPECT_TRUE(off->channelUnit());
  // A service persisted as disabled still gets its unit but has no state applied.
  EXPECT_TRUE(off->applied().empty());
  EXPECT_FALSE(off->isAvailable());
}

TEST_F(BeaconTest, TheNetworkSwitchPersistsEarlyAndPausesEveryUnitOnceConfigured) {
  LogCapture logs;
  // Before start, the switch is persisted and reported.
  Beacon::setNetworkRequestsAllowed(false);
  EXPECT_FALSE(Beacon::isNetworkRequestsAllowed());
  EXPECT_TRUE(logs.waitFor(LogLevel::Info, "Beacon SDK network requests are forbidden."));
  Beacon::start("secret", {});
  Beacon::setNetworkRequestsAllowed(false);
  const auto group = Beacon::sharedInstance()->channelGroup();
  auto pausedUnits = [&] {
    std::size_t paused = 0;
    // Unit states are read on the logs queue, where the units change.
    group->logsDispatchQueue()->sync([&] {
      for (const auto& unit : group->channels())
        paused += unit->state().paused;
    });
    return paused;
  };
  // Once configured, every unit is paused, not only some of them.
  EXPECT_EQ(pausedUnits(), group->channels().size());
  Beacon::setNetworkRequestsAllowed(true);
  EXPECT_TRUE(Beacon::isNetworkRequestsAllowed());
  EXPECT_EQ(pausedUnits(), 0u);
}

TEST_F(BeaconTest, UserIdNeedsAnApplicationConfigurationWithASecret) {
  LogCapture logs;
  // Before any configuration, setUserId is refused with the library message.
  Beacon::setUserId("alice");
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Error,
                   "Beacon must be configured from application, libraries cannot call setUserId."));
  EXPECT_EQ(Beacon::userId(), std::nullopt);

  // configure() without a secret is still refused, with a different message.
  Beacon::configure();
  Beacon::setUserId("alice");
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Error,
                   "Beacon must be configured with a secret from application to call setUserId."));
  EXPECT_EQ(Beacon::userId(), std::nullopt);
}

TEST_F(BeaconTest, UserIdIsCheckedForEachBackEndConfigured) {
  Beacon::start("secret;target=token", {});
  Beacon::setUserId("c:alice");
  EXPECT_EQ(Beacon::userId(), "c:alice");
  // Relay ids with a prefix must use "c".
  Beacon::setUserId("x:bob");
  EXPECT_EQ(Beacon::userId(), "c:alice");
  Beacon::setUserId(std::nullopt);
  EXPECT_EQ(Beacon::userId(), std::nullopt);
}

TEST_F(BeaconTest, TheInstallIdSurvivesARestartAndADamagedValueIsReplaced) {
  const std::string first = Beacon::installIdString();
  // 36 characters is the hyphenated UUID text form.
  EXPECT_EQ(first.size(), 36u);
  // Restarting the preferences and resetting the instance together reload the id from storage.
  restartPreferences();
  Beacon::resetSharedInstance();
  EXPECT_EQ(Beacon::installIdString(), first);

  struct Case {
    const char* what;
    platform::plist::Value stored;
  } cases[] = {
      {"not a UUID", platform::plist::Value("not-a-uuid")},
      {"not a string", platform::plist::Value(std::int64_t{42})},
      {"a UUID with a wrong character",
       platform::plist::Value("3F2504E0-4F89-41D3-9A0C-0305E82C330G")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BeaconUserDefaults::shared()->setObject(c.stored, kInstallIdKey);
    Beacon::resetSharedInstance();
    const std::string replaced = Beacon::installIdString();
    EXPECT_EQ(replaced.size(), 36u);
    EXPECT_NE(replaced, first);
    // The replacement id is written back to the preferences.
    EXPECT_EQ(BeaconUserDefaults::shared()->objectForKey(kInstallIdKey),
              platform::plist::Value(replaced));
  }
  // A lower-case UUID is read in its canonical form.
  BeaconUserDefaults::shared()->setObject(
      platform::plist::Value("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), kInstallIdKey);
  Beacon::resetSharedInstance();
  // A lower-case UUID is accepted and returned in upper case.
  EXPECT_EQ(Beacon::installIdString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
}

TEST_F(BeaconTest, TheStartServiceLogReachesALoopbackServer) {
  testsupport::HttpTestServer server;
  Beacon::setLogUrl(server.url());
  auto service = probe("Probe");
  Beacon::start("0123456789abcdef0123456789abcdef0123", {service->type()});
  // The save, then the commit that holds it (and starts the flush timer).
  for (int i = 0; i < 2; ++i)
    Beacon::sharedInstance()->channelGroup()->logsDispatchQueue()->drain();
  // Advancing the fixture's clock by 6 seconds lets the flush timer fire.
  clock_->advance(std::chrono::seconds(6));
  ASSERT_TRUE(server.waitForRequests(1));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/logs");
  // The request's Install-ID header carries the same id that installIdString reports.
  EXPECT_EQ(request.header("Install-ID"), Beacon::installIdString());
  const auto body = nlohmann::json::parse(request.body);
  ASSERT_EQ(body["logs"].size(), 1u);
  EXPECT_EQ(body["logs"][0]["type"], "startService");
  EXPECT_EQ(body["logs"][0]["services"], nlohmann::json::array({"Probe"}));
  // The client lets go of its connection before the server stops.
  Beacon::resetSharedInstance();
}

// The SDK's switch, a service's switch and a stream of logs, each from its own thread, many
// thousands of times: with the SDK's lock always taken before a service's, nothing deadlocks.
TEST_F(BeaconTest, TogglingTheSdkAndAServiceWhileLogsFlowNeverDeadlocks) {
  auto service = probe("Probe");
  Beacon::start("secret", {service->type()});
  // With logging at None, the thousands of refused service enables produce no output.
  Logger::setCurrentLogLevel(LogLevel::None);
  constexpr int kToggles = 3000;
  std::atomic<bool> stop{false};
  auto sdkToggler = std::async(std::launch::async, [&] {
    // i % 2 == 1 alternates false and true. The last i, 2999, is odd, so both togglers end on
    // true.
    for (int i = 0; i < kToggles; ++i)
      Beacon::setEnabled(i % 2 == 1);
  });
  auto serviceToggler = std::async(std::launch::async, [&] {
    for (int i = 0; i < kToggles; ++i)
      service->setEnabled(i % 2 == 1);
  });
  auto producer = std::async(std::launch::async, [&] {
    int sent = 0;
    // The producer stops at 2000 logs or when stop is set. When the service has no unit, that
    // iteration enqueues nothing.
    while (!stop && sent < 2000) {
      auto log = std::make_shared<StartServiceLog>();
      log->setServices(std::vector<std::string>{"log" + std::to_string(sent++)});
      if (auto unit = service->channelUnit()) unit->enqueueItem(log, 1);
    }
  });
  // One 90-second deadline is shared by all three waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const bool sdkDone = sdkToggler.wait_until(deadline) == std::future_status::ready;
  const bool serviceDone = serviceToggler.wait_until(deadline) == std::future_status::ready;
  // stop is set only after the togglers finish, so logs flow for the whole toggling.
  stop = true;
  const bool producerDone = producer.wait_until(deadline) == std::future_status::ready;
  if (!sdkDone || !serviceDone || !producerDone) {
    ADD_FAILURE() << "deadlock: the togglers did not finish";
    // _Exit skips destructors. The destructor of a future from std::async would wait for its stuck
    // thread.
    std::_Exit(1);  // the threads are stuck; the process cannot end normally
  }
  // The SDK's switch ends on, and the service follows the SDK's last push.
  EXPECT_TRUE(Beacon::isEnabled());
  Beacon::setEnabled(true);
  EXPECT_TRUE(service->isEnabled());
}

}  // namespace
}  // namespace beacon
