/*
 * Tests the user-defaults wrapper that puts "BKBeacon" before every key, and its one-time
 * migration of older keys to prefixed names. Each test runs on a fresh in-memory store installed
 * as the standard one, with the shared wrapper reset onto it. Assertions are recorded into
 * assertions_ rather than passed to the previous handler, which TearDown restores. Migration reads
 * a table pairing new keys with old ones and moves each old value. It then writes a per-service
 * marker, "BKBeacon310" + service + "UserDefaultsMigratedKey", which stops later runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Assert.h"
#include "platform/system/UserDefaults.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;
using testsupport::LogCapture;

// Service "Beacon" gives this marker. Removing "310BeaconUserDefaultsMigratedKey" through the
// wrapper deletes it, because the wrapper adds the prefix.
constexpr const char* kBeaconMarker = "BKBeacon310BeaconUserDefaultsMigratedKey";
constexpr const char* kAnalyticsMarker = "BKBeacon310AnalyticsUserDefaultsMigratedKey";

class BeaconUserDefaultsTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    store_ = std::make_shared<platform::UserDefaults>(
        std::make_shared<platform::InMemoryUserDefaultsBackend>());
    platform::UserDefaults::setStandard(store_);
    // So that shared() builds the wrapper anew over this test's store.
    BeaconUserDefaults::resetSharedInstance();
    previousHandler_ =
        setAssertionHandler([this](std::string_view description, std::string_view, std::uint32_t) {
          assertions_.emplace_back(description);
        });
  }
  void TearDown() override {
    setAssertionHandler(std::move(previousHandler_));
    SdkFixture::TearDown();
  }

  // Writes straight to the backing store, without any prefix.
  void store(const Dictionary& entries) {
    for (const auto& [key, value] : entries)
      store_->setObject(value, key);
  }

  std::shared_ptr<platform::UserDefaults> store_;
  std::vector<std::string> assertions_;
  AssertionHandler previousHandler_;
};

TEST_F(BeaconUserDefaultsTest, ReadsWritesAndRemovesUnderThePrefixedKey) {
  auto defaults = BeaconUserDefaults::shared();
  // The wrapper stores "InstallId" as "BKBeaconInstallId" and never under the bare key.
  defaults->setObject(Value("1234-abcd"), "InstallId");
  EXPECT_EQ(store_->objectForKey("BKBeaconInstallId"), Value("1234-abcd"));
  EXPECT_FALSE(store_->objectForKey("InstallId"));
  EXPECT_EQ(defaults->objectForKey("InstallId"), Value("1234-abcd"));

  // Setting no value removes the entry.
  defaults->setObject(std::nullopt, "InstallId");
  EXPECT_FALSE(defaults->objectForKey("InstallId"));

  defaults->setObject(Value(true), "BeaconIsEnabled");
  defaults->removeObjectForKey("BeaconIsEnabled");
  // Removing through the wrapper deletes the prefixed key, leaving the store empty.
  EXPECT_TRUE(store_->keys().empty());
  EXPECT_TRUE(assertions_.empty());
}

TEST_F(BeaconUserDefaultsTest, AKeyThatAlreadyHasThePrefixIsAssertedAndPrefixedAnyway) {
  LogCapture log;
  const std::string message =
      "Please do not prepend the key with 'BKBeacon'. It's done automatically.";

  // The assertion fires and is logged, and then a second prefix is added anyway.
  EXPECT_EQ(BeaconUserDefaults::shared()->getBeaconKeyFrom("BKBeaconInstallId"),
            "BKBeaconBKBeaconInstallId");
  EXPECT_EQ(assertions_, std::vector<std::string>{message});
  EXPECT_TRUE(log.waitFor(LogLevel::Assert, message));

  assertions_.clear();
  // A plain key gets one prefix and no assertion.
  EXPECT_EQ(BeaconUserDefaults::shared()->getBeaconKeyFrom("InstallId"), "BKBeaconInstallId");
  EXPECT_TRUE(assertions_.empty());
}

TEST_F(BeaconUserDefaultsTest, FirstLaunchAfterAnUpgradeMovesEveryOldKeyOfTheSdk) {
  LogCapture log;
  const Value data(platform::plist::Data{1, 2, 3});
  store({
      {"BKChannelStartTimer:Beacon", Value(11)},
      {"BKChannelStartTimer:Analytics", Value(12)},
      {"pastDevicesKey", data},
      {"BKInstallId", Value("install-id")},
      {"BKBeaconIsEnabled", Value(true)},
      {"BKEncryptionKeyMetadata", Value("metadata")},
      {"SessionIdHistory", data},
      {"UserIdHistory", data},
      {"unrelated", Value("stays")},
  });

  // Every old key in the table moves to its new name, keys outside the table such as "unrelated"
  // stay, and the marker is added.
  BeaconUserDefaults::shared()->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");

  const Dictionary expected{
      {"BKBeaconChannelStartTimer:Beacon", Value(11)},
      {"BKBeaconChannelStartTimer:Analytics", Value(12)},
      {"BKBeaconPastDevices", data},
      {"BKBeaconInstallId", Value("install-id")},
      // The old key begins with the prefix; the raw swap moves it without adding another.
      {"BKBeaconBeaconIsEnabled", Value(true)},
      {"BKBeaconEncryptionKeyMetadata", Value("metadata")},
      {"BKBeaconSessionIdHistory", data},
      {"BKBeaconUserIdHistory", data},
      {"unrelated", Value("stays")},
      {kBeaconMarker, Value(true)},
  };
  EXPECT_EQ(store_->dictionaryRepresentation(), expected);
  EXPECT_TRUE(assertions_.empty());
  // Migration logs one start line and one line per moved key.
  EXPECT_TRUE(log.waitFor(LogLevel::Verbose, "Migrating the old NSDefaults keys to new ones."));
  EXPECT_TRUE(log.waitFor(LogLevel::Verbose, "Migrating key BKInstallId -> BKBeaconInstallId"));
  EXPECT_TRUE(log.waitFor(LogLevel::Verbose,
                          "Migrating key BKChannelStartTimer:Analytics -> "
                          "BKBeaconChannelStartTimer:Analytics"));
}

TEST_F(BeaconUserDefaultsTest, AnalyticsMigrationHasItsOwnTableAndMarker) {
  store({
      {"kBKAnalyticsIsEnabledKey", Value(false)},
      {"pastSessionsKey", Value("sessions")},
      {"BKInstallId", Value("not the analytics service's")},
      {kBeaconMarker, Value(true)},
  });

  // The Beacon marker does not stop this run. BKInstallId is not in the Analytics table, so it
  // stays.
  BeaconUserDefaults::shared()->migrateKeys(analyticsUserDefaultsMigrationTable(), "Analytics");

  const Dictionary expected{
      {"BKBeaconAnalyticsIsEnabled", Value(false)},
      {"BKBeaconPastSessions", Value("sessions")},
      {"BKInstallId", Value("not the analytics service's")},
      {kBeaconMarker, Value(true)},
      {kAnalyticsMarker, Value(true)},
  };
  EXPECT_EQ(store_->dictionaryRepresentation(), expected);
}

TEST_F(BeaconUserDefaultsTest, AFreshInstallationWritesOnlyTheMarker) {
  // With no old keys present, only the marker is written.
  BeaconUserDefaults::shared()->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");
  EXPECT_EQ(store_->dictionaryRepresentation(), (Dictionary{{kBeaconMarker, Value(true)}}));
}

TEST_F(BeaconUserDefaultsTest, MigratesOncePerServiceUntilTheMarkerIsRemoved) {
  auto defaults = BeaconUserDefaults::shared();
  defaults->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");

  // An old key that appears later stays where it is while the marker is there.
  store({{"BKInstallId", Value("late")}, {"BKBeaconInstallId", Value("current")}});
  // This run is skipped because the marker is present.
  defaults->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");
  EXPECT_EQ(store_->objectForKey("BKInstallId"), Value("late"));
  EXPECT_EQ(store_->objectForKey("BKBeaconInstallId"), Value("current"));

  // Without the marker the next migration moves what still holds a value, replacing the new
  // key's value; keys without an old value keep theirs.
  store({{"BKBeaconUserIdHistory", Value("kept")}});
  defaults->removeObjectForKey("310BeaconUserDefaultsMigratedKey");
  defaults->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");
  EXPECT_FALSE(store_->objectForKey("BKInstallId"));
  // The late old value replaces the current one.
  EXPECT_EQ(store_->objectForKey("BKBeaconInstallId"), Value("late"));
  EXPECT_EQ(store_->objectForKey("BKBeaconUserIdHistory"), Value("kept"));
  EXPECT_EQ(store_->objectForKey(kBeaconMarker), Value(true));
}

TEST_F(BeaconUserDefaultsTest, AnOldKeyOfAnUnsupportedTypeIsAssertedAndSkipped) {
  store({{"old", Value(1)}, {"other", Value(2)}});
  // Table values name the old keys, either as a property-list string or as a plain string; a
  // number is not a supported type.
  const UserDefaultsMigrationTable table{
      {"BKBeaconNumber", Value(42)},
      // A property-list string is a key like any other.
      {"BKBeaconOld", Value("old")},
      {"BKBeaconOther", std::string("other")},
  };

  BeaconUserDefaults::shared()->migrateKeys(table, "Test");

  // The number entry raises one assertion and is skipped. The other entries migrate, and the
  // marker is still written.
  EXPECT_EQ(assertions_, std::vector<std::string>{"Unsupported type"});
  const Dictionary expected{
      {"BKBeaconOld", Value(1)},
      {"BKBeaconOther", Value(2)},
      {"BKBeacon310TestUserDefaultsMigratedKey", Value(true)},
  };
  EXPECT_EQ(store_->dictionaryRepresentation(), expected);
}

TEST_F(BeaconUserDefaultsTest, SwapMovesAValueAsGivenAndNeverWritesNothing) {
  auto defaults = BeaconUserDefaults::shared();
  store({{"old", Value("v")}, {"new", Value("before")}});

  // With no value, nothing is written or removed.
  defaults->swapKeys("old", "new", std::nullopt);
  EXPECT_EQ(store_->objectForKey("old"), Value("v"));
  EXPECT_EQ(store_->objectForKey("new"), Value("before"));

  // Moving a key onto itself keeps the value.
  defaults->swapKeys("old", "old", Value("v"));
  EXPECT_EQ(store_->objectForKey("old"), Value("v"));

  // The given value lands under "new", and "old" is removed.
  defaults->swapKeys("old", "new", Value("v"));
  EXPECT_FALSE(store_->objectForKey("old"));
  EXPECT_EQ(store_->objectForKey("new"), Value("v"));
}

}  // namespace
}  // namespace beacon
