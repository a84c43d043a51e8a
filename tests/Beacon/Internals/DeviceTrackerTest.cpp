/*
 * Tests the device tracker against simulated platform facts, a manual clock and an in-memory
 * defaults store. It covers how a device description is built from the facts and the main bundle,
 * and how the dated history of descriptions is capped at kMaxDevicesHistoryCount entries, looked
 * up by time, persisted and reloaded. It also covers what happens when the stored history cannot
 * be used. The fixture starts the clock at kStart and keeps the simulated facts and the defaults
 * backend. A test can then change facts, force the next rebuild, or simulate a restart that
 * reloads the history from the same backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Beacon/Internals/DeviceTracker.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/runtime/ClockManual.h"
#include "platform/system/Bundle.h"
#include "platform/system/DeviceFacts.h"
#include "platform/system/DeviceFactsSimulated.h"
#include "platform/system/UserDefaults.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using platform::plist::Value;
using testsupport::LogCapture;

// A fixed start, so every history timestamp in these tests is kStart plus the time a test has
// advanced the clock.
const platform::TimePoint kStart = platform::fromUnixSeconds(1'700'000'000);

class DeviceTrackerTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    clock_->set(kStart);
    // Copies of the fixture's pointers, so facts_ and backend_ name the same simulated facts and
    // defaults backend the fixture set up.
    facts_ = deviceFacts_;
    backend_ = defaultsBackend_;
    // These three values come back in the description as appNamespace, appVersion and appBuild.
    platform::Bundle::setMain(platform::Bundle::inMemory({
        {"CFBundleIdentifier", Value("com.glowmark.Glowmark")},
        {"CFBundleShortVersionString", Value("1.0.0")},
        {"CFBundleVersion", Value("7")},
    }));
  }

  // A new process: the shared tracker and the store are created again from what was stored.
  void restart() {
    // The reset makes the next sharedInstance load its history from the store. The new
    // UserDefaults over the kept backend sees only what was written to that backend.
    DeviceTracker::resetSharedInstance();
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(backend_));
  }

  // Makes the next `device` build a description with this OS build, a second later.
  void rebuildWithBuild(const std::string& build) {
    // The one-second step gives each rebuilt entry its own timestamp. refreshDeviceNextTime plus
    // the device() call make the rebuild happen now rather than at some later use.
    clock_->advance(1s);
    facts_->update([&](auto& f) { f.osBuild = build; });
    DeviceTracker::refreshDeviceNextTime();
    DeviceTracker::sharedInstance()->device();
  }

  static std::vector<std::string> historyBuilds() {
    std::vector<std::string> builds;
    for (const auto& entry : DeviceTracker::sharedInstance()->deviceHistory())
      builds.push_back(entry->device->osBuild.value_or("(none)"));
    return builds;
  }

  std::shared_ptr<platform::SimulatedDeviceFacts> facts_;
  std::shared_ptr<platform::InMemoryUserDefaultsBackend> backend_;
};

TEST_F(DeviceTrackerTest, DescribesTheDeviceFromThePlatformFacts) {
  auto device = DeviceTracker::sharedInstance()->device();
  ASSERT_TRUE(device);
  // Values not taken from the bundle come from the simulated facts' defaults, for example a time
  // zone offset of 0 and the screen size 1512x982.
  EXPECT_EQ(device->serializeToDictionary().dump(),
            R"({"sdkName":"beacon.macos","sdkVersion":"5.0.1","model":"Mac14,6",)"
            R"("oemName":"Apple","osName":"macOS","osVersion":"14.0.0","osBuild":"23A344",)"
            R"("locale":"en_US","timeZoneOffset":0,"screenSize":"1512x982","appVersion":"1.0.0",)"
            R"("appBuild":"7","appNamespace":"com.glowmark.Glowmark"})");
  EXPECT_TRUE(device->isValid());
  // Kept while nothing changes.
  EXPECT_EQ(DeviceTracker::sharedInstance()->device(), device);
  // The first build records exactly one history entry.
  EXPECT_EQ(DeviceTracker::sharedInstance()->deviceHistory().size(), 1u);
}

TEST_F(DeviceTrackerTest, FallsBackWhenFactsAreMissing) {
  facts_->update([](auto& f) {
    f.model.reset();
    f.osBuild.reset();
    f.mainScreenSize.reset();
    f.operatingSystemVersion = {13, 5, 2};
  });
  // An empty bundle leaves the tracker with no app version, build or namespace.
  platform::Bundle::setMain(platform::Bundle::inMemory({}));

  auto device = DeviceTracker::sharedInstance()->device();
  EXPECT_EQ(device->model, "Unknown");
  EXPECT_EQ(device->osBuild, "Unknown");
  EXPECT_EQ(device->screenSize, "0x0");
  // The version triple is joined with dots: {13, 5, 2} becomes "13.5.2".
  EXPECT_EQ(device->osVersion, "13.5.2");
  EXPECT_FALSE(device->appVersion);
  EXPECT_FALSE(device->appBuild);
  EXPECT_FALSE(device->appNamespace);
  // Invalid once these fields are missing, whereas the full description of the first test is
  // valid.
  EXPECT_FALSE(device->isValid());
}

TEST_F(DeviceTrackerTest, ScreenSizeIsTruncatedToWholePoints) {
  struct Case {
    platform::ScreenSize size;
    const char* expected;
  } cases[] = {
      {{1512.9, 982.5}, "1512x982"},
      {{2560, 1440}, "2560x1440"},
      {{0.99, 0.5}, "0x0"},
      {{1e300, std::nan("")}, "2147483647x0"},  // never undefined, whatever the screen says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    facts_->update([&](auto& f) { f.mainScreenSize = c.size; });
    // updatedDevice is read after each facts update, so every case gets a description built from
    // that case's facts.
    EXPECT_EQ(DeviceTracker::sharedInstance()->updatedDevice()->screenSize, c.expected);
  }
}

TEST_F(DeviceTrackerTest, LocaleJoinsLanguageScriptAndCountry) {
  struct Case {
    std::vector<std::string> languages;
    std::optional<std::string> systemCountry;
    const char* expected;
  } cases[] = {
      {{"zh-Hans-CN", "en-US"}, "US", "zh-Hans_CN"},
      {{"zh-Hant"}, "TW", "zh-Hant_TW"},  // no country: the system locale's
      {{"fr"}, "CA", "fr_CA"},
      {{"en-GB"}, "US", "en_GB"},
      {{"es-419"}, "MX", "es_419"},
      {{"pt_BR"}, "US", "pt_BR"},
      {{"de"}, std::nullopt, "de"},  // no country anywhere: the language alone
      {{}, "US", "en_US"},           // no language at all: the C locale's
      {{"", "it-IT"}, "US", "it_IT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    facts_->update([&](auto& f) {
      f.preferredLanguages = c.languages;
      f.currentLocaleCountryCode = c.systemCountry;
    });
    EXPECT_EQ(DeviceTracker::sharedInstance()->updatedDevice()->locale, c.expected);
  }
}

TEST_F(DeviceTrackerTest, TimeZoneOffsetIsInWholeMinutesTruncatedTowardZero) {
  struct Case {
    std::int64_t seconds;
    std::int64_t minutes;
  } cases[] = {
      {5 * 3600 + 30 * 60, 330},
      {-(3 * 3600 + 30 * 60), -210},
      {0, 0},
      {5 * 3600 + 45 * 60, 345},
      {-12 * 3600, -720},
      {14 * 3600, 840},
      {89, 1},
      {-89, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    facts_->update([&](auto& f) { f.timeZoneOffsetSeconds = c.seconds; });
    EXPECT_EQ(DeviceTracker::sharedInstance()->updatedDevice()->timeZoneOffset, c.minutes);
  }
}

TEST_F(DeviceTrackerTest, SixRebuildsLeaveFiveEntriesWithoutTheOldest) {
  facts_->update([](auto& f) { f.osBuild = "b0"; });
  // b0 is recorded at kStart; the loop then adds b1..b5 at kStart + 1s..5s, six entries in all.
  DeviceTracker::sharedInstance();  // the first build
  for (const char* build : {"b1", "b2", "b3", "b4", "b5"})
    rebuildWithBuild(build);

  // The cap is five, so b0, the oldest, is dropped.
  EXPECT_EQ(historyBuilds(), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
  const auto history = DeviceTracker::sharedInstance()->deviceHistory();
  EXPECT_EQ(history.front()->timestamp, kStart + 1s);
  EXPECT_EQ(history.back()->timestamp, kStart + 5s);
  // The newest entry holds the same object as the current description.
  EXPECT_EQ(history.back()->device, DeviceTracker::sharedInstance()->device());
}

TEST_F(DeviceTrackerTest, LooksUpTheDeviceCurrentAtATimestamp) {
  facts_->update([](auto& f) { f.osBuild = "A"; });
  DeviceTracker::sharedInstance();  // A at kStart
  rebuildWithBuild("B");            // B at kStart + 1s
  rebuildWithBuild("C");            // C at kStart + 2s
  // Changing the facts without forcing a rebuild shows that lookups never rebuild: "not rebuilt"
  // appears in no case.
  facts_->update([](auto& f) { f.osBuild = "not rebuilt"; });

  struct Case {
    const char* name;
    std::optional<platform::TimePoint> timestamp;
    const char* build;
  } cases[] = {
      {"none: the current device", std::nullopt, "C"},
      {"before every entry", kStart - 1h, "A"},
      {"equal to the oldest", kStart, "A"},
      {"between the first two", kStart + 500ms, "A"},
      {"equal to a later entry: the one before", kStart + 1s, "A"},
      {"between the last two", kStart + 1500ms, "B"},
      {"equal to the newest: the one before", kStart + 2s, "B"},
      {"after every entry", kStart + 1h, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = DeviceTracker::sharedInstance()->deviceForTimestamp(c.timestamp);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->osBuild, c.build);
  }
}

TEST_F(DeviceTrackerTest, SettingAWrapperSdkReplacesTheNewestEntry) {
  facts_->update([](auto& f) { f.osBuild = "A"; });
  auto tracker = DeviceTracker::sharedInstance();
  rebuildWithBuild("B");
  // The extra second shows that the replaced entry takes the time of the change, kStart + 2s,
  // instead of keeping B's kStart + 1s.
  clock_->advance(1s);

  // Read by the checks below as version, name and runtime version, then two absent values and the
  // package hash.
  auto sdk = std::make_shared<WrapperSdk>("2.0.0", "beacon.wrapper", "18", std::nullopt,
                                          std::nullopt, "hash");
  tracker->setWrapperSdk(sdk);

  EXPECT_EQ(tracker->wrapperSdk(), sdk);
  const auto history = tracker->deviceHistory();
  // Still two entries: the wrapper change replaced B's entry rather than adding one, and the older
  // entry A has no wrapper fields.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_FALSE(history[0]->device->wrapperSdkName);
  EXPECT_EQ(history[1]->timestamp, kStart + 2s);
  EXPECT_EQ(history[1]->device, tracker->device());
  const auto device = tracker->device();
  EXPECT_EQ(device->wrapperSdkVersion, "2.0.0");
  EXPECT_EQ(device->wrapperSdkName, "beacon.wrapper");
  EXPECT_EQ(device->wrapperRuntimeVersion, "18");
  EXPECT_FALSE(device->liveUpdateReleaseLabel);
  EXPECT_EQ(device->liveUpdatePackageHash, "hash");
  // The rebuilt description keeps the other current facts, here the OS build B.
  EXPECT_EQ(device->osBuild, "B");
}

TEST_F(DeviceTrackerTest, SettingTheCountryCodeRebuildsOnNextUse) {
  auto tracker = DeviceTracker::sharedInstance();
  const auto before = tracker->device();
  EXPECT_FALSE(before->carrierCountry);

  // Setting the code does not build anything itself; the next device() call builds a new
  // description and adds an entry, giving two.
  tracker->setCountryCode("FR");
  EXPECT_EQ(tracker->countryCode(), "FR");
  const auto after = tracker->device();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->carrierCountry, "FR");
  EXPECT_EQ(tracker->deviceHistory().size(), 2u);
}

TEST_F(DeviceTrackerTest, ResetForgetsWrapperSdkAndCountryCode) {
  auto tracker = DeviceTracker::sharedInstance();
  tracker->setWrapperSdk(std::make_shared<WrapperSdk>());
  tracker->setCountryCode("FR");

  // Wrapper SDK and country code live only in the tracker, so a new instance has neither and
  // describes no carrier country.
  DeviceTracker::resetSharedInstance();
  auto fresh = DeviceTracker::sharedInstance();
  EXPECT_NE(fresh, tracker);
  EXPECT_FALSE(fresh->wrapperSdk());
  EXPECT_FALSE(fresh->countryCode());
  EXPECT_FALSE(fresh->device()->carrierCountry);
}

TEST_F(DeviceTrackerTest, ClearingKeepsOnlyTheNewestEntryAndStoresIt) {
  facts_->update([](auto& f) { f.osBuild = "A"; });
  DeviceTracker::sharedInstance();
  rebuildWithBuild("B");
  rebuildWithBuild("C");

  DeviceTracker::sharedInstance()->clearDevices();
  // Only C, the newest entry, survives clearing.
  EXPECT_EQ(historyBuilds(), std::vector<std::string>{"C"});

  clock_->advance(1s);
  facts_->update([](auto& f) { f.osBuild = "D"; });
  restart();
  // The cleared list was written to the store: after the restart, C is read back and D is appended
  // as a new build at the later time.
  EXPECT_EQ(historyBuilds(), (std::vector<std::string>{"C", "D"}));
}

TEST_F(DeviceTrackerTest, HistorySurvivesARestart) {
  facts_->update([](auto& f) { f.osBuild = "A"; });
  DeviceTracker::sharedInstance();
  rebuildWithBuild("B");
  const auto before = DeviceTracker::sharedInstance()->deviceHistory();

  clock_->advance(1s);
  facts_->update([](auto& f) { f.osBuild = "C"; });
  restart();

  const auto after = DeviceTracker::sharedInstance()->deviceHistory();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i]->timestamp, before[i]->timestamp);
    // Timestamps and descriptions read back equal to what was stored, so lookups by time still
    // resolve as before the restart.
    EXPECT_TRUE(*after[i]->device == *before[i]->device);
  }
  EXPECT_EQ(after[2]->device->osBuild, "C");
  EXPECT_EQ(DeviceTracker::sharedInstance()->deviceForTimestamp(kStart + 1500ms)->osBuild, "B");
}

TEST_F(DeviceTrackerTest, AnUnusableStoredHistoryStartsEmpty) {
  // Registered before any archive holding these classes is built below.
  Device::registerArchiveClasses();
  // A history entry with a null device; mixed with an object of another class, neither may survive
  // loading.
  auto strayDevice = std::make_shared<DeviceHistoryInfo>(kStart, nullptr);
  struct Case {
    const char* name;
    Value stored;
  } cases[] = {
      {"damaged bytes", Value(platform::plist::Data{0xde, 0xad, 0xbe, 0xef})},
      {"not data", Value("PastDevices")},
      {"a root that is not a list", Value(*KeyedArchive::archive(ArchiveValue("text")))},
      {"entries without a device or of another class",
       Value(*KeyedArchive::archive(ArchiveValue(ArchiveArray{
           ArchiveValue(strayDevice), ArchiveValue(std::make_shared<WrapperSdk>())})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before storing, so the following sharedInstance loads this case's value.
    DeviceTracker::resetSharedInstance();
    BeaconUserDefaults::shared()->setObject(c.stored, kPastDevicesKey);
    const auto history = DeviceTracker::sharedInstance()->deviceHistory();
    // The unusable value is discarded whole, and only the freshly built description is recorded.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]->device, DeviceTracker::sharedInstance()->device());
  }
}

TEST_F(DeviceTrackerTest, DamagedStoredHistoryIsReported) {
  LogCapture log;
  BeaconUserDefaults::shared()->setObject(Value(platform::plist::Data{1, 2, 3}), kPastDevicesKey);
  DeviceTracker::sharedInstance();
  // Unreadable bytes are also reported at error level, with this message prefix.
  EXPECT_TRUE(log.waitFor(LogLevel::Error, "Unarchiving NSData failed with error: "));
}

TEST_F(DeviceTrackerTest, AStoredHistoryOutOfOrderIsSortedAndTrimmed) {
  Device::registerArchiveClasses();
  ArchiveArray stored;
  for (int second : {4, 1, 6, 3, 2, 5}) {
    auto device = std::make_shared<Device>();
    device->osBuild = std::to_string(second);
    stored.emplace_back(
        std::make_shared<DeviceHistoryInfo>(kStart - std::chrono::seconds(10 - second), device));
  }
  BeaconUserDefaults::shared()->setObject(
      Value(*KeyedArchive::archive(ArchiveValue(std::move(stored)))), kPastDevicesKey);
  facts_->update([](auto& f) { f.osBuild = "now"; });

  // Sorted, the stored entries run 1..6. The new "now" build at kStart makes seven, and trimming
  // to five keeps the newest: 3, 4, 5, 6 and now.
  EXPECT_EQ(historyBuilds(), (std::vector<std::string>{"3", "4", "5", "6", "now"}));
}

TEST_F(DeviceTrackerTest, ConcurrentUseKeepsTheHistoryConsistent) {
  auto tracker = DeviceTracker::sharedInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads, 50 steps each. Every step moves the clock 1 ms, every other step forces a
    // rebuild, and thread 0 changes the country code every tenth step, so rebuilds race with reads
    // and lookups.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        clock_->advance(1ms);
        if (i % 2 == 0) DeviceTracker::refreshDeviceNextTime();
        if (t == 0 && i % 10 == 0) tracker->setCountryCode(std::to_string(i));
        EXPECT_TRUE(tracker->device());
        // A timestamp 5 ms back must always resolve to some description, even while entries are
        // being replaced.
        EXPECT_TRUE(tracker->deviceForTimestamp(clock_->now() - 5ms));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  const auto history = tracker->deviceHistory();
  // The number of rebuilds far exceeds the cap, so the history ends exactly full and still in time
  // order.
  EXPECT_EQ(history.size(), kMaxDevicesHistoryCount);
  EXPECT_TRUE(std::is_sorted(history.begin(), history.end(), [](const auto& a, const auto& b) {
    return a->timestamp < b->timestamp;
  }));
}

}  // namespace
}  // namespace beacon
