// The analytics service on a started SDK with a real store: flags and units, validation and
// trimming of names and properties (lengths in UTF-16 units), the flush interval, the page hook
// and the service's life with the session tracker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "Beacon/Beacon.h"
#include "BeaconAnalytics/Analytics.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

template <class T>
std::vector<std::shared_ptr<T>> ofKind(const std::vector<std::shared_ptr<AbstractLog>>& logs) {
  std::vector<std::shared_ptr<T>> found;
  for (const auto& log : logs) {
    if (auto typed = std::dynamic_pointer_cast<T>(log)) found.push_back(typed);
  }
  return found;
}

class AnalyticsTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    testsupport::useTestApplicationBundle();
    Beacon::setLogUrl("http://127.0.0.1:1");
  }
  void start() {
    Beacon::start("secret", {Analytics::serviceClass()});
    Logger::setCurrentLogLevel(LogLevel::Verbose);
  }
  // What the store holds for a group once queued work has run (filtered logs are not stored),
  // of one kind. Loading marks the logs as in flight: each log is handed out once.
  template <class T = AbstractLog>
  std::vector<std::shared_ptr<T>> stored(const std::string& groupId) {
    const auto group = Beacon::sharedInstance()->channelGroup();
    for (int i = 0; i < 3; ++i)
      group->logsDispatchQueue()->drain();
    std::vector<std::shared_ptr<T>> logs;
    group->logsDispatchQueue()->sync([&] {
      group->storage()->loadLogsWithGroupId(groupId, 1000, std::nullopt,
                                            [&](auto loaded, const auto&) {
                                              for (const auto& log : loaded) {
                                                if (auto typed = std::dynamic_pointer_cast<T>(log))
                                                  logs.push_back(typed);
                                              }
                                            });
    });
    return logs;
  }
};

TEST_F(AnalyticsTest, FlagsChooseTheUnitAndInvalidOnesMeanNormal) {
  start();
  struct Case {
    std::uint64_t flags;
    const char* group;
    bool warned;
  } cases[] = {
      {1, "Analytics", false}, {2, "Analytics_critical", false}, {0, "Analytics", true},
      {3, "Analytics", true},  {256, "Analytics", true},         {258, "Analytics_critical", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    LogCapture logs;
    const std::string name = "event" + std::to_string(c.flags);
    Analytics::trackEvent(name, std::map<std::string, std::string>{}, c.flags);
    std::size_t found = 0;
    for (const auto& log : stored<EventLog>(c.group))
      found += log->name() == name;
    EXPECT_EQ(found, 1u);
    ASSERT_TRUE(Logger::flush());
    EXPECT_EQ(logs.count(LogLevel::Warning, "Invalid flags (" + std::to_string(c.flags & 0xFF) +
                                                ") received, using normal as a default."),
              c.warned ? 1u : 0u);
  }
}

TEST_F(AnalyticsTest, NamesAndPropertiesAreTrimmedToTheirLimits) {
  start();
  const std::string smile = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  EventProperties typed;
  typed.setString(std::string(125, 'v'), "kept")
      .setString(std::string(126, 'w'), "cut")
      .setString(std::string(123, 'x') + smile, "pair")
      .setInt64(7, std::string(126, 'k'));
  Analytics::trackEvent(std::string(300, 'n'), typed);
  Analytics::trackEvent(std::string(255, 'n') + smile, typed);
  Analytics::trackPage("page", {{std::string(126, 'p'), std::string(130, 'q')}});

  const auto all = stored("Analytics");
  const auto events = ofKind<EventLog>(all);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->name(), std::string(256, 'n'));
  // A character is never split: the pair would end at unit 257.
  EXPECT_EQ(events[1]->name(), std::string(255, 'n'));
  const auto properties = events[0]->typedProperties()->properties();
  auto text = [&](const std::string& key) {
    return std::dynamic_pointer_cast<StringTypedProperty>(properties.at(key))->value();
  };
  EXPECT_EQ(text("kept"), std::string(125, 'v'));
  EXPECT_EQ(text("cut"), std::string(124, 'w'));
  EXPECT_EQ(text("pair"), std::string(123, 'x') + smile);  // exactly 125 units
  EXPECT_TRUE(properties.count(std::string(124, 'k')));

  const auto pages = ofKind<PageLog>(all);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->properties(),
            (StringProperties{{std::string(125, 'p'), std::string(125, 'q')}}));
}

