// Compact Schema logs: their exact JSON form (pinned by golden files, key order included), the
// conversion of a log and of an event's typed properties, validity and archiving.
#include <gtest/gtest.h>

#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::fixedTime;
using testsupport::LogCapture;
using testsupport::makeDevice;

// The part before the first dash, after "o:", becomes a converted log's iKey. The conversion test
// checks this for both tokens: kOtherToken gives "o:99aabbcc".
constexpr const char* kToken =
    "4d5e6f70a1b2c3d4e5f60718293a4b5c-1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809";
constexpr const char* kOtherToken = "99aabbcc-0001-0002-0003-000000000004";

// A log with every field and every extension filled.
std::shared_ptr<CompactSchemaLog> makeFullLog() {
  // Every value here is pinned by cs_every_extension.json, key order included, so changing one
  // means changing that golden file too.
  auto log = std::make_shared<CompactSchemaLog>();
  log->setVer("3.0");
  log->setName("display.boost_changed");
  log->setTimestamp(fixedTime());
  // This is kToken's part before the first dash, the same iKey that a conversion for kToken
  // produces.
  log->setIKey("o:4d5e6f70a1b2c3d4e5f60718293a4b5c");
  log->setFlags(2);
  log->setPopSample(100);
  // popSample and cV are filled so the archiving test can check that both come back.
  log->setCV("cv-not-sent");
  auto ext = std::make_shared<CSExtensions>();
  ext->metadataExt = std::make_shared<MetadataExtension>();
  // This hint for "level" goes with the double 1.6 in data below. The typed-property test expects
  // the same hint 6 for a double.
  ext->metadataExt->setMetadata({{"f", {{"level", 6}}}});
  ext->protocolExt = std::make_shared<ProtocolExtension>();
  ext->protocolExt->ticketKeys = std::vector<std::string>{"k1", "k2"};
  ext->protocolExt->devMake = "Apple";
  ext->protocolExt->devModel = "Mac14,6";
  ext->userExt = std::make_shared<UserExtension>();
  ext->userExt->localId = "c:alice";
  ext->userExt->locale = "en-US";
  ext->deviceExt = std::make_shared<DeviceExtension>();
  ext->deviceExt->localId = "d:device-1";
  ext->osExt = std::make_shared<OSExtension>();
  ext->osExt->name = "macOS";
  ext->osExt->ver = "Version 14.0.0 (Build 23A344)";
  ext->appExt = std::make_shared<AppExtension>();
  ext->appExt->appId = "I:com.glowmark.Glowmark";
  ext->appExt->ver = "1.0.0";
  ext->appExt->name = "Glowmark";
  ext->appExt->locale = "en";
  ext->appExt->userId = "c:alice";
  ext->netExt = std::make_shared<NetExtension>();
  ext->netExt->provider = "Carrier/One";
  ext->sdkExt = std::make_shared<SDKExtension>();
  ext->sdkExt->libVer = "beacon.macos-5.0.1";
  ext->sdkExt->epoch = "5C1D2E3F-4A5B-4C6D-8E7F-8091A2B3C4D5";
  ext->sdkExt->seq = 42;
  ext->sdkExt->installId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  ext->locExt = std::make_shared<LocExtension>();
  ext->locExt->tz = "+01:00";
  log->setExt(ext);
  auto data = std::make_shared<CSData>();
  // The keys are inserted as level, baseData, baseType. The ordered golden comparison and the
  // archiving test both rely on this order surviving.
  data->setProperties(
      {{"level", 1.6}, {"baseData", {{"url", "https://x.test/a"}}}, {"baseType", "Boost"}});
  log->setData(data);
  log->addTransmissionTargetToken(kToken);
  return log;
}

