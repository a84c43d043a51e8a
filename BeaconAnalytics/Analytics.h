// The analytics service: custom events and page views. Events go to the service's own channel unit
// ("Analytics") or, when critical, to a second unit ("Analytics_critical"); names and properties
// are validated and trimmed before a log is stored. It owns the session tracker, which starts and
// times out sessions and stamps every log with the session id.
//
// Threads: the track operations hold no lock of the service while a log is enqueued: the checks
// and the reads of the default target take the state lock briefly, and the log is handed to its
// unit after. Lock order: the SDK's switch lock, then this service's change lock, then the session
// tracker's, then this service's state lock and the leaf locks below (see
// Beacon/ServiceAbstract.h). The start-session log of an enabled change is kept under the change
// lock and sent by `didChangeEnabledState` once no lock is held; the tracker's own start-session
// logs (a renewal on activation) reach the units without any lock of the service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/ServiceAbstract.h"
#include "BeaconAnalytics/Internals/Session/SessionTracker.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"

namespace beacon {

inline constexpr const char* kAnalyticsServiceName = "Analytics";
inline constexpr const char* kAnalyticsGroupId = "Analytics";
inline constexpr const char* kAnalyticsCriticalGroupId = "Analytics_critical";
inline constexpr std::uint64_t kFlagsNormal = 1;
inline constexpr std::uint64_t kFlagsCritical = 2;
inline constexpr std::uint64_t kMinFlushInterval = 6;
inline constexpr std::uint64_t kMaxFlushInterval = 86400;
inline constexpr std::size_t kMaxEventNameLength = 256;

class Analytics;
class AnalyticsTransmissionTarget;

// Told what becomes of the application's events and pages; every operation is optional.
class AnalyticsDelegate {
 public:
  virtual ~AnalyticsDelegate() = default;
  virtual void analyticsWillSendEventLog(Analytics& /*analytics*/, const EventLog& /*log*/) {}
  virtual void analyticsDidSucceedSendingEventLog(Analytics& /*analytics*/,
                                                  const EventLog& /*log*/) {}
  virtual void analyticsDidFailSendingEventLog(Analytics& /*analytics*/, const EventLog& /*log*/,
                                               const std::optional<Error>& /*error*/) {}
  virtual void analyticsWillSendPageLog(Analytics& /*analytics*/, const PageLog& /*log*/) {}
  virtual void analyticsDidSucceedSendingPageLog(Analytics& /*analytics*/, const PageLog& /*log*/) {
  }
  virtual void analyticsDidFailSendingPageLog(Analytics& /*analytics*/, const PageLog& /*log*/,
                                              const std::optional<Error>& /*error*/) {}
};

class Analytics final : public ServiceAbstract,
                        public SessionTrackerDelegate,
                        public ChannelDelegate {
 public:
  static std::shared_ptr<Analytics> sharedInstance();
  // Stops the session tracker and drops the instance; the next use creates a fresh one.
  static void resetSharedInstance();
  // What `Beacon::start` is given to start this service.
  static ServiceClass serviceClass();

  // --- The application's operations
  static void trackEvent(const std::string& name);
  static void trackEvent(const std::string& name,
                         const std::map<std::string, std::string>& properties,
                         std::uint64_t flags = kFlagsNormal);
  static void trackEvent(const std::string& name, const EventProperties& properties,
                         std::uint64_t flags = kFlagsNormal);
  static void trackPage(const std::string& name,
                        const std::map<std::string, std::string>& properties = {});
  // Holds back (or lets go) the sending of both of the service's units.
  static void pause();
  static void resume();
  static void startSession();
  static void enableManualSessionTracker();
  static void setAutoPageTrackingEnabled(bool enabled);
  static bool isAutoPageTrackingEnabled();
  // Seconds between the first pending log and sending, 6 to 86400; only before the start.
  static std::uint64_t transmissionInterval();
  static void setTransmissionInterval(std::uint64_t seconds);
  static void setDelegate(std::shared_ptr<AnalyticsDelegate> delegate);
  // The top-level target of the token, created on first request.
  static std::shared_ptr<AnalyticsTransmissionTarget> transmissionTargetForToken(
      const std::string& token);
  // Holds back (or lets go) the stored logs of the token's tenant on both Relay units.
  static void pauseTransmissionTargetForToken(const std::string& token);
  static void resumeTransmissionTargetForToken(const std::string& token);
  // The page hook: the application calls it when a view is about to appear, with the view's type
  // name. Tracks a page named after it ("SettingsViewController" gives "Settings"); container
  // views are skipped; a page missed while the service is unavailable is tracked when it is next
  // enabled.
  static void viewWillAppear(const std::string& viewClassName);
  // The page name of a view type name, or nothing for a container view.
  static std::optional<std::string> pageNameForViewClass(const std::string& viewClassName);

  // --- Service
  std::string groupId() const override { return kAnalyticsGroupId; }
  std::string serviceName() const override { return kAnalyticsServiceName; }
  std::string logTag() const override { return kAnalyticsLogTag; }
  std::string className() const override { return "Analytics"; }
  std::optional<ChannelUnitConfiguration> channelUnitConfiguration() const override;
  bool isAppSecretRequired() const override { return false; }
  void applyEnabledState(bool isEnabled) override;
  void didChangeEnabledState() override;

  // --- Instance forms of the operations above
  // Without a target the default target (if any) is used; an event of a target carries its
  // token and goes to the Relay back end.
  void trackEventWithTypedProperties(
      const std::string& name, std::shared_ptr<EventProperties> properties,
      std::shared_ptr<AnalyticsTransmissionTarget> transmissionTarget, std::uint64_t flags);
  // Also every transmission target and the default one.
  void setInstanceEnabled(bool isEnabled) override;
  std::shared_ptr<AnalyticsTransmissionTarget> defaultTransmissionTarget() const;
  // The service's change lock, for the transmission targets' enabled changes.
  std::unique_lock<std::mutex> lockService() const { return lockEnabledChanges(); }
  void trackPageWithProperties(const std::string& name,
                               const std::map<std::string, std::string>& properties);
  void pauseService();
  void resumeService();
  const std::shared_ptr<SessionTracker>& sessionTracker() const { return sessionTracker_; }
  std::shared_ptr<ChannelUnitProtocol> criticalChannelUnit() const;
  std::optional<std::string> missedPageViewName() const;

  // At most 20 properties, string values and names cut to 124 UTF-16 units when longer than 125,
  // each change logged.
  static std::shared_ptr<EventProperties> validateAppCenterProperties(
      const EventProperties& properties);

  // --- Session tracker and channel callbacks
  void sessionTrackerProcessLog(SessionTracker& tracker,
                                const std::shared_ptr<AbstractLog>& log) override;
  bool channelUnitShouldFilterLog(ChannelUnitProtocol& unit,
                                  const std::shared_ptr<AbstractLog>& log) override;
  void channelWillSendLog(ChannelProtocol& channel,
                          const std::shared_ptr<AbstractLog>& log) override;
  void channelDidSucceedSendingLog(ChannelProtocol& channel,
                                   const std::shared_ptr<AbstractLog>& log) override;
  void channelDidFailSendingLog(ChannelProtocol& channel, const std::shared_ptr<AbstractLog>& log,
                                const std::optional<Error>& error) override;

  Analytics();

 protected:
  void didStartWithChannelGroup(const std::shared_ptr<ChannelGroupProtocol>& group) override;
  void didUpdateConfiguration() override;

 private:
  void sendLog(const std::shared_ptr<AbstractLog>& log, std::uint64_t flags);
  // Validates and trims an event's or a page's name and string properties; false to drop it.
  bool validateLog(LogWithNameAndProperties& log);
  void trackMissedPage();
  std::shared_ptr<AnalyticsDelegate> currentDelegate() const;
  // The Relay siblings of the two units, looked up on first use.
  std::vector<std::shared_ptr<ChannelUnitProtocol>> relayChannelUnits();

  const std::shared_ptr<SessionTracker> sessionTracker_ = std::make_shared<SessionTracker>();
  bool autoPageTrackingEnabled_ = false;
  std::uint64_t flushInterval_ = kMinFlushInterval;
  // The channel callbacks run on the log queue, which a thread holding the service's lock may be
  // waiting for (adding a unit waits for the queue): they take only this leaf lock.
  mutable std::mutex delegateMutex_;
  std::shared_ptr<AnalyticsDelegate> delegate_;
  // Read where logs are sent, also by the session tracker's threads, which must not wait for
  // the service's lock: a leaf lock of its own.
  mutable std::mutex criticalChannelUnitMutex_;
  std::shared_ptr<ChannelUnitProtocol> criticalChannelUnit_;
  std::optional<std::string> missedPageViewName_;
  // Logs an enabled change decided to send, sent once no lock is held.
  std::vector<std::shared_ptr<AbstractLog>> logsAfterChange_;
  std::map<std::string, std::shared_ptr<AnalyticsTransmissionTarget>> transmissionTargets_;
  std::shared_ptr<AnalyticsTransmissionTarget> defaultTransmissionTarget_;
  // Looked up on first use.
  std::shared_ptr<ChannelUnitProtocol> relayChannelUnit_;
  std::shared_ptr<ChannelUnitProtocol> relayCriticalChannelUnit_;
};

}  // namespace beacon
