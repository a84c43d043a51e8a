// The JSON wire form of every log kind and of a container, pinned by golden files.
#include <gtest/gtest.h>

#include <functional>

#include "Beacon/Internals/Model/LogContainer.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::fixedTime;
using testsupport::makeDevice;

// One session id shared by the session, page and event logs.
constexpr const char* kSid = "0f4a8f3e-2d1b-4c5a-9e7f-1a2b3c4d5e6f";

std::shared_ptr<StartServiceLog> makeStartService() {
  auto log = std::make_shared<StartServiceLog>();
  log->setTimestamp(fixedTime());
  log->setDevice(makeDevice());
  log->setServices(std::vector<std::string>{"Analytics"});
  // The relay flag is written only when services are present, as a test below checks.
  log->setIsRelayEnabled(true);
  return log;
}

std::shared_ptr<StartSessionLog> makeStartSession() {
  auto log = std::make_shared<StartSessionLog>();
  log->setTimestamp(fixedTime());
  log->setSid(kSid);
  log->setDevice(makeDevice());
  return log;
}

std::shared_ptr<PageLog> makePage() {
  auto log = std::make_shared<PageLog>();
  log->setTimestamp(fixedTime());
  log->setSid(kSid);
  log->setDevice(makeDevice());
  log->setName("home");
  log->setProperties(StringProperties{});  // empty: no "properties" key
  return log;
}

std::shared_ptr<EventLog> makeEvent() {
  auto log = std::make_shared<EventLog>();
  log->setTimestamp(fixedTime());
  log->setSid(kSid);
  log->setDistributionGroupId("group-7");
  log->setUserId("c:alice");
  log->setDevice(makeDevice());
  // Values with slashes give the escaped-slash check something to catch.
  log->setProperties(StringProperties{{"color", "blue"}, {"path", "/settings/display"}});
  log->setName("clicked");
  log->setEventId("3b9c1f0e-8a7d-4e6b-b5c4-d3e2f1a0b9c8");
  // One typed property of each kind. The long 2^53 + 1 cannot be held exactly by a double, so any
  // loss through a double would show.
  auto typed = std::make_shared<EventProperties>();
  typed->setBool(true, "a_bool")
      .setDate(fixedTime(), "b_date")
      .setDouble(1.5, "c_double")
      .setInt64((std::int64_t{1} << 53) + 1, "d_long")
      .setString("a/b", "e_string");
  log->setTypedProperties(typed);
  // Neither the token nor the tag may appear in event.json.
  log->addTransmissionTargetToken("never-on-the-wire");
  log->setTag(std::make_shared<int>(1));
  return log;
}

class LogWireFormTest : public testsupport::SdkFixture {};

TEST_F(LogWireFormTest, EveryKindMatchesItsGoldenFile) {
  struct Case {
    const char* golden;
    std::function<std::optional<std::string>()> serialize;
  } cases[] = {
      {"start_service.json",
       [] { return makeStartService()->serializeLogWithPrettyPrinting(true); }},
      {"start_session.json",
       [] { return makeStartSession()->serializeLogWithPrettyPrinting(false); }},
      {"page.json", [] { return makePage()->serializeLogWithPrettyPrinting(false); }},
      {"event.json", [] { return makeEvent()->serializeLogWithPrettyPrinting(false); }},
      {"container.json",
       [] {
         // A container wrapping a page and a start-service log.
         return LogContainer("batch-1", {makePage(), makeStartService()}).serializeLog();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto text = c.serialize();
    ASSERT_TRUE(text);
    const std::string golden =
        testsupport::readFixture(std::string("Beacon/Internals/Model/golden/") + c.golden);
    ASSERT_FALSE(golden.empty());
    // Same keys, types and values; key order is free.
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(golden)) << *text;
    // Parsing undoes "\/" escaping, so the raw text is searched as well.
    EXPECT_EQ(text->find("\\/"), std::string::npos) << "escaped slash";
    EXPECT_EQ(text->find("null"), std::string::npos) << "absent value written as null";
  }
}

TEST_F(LogWireFormTest, StartServiceWithoutServicesOmitsTheRelayFlagToo) {
  auto log = makeStartService();
  // With services removed, the flag is left out even though it is true.
  log->setServices(std::nullopt);
  log->setIsRelayEnabled(true);
  const auto dict = log->serializeToDictionary();
  EXPECT_FALSE(dict.contains("services"));
  EXPECT_FALSE(dict.contains("isRelayEnabled"));
}

TEST_F(LogWireFormTest, EventWithoutTypedPropertiesOmitsTheArray) {
  auto log = makeEvent();
  // An empty property set and no set at all both leave the key out.
  log->setTypedProperties(std::make_shared<EventProperties>());
  EXPECT_FALSE(log->serializeToDictionary().contains("typedProperties"));
  log->setTypedProperties(nullptr);
  EXPECT_FALSE(log->serializeToDictionary().contains("typedProperties"));
}

TEST_F(LogWireFormTest, InvalidUtf8IsReplacedInsteadOfLosingTheBatch) {
  auto log = makePage();
  // The byte 0xFF can never appear in valid UTF-8.
  log->setName(std::string("bad \xff byte"));
  // Serializing the whole container must still succeed, with the bad byte replaced.
  const auto text = LogContainer("b", {log}).serializeLog();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("bad \xef\xbf\xbd byte"), std::string::npos);  // U+FFFD
}

}  // namespace
}  // namespace beacon
