// Validity, equality, the token set and keyed archiving of log records and containers.
#include <gtest/gtest.h>

#include <functional>

#include "Beacon/Internals/Model/LogContainer.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Util/Utility.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::fixedTime;
using testsupport::LogCapture;
using testsupport::makeDevice;

// An event that passes isValid, including typed properties. Each case breaks or changes one field
// of a fresh copy.
std::shared_ptr<EventLog> validEvent() {
  auto log = std::make_shared<EventLog>();
  log->setTimestamp(fixedTime());
  log->setDevice(makeDevice());
  log->setName("clicked");
  log->setEventId("id-1");
  log->setSid("sid-1");
  log->setUserId("c:bob");
  log->setProperties(StringProperties{{"k", "v"}});
  auto typed = std::make_shared<EventProperties>();
  typed->setInt64(42, "answer").setString("x", "letter");
  log->setTypedProperties(typed);
  return log;
}

class LogModelTest : public testsupport::SdkFixture {
 protected:
  // Archive classes are registered once for the suite, before any test archives or decodes.
  static void SetUpTestSuite() { testsupport::registerAllArchiveClasses(); }
};

TEST_F(LogModelTest, ValidityNamesTheFirstMissingField) {
  struct Case {
    const char* field;
    std::function<void(EventLog&)> breakIt;
  } cases[] = {
      {"type", [](EventLog& l) { l.setType(std::nullopt); }},
      {"timestamp", [](EventLog& l) { l.setTimestamp(std::nullopt); }},
      {"device", [](EventLog& l) { l.setDevice(nullptr); }},
      {"device", [](EventLog& l) { l.device()->osName.reset(); }},  // the device itself invalid
      {"name", [](EventLog& l) { l.setName(std::nullopt); }},
      {"eventId", [](EventLog& l) { l.setEventId(std::nullopt); }},
  };
  // The unbroken event is valid, so each case's failure comes from its one change.
  EXPECT_TRUE(validEvent()->isValid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    LogCapture logs;
    auto log = validEvent();
    c.breakIt(*log);
    EXPECT_FALSE(log->isValid());
    // The message names the first failing field. An invalid device reports "device" just as a
    // missing one does.
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose,
                             std::string("BKBCEventLog: \"") + c.field + "\" is not valid."));
  }
}

TEST_F(LogModelTest, ContainerIsValidOnlyWithLogsThatAreAllValid) {
  LogCapture logs;
  // An empty container is invalid and logs the reason.
  EXPECT_FALSE(LogContainer("b", {}).isValid());
  EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "BKBCLogContainer: there are no logs in container."));
  auto invalid = validEvent();
  invalid->setTimestamp(std::nullopt);
  EXPECT_TRUE(LogContainer("b", {validEvent(), validEvent()}).isValid());
  // One invalid log among valid ones makes the whole container invalid.
  EXPECT_FALSE(LogContainer("b", {validEvent(), invalid, validEvent()}).isValid());
}