// An event with typed properties of every kind, nested names and a base type with its data.
std::shared_ptr<EventLog> makeTypedEvent() {
  auto event = std::make_shared<EventLog>();
  event->setTimestamp(fixedTime());
  event->setDevice(makeDevice());
  event->setUserId("alice");
  event->setName("display.boost_changed");
  event->setEventId("3b9c1f0e-8a7d-4e6b-b5c4-d3e2f1a0b9c8");
  auto typed = std::make_shared<EventProperties>();
  // Dotted names nest under their first segment, and baseType with baseData.* forms the base part;
  // cs_typed_properties.json pins the result. The long 2^53 + 1 is the smallest positive integer a
  // double cannot hold exactly, so a long that passed through a double would differ from the
  // golden value.
  typed->setString("Boost", "baseType")
      .setString("https://x.test/a", "baseData.url")
      .setInt64(3, "baseData.count")
      .setBool(true, "display.enabled")
      .setDouble(1.6, "display.level")
      .setInt64((std::int64_t{1} << 53) + 1, "display.id")
      .setDate(fixedTime(), "since")
      .setString("XDR", "kind");
  event->setTypedProperties(typed);
  event->addTransmissionTargetToken(kToken);
  // The conversion test expects this tag to arrive unchanged on every converted log.
  event->setTag(std::make_shared<int>(7));
  return event;
}

class CompactSchemaLogTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    testsupport::registerAllArchiveClasses();
    // The converted app extension's locale is expected to be this bundle's development region
    // "de".
    platform::Bundle::setMain(platform::Bundle::inMemory(
        platform::plist::Dictionary{{"CFBundleDevelopmentRegion", "de"}}));
  }
};

