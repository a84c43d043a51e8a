/*
 * Runs the session life cycle: start() marks the tracker started, begins a session when the
 * application is showing and registers for the resign-active and become-active notifications,
 * whose handlers stamp background and foreground times and renew. A renewal asks
 * hasSessionTimedOutLocked whether the quiet and background spans reach kSessionTimeout; if so
 * beginSession puts a fresh id into the session context and builds a start-session log, which
 * deliver hands to the delegate after mutex_ is released. channelPrepareLog stamps each passing
 * log with the context's id and records the time as activity.
 */
#include "BeaconAnalytics/Internals/Session/SessionTracker.h"

#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "platform/desktop/Application.h"
#include "platform/system/Bundle.h"

namespace beacon {
namespace {

platform::TimePoint now() {
  return platform::Clock::shared()->now();
}

}  // namespace

SessionTracker::SessionTracker() {
  BeaconUserDefaults::shared()->removeObjectForKey("PastSessions");
}

SessionTracker::~SessionTracker() {
  stopObserving();
}

void SessionTracker::setDelegate(std::shared_ptr<SessionTrackerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void SessionTracker::start() {
  if (auto startSession = startKeepingStartSession()) deliver(startSession);
}

std::shared_ptr<AbstractLog> SessionTracker::startKeepingStartSession() {
  {
    std::lock_guard lock(mutex_);
    // started_ is set before the lock is released so a concurrent second call returns here, and so
    // renewSessionIdKeepingLog, which checks started_, can begin the first session.
    if (started_ || manual_) return nullptr;
    started_ = true;
  }
  std::shared_ptr<AbstractLog> startSession;
  // A hidden application gets no session yet; on its first become-active notification the context
  // holds no id, so the renewal begins one then.
  const ApplicationState state = Utility::applicationState();
  if (state == ApplicationState::Active || state == ApplicationState::Inactive)
    startSession = renewSessionIdKeepingLog();
  observe();
  return startSession;
}

void SessionTracker::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!started_ || manual_) return;
  }
  stopObserving();
  {
    std::lock_guard lock(mutex_);
    started_ = false;
  }
  // With no id in the context, the first renewal after a later start begins a new session whatever
  // the time-out test says.
  SessionContext::sharedInstance()->setSessionId(std::nullopt);
}

bool SessionTracker::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SessionTracker::observe() {
  auto center = platform::NotificationCenter::defaultCenter();
  // weak_from_this is empty unless the tracker is owned by a shared_ptr, and then both handlers do
  // nothing; the weak pointer also keeps the registered handlers from holding the tracker alive.
  std::weak_ptr<SessionTracker> weak = weak_from_this();
  auto background = center->addObserver(platform::kApplicationDidResignActiveNotification, nullptr,
                                        nullptr, [weak](const platform::Notification&) {
                                          if (auto self = weak.lock())
                                            self->applicationDidEnterBackground();
                                        });
  auto foreground = center->addObserver(platform::kApplicationWillBecomeActiveNotification, nullptr,
                                        nullptr, [weak](const platform::Notification&) {
                                          if (auto self = weak.lock())
                                            self->applicationWillEnterForeground();
                                        });
  // The tokens are stored only after registration, so the centre is never called while mutex_ is
  // held.
  std::lock_guard lock(mutex_);
  center_ = center;
  backgroundObserver_ = std::move(background);
  foregroundObserver_ = std::move(foreground);
}

void SessionTracker::stopObserving() {
  std::shared_ptr<platform::NotificationCenter> center;
  platform::NotificationCenter::ObserverToken background;
  platform::NotificationCenter::ObserverToken foreground;
  {
    std::lock_guard lock(mutex_);
    // Moving the tokens out empties the fields, so a second call, as from stop and then the
    // destructor, finds no centre and returns.
    center = std::move(center_);
    background = std::move(backgroundObserver_);
    foreground = std::move(foregroundObserver_);
  }
  // Without the lock: removing waits for a delivery that may be taking it.
  if (!center) return;
  if (background) center->removeObserver(background);
  if (foreground) center->removeObserver(foreground);
}

void SessionTracker::enableManualSessionTracker() {
  std::lock_guard lock(mutex_);
  // Once started the mode stays as it was; manual mode set first makes start, stop and both
  // notification handlers return early.
  if (started_) {
    BKLOG_INFO(kAnalyticsLogTag,
               "Manual session tracker should be set before the BKBCAnalytics service is started.");
    return;
  }
  manual_ = true;
  BKLOG_INFO(kAnalyticsLogTag, "Manual session tracker is enabled.");
}

bool SessionTracker::isManualSessionTrackerEnabled() const {
  std::lock_guard lock(mutex_);
  return manual_;
}

void SessionTracker::startSession() {
  if (!isManualSessionTrackerEnabled()) {
    BKLOG_INFO(kAnalyticsLogTag,
               "Can't start new session because manual session tracker is disabled.");
    return;
  }
  // Begins a session even when the tracker is not started, unlike a renewal.
  sendStartSession();
  BKLOG_INFO(kAnalyticsLogTag, "Started a new session: {}",
             SessionContext::sharedInstance()->sessionId().value_or("(null)"));
}

