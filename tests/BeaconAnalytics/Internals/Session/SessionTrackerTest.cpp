// The session tracker on virtual time: when a session begins, is kept and times out, which logs
// carry its id, and manual sessions.
#include <gtest/gtest.h>

#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "BeaconAnalytics/Internals/Session/SessionTracker.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;

// Each log the tracker hands to its delegate adds that log's session id, or an empty string when
// it has none. The tests read the vector's length as the number of sessions begun.
class StartSessionRecorder final : public SessionTrackerDelegate {
 public:
  void sessionTrackerProcessLog(SessionTracker&, const std::shared_ptr<AbstractLog>& log) override {
    sessionIds.push_back(log->sid().value_or(""));
  }
  std::vector<std::string> sessionIds;
};

// A channel the tracker is told about; it never looks at it.
class NoChannel final : public ChannelProtocol {
 public:
  void addDelegate(const std::shared_ptr<ChannelDelegate>&) override {}
  void removeDelegate(const std::shared_ptr<ChannelDelegate>&) override {}
  void setEnabled(bool, bool) override {}
  void pauseWithIdentifyingObject(const IdentifyingObject&) override {}
  void resumeWithIdentifyingObject(const IdentifyingObject&) override {}
};

class SessionTrackerTest : public testsupport::SdkFixture {
 protected:
  // The base setup runs first so the fixture's clock exists. The application is made active so
  // that start() begins a session at once. The recorder is attached before any start, so the first
  // session is counted.
  void SetUp() override {
    SdkFixture::SetUp();
    application_ = platform::Application::shared();
    application_->setActive(true);
    tracker_->setDelegate(recorder_);
  }
  void TearDown() override {
    // Stopping here clears the session id from SessionContext, as the first test checks, so no
    // session carries over into the next test.
    tracker_->stop();
    SdkFixture::TearDown();
  }
  // A log passing through the channel now.
  std::shared_ptr<AbstractLog> createLog(std::shared_ptr<AbstractLog> log = nullptr) {
    // An EventLog is the default because it is an ordinary log that the tracker stamps.
    // Start-service and start-session logs are passed in to check the cases it leaves alone.
    if (!log) log = std::make_shared<EventLog>();
    NoChannel channel;
    tracker_->channelPrepareLog(channel, log);
    return log;
  }
  // The tracker judges a timeout when the application becomes active again. The time spent
  // inactive is the clock advance in between.
  void inactiveFor(std::chrono::milliseconds duration) {
    application_->setActive(false);
    clock_->advance(duration);
    application_->setActive(true);
  }

  std::shared_ptr<platform::Application> application_;
  std::shared_ptr<SessionTracker> tracker_ = std::make_shared<SessionTracker>();
  std::shared_ptr<StartSessionRecorder> recorder_ = std::make_shared<StartSessionRecorder>();
};

TEST_F(SessionTrackerTest, StartingWhileActiveBeginsExactlyOneSessionAndStampsLogs) {
  tracker_->start();
  // A second start while already running must begin no session, so the count stays at one.
  tracker_->start();
  ASSERT_EQ(recorder_->sessionIds.size(), 1u);
  const std::string sid = recorder_->sessionIds[0];
  EXPECT_EQ(SessionContext::sharedInstance()->sessionId(), sid);
  EXPECT_EQ(createLog()->sid(), sid);

  // Start-service and start-session logs are left alone.
  auto startService = createLog(std::make_shared<StartServiceLog>());
  EXPECT_FALSE(startService->sid());
  auto startSession = std::make_shared<StartSessionLog>();
  startSession->setSid("own");
  EXPECT_EQ(createLog(startSession)->sid(), "own");

  // Stopping clears the session; the next start begins a new one.
  tracker_->stop();
  EXPECT_FALSE(SessionContext::sharedInstance()->sessionId());
  tracker_->start();
  ASSERT_EQ(recorder_->sessionIds.size(), 2u);
  EXPECT_NE(recorder_->sessionIds[1], sid);
}