TEST_F(CompactSchemaLogTest, JsonMatchesTheGoldenFilesKeyOrderIncluded) {
  // makeTypedEvent adds one token, and conversion makes one log per token, so exactly one log
  // comes back.
  auto converted = makeTypedEvent()->toCompactSchemaLogsWithFlags(1);
  ASSERT_EQ(converted.size(), 1u);
  struct Case {
    const char* golden;
    std::shared_ptr<CompactSchemaLog> log;
  } cases[] = {
      {"cs_every_extension.json", makeFullLog()},
      {"cs_typed_properties.json", converted.front()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // Compact form. The optional result must be present before the text checks run.
    const auto text = c.log->serializeLogWithPrettyPrinting(false);
    ASSERT_TRUE(text);
    const std::string golden =
        testsupport::readFixture(std::string("Beacon/Internals/Model/golden/") + c.golden);
    ASSERT_FALSE(golden.empty());
    // Ordered objects compare their keys in order.
    EXPECT_EQ(nlohmann::ordered_json::parse(*text), nlohmann::ordered_json::parse(golden)) << *text;
    // Both logs carry URLs, and parsing undoes "\/", so the raw text must be searched to catch
    // escaped slashes.
    EXPECT_EQ(text->find("\\/"), std::string::npos) << "escaped slash";
    // Absent optional fields must be left out, not written as null; the substring search covers
    // nested values as well.
    EXPECT_EQ(text->find("null"), std::string::npos) << "absent value written as null";
  }
}

TEST_F(CompactSchemaLogTest, ConversionTakesTheSharedFieldsFromTheLogAndItsDevice) {
  auto event = makeTypedEvent();
  // A second token makes the same event convert into a second log.
  event->addTransmissionTargetToken(kOtherToken);
  // Set on the device so the net extension's provider can be checked to come from it.
  event->device()->carrierName = "Carrier";
  const auto logs = event->toCompactSchemaLogsWithFlags(2);
  ASSERT_EQ(logs.size(), 2u);
  // One log per token, each holding its own token only.
  EXPECT_EQ(logs[0]->transmissionTargetTokens(), std::set<std::string>{kToken});
  // The iKey is "o:" plus the token's part before the first dash; kOtherToken gives "o:99aabbcc"
  // the same way.
  EXPECT_EQ(logs[0]->iKey(), "o:4d5e6f70a1b2c3d4e5f60718293a4b5c");
  EXPECT_EQ(logs[1]->transmissionTargetTokens(), std::set<std::string>{kOtherToken});
  EXPECT_EQ(logs[1]->iKey(), "o:99aabbcc");
  const auto& log = *logs[1];
  EXPECT_EQ(log.ver(), "3.0");
  EXPECT_EQ(log.timestamp(), fixedTime());
  EXPECT_EQ(log.flags(), 2);
  // The converted log carries the same tag as the event.
  EXPECT_EQ(log.tag(), event->tag());
  // The event's user id "alice" arrives with a "c:" prefix.
  EXPECT_EQ(log.ext()->userExt->localId, "c:alice");
  EXPECT_EQ(log.ext()->userExt->locale, "en-US");
  EXPECT_EQ(log.ext()->appExt->appId, "I:com.glowmark.Glowmark");
  // Taken from the main bundle's development region set in SetUp.
  EXPECT_EQ(log.ext()->appExt->locale, "de");
  EXPECT_EQ(log.ext()->netExt->provider, "Carrier");
  // The tenant's sequence and the install id come later, from the Relay route.
  EXPECT_FALSE(log.ext()->sdkExt->serializeToDictionary().contains("seq"));
  EXPECT_FALSE(log.ext()->sdkExt->installId);
  // The device extension exists, empty, for a target to fill.
  EXPECT_TRUE(log.ext()->deviceExt);
  // An empty device extension is left out of the serialized extensions.
  EXPECT_FALSE(log.ext()->serializeToDictionary().contains("device"));

  // A log without tokens converts to nothing.
  auto none = std::make_shared<EventLog>();
  EXPECT_TRUE(none->toCompactSchemaLogsWithFlags(1).empty());
}

TEST_F(CompactSchemaLogTest, SupportingFormatsOfVersionsAndTimeZones) {
  // A version and a build give "Version <v> (Build <b>)". An empty build drops the build part, and
  // an absent version drops the version part. An empty version with no build gives no value at
  // all.
  EXPECT_EQ(AbstractLog::combineOsVersion("14.0", "23A344"), "Version 14.0 (Build 23A344)");
  EXPECT_EQ(AbstractLog::combineOsVersion("14.0", ""), "Version 14.0");
  EXPECT_EQ(AbstractLog::combineOsVersion(std::nullopt, "23A344"), "(Build 23A344)");
  EXPECT_EQ(AbstractLog::combineOsVersion("", std::nullopt), std::nullopt);
  // Name and version join with a dash; an empty version gives no value.
  EXPECT_EQ(AbstractLog::combineSDKLibVer("beacon.macos", "5.0.1"), "beacon.macos-5.0.1");
  EXPECT_EQ(AbstractLog::combineSDKLibVer("beacon.macos", ""), std::nullopt);
  struct {
    std::int64_t minutes;
    const char* expected;
  } zones[] = {{0, "+00:00"},   {120, "+02:00"},  {-330, "-05:30"}, {345, "+05:45"},
               {-30, "-00:30"}, {-720, "-12:00"}, {840, "+14:00"}};
  // Minutes become a signed hours:minutes string. For example, -330 is 5 h 30 min, giving
  // "-05:30", and -30 keeps its minus sign although the hours are zero.
  for (const auto& z : zones)
    EXPECT_EQ(AbstractLog::convertTimeZoneOffsetToISO8601(z.minutes), z.expected) << z.minutes;
}

// The data and metadata trees of an event with the given properties.
struct Trees {
  // The serialized CSData properties, in their written order.
  nlohmann::ordered_json data;
  // The serialized metadata extension holding the type hints.
  nlohmann::ordered_json metadata;
};
// Converts a fresh event holding only the properties that fill sets, for kToken with flags 1. A
// log without data, or without a metadata extension, gives J() for that tree, and the cases use
// J() to mean that nothing was written.
Trees treesOf(const std::function<void(EventProperties&)>& fill) {
  auto event = std::make_shared<EventLog>();
  event->setTimestamp(fixedTime());
  event->setDevice(makeDevice());
  event->setName("name");
  auto typed = std::make_shared<EventProperties>();
  fill(*typed);
  event->setTypedProperties(typed);
  auto log = event->toCompactSchemaLogForTargetToken(kToken, 1);
  Trees trees;
  trees.data = log->data() ? log->data()->serializeToDictionary() : nlohmann::ordered_json();
  trees.metadata = log->ext()->metadataExt ? log->ext()->metadataExt->serializeToDictionary()
                                           : nlohmann::ordered_json();
  return trees;
}

TEST_F(CompactSchemaLogTest, TypedPropertiesBecomeDataWithTypeHints) {
  using J = nlohmann::ordered_json;
  // Each case gives the expected data and metadata trees and at most one warning substring. In
  // these cases only longs, doubles and dates get hints, as "f" objects nested like the data:
  // "a.b" as a long gives {"f":{"a":{"f":{"b":4}}}}. When a plain key and a dotted path collide,
  // the plain key wins in both call orders shown. The path is dropped with a warning, while other
  // paths still convert.
  struct Case {
    const char* what;
    std::function<void(EventProperties&)> fill;
    J data;
    J metadata;
    const char* warning;
  } cases[] = {
      {"a dotted long", [](EventProperties& p) { p.setInt64(5, "a.b"); }, J{{"a", {{"b", 5}}}},
       J{{"f", {{"a", {{"f", {{"b", 4}}}}}}}}, nullptr},
      {"a value in the way of a path",
       [](EventProperties& p) { p.setString("x", "a").setInt64(5, "a.b"); }, J{{"a", "x"}}, J(),
       "Property key 'b' already has a value, choosing one."},
      {"a hinted value in the way of a hinted path",
       [](EventProperties& p) { p.setDouble(2.5, "a.b").setDouble(1.5, "a"); }, J{{"a", 1.5}},
       J{{"f", {{"a", 6}}}}, "Property key 'b' already has a value, choosing one."},
      {"a blocked path beside a stored one",
       [](EventProperties& p) { p.setString("x", "a").setInt64(5, "a.b").setInt64(6, "c.d"); },
       J{{"a", "x"}, {"c", {{"d", 6}}}}, J{{"f", {{"c", {{"f", {{"d", 4}}}}}}}},
       "Property key 'b' already has a value, choosing one."},
      {"booleans and strings need no hints",
       [](EventProperties& p) { p.setBool(false, "flag").setString("v", "s"); },
       J{{"flag", false}, {"s", "v"}}, J(), nullptr},
      {"a date", [](EventProperties& p) { p.setDate(fixedTime(), "d"); },
       J{{"d", "2026-12-12T13:32:21.123Z"}}, J{{"f", {{"d", 9}}}}, nullptr},
      {"baseType without baseData",
       [](EventProperties& p) { p.setString("T", "baseType").setInt64(1, "n"); }, J{{"n", 1}},
       J{{"f", {{"n", 4}}}}, "baseType was set but baseData is missing."},
      {"baseData without baseType",
       [](EventProperties& p) { p.setString("u", "baseData.url").setInt64(1, "n"); }, J{{"n", 1}},
       J{{"f", {{"n", 4}}}}, "baseData was set but baseType is missing or invalid."},
      {"baseType that is no string",
       [](EventProperties& p) { p.setInt64(1, "baseType").setString("u", "baseData.url"); }, J(),
       J(), "baseData was set but baseType is missing or invalid."},
      {"baseType as an object",
       [](EventProperties& p) {
         // "baseType.x" would make baseType an object, so only that property is dropped; the
         // string baseType and baseData stay.
         p.setString("T", "baseType").setString("u", "baseData.url").setString("x", "baseType.x");
       },
       J{{"baseType", "T"}, {"baseData", {{"url", "u"}}}}, J(), "baseType must not be an object."},
      {"baseData as a value",
       [](EventProperties& p) {
         // The plain baseData value is dropped with a warning, while baseData.url still forms the
         // object.
         p.setString("T", "baseType").setString("u", "baseData.url").setString("x", "baseData");
       },
       J{{"baseType", "T"}, {"baseData", {{"url", "u"}}}}, J(), "baseData must be an object."},
  };
  // A fresh capture per case keeps one case's warnings out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    const Trees trees = treesOf(c.fill);
    EXPECT_EQ(trees.data, c.data);
    EXPECT_EQ(trees.metadata, c.metadata);
    // Flushed first so every warning from the conversion has reached the capture before counting.
    ASSERT_TRUE(Logger::flush());
    if (c.warning) {
      EXPECT_EQ(logs.count(LogLevel::Warning, c.warning), 1u);
    } else {
      // An empty substring matches every warning, so no warning of any text may appear.
      EXPECT_EQ(logs.count(LogLevel::Warning, ""), 0u);
    }
  }
}

