// Session and user-id histories: lookups by time, persistence across launches, user-id rules and
// delegates.
#include <gtest/gtest.h>

#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// relaunch() resets both shared contexts, so the next sharedInstance() call builds new ones over
// the restarted preferences with the clock a minute later.
class ContextTest : public testsupport::SdkFixture {
 protected:
  // A new process: fresh contexts over the stored preferences, a little later.
  void relaunch() {
    SessionContext::resetSharedInstance();
    UserIdContext::resetSharedInstance();
    restartPreferences();
    clock_->advance(1min);
  }
};

TEST_F(ContextTest, SessionLookupsAtBeforeAndAfterEntries) {
  auto context = SessionContext::sharedInstance();
  clock_->advance(10s);
  const auto t1 = clock_->now();
  // s1 is set at t1, in the first launch.
  context->setSessionId("s1");
  clock_->advance(10s);
  relaunch();
  context = SessionContext::sharedInstance();
  const auto t2 = clock_->now();  // this launch's entry
  clock_->advance(10s);
  const auto t3 = clock_->now();
  context->setSessionId("s2");

  struct Case {
    const char* what;
    platform::TimePoint date;
    std::optional<std::string> expected;
  } cases[] = {
      {"before every entry", t1 - 1h, std::nullopt},
      {"exactly at the first entry", t1, std::nullopt},
      {"just after the first entry", t1 + 1ms, "s1"},
      {"at the second launch", t2, "s1"},
      {"exactly when s2 was set", t3, "s1"},
      {"after everything", t3 + 1h, "s2"},
  };
  // A date equal to an entry's time gets the entry before it: t1 gives nothing, and t3 still gives
  // s1. Only dates after t3 see s2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(context->sessionIdAt(c.date), c.expected);
  }
  EXPECT_EQ(context->sessionId(), "s2");
}

TEST_F(ContextTest, EveryLaunchAddsOneSessionEntryUntilCleared) {
  for (int launch = 0; launch < 3; ++launch) {
    SessionContext::sharedInstance()->setSessionId("s" + std::to_string(launch));
    relaunch();
  }
  auto context = SessionContext::sharedInstance();
  EXPECT_EQ(context->sessionHistory().size(), 4u);  // three stored launches and this one
  context->setSessionId("now");
  // true keeps only the current entry, s2's successor "now".
  context->clearSessionHistoryAndKeepCurrentSession(true);
  ASSERT_EQ(context->sessionHistory().size(), 1u);
  EXPECT_EQ(context->sessionHistory()[0].sessionId, "now");
  // Clearing without keeping the current session still leaves one entry after the relaunch: the
  // entry that launch adds.
  context->clearSessionHistoryAndKeepCurrentSession(false);
  relaunch();
  EXPECT_EQ(SessionContext::sharedInstance()->sessionHistory().size(), 1u);
}

// Records each callback's argument and what the context reports at that moment. Equal lists show
// that userId() already holds the new value during the callback.
class RecordingDelegate : public UserIdContextDelegate {
 public:
  void userIdContextDidUpdateUserId(UserIdContext& context,
                                    const std::optional<std::string>& userId) override {
    // Called after the lock is released: the context can be used from here.
    seenFromContext.push_back(context.userId());
    updates.push_back(userId);
  }
  std::vector<std::optional<std::string>> updates;
  std::vector<std::optional<std::string>> seenFromContext;
};

