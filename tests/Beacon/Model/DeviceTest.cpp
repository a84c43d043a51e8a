/*
 * Tests Device and WrapperSdk in four areas: JSON serialization (wrapper fields first, absent
 * fields left out), validity with a log of the first missing required field, field-by-field
 * equality, and keyed archiving round trips including history entries. fullDevice sets 22 fields,
 * and everyField pairs each of them with a lambda that clears it and a lambda that changes it, so
 * tests can loop over every field in one place. Archive tests register the archive classes once
 * per suite and round trip objects through Utility's keyed archiving.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Beacon/Internals/Model/DeviceHistoryInfo.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Model/Device.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

// Every field gets a value here, so clearing or changing any single one makes the device differ
// from a fresh fullDevice().
Device fullDevice() {
  Device d;
  d.wrapperSdkVersion = "2.1.0";
  d.wrapperSdkName = "beacon.wrapper";
  d.wrapperRuntimeVersion = "18.0";
  d.liveUpdateReleaseLabel = "v7";
  d.liveUpdateDeploymentKey = "deployment/key";
  d.liveUpdatePackageHash = "abc123";
  d.sdkName = "beacon.macos";
  d.sdkVersion = "5.0.1";
  d.model = "Mac14,6";
  d.oemName = "Apple";
  d.osName = "macOS";
  d.osVersion = "14.0.0";
  d.osBuild = "23A344";
  d.osApiLevel = 33;
  d.locale = "zh-Hans_CN";
  // A negative offset is kept and appears as -210 in the JSON.
  d.timeZoneOffset = -210;
  d.screenSize = "1512x982";
  d.appVersion = "1.0.0";
  d.carrierName = "Carrier";
  d.carrierCountry = "US";
  d.appBuild = "1";
  d.appNamespace = "com.glowmark.Glowmark";
  return d;
}

// The least a valid device needs.
Device minimalDevice() {
  // Sets exactly the eight fields that the validity test treats as required.
  Device d;
  d.sdkName = "beacon.macos";
  d.sdkVersion = "5.0.1";
  d.osName = "macOS";
  d.osVersion = "14.0.0";
  d.locale = "en_US";
  d.timeZoneOffset = 0;
  d.appVersion = "1.0.0";
  d.appBuild = "1";
  return d;
}

// Changes one field of a device.
struct FieldChange {
  const char* field;
  // Resets the optional, leaving the field absent.
  std::function<void(Device&)> clear;
  // Sets a value that differs from the one fullDevice uses.
  std::function<void(Device&)> alter;
};

// The changed values ("x", 1, 60) all differ from fullDevice's values, so each change is visible
// to equality.
std::vector<FieldChange> everyField() {
  return {
      {"wrapperSdkVersion", [](Device& d) { d.wrapperSdkVersion.reset(); },
       [](Device& d) { d.wrapperSdkVersion = "x"; }},
      {"wrapperSdkName", [](Device& d) { d.wrapperSdkName.reset(); },
       [](Device& d) { d.wrapperSdkName = "x"; }},
      {"wrapperRuntimeVersion", [](Device& d) { d.wrapperRuntimeVersion.reset(); },
       [](Device& d) { d.wrapperRuntimeVersion = "x"; }},
      {"liveUpdateReleaseLabel", [](Device& d) { d.liveUpdateReleaseLabel.reset(); },
       [](Device& d) { d.liveUpdateReleaseLabel = "x"; }},
      {"liveUpdateDeploymentKey", [](Device& d) { d.liveUpdateDeploymentKey.reset(); },
       [](Device& d) { d.liveUpdateDeploymentKey = "x"; }},
      {"liveUpdatePackageHash", [](Device& d) { d.liveUpdatePackageHash.reset(); },
       [](Device& d) { d.liveUpdatePackageHash = "x"; }},
      {"sdkName", [](Device& d) { d.sdkName.reset(); }, [](Device& d) { d.sdkName = "x"; }},
      {"sdkVersion", [](Device& d) { d.sdkVersion.reset(); },
       [](Device& d) { d.sdkVersion = "x"; }},
      {"model", [](Device& d) { d.model.reset(); }, [](Device& d) { d.model = "x"; }},
      {"oemName", [](Device& d) { d.oemName.reset(); }, [](Device& d) { d.oemName = "x"; }},
      {"osName", [](Device& d) { d.osName.reset(); }, [](Device& d) { d.osName = "x"; }},
      {"osVersion", [](Device& d) { d.osVersion.reset(); }, [](Device& d) { d.osVersion = "x"; }},
      {"osBuild", [](Device& d) { d.osBuild.reset(); }, [](Device& d) { d.osBuild = "x"; }},
      {"osApiLevel", [](Device& d) { d.osApiLevel.reset(); }, [](Device& d) { d.osApiLevel = 1; }},
      {"locale", [](Device& d) { d.locale.reset(); }, [](Device& d) { d.locale = "x"; }},
      {"timeZoneOffset", [](Device& d) { d.timeZoneOffset.reset(); },
       [](Device& d) { d.timeZoneOffset = 60; }},
      {"screenSize", [](Device& d) { d.screenSize.reset(); },
       [](Device& d) { d.screenSize = "x"; }},
      {"appVersion", [](Device& d) { d.appVersion.reset(); },
       [](Device& d) { d.appVersion = "x"; }},
      {"carrierName", [](Device& d) { d.carrierName.reset(); },
       [](Device& d) { d.carrierName = "x"; }},
      {"carrierCountry", [](Device& d) { d.carrierCountry.reset(); },
       [](Device& d) { d.carrierCountry = "x"; }},
      {"appBuild", [](Device& d) { d.appBuild.reset(); }, [](Device& d) { d.appBuild = "x"; }},
      {"appNamespace", [](Device& d) { d.appNamespace.reset(); },
       [](Device& d) { d.appNamespace = "x"; }},
  };
}

class DeviceTest : public testsupport::SdkFixture {};

TEST_F(DeviceTest, JsonHasWrapperFieldsFirstThenDeviceFieldsInOrder) {
  // Device converts to WrapperSdk (see the reference below), and its six wrapper fields come first
  // in the dump.
  EXPECT_EQ(fullDevice().serializeToDictionary().dump(),
            R"({"wrapperSdkVersion":"2.1.0","wrapperSdkName":"beacon.wrapper",)"
            R"("wrapperRuntimeVersion":"18.0","liveUpdateReleaseLabel":"v7",)"
            R"("liveUpdateDeploymentKey":"deployment/key","liveUpdatePackageHash":"abc123",)"
            R"("sdkName":"beacon.macos","sdkVersion":"5.0.1","model":"Mac14,6","oemName":"Apple",)"
            R"("osName":"macOS","osVersion":"14.0.0","osBuild":"23A344","osApiLevel":33,)"
            R"("locale":"zh-Hans_CN","timeZoneOffset":-210,"screenSize":"1512x982",)"
            R"("appVersion":"1.0.0","carrierName":"Carrier","carrierCountry":"US","appBuild":"1",)"
            R"("appNamespace":"com.glowmark.Glowmark"})");
}

TEST_F(DeviceTest, JsonLeavesOutEveryAbsentField) {
  Device d;
  d.locale = "en_US";
  d.timeZoneOffset = 0;
  EXPECT_EQ(d.serializeToDictionary().dump(), R"({"locale":"en_US","timeZoneOffset":0})");
  // A default Device has no fields set and dumps to an empty object.
  EXPECT_EQ(Device().serializeToDictionary().dump(), "{}");
  // The constructor arguments are, in order, SDK version, SDK name, runtime version, release
  // label, deployment key, and package hash. This matches the field assignments in the equality
  // test below.
  EXPECT_EQ(WrapperSdk(std::nullopt, "name", std::nullopt, std::nullopt, std::nullopt, "h")
                .serializeToDictionary()
                .dump(),
            R"({"wrapperSdkName":"name","liveUpdatePackageHash":"h"})");
}

TEST_F(DeviceTest, ValidityNeedsTheRequiredFieldsAndNamesTheFirstMissing) {
  EXPECT_TRUE(minimalDevice().isValid());
  EXPECT_TRUE(fullDevice().isValid());
  // A WrapperSdk has no required fields, so an empty one is valid.
  EXPECT_TRUE(WrapperSdk().isValid());

  const std::set<std::string> required{"sdkName", "sdkVersion",     "osName",     "osVersion",
                                       "locale",  "timeZoneOffset", "appVersion", "appBuild"};
  for (const auto& change : everyField()) {
    SCOPED_TRACE(change.field);
    Device d = fullDevice();
    change.clear(d);
    const bool isRequired = required.count(change.field) > 0;
    // A fresh capture for each case means the message looked up belongs to this field alone.
    LogCapture log;
    EXPECT_EQ(d.isValid(), !isRequired);
    if (isRequired) {
      EXPECT_TRUE(log.waitFor(LogLevel::Verbose,
                              std::string("BKBCDevice: \"") + change.field + "\" is not valid."));
    }
  }

  // Only the first missing field is named.
  LogCapture log;
  Device d = minimalDevice();
  d.osName.reset();
  d.appBuild.reset();
  EXPECT_FALSE(d.isValid());
  ASSERT_TRUE(log.waitFor(LogLevel::Verbose, "BKBCDevice: \"osName\" is not valid."));
  // Flushing delivers every pending message before counting, so the count of 1 shows that
  // validation stopped at osName and never reported appBuild.
  ASSERT_TRUE(Logger::flush());
  EXPECT_EQ(log.count(LogLevel::Verbose, "is not valid."), 1u);
}

TEST_F(DeviceTest, EqualOnlyWhenEveryFieldIsEqual) {
  EXPECT_TRUE(fullDevice() == fullDevice());
  EXPECT_TRUE(Device() == Device());
  for (const auto& change : everyField()) {
    SCOPED_TRACE(change.field);
    Device altered = fullDevice();
    change.alter(altered);
    EXPECT_FALSE(fullDevice() == altered);
    Device cleared = fullDevice();
    change.clear(cleared);
    // Absence counts as a difference: a cleared device is unequal to the full one in both
    // directions, and two devices cleared the same way are equal.
    EXPECT_FALSE(fullDevice() == cleared);
    EXPECT_FALSE(cleared == fullDevice());
    Device clearedToo = fullDevice();
    change.clear(clearedToo);
    EXPECT_TRUE(cleared == clearedToo);
  }
}

TEST_F(DeviceTest, AWrapperSdkIsNeverEqualToADevice) {
  const WrapperSdk sdk("1", "n", "r", "l", "k", "h");
  Device device;
  device.wrapperSdkVersion = "1";
  device.wrapperSdkName = "n";
  device.wrapperRuntimeVersion = "r";
  device.liveUpdateReleaseLabel = "l";
  device.liveUpdateDeploymentKey = "k";
  device.liveUpdatePackageHash = "h";
  // The device carries the same six wrapper values as sdk.
  const WrapperSdk& asSdk = device;
  // The comparison is false both ways even through a WrapperSdk reference, so equality is not
  // decided by the wrapper fields alone.
  EXPECT_FALSE(sdk == asSdk);
  EXPECT_FALSE(asSdk == sdk);
  EXPECT_TRUE(sdk == WrapperSdk("1", "n", "r", "l", "k", "h"));
  // A single absent field makes two wrapper SDKs unequal.
  EXPECT_FALSE(sdk == WrapperSdk("1", "n", "r", "l", "k", std::nullopt));
}

class DeviceArchiveTest : public testsupport::SdkFixture {
 protected:
  // Registers the archive classes once, before any test in the suite archives or unarchives.
  static void SetUpTestSuite() { Device::registerArchiveClasses(); }

  template <class T>
  static std::shared_ptr<const T> roundTrip(std::shared_ptr<T> object) {
    auto bytes = Utility::archiveKeyedData(ArchiveValue(object));
    // A failed archive or unarchive step yields nullptr, which the tests catch with ASSERT_TRUE.
    if (!bytes) return nullptr;
    auto value = Utility::unarchiveKeyedData(bytes);
    return value ? value->template object<T>() : nullptr;
  }
};

TEST_F(DeviceArchiveTest, EveryFieldSurvivesArchiving) {
  // Covers a fully set device, a minimal one, and an empty one.
  for (Device original : {fullDevice(), minimalDevice(), Device()}) {
    SCOPED_TRACE(original.serializeToDictionary().dump());
    auto decoded = roundTrip(std::make_shared<Device>(original));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == original);
    // Comparing the dictionaries as well shows which field was lost if the equality check fails.
    EXPECT_EQ(decoded->serializeToDictionary(), original.serializeToDictionary());
  }

  // Leaves the name and deployment key absent, so absent wrapper fields must also survive the
  // round trip.
  auto sdk = std::make_shared<WrapperSdk>("1", std::nullopt, "r", "l", std::nullopt, "h");
  auto decodedSdk = roundTrip(sdk);
  ASSERT_TRUE(decodedSdk);
  EXPECT_TRUE(*decodedSdk == *sdk);
}

TEST_F(DeviceArchiveTest, HistoryEntriesKeepTimestampAndDevice) {
  // The nanosecond digits check that the timestamp keeps its full precision through archiving.
  const auto when = platform::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  auto entry = std::make_shared<DeviceHistoryInfo>(when, std::make_shared<Device>(fullDevice()));
  auto decoded = roundTrip(entry);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->timestamp, when);
  ASSERT_TRUE(decoded->device);
  EXPECT_TRUE(*decoded->device == fullDevice());

  // The plain HistoryInfo base class round trips too, carrying only the timestamp.
  auto plain = roundTrip(std::make_shared<HistoryInfo>(when));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->timestamp, when);
}

// Writes a history entry without its timestamp.
class EntryWithoutTimestamp : public Archivable {
 public:
  // Writes the class name of a device history entry but encodes only the device key, so decoding
  // reads it as a history entry with no timestamp.
  std::string archiveClassName() const override { return "BKBCDeviceHistoryInfo"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encode("deviceKey", std::make_shared<Device>(minimalDevice()));
  }
};

TEST_F(DeviceArchiveTest, AHistoryEntryWithoutTimestampDoesNotDecode) {
  auto bytes = KeyedArchive::archive(ArchiveValue(std::make_shared<EntryWithoutTimestamp>()));
  ASSERT_TRUE(bytes);
  std::string error;
  // Unarchiving fails, and the error text names the class and the missing timestamp.
  EXPECT_FALSE(KeyedArchive::unarchive(*bytes, &error));
  EXPECT_NE(error.find("BKBCDeviceHistoryInfo has no timestamp"), std::string::npos) << error;
}

}  // namespace
}  // namespace beacon