TEST_F(CompactSchemaLogTest, RejectedPropertiesLeaveTheEventSoASecondTokenWarnsNoMore) {
  auto event = makeTypedEvent();
  // Without baseType, baseData.url is rejected during conversion.
  event->typedProperties()->removeProperty("baseType");
  event->addTransmissionTargetToken(kOtherToken);
  LogCapture logs;
  // Rejection removes the property from the event itself. The second token's conversion then finds
  // it gone, so both logs get the same data and only one warning is logged.
  const auto converted = event->toCompactSchemaLogsWithFlags(1);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0]->data()->serializeToDictionary(),
            converted[1]->data()->serializeToDictionary());
  EXPECT_FALSE(event->typedProperties()->properties().count("baseData.url"));
  ASSERT_TRUE(Logger::flush());
  EXPECT_EQ(logs.count(LogLevel::Warning, "baseData was set"), 1u);
}

TEST_F(CompactSchemaLogTest, ValidityNamesTheFirstMissingField) {
  struct Case {
    const char* missing;
    std::function<void(CompactSchemaLog&)> change;
  } cases[] = {
      {nullptr, [](CompactSchemaLog&) {}},
      {"timestamp", [](CompactSchemaLog& l) { l.setTimestamp(std::nullopt); }},
      {"ver", [](CompactSchemaLog& l) { l.setVer(std::nullopt); }},
      {"name", [](CompactSchemaLog& l) { l.setName(std::nullopt); }},
      // No device and no type are needed.
      {nullptr, [](CompactSchemaLog& l) { l.setDevice(nullptr); }},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Raised to Verbose so the validity messages reach the capture.
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    auto log = makeFullLog();
    c.change(*log);
    // makeFullLog is valid as built; each case removes at most one field.
    EXPECT_EQ(log->isValid(), c.missing == nullptr);
    ASSERT_TRUE(Logger::flush());
    if (c.missing) {
      // The message names the class and the first field that fails.
      EXPECT_EQ(logs.count(LogLevel::Verbose, std::string("BKBCCompactSchemaLog: \"") + c.missing +
                                                  "\" is not valid."),
                1u);
    }
  }
}

