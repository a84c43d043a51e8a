// Decides when a usage session begins: it gives each session a fresh id, announces it with a
// start-session log, and stamps the current session id on every other log that passes through the
// channel group. A session ends only after the application was inactive for the session time-out
// and no log was created for as long; in manual mode sessions begin only on request.
//
// Threads: the activation notifications arrive on the posting thread (the main thread), log
// preparation on the enqueueing threads. One lock guards the tracker's state; the delegate and the
// notification centre are called without it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/NotificationCenter.h"

namespace beacon {

class SessionTracker;

class SessionTrackerDelegate {
 public:
  virtual ~SessionTrackerDelegate() = default;
  // A start-session log to send.
  virtual void sessionTrackerProcessLog(SessionTracker& tracker,
                                        const std::shared_ptr<AbstractLog>& log) = 0;
};

inline constexpr std::chrono::seconds kSessionTimeout{20};

class SessionTracker final : public ChannelDelegate,
                             public std::enable_shared_from_this<SessionTracker> {
 public:
  // Also removes the obsolete "PastSessions" preference.
  SessionTracker();
  ~SessionTracker() override;

  void setDelegate(std::shared_ptr<SessionTrackerDelegate> delegate);

  // Automatic tracking on: a session begins at once when the application is active or inactive
  // (not hidden, on the main thread), and the activation notifications are observed. Nothing in
  // manual mode or when started already.
  void start();
  // The same, but the start-session log of a session begun now is answered instead of handed to
  // the delegate, for a caller that holds a lock and sends it once released (null when none).
  std::shared_ptr<AbstractLog> startKeepingStartSession();
  // Stops observing and clears the current session id. Nothing in manual mode or when stopped.
  void stop();
  bool isStarted() const;
  // Manual mode; only before the tracker starts.
  void enableManualSessionTracker();
  bool isManualSessionTrackerEnabled() const;
  // A new session now; manual mode only.
  void startSession();

  // Keeps the current session unless there is none or it timed out.
  void renewSessionId();
  // A new session id, recorded by the session context and announced with a start-session log.
  void sendStartSession();
  bool hasSessionTimedOut();

  void applicationDidEnterBackground();
  void applicationWillEnterForeground();

  // Stamps the current session id on a log and counts it as activity (not start-session or
  // start-service logs).
  void channelPrepareLog(ChannelProtocol& channel,
                         const std::shared_ptr<AbstractLog>& log) override;

  std::chrono::milliseconds sessionTimeout() const { return kSessionTimeout; }

 private:
  void observe();
  void stopObserving();
  // Under the lock: a new session id in the context, and its start-session log.
  std::shared_ptr<AbstractLog> beginSession();
  // The start-session log of a renewal, or null when the current session goes on.
  std::shared_ptr<AbstractLog> renewSessionIdKeepingLog();
  bool hasSessionTimedOutLocked() const;
  // Without the lock: hands the start-session log to the delegate.
  void deliver(const std::shared_ptr<AbstractLog>& startSession);

  // Guards the fields below. Taken after the analytics service's change lock and before the
  // session context's; the delegate and the notification centre are never called under it.
  mutable std::mutex mutex_;
  bool started_ = false;
  bool manual_ = false;
  std::shared_ptr<SessionTrackerDelegate> delegate_;
  std::optional<platform::TimePoint> lastCreatedLogTime_;
  std::optional<platform::TimePoint> lastEnteredForegroundTime_;
  std::optional<platform::TimePoint> lastEnteredBackgroundTime_;
  std::shared_ptr<platform::NotificationCenter> center_;
  platform::NotificationCenter::ObserverToken backgroundObserver_{};
  platform::NotificationCenter::ObserverToken foregroundObserver_{};
};

}  // namespace beacon