TEST_F(AnalyticsTest, TheTwentyFirstTypedPropertyIsDroppedWithOneWarning) {
  start();
  EventProperties typed;
  for (int i = 0; i < 25; ++i)
    typed.setInt64(i, "key" + std::to_string(100 + i));
  LogCapture logs;
  Analytics::trackEvent("many", typed);
  const auto events = stored<EventLog>("Analytics");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->typedProperties()->count(), 20u);
  ASSERT_TRUE(Logger::flush());
  EXPECT_EQ(logs.count(LogLevel::Warning,
                       "Typed properties cannot contain more than 20 items. Skipping other "
                       "properties."),
            1u);
}

TEST_F(AnalyticsTest, TheFlushIntervalIsTakenWithinItsBoundsAndOnlyBeforeTheStart) {
  struct Case {
    std::uint64_t seconds;
    std::uint64_t expected;
  } cases[] = {{5, 6}, {6, 6}, {86400, 86400}, {86401, 86400}, {3600, 3600}};
  LogCapture logs;
  for (const auto& c : cases) {
    Analytics::setTransmissionInterval(c.seconds);
    EXPECT_EQ(Analytics::transmissionInterval(), c.expected) << c.seconds;
  }
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "The transmission interval is not valid, it should be between 6 "
                           "second(s) and 86400 second(s) (1 day)."));
  start();
  EXPECT_EQ(Analytics::sharedInstance()->channelUnit()->configuration().flushInterval(), 3600u);
  Analytics::setTransmissionInterval(60);
  EXPECT_EQ(Analytics::transmissionInterval(), 3600u);
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "The transmission interval should be set before the BKBCAnalytics "
                           "service is started."));
}

TEST_F(AnalyticsTest, TrackingBeforeTheStartOrWhileDisabledSendsNothing) {
  LogCapture logs;
  Analytics::trackEvent("early");
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Analytics service hasn't been started. You need to call [BKBCBeacon "
                           "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));
  start();
  Analytics::sharedInstance()->setEnabled(false);
  Analytics::trackEvent("disabled");
  Analytics::sharedInstance()->setEnabled(true);
  Analytics::trackEvent("enabled");
  std::vector<std::string> names;
  for (const auto& log : stored<EventLog>("Analytics"))
    names.push_back(*log->name());
  EXPECT_EQ(names, std::vector<std::string>{"enabled"});
}

TEST_F(AnalyticsTest, EveryLogCarriesTheSessionOfItsStart) {
  start();
  Analytics::trackEvent("first");
  const auto all = stored("Analytics");
  const auto sessions = ofKind<StartSessionLog>(all);
  ASSERT_EQ(sessions.size(), 1u);
  const auto events = ofKind<EventLog>(all);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->sid(), sessions[0]->sid());
  // Disabling stops the tracker and forgets the session.
  Analytics::sharedInstance()->setEnabled(false);
  EXPECT_FALSE(Analytics::sharedInstance()->sessionTracker()->isStarted());
}