TEST_F(CompactSchemaLogTest, ArchivingKeepsEveryFieldAndTheDataOrder) {
  auto original = makeFullLog();
  // The log is archived as an ArchiveValue and decoded back as a CompactSchemaLog; each step must
  // succeed.
  const auto bytes = KeyedArchive::archive(ArchiveValue(original));
  ASSERT_TRUE(bytes);
  const auto decoded = KeyedArchive::unarchive(*bytes);
  ASSERT_TRUE(decoded);
  const auto copy = decoded->object<CompactSchemaLog>();
  ASSERT_TRUE(copy);
  // The tag lives in memory only.
  original->setTag(nullptr);
  // isEqual then covers the archived fields at once.
  EXPECT_TRUE(original->isEqual(*copy));
  EXPECT_EQ(copy->popSample(), 100);
  EXPECT_EQ(copy->cV(), "cv-not-sent");
  // Identical text also shows that the data keys kept their insertion order through archiving.
  EXPECT_EQ(copy->serializeLogWithPrettyPrinting(false),
            original->serializeLogWithPrettyPrinting(false));

  // Every field takes part in equality.
  auto changed = makeFullLog();
  // Only seq differs from a fresh full log, so isEqual must look inside the SDK extension.
  changed->ext()->sdkExt->seq = 43;
  EXPECT_FALSE(original->isEqual(*changed));
  changed = makeFullLog();
  // cV alone differing must also break equality.
  changed->setCV("other");
  EXPECT_FALSE(original->isEqual(*changed));
}

}  // namespace
}  // namespace beacon