void SessionTracker::renewSessionId() {
  if (auto startSession = renewSessionIdKeepingLog()) deliver(startSession);
}

std::shared_ptr<AbstractLog> SessionTracker::renewSessionIdKeepingLog() {
  // A renewal and a time-out test never interleave with another renewal: the new id is in place
  // before the lock is released.
  std::lock_guard lock(mutex_);
  if (!started_) return nullptr;
  // The session goes on only when an id exists and the time-out test fails; outside an extension,
  // no id yet, or a return after 30 s in the background with no log for the last 20 s, begins a
  // new one.
  if (SessionContext::sharedInstance()->sessionId() && !hasSessionTimedOutLocked()) return nullptr;
  return beginSession();
}

void SessionTracker::sendStartSession() {
  std::shared_ptr<AbstractLog> startSession;
  {
    std::lock_guard lock(mutex_);
    startSession = beginSession();
  }
  deliver(startSession);
}

std::shared_ptr<AbstractLog> SessionTracker::beginSession() {
  const std::string sessionId = Utility::randomUuidString();
  SessionContext::sharedInstance()->setSessionId(sessionId);
  BKLOG_INFO(kAnalyticsLogTag, "New session ID: {}", sessionId);
  auto log = std::make_shared<StartSessionLog>();
  log->setSid(sessionId);
  return log;
}

void SessionTracker::deliver(const std::shared_ptr<AbstractLog>& startSession) {
  std::shared_ptr<SessionTrackerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // The delegate is copied under the lock and called outside it, so it may call back into the
    // tracker without deadlocking on mutex_.
    delegate = delegate_;
  }
  if (delegate) delegate->sessionTrackerProcessLog(*this, startSession);
}

bool SessionTracker::hasSessionTimedOut() {
  std::lock_guard lock(mutex_);
  return hasSessionTimedOutLocked();
}

bool SessionTracker::hasSessionTimedOutLocked() const {
  const platform::TimePoint current = now();
  const auto timeout = std::chrono::duration_cast<platform::Duration>(kSessionTimeout);
  // Quiet when no log has been prepared yet, or the last one was at least 20 s ago.
  const bool quiet = !lastCreatedLogTime_ || current - *lastCreatedLogTime_ >= timeout;
  // Inside an app extension bundle, whose executable path contains ".appex/", only the quiet test
  // counts.
  if (const auto bundle = platform::Bundle::main();
      bundle && bundle->executablePath().string().find(".appex/") != std::string::npos) {
    return quiet;
  }
  // Still in the background: the newest background stamp is later than the newest foreground one
  // and at least 20 s old.
  const bool backgroundLong = lastEnteredBackgroundTime_ && lastEnteredForegroundTime_ &&
                              *lastEnteredBackgroundTime_ > *lastEnteredForegroundTime_ &&
                              current - *lastEnteredBackgroundTime_ >= timeout;
  // Just back from a long stay: background at 100 s and foreground at 130 s, stamped before the
  // renewal, gives 30 s, at least 20.
  const bool wasBackgroundLong =
      lastEnteredBackgroundTime_ && lastEnteredForegroundTime_ &&
      *lastEnteredForegroundTime_ - *lastEnteredBackgroundTime_ >= timeout;
  // Both must hold: with a log at 125 s and the time now 130 s, a 30 s absence keeps the session,
  // since only 5 s were quiet; without both stamps neither background test holds.
  return quiet && (backgroundLong || wasBackgroundLong);
}

void SessionTracker::applicationDidEnterBackground() {
  std::lock_guard lock(mutex_);
  if (manual_) {
    BKLOG_INFO(kAnalyticsLogTag,
               "Manual session tracker is enabled. Skip tracking a session status request after "
               "enter background.");
    return;
  }
  lastEnteredBackgroundTime_ = now();
}

void SessionTracker::applicationWillEnterForeground() {
  {
    std::lock_guard lock(mutex_);
    if (manual_) {
      BKLOG_INFO(kAnalyticsLogTag,
                 "Manual session tracker is enabled. Skip tracking a session status request after "
                 "enter foreground.");
      return;
    }
    // Stamped before renewSessionId, so the time-out test measures the background span that just
    // ended.
    lastEnteredForegroundTime_ = now();
  }
  renewSessionId();
}

void SessionTracker::channelPrepareLog(ChannelProtocol& /*channel*/,
                                       const std::shared_ptr<AbstractLog>& log) {
  if (!log) return;
  // Start-session and start-service logs neither take the context's id nor count as activity, so
  // announcing a session does not keep it alive.
  if (dynamic_cast<const StartSessionLog*>(log.get()) ||
      dynamic_cast<const StartServiceLog*>(log.get())) {
    return;
  }
  if (log->autoAssignsSessionId()) log->setSid(SessionContext::sharedInstance()->sessionId());
  std::lock_guard lock(mutex_);
  // The quiet test in hasSessionTimedOutLocked measures from this time.
  lastCreatedLogTime_ = now();
}

}  // namespace beacon
