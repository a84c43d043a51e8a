/*
 * Checks EventProperties, a set of typed properties keyed by name, where a later setter for the
 * same name replaces the earlier entry along with its kind. Infinite or NaN doubles and null
 * values or keys are refused with an error log and leave the set unchanged. Serialization yields a
 * JSON array of type, name and value objects. Typed properties compare by kind and value but not
 * name, merging lets the other set win on equal names, and keyed archiving round-trips every kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Beacon/Internals/Util/Utility.h"
#include "BeaconAnalytics/Model/EventProperties.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

class EventPropertiesTest : public testsupport::SdkFixture {};

TEST_F(EventPropertiesTest, ANameOccursOnceWithItsLatestKind) {
  EventProperties set;
  // The bool set under "color" replaces the string, so one entry remains and its type is
  // "boolean".
  set.setString("blue", "color").setBool(true, "color");
  auto props = set.properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props.at("color")->type(), "boolean");
  EXPECT_EQ(props.at("color")->name(), "color");
}

TEST_F(EventPropertiesTest, RefusedValuesChangeNothingAndAreLogged) {
  LogCapture logs;
  EventProperties set;
  // Infinity and NaN each log the finite-value error, hence a count of 2. The null string and null
  // date give two null-value errors, and the null key gives one.
  set.setDouble(std::numeric_limits<double>::infinity(), "ratio")
      .setDouble(std::nan(""), "ratio")
      .setString(std::nullopt, "s")
      .setDate(std::nullopt, "d")
      .setInt64(1, std::nullopt);
  EXPECT_TRUE(set.isEmpty());
  EXPECT_TRUE(logs.waitForCount(
      LogLevel::Error,
      "Double value for property 'ratio' must be finite (cannot be INFINITY or NAN).", 2));
  EXPECT_TRUE(
      logs.waitForCount(LogLevel::Error, "Value cannot be null. Property will not be added.", 2));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Key cannot be null. Property will not be added."));
}

TEST_F(EventPropertiesTest, StringDictionaryBecomesStringProperties) {
  EventProperties set(std::map<std::string, std::string>{{"key", "value"}});
  EXPECT_EQ(set.serializeToArray(),
            JsonObject::parse(R"([{"type":"string","name":"key","value":"value"}])"));
}

TEST_F(EventPropertiesTest, EveryKindSerialisesWithItsJsonType) {
  EventProperties set;
  set.setBool(false, "b")
      .setDate(testsupport::fixedTime(), "d")
      .setDouble(-0.25, "f")
      .setInt64(std::numeric_limits<std::int64_t>::min(), "l")
      .setString("", "s");
  EXPECT_EQ(set.serializeToArray(), JsonObject::parse(R"([
    {"type":"boolean","name":"b","value":false},
    {"type":"dateTime","name":"d","value":"2026-12-12T13:32:21.123Z"},
    {"type":"double","name":"f","value":-0.25},
    {"type":"long","name":"l","value":-9223372036854775808},
    {"type":"string","name":"s","value":""}])"));
}

TEST_F(EventPropertiesTest, EqualityIgnoresNamesButNotKindsOrValues) {
  StringTypedProperty a("one", "same"), b("two", "same"), c("one", "other");
  // a and b differ only in name, so they compare equal.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  LongTypedProperty one("n", 1);
  DoubleTypedProperty oneAsDouble("n", 1.0);
  // The same numeric value under different kinds, long and double, is unequal.
  EXPECT_FALSE(one == oneAsDouble);

  EventProperties x, y;
  x.setInt64(1, "n");
  y.setInt64(1, "n");
  EXPECT_TRUE(x == y);
  // Setting the same name again replaces the value 1 with 2, so the sets now differ.
  y.setInt64(2, "n");
  EXPECT_FALSE(x == y);
}

TEST_F(EventPropertiesTest, MergeKeepsOwnEntriesAndLetsTheOtherWinOnEqualNames) {
  EventProperties mine, theirs;
  mine.setString("mine", "shared").setString("kept", "onlyMine");
  theirs.setBool(true, "shared").setInt64(7, "onlyTheirs");
  // "shared" becomes theirs's boolean, "onlyMine" stays and "onlyTheirs" is added: 3 entries.
  mine.mergeEventProperties(theirs);
  auto props = mine.properties();
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props.at("shared")->type(), "boolean");
  EXPECT_TRUE(props.count("onlyMine"));
  EXPECT_TRUE(props.count("onlyTheirs"));
}

TEST_F(EventPropertiesTest, ArchivingKeepsEveryKindAndValue) {
  testsupport::registerAllArchiveClasses();
  auto set = std::make_shared<EventProperties>();
  set->setBool(true, "b")
      .setDate(testsupport::fixedTime(), "d")
      .setDouble(0.1, "f")
      .setInt64(-5, "l")
      .setString("text", "s");
  auto value = Utility::unarchiveKeyedData(Utility::archiveKeyedData(ArchiveValue(set)));
  ASSERT_TRUE(value);
  auto back = value->object<EventProperties>();
  ASSERT_TRUE(back);
  // Typed properties compare without their names, so the serialized arrays are compared as well,
  // since they carry each name.
  EXPECT_TRUE(*back == *set);
  EXPECT_EQ(back->serializeToArray(), set->serializeToArray());
}

}  // namespace
}  // namespace beacon