TEST_F(ContextTest, UserIdChangesAreStoredOnceAndToldToLiveDelegates) {
  auto context = UserIdContext::sharedInstance();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto dropped = std::make_shared<RecordingDelegate>();
  context->addDelegate(delegate);
  context->addDelegate(delegate);  // a set: once
  context->addDelegate(dropped);
  // Released while still registered; the updates below must go on without it.
  dropped.reset();

  const int savesBefore = defaultsBackend_->saveCount();
  context->setUserId("c:alice");
  // Setting the same id twice saves once and gives one callback, as the updates list shows.
  context->setUserId("c:alice");
  EXPECT_EQ(defaultsBackend_->saveCount(), savesBefore + 1);
  context->setUserId(std::nullopt);
  EXPECT_EQ(delegate->updates, (std::vector<std::optional<std::string>>{"c:alice", std::nullopt}));
  EXPECT_EQ(delegate->seenFromContext, delegate->updates);

  context->removeDelegate(delegate);
  // A removed delegate hears nothing more, so it still has two updates.
  context->setUserId("c:bob");
  EXPECT_EQ(delegate->updates.size(), 2u);

  // The history survives a relaunch; the current entry is the last one.
  const auto setAt = clock_->now();
  relaunch();
  auto next = UserIdContext::sharedInstance();
  // The new launch has no current user id, yet the stored history still answers c:bob just after
  // setAt.
  EXPECT_EQ(next->userId(), std::nullopt);
  EXPECT_EQ(next->userIdAt(setAt + 1ms), "c:bob");
  // Only the current entry remains, so the earlier lookup now finds nothing.
  next->clearUserIdHistory();
  EXPECT_EQ(next->userIdHistory().size(), 1u);
  EXPECT_EQ(next->userIdAt(setAt + 1ms), std::nullopt);
}

TEST_F(ContextTest, UnreadableStoredHistoryIsEmpty) {
  // Three bytes cannot be read as a history, so the context starts with just its current entry.
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(platform::plist::Data{1, 2, 3}),
                                          kSessionIdHistoryKey);
  EXPECT_EQ(SessionContext::sharedInstance()->sessionHistory().size(), 1u);
}

class UserIdRulesTest : public testsupport::SdkFixture {};

TEST_F(UserIdRulesTest, BothBackEnds) {
  LogCapture logs;
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::optional<std::string> id;
    bool beacon;
    bool relay;
    const char* relayMessage;
  } cases[] = {
      {std::nullopt, true, true, nullptr},
      {std::string(256, 'a'), true, true, nullptr},
      {std::string(257, 'a'), false, true, nullptr},
      {std::string(254, 'a') + emoji, true, true, nullptr},
      {std::string(255, 'a') + emoji, false, true, nullptr},
      {"", true, false, "userId must not be empty."},
      {"c:", true, false, "userId must not be empty."},
      {"x:alice", true, false, "userId prefix must be 'c', 'x' is not supported."},
      {":alice", true, false, "userId prefix must be 'c', '' is not supported."},
      {"c:alice", true, true, nullptr},
      {"alice", true, true, nullptr},
  };
  // Beacon counts at most 256 UTF-16 units: 254 'a' plus the emoji makes 256 and passes, while 255
  // plus the emoji makes 257 and fails. Relay sets no length limit in this table but rejects empty
  // ids and prefixes other than 'c'. An unprefixed "alice" passes both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(null)"));
    EXPECT_EQ(UserIdContext::isUserIdValidForBeacon(c.id), c.beacon);
    EXPECT_EQ(UserIdContext::isUserIdValidForRelay(c.id), c.relay);
    if (c.relayMessage) {
      EXPECT_TRUE(logs.waitFor(LogLevel::Error, c.relayMessage));
    }
  }
  // The over-length message comes from the Beacon check.
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "userId is limited to 256 characters."));

  // "c:" is added only when the id has no prefix; "x:y" keeps its own prefix, and null stays null.
  EXPECT_EQ(UserIdContext::prefixedUserIdFromUserId("alice"), "c:alice");
  EXPECT_EQ(UserIdContext::prefixedUserIdFromUserId("c:alice"), "c:alice");
  EXPECT_EQ(UserIdContext::prefixedUserIdFromUserId("x:y"), "x:y");
  EXPECT_EQ(UserIdContext::prefixedUserIdFromUserId(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace beacon