TEST_F(SessionTrackerTest, ASessionEndsOnlyAfterTwentySecondsInactiveWithoutLogs) {
  tracker_->start();
  createLog();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool newSession;
  } steps[] = {
      {"10 s inactive", [&] { inactiveFor(10s); }, false},
      {"25 s inactive, the last log older",
       [&] {
         // Advancing while active only ages the last log. After this, the last log is 45 s old
         // when activation comes, and the 25 s inactive exceed the 20 s limit, so a new session
         // begins.
         clock_->advance(20s);
         inactiveFor(25s);
       },
       true},
      // A log created while inactive, 15 s before becoming active again, keeps the session.
      {"25 s inactive with a recent log",
       [&] {
         application_->setActive(false);
         clock_->advance(10s);
         createLog();
         clock_->advance(15s);
         application_->setActive(true);
       },
       false},
      // The start-service log is no activity.
      {"25 s inactive with only a start-service log",
       [&] {
         clock_->advance(20s);
         application_->setActive(false);
         clock_->advance(10s);
         createLog(std::make_shared<StartServiceLog>());
         clock_->advance(15s);
         application_->setActive(true);
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step is checked by how many sessions it adds, because ids from earlier steps stay in
    // the recorder.
    const std::size_t before = recorder_->sessionIds.size();
    step.act();
    // In the fourth step the last counted log is again 45 s old, since only a start-service log
    // came 15 s before activation, so a session begins.
    EXPECT_EQ(recorder_->sessionIds.size(), before + (step.newSession ? 1 : 0));
  }
}

TEST_F(SessionTrackerTest, ManualSessionsBeginOnlyOnRequest) {
  testsupport::LogCapture logs;
  // Manual mode is still off here, so the request is refused and logged, and nothing is recorded.
  tracker_->startSession();
  EXPECT_TRUE(logs.waitFor(LogLevel::Info,
                           "Can't start new session because manual session tracker is disabled."));
  EXPECT_TRUE(recorder_->sessionIds.empty());

  // Enabling before start() is what makes manual mode take effect. The last test shows it being
  // refused after the start.
  tracker_->enableManualSessionTracker();
  tracker_->start();
  // Sixty seconds inactive would end an automatic session, but in manual mode no activation,
  // direct or through the foreground callbacks, begins one.
  inactiveFor(60s);
  // Activation, even when handled, begins nothing.
  tracker_->applicationDidEnterBackground();
  clock_->advance(60s);
  tracker_->applicationWillEnterForeground();
  EXPECT_TRUE(recorder_->sessionIds.empty());
  EXPECT_TRUE(logs.waitFor(LogLevel::Info,
                           "Manual session tracker is enabled. Skip tracking a session status "
                           "request after enter foreground."));
  tracker_->startSession();
  ASSERT_EQ(recorder_->sessionIds.size(), 1u);
  EXPECT_TRUE(logs.waitFor(LogLevel::Info, "Started a new session: " + recorder_->sessionIds[0]));
}

TEST_F(SessionTrackerTest, ManualModeAfterTheStartLeavesAutomaticTrackingOn) {
  testsupport::LogCapture logs;
  tracker_->start();
  // The tracker is already started, so this is refused and the flag stays false.
  tracker_->enableManualSessionTracker();
  EXPECT_FALSE(tracker_->isManualSessionTrackerEnabled());
  EXPECT_TRUE(logs.waitFor(LogLevel::Info,
                           "Manual session tracker should be set before the BKBCAnalytics service "
                           "is started."));
  clock_->advance(30s);
  // The first session comes from start(). The last log is then 55 s old after the 30 s active plus
  // 25 s inactive, so activation begins a second session: automatic tracking is still on.
  inactiveFor(25s);
  EXPECT_EQ(recorder_->sessionIds.size(), 2u);
}

}  // namespace
}  // namespace beacon