TEST_F(LogModelTest, EqualityComparesWireFieldsOnly) {
  auto a = validEvent();
  auto b = validEvent();
  a->addTransmissionTargetToken("token-a");
  EXPECT_TRUE(*a == *b);  // tokens take no part
  b->typedProperties()->setBool(true, "extra");
  EXPECT_TRUE(*a == *b);  // neither do the typed properties of an event

  // Each case changes one field of a fresh valid event. Every change, including removing the user
  // id or device or setting a different tag, must break equality.
  struct Case {
    const char* what;
    std::function<void(EventLog&)> change;
  } cases[] = {
      {"sid", [](EventLog& l) { l.setSid("other"); }},
      {"absent user id", [](EventLog& l) { l.setUserId(std::nullopt); }},
      {"timestamp",
       [](EventLog& l) { l.setTimestamp(fixedTime() + std::chrono::milliseconds(1)); }},
      {"device", [](EventLog& l) { l.device()->model = "Other"; }},
      {"absent device", [](EventLog& l) { l.setDevice(nullptr); }},
      {"properties",
       [](EventLog& l) {
         l.setProperties(StringProperties{{"k", "w"}});
       }},
      {"name", [](EventLog& l) { l.setName("other"); }},
      {"event id", [](EventLog& l) { l.setEventId("id-2"); }},
      {"tag", [](EventLog& l) { l.setTag(std::make_shared<int>(0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = validEvent();
    c.change(*changed);
    EXPECT_FALSE(*validEvent() == *changed);
  }

  // A page and an event with the same fields are different kinds.
  PageLog page;
  page.setTimestamp(fixedTime());
  EventLog event;
  event.setTimestamp(fixedTime());
  // Giving the event the page type does not make it equal to the page.
  event.setType(PageLog::kType);
  EXPECT_FALSE(event == page);

  // Start-service logs compare their services, not the relay flag.
  StartServiceLog s1, s2;
  s1.setServices(std::vector<std::string>{"Analytics"});
  s2.setServices(std::vector<std::string>{"Analytics"});
  s2.setIsRelayEnabled(true);
  // Equal services make the logs equal, although only s2 enables relay.
  EXPECT_TRUE(s1 == s2);
  s2.setServices(std::vector<std::string>{"Other"});
  EXPECT_FALSE(s1 == s2);
}

TEST_F(LogModelTest, TokenSetAddsEachTokenOnce) {
  auto log = validEvent();
  EXPECT_TRUE(log->transmissionTargetTokens().empty());
  log->addTransmissionTargetToken("t1");
  log->addTransmissionTargetToken("t2");
  // Adding t1 a second time leaves one copy.
  log->addTransmissionTargetToken("t1");
  EXPECT_EQ(log->transmissionTargetTokens(), (std::set<std::string>{"t1", "t2"}));
  // Events get session ids assigned; start-session and start-service logs do not.
  EXPECT_TRUE(log->autoAssignsSessionId());
  EXPECT_FALSE(StartSessionLog().autoAssignsSessionId());
  EXPECT_FALSE(StartServiceLog().autoAssignsSessionId());
}

TEST_F(LogModelTest, EveryKindSurvivesArchivingWithAllWireFields) {
  auto startService = std::make_shared<StartServiceLog>();
  startService->setTimestamp(fixedTime());
  startService->setDevice(makeDevice());
  startService->setServices(std::vector<std::string>{"Analytics", "Other"});
  startService->setIsRelayEnabled(true);
  auto session = std::make_shared<StartSessionLog>();
  session->setTimestamp(fixedTime());
  session->setSid("s");
  auto page = std::make_shared<PageLog>();
  page->setName("home");
  page->setProperties(StringProperties{{"a", "b"}});
  auto withProperties = std::make_shared<LogWithProperties>();
  withProperties->setType("custom");
  withProperties->setProperties(StringProperties{});
  auto event = validEvent();
  event->setTag(std::make_shared<int>(3));  // in memory only
  event->addTransmissionTargetToken("t");   // stored beside the record, not in it

  // One log of each kind, some filled sparsely, so fields absent before archiving must stay absent
  // after decoding.
  const std::vector<std::shared_ptr<AbstractLog>> logs = {startService, session, page,
                                                          withProperties, event};
  for (const auto& original : logs) {
    SCOPED_TRACE(original->archiveClassName());
    auto bytes = Utility::archiveKeyedData(ArchiveValue(original));
    ASSERT_TRUE(bytes);
    auto value = Utility::unarchiveKeyedData(bytes);
    ASSERT_TRUE(value);
    auto decoded = value->object<AbstractLog>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->archiveClassName(), original->archiveClassName());
    // The decoded log writes the same wire dictionary, but comes back without its tag or tokens.
    EXPECT_EQ(decoded->serializeToDictionary(), original->serializeToDictionary());
    EXPECT_FALSE(decoded->tag());
    EXPECT_TRUE(decoded->transmissionTargetTokens().empty());
  }
  // The relay flag, which equality ignores, is archived too.
  auto back = Utility::unarchiveKeyedData(Utility::archiveKeyedData(ArchiveValue(startService)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->object<StartServiceLog>()->isRelayEnabled());
}

TEST_F(LogModelTest, ContainerArchivesItsBatchIdAndLogs) {
  auto container = std::make_shared<LogContainer>(
      "batch-9", std::vector<std::shared_ptr<AbstractLog>>{validEvent(), validEvent()});
  auto value = Utility::unarchiveKeyedData(Utility::archiveKeyedData(ArchiveValue(container)));
  ASSERT_TRUE(value);
  auto decoded = value->object<LogContainer>();
  ASSERT_TRUE(decoded);
  // The batch id and the serialized logs must both come back.
  EXPECT_EQ(decoded->batchId(), "batch-9");
  EXPECT_EQ(decoded->serializeLog(), container->serializeLog());
}

// An event log as an earlier version archived it: under the class name "BKEventLog".
class LegacyEventLog : public EventLog {
 public:
  // Only the archive class name changes; the fields are those of an EventLog.
  std::string archiveClassName() const override { return "BKEventLog"; }
};

TEST_F(LogModelTest, LegacyClassNameDecodesAsTheCurrentClass) {
  auto legacy = std::make_shared<LegacyEventLog>();
  legacy->setTimestamp(fixedTime());
  legacy->setName("old");
  legacy->setEventId("e");
  auto value = Utility::unarchiveKeyedData(Utility::archiveKeyedData(ArchiveValue(legacy)));
  ASSERT_TRUE(value);
  auto decoded = value->object<EventLog>();
  ASSERT_TRUE(decoded);
  // The old name decodes to the current class, which reports its own archive name.
  EXPECT_EQ(decoded->archiveClassName(), "BKBCEventLog");
  EXPECT_EQ(decoded->name(), "old");
  EXPECT_EQ(decoded->type(), "event");  // from the archive
}

TEST_F(LogModelTest, DamagedArchiveYieldsNothingAndTheError) {
  LogCapture logs;
  auto bytes = Utility::archiveKeyedData(ArchiveValue(validEvent()));
  ASSERT_TRUE(bytes);
  // Cutting off the last three bytes damages the archive.
  bytes->resize(bytes->size() - 3);
  EXPECT_FALSE(Utility::unarchiveKeyedData(bytes));
  // Decoding gives no value and logs the error at Error level.
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Unarchiving NSData failed with error: "));
}

}  // namespace
}  // namespace beacon