TEST_F(AnalyticsTest, PageNamesComeFromViewTypesAndAMissedPageIsTrackedLater) {
  struct Case {
    const char* viewClass;
    std::optional<std::string> page;
  } cases[] = {
      {"SettingsViewController", "Settings"},
      {"ViewController", "ViewController"},
      {"Glowmark.DisplayListViewController", "DisplayList"},
      {"About", "About"},
      {"NSTabViewController", std::nullopt},
      {"NSSplitViewController", std::nullopt},
      {"NSPageController", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Analytics::pageNameForViewClass(c.viewClass), c.page) << c.viewClass;

  Analytics::setAutoPageTrackingEnabled(true);
  Analytics::viewWillAppear("MissedViewController");
  EXPECT_EQ(Analytics::sharedInstance()->missedPageViewName(), "Missed");
  start();
  platform::RunLoop::main().runPending();
  Analytics::viewWillAppear("ShownViewController");
  std::vector<std::string> names;
  for (const auto& log : stored<PageLog>("Analytics"))
    names.push_back(*log->name());
  EXPECT_EQ(names, (std::vector<std::string>{"Missed", "Shown"}));
  EXPECT_FALSE(Analytics::sharedInstance()->missedPageViewName());
}

// The application hears of every event that was not stored, with the reason: the log queue was
// full, or the SDK had shut down. Neither blocks the caller.
TEST_F(AnalyticsTest, TheDelegateHearsOfEventsRefusedByAFullQueueAndAfterShutdown) {
  struct Failures final : AnalyticsDelegate {
    std::mutex mutex;
    std::vector<std::pair<std::string, long>> failed;
    void analyticsDidFailSendingEventLog(Analytics&, const EventLog& log,
                                         const std::optional<Error>& error) override {
      std::lock_guard lock(mutex);
      failed.emplace_back(log.name().value_or(""), error ? error->code : 0);
    }
  };
  auto failures = std::make_shared<Failures>();
  ASSERT_TRUE(Beacon::setLogQueueLimits({2, 0}));
  start();
  Analytics::setDelegate(failures);
  const auto group = Beacon::sharedInstance()->channelGroup();
  // The start logs are stored and committed: they hold no room any more.
  for (int i = 0; i < 3; ++i)
    group->logsDispatchQueue()->drain();
  ASSERT_EQ(group->queueLimit()->queuedLogs(), 0u);
  EXPECT_FALSE(Beacon::setLogQueueLimits({5, 0})) << "limits after the start";

  // The log queue is held while three events are tracked: two fit, the third is refused.
  std::mutex hold;
  std::unique_lock held(hold);
  group->logsDispatchQueue()->async([&hold] { std::lock_guard wait(hold); });
  for (const char* name : {"first", "second", "third"})
    Analytics::trackEvent(name);
  held.unlock();
  group->logsDispatchQueue()->drain();
  {
    std::lock_guard lock(failures->mutex);
    EXPECT_EQ(failures->failed,
              (std::vector<std::pair<std::string, long>>{{"third", kChannelQueueFullErrorCode}}));
  }
  EXPECT_EQ(stored<EventLog>(kAnalyticsGroupId).size(), 2u);

  EXPECT_TRUE(Beacon::shutdown(std::chrono::seconds(5)));
  Analytics::trackEvent("late");
  std::lock_guard lock(failures->mutex);
  ASSERT_EQ(failures->failed.size(), 2u);
  EXPECT_EQ(failures->failed.back(),
            (std::pair<std::string, long>{"late", kChannelShutDownErrorCode}));
}

// Starting the service never waits for the log queue. Here the queue is held while the
// application starts the service; a full batch stored by an earlier run waits on it, so the first
// thing the queue does once let go is send it, and the application's delegate, told of each log,
// calls back into the service (its state and a new event). Start returns while the queue is
// held, and the callbacks run to their end afterwards.
TEST_F(AnalyticsTest, StartNeverWaitsForTheLogQueueAndADelegateMayCallBackIntoTheService) {
  class CallingBack final : public AnalyticsDelegate {
   public:
    void analyticsWillSendEventLog(Analytics&, const EventLog& log) override {
      if (log.name() == "from_callback" && ++sentFromCallback == 1) resent.countDown();
      if (log.name() != "stored") return;
      enabledSeen = Analytics::sharedInstance()->isEnabled();
      Analytics::trackEvent("from_callback");
      if (++calls == 1) called.countDown();
    }
    std::atomic<bool> enabledSeen{false};
    std::atomic<int> calls{0};
    std::atomic<int> sentFromCallback{0};
    testsupport::Latch called;
    testsupport::Latch resent;
  };
  auto delegate = std::make_shared<CallingBack>();
  Analytics::setDelegate(delegate);
  // A library configures the SDK first; its store then holds a full batch of an earlier run.
  Beacon::startFromLibraryWithServices({});
  const auto group = Beacon::sharedInstance()->channelGroup();
  ASSERT_TRUE(group);
  group->logsDispatchQueue()->sync([&] {
    for (int i = 0; i < 50; ++i) {
      auto log = std::make_shared<EventLog>();
      log->setName("stored");
      log->setEventId("event-" + std::to_string(i));
      log->setTimestamp(testsupport::fixedTime());
      log->setDevice(testsupport::makeDevice());
      ASSERT_TRUE(group->storage()->saveLog(log, kAnalyticsGroupId, kFlagsNormal));
    }
  });

  testsupport::Latch release;
  group->logsDispatchQueue()->async([&release] { release.wait(std::chrono::seconds(30)); });
  auto starting = std::async(std::launch::async, [this] { start(); });
  const bool started = starting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.countDown();
  if (!started) {
    ADD_FAILURE() << "start waited for the log queue";
    if (starting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock: start never returned";
      std::_Exit(1);  // the threads are stuck; the process cannot end normally
    }
  }
  ASSERT_TRUE(delegate->called.wait(std::chrono::seconds(20))) << "the delegate was not told";
  EXPECT_TRUE(delegate->enabledSeen);
  // The events tracked from the callbacks were stored: a full batch of them goes out in turn.
  EXPECT_TRUE(delegate->resent.wait(std::chrono::seconds(20)));
  // The callbacks keep tracking while batches go out: the pipeline is ended before the test, so
  // that no SDK thread still works while the process exits.
  Beacon::shutdown(std::chrono::seconds(5));
}

// Opt-out holds. First, the service is switched on by the application exactly when the SDK is
// being switched off on another thread (the seam runs the whole switch-off right before the
// service's change lock is taken): the service stays off. Then threads track all along while the
// SDK is switched off: once the switch-off has returned, nothing they track is stored, and what
// they tracked before is gone with the deletion.
TEST_F(AnalyticsTest, AfterTheSdkIsSwitchedOffNothingTrackedFromAnyThreadIsStored) {
  start();
  Logger::setCurrentLogLevel(LogLevel::None);
  const auto analytics = Analytics::sharedInstance();
  analytics->setEnabled(false);
  std::atomic<int> seamRuns{0};
  ServiceAbstract::setEnabledSeamForTesting([&] {
    if (++seamRuns == 1) std::thread([] { Beacon::setEnabled(false); }).join();
  });
  analytics->setEnabled(true);
  ServiceAbstract::setEnabledSeamForTesting(nullptr);
  ASSERT_EQ(seamRuns, 1);
  EXPECT_FALSE(Beacon::isEnabled());
  EXPECT_FALSE(analytics->isInstanceEnabled()) << "the service was switched on under an SDK off";
  Analytics::trackEvent("after_seam");
  EXPECT_TRUE(stored<EventLog>(kAnalyticsGroupId).empty());

  Beacon::setEnabled(true);
  ASSERT_TRUE(analytics->isInstanceEnabled());
  std::atomic<bool> switchedOff{false};
  std::atomic<int> tracked{0};
  std::vector<std::future<void>> trackers;
  for (int t = 0; t < 4; ++t) {
    trackers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 400; ++i) {
        // Read before the call: an "after" event was tracked once the switch-off had returned.
        Analytics::trackEvent(switchedOff ? "after" : "before");
        ++tracked;
      }
    }));
  }
  while (tracked < 200)
    std::this_thread::yield();
  Beacon::setEnabled(false);
  switchedOff = true;
  for (auto& tracker : trackers)
    tracker.get();
  EXPECT_TRUE(stored<EventLog>(kAnalyticsGroupId).empty());
}

}  // namespace
}  // namespace beacon
