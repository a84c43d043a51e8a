/*
 * Implements the analytics service as one shared instance: its static operations all route to
 * `sharedInstance()`, which validates input and builds event or page logs, then hands them to the
 * normal or critical channel unit through `sendLog`. The channel group starts the service via
 * `didStartWithChannelGroup`, which creates the critical unit and the default transmission target.
 * Enabling and disabling go through `applyEnabledState`, which resumes the units, registers the
 * service and its session tracker as group delegates, and queues a start-session log that
 * `didChangeEnabledState` sends later. Channel callbacks then filter logs through `validateLog`
 * and report send outcomes to the application's delegate.
 */
#include "BeaconAnalytics/Analytics.h"

#include <fmt/format.h>

#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Model/ArchiveClasses.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/Once.h"
#include "platform/system/Utf8.h"

namespace beacon {
namespace {

// A function-local static, so the slot is built on first use; every shared-instance operation goes
// through it.
platform::SharedInstance<Analytics>& analyticsSlot() {
  static platform::SharedInstance<Analytics> s;
  return s;
}

// The number of UTF-16 units kept when a typed property key or string value is cut.
constexpr std::size_t kMaxTypedPropertyLength = 124;
constexpr const char* kViewControllerSuffix = "ViewController";

// Gives log messages a readable type, with "(null)" when the log carries none.
std::string_view typeOf(const AbstractLog& log) {
  return log.type() ? std::string_view(*log.type()) : std::string_view("(null)");
}

}  // namespace

// --- The shared instance -----------------------------------------------------------------------

std::shared_ptr<Analytics> Analytics::sharedInstance() {
  // The factory runs only when the slot is empty; the new instance is made its own session
  // tracker's delegate before anyone can use it.
  return analyticsSlot().get([] {
    auto analytics = std::make_shared<Analytics>();
    analytics->sessionTracker_->setDelegate(analytics);
    return analytics;
  });
}

void Analytics::resetSharedInstance() {
  // Only an instance already in the slot is stopped and detached; nothing is created just to be
  // reset.
  if (const auto analytics = analyticsSlot().peek()) {
    analytics->sessionTracker_->stop();
    // The tracker holds the service as its delegate; the cycle ends here.
    analytics->sessionTracker_->setDelegate(nullptr);
  }
  analyticsSlot().reset();
}

ServiceClass Analytics::serviceClass() {
  // The returned factory builds or reuses the shared instance and hands it out as the base service
  // type.
  return [] { return std::static_pointer_cast<ServiceAbstract>(sharedInstance()); };
}

Analytics::Analytics() {
  // Runs on every construction, including after a reset, so moving stored keys to their current
  // names must be repeatable.
  BeaconUserDefaults::shared()->migrateKeys(analyticsUserDefaultsMigrationTable(), "Analytics");
  registerAnalyticsArchiveClasses();
}

// --- Start and enabled state -------------------------------------------------------------------

std::optional<ChannelUnitConfiguration> Analytics::channelUnitConfiguration() const {
  std::lock_guard lock(mutex_);
  // `flushInterval_` is written under the same lock by `setTransmissionInterval`, so the
  // configuration sees a complete value.
  return ChannelUnitConfiguration::defaultConfiguration(kAnalyticsGroupId, flushInterval_);
}

void Analytics::didStartWithChannelGroup(const std::shared_ptr<ChannelGroupProtocol>& group) {
  // The target and the critical unit are built before any lock is taken, so the channel group is
  // never called with the state lock held.
  std::shared_ptr<AnalyticsTransmissionTarget> target;
  if (const auto token = defaultTransmissionTargetToken())
    target = AnalyticsTransmissionTarget::create(*token, nullptr, group);
  std::shared_ptr<ChannelUnitProtocol> critical;
  if (group) {
    critical = group->addChannelUnitWithConfiguration(
        ChannelUnitConfiguration::defaultConfiguration(kAnalyticsCriticalGroupId));
  }
  {
    std::lock_guard lock(mutex_);
    // A target is stored only when one was made; with no token, an existing default target is left
    // in place.
    if (target) defaultTransmissionTarget_ = std::move(target);
  }
  {
    std::lock_guard unitLock(criticalChannelUnitMutex_);
    // Assigned even when there is no group, which leaves the critical unit empty and makes
    // critical logs drop in `sendLog`.
    criticalChannelUnit_ = std::move(critical);
  }
  BKLOG_VERBOSE(kAnalyticsLogTag, "Started Analytics service.");
}

void Analytics::applyEnabledState(bool isEnabled) {
  ServiceAbstract::applyEnabledState(isEnabled);
  if (const auto critical = criticalChannelUnit()) critical->setEnabled(isEnabled, true);
  // Only the unit states above apply when the service was not started by the application;
  // sessions, delegates and page tracking are left untouched.
  if (!isStartedFromApplication()) return;
  const auto group = channelGroup();
  // Needed as a shared pointer because the group keeps its delegates by pointer and the queued
  // page task holds a weak one.
  const auto self = std::static_pointer_cast<Analytics>(shared_from_this());
  if (isEnabled) {
    resumeService();
    // The start-session log is sent by `didChangeEnabledState`, once no lock is held.
    if (auto startSession = sessionTracker_->startKeepingStartSession()) {
      std::lock_guard lock(mutex_);
      logsAfterChange_.push_back(std::move(startSession));
    }
    if (group) {
      group->addDelegate(sessionTracker_);
      group->addDelegate(self);
    }
    bool autoPageTracking = false;
    {
      std::lock_guard lock(mutex_);
      autoPageTracking = autoPageTrackingEnabled_;
    }
    if (autoPageTracking) {
      // A page that appeared before the service was available is tracked now, on the main
      // thread, as pages are.
      platform::DispatchQueue::main()->async([weak = std::weak_ptr<Analytics>(self)] {
        if (auto analytics = weak.lock()) analytics->trackMissedPage();
      });
    }
    BKLOG_INFO(kAnalyticsLogTag, "Analytics service has been enabled.");
  } else {
    if (group) {
      group->removeDelegate(sessionTracker_);
      group->removeDelegate(self);
    }
    // The tracker is stopped after it has been removed as a delegate, so the group no longer calls
    // into it.
    sessionTracker_->stop();
    SessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
    BKLOG_INFO(kAnalyticsLogTag, "Analytics service has been disabled.");
  }
}

void Analytics::didChangeEnabledState() {
  std::vector<std::shared_ptr<AbstractLog>> logs;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock and sent after it is released, so each kept log is sent once and
    // no unit is called under the state lock.
    logs.swap(logsAfterChange_);
  }
  // A disable that came in between has disabled the units already (their change is queued
  // first): these logs are then dropped by the units, never stored.
  for (const auto& log : logs)
    sendLog(log, kFlagsNormal);
}

void Analytics::didUpdateConfiguration() {
  const auto token = defaultTransmissionTargetToken();
  // Nothing happens when there is no token or a default target already exists.
  if (!token || defaultTransmissionTarget()) return;
  auto target = AnalyticsTransmissionTarget::create(*token, nullptr, channelGroup());
  std::lock_guard lock(mutex_);
  // Checked again under the lock: if another thread stored a target meanwhile, that one is kept
  // and this one is discarded.
  if (!defaultTransmissionTarget_) defaultTransmissionTarget_ = std::move(target);
}

void Analytics::setInstanceEnabled(bool isEnabled) {
  ServiceAbstract::setInstanceEnabled(isEnabled);
  std::vector<std::shared_ptr<AnalyticsTransmissionTarget>> targets;
  {
    std::lock_guard lock(mutex_);
    // The targets are copied under the state lock and told of the change after it is released.
    for (const auto& [token, target] : transmissionTargets_)
      targets.push_back(target);
    if (defaultTransmissionTarget_) targets.push_back(defaultTransmissionTarget_);
  }
  // The change lock is held already.
  for (const auto& target : targets)
    target->setEnabledUnderServiceChangeLock(isEnabled);
}

std::shared_ptr<AnalyticsTransmissionTarget> Analytics::defaultTransmissionTarget() const {
  std::lock_guard lock(mutex_);
  return defaultTransmissionTarget_;
}

std::shared_ptr<ChannelUnitProtocol> Analytics::criticalChannelUnit() const {
  std::lock_guard lock(criticalChannelUnitMutex_);
  return criticalChannelUnit_;
}

// --- Events and pages --------------------------------------------------------------------------

void Analytics::trackEvent(const std::string& name) {
  // Delegates with an empty map, which becomes a null property set in
  // `trackEventWithTypedProperties`.
  trackEvent(name, std::map<std::string, std::string>{});
}

void Analytics::trackEvent(const std::string& name,
                           const std::map<std::string, std::string>& properties,
                           std::uint64_t flags) {
  // Keys and values are strings by type here; what remains of the dropping of non-string entries
  // is that a property set is built only from what was given.
  sharedInstance()->trackEventWithTypedProperties(
      name, std::make_shared<EventProperties>(properties), nullptr, flags);
}

void Analytics::trackEvent(const std::string& name, const EventProperties& properties,
                           std::uint64_t flags) {
  sharedInstance()->trackEventWithTypedProperties(
      name, std::make_shared<EventProperties>(properties), nullptr, flags);
}

void Analytics::trackPage(const std::string& name,
                          const std::map<std::string, std::string>& properties) {
  sharedInstance()->trackPageWithProperties(name, properties);
}

void Analytics::trackEventWithTypedProperties(
    const std::string& name, std::shared_ptr<EventProperties> properties,
    std::shared_ptr<AnalyticsTransmissionTarget> transmissionTarget, std::uint64_t flags) {
  // No lock of the service is held here: the prepare callbacks (the session tracker, the targets
  // and their authentication provider, the Relay copy) and a delegate told of a refused log run
  // on this thread. A disable that returns after the check below has queued its change to the
  // units ahead of this log, which is then dropped, never stored.
  if (!canBeUsed() || !isInstanceEnabled()) return;
  const auto defaultTarget = defaultTransmissionTarget();
  // An explicit target wins; the default target applies only when none is given.
  if (!transmissionTarget) transmissionTarget = defaultTarget;
  // Only the low byte is the persistence, and only it is passed on: flags 0x102 give 2 (critical),
  // while flags 3 are invalid and fall back to normal.
  std::uint64_t persistence = flags & 0xFF;
  if (persistence != kFlagsNormal && persistence != kFlagsCritical) {
    BKLOG_WARNING(kAnalyticsLogTag, "Invalid flags ({}) received, using normal as a default.",
                  static_cast<unsigned>(persistence));
    persistence = kFlagsNormal;
  }
  auto log = std::make_shared<EventLog>();
  if (transmissionTarget) {
    if (!transmissionTarget->isEnabled()) {
      BKLOG_ERROR(kAnalyticsLogTag, "This transmission target is disabled.");
      return;
    }
    log->addTransmissionTargetToken(transmissionTarget->transmissionTargetToken());
    log->setTag(transmissionTarget);
    // Only the default target's events carry the current user id; other targets' events do not.
    if (transmissionTarget == defaultTarget)
      log->setUserId(UserIdContext::sharedInstance()->userId());
  } else if (properties) {
    // Without a transmission target, the properties are checked for the Beacon back end.
    properties = validateAppCenterProperties(*properties);
  }
  log->setName(name);
  log->setEventId(Utility::randomUuidString());
  // An empty property set is stored as no properties at all.
  log->setTypedProperties(properties && !properties->isEmpty() ? properties : nullptr);
  sendLog(log, persistence);
}

void Analytics::trackPageWithProperties(const std::string& name,
                                        const std::map<std::string, std::string>& properties) {
  if (!canBeUsed() || !isInstanceEnabled()) return;
  auto log = std::make_shared<PageLog>();
  log->setName(name);
  if (!properties.empty()) log->setProperties(properties);
  sendLog(log, kFlagsNormal);
}

void Analytics::sendLog(const std::shared_ptr<AbstractLog>& log, std::uint64_t flags) {
  // Chooses by the critical bit only: 2 goes to the critical unit, 1 to the normal one.
  const auto unit = (flags & kFlagsCritical) != 0 ? criticalChannelUnit() : channelUnit();
  // Before start there is no unit and the log is dropped without a message.
  if (unit) unit->enqueueItem(log, flags);
}

std::shared_ptr<EventProperties> Analytics::validateAppCenterProperties(
    const EventProperties& properties) {
  auto valid = std::make_shared<EventProperties>();
  for (const auto& [name, property] : properties.properties()) {
    // Counts kept entries, so once the cap is reached every later property is skipped, whatever
    // its type.
    if (valid->count() >= kMaxPropertiesPerLog) {
      BKLOG_WARNING(kAnalyticsLogTag,
                    "Typed properties cannot contain more than {} items. Skipping other "
                    "properties.",
                    kMaxPropertiesPerLog);
      break;
    }
    std::string key = name;
    if (platform::utf16Length(key) > kMaxPropertyLength) {
      BKLOG_WARNING(kAnalyticsLogTag,
                    "Typed property '{}': key length cannot exceed {} characters. Property value "
                    "will be truncated.",
                    key, kMaxPropertyLength);
      // Longer keys are cut to their first 124 UTF-16 units, through `utf16Prefix`, which measures
      // in UTF-16 units.
      key = std::string(platform::utf16Prefix(key, kMaxTypedPropertyLength));
    }
    if (const auto* text = dynamic_cast<const StringTypedProperty*>(property.get())) {
      // A string property with no value is kept as one with no value; only present values are
      // measured and cut.
      std::optional<std::string> value = text->value();
      if (value && platform::utf16Length(*value) > kMaxPropertyLength) {
        BKLOG_WARNING(kAnalyticsLogTag,
                      "Typed property value length cannot exceed {} characters. Property value "
                      "will be truncated.",
                      kMaxPropertyLength);
        value = std::string(platform::utf16Prefix(*value, kMaxTypedPropertyLength));
      }
      valid->setString(std::move(value), key);
    } else if (const auto* number = dynamic_cast<const LongTypedProperty*>(property.get())) {
      valid->setInt64(number->value(), key);
    } else if (const auto* real = dynamic_cast<const DoubleTypedProperty*>(property.get())) {
      valid->setDouble(real->value(), key);
    } else if (const auto* flag = dynamic_cast<const BooleanTypedProperty*>(property.get())) {
      valid->setBool(flag->value(), key);
    } else if (const auto* date = dynamic_cast<const DateTimeTypedProperty*>(property.get())) {
      // A property of any other kind matches no branch and is left out of the result.
      valid->setDate(date->value(), key);
    }
  }
  return valid;
}

// --- Pause, sessions and settings --------------------------------------------------------------

void Analytics::pause() {
  sharedInstance()->pauseService();
}

void Analytics::resume() {
  sharedInstance()->resumeService();
}

void Analytics::pauseService() {
  if (!canBeUsed()) return;
  // The same object is given to both units on pause and on resume, so they can pair each resume
  // with its pause.
  const IdentifyingObject self = shared_from_this();
  if (const auto unit = channelUnit()) unit->pauseWithIdentifyingObject(self);
  if (const auto critical = criticalChannelUnit()) critical->pauseWithIdentifyingObject(self);
}

void Analytics::resumeService() {
  if (!canBeUsed()) return;
  const IdentifyingObject self = shared_from_this();
  if (const auto unit = channelUnit()) unit->resumeWithIdentifyingObject(self);
  if (const auto critical = criticalChannelUnit()) critical->resumeWithIdentifyingObject(self);
}

void Analytics::startSession() {
  sharedInstance()->sessionTracker_->startSession();
}

void Analytics::enableManualSessionTracker() {
  sharedInstance()->sessionTracker_->enableManualSessionTracker();
}

void Analytics::setAutoPageTrackingEnabled(bool enabled) {
  const auto analytics = sharedInstance();
  std::lock_guard lock(analytics->mutex_);
  analytics->autoPageTrackingEnabled_ = enabled;
}

bool Analytics::isAutoPageTrackingEnabled() {
  const auto analytics = sharedInstance();
  std::lock_guard lock(analytics->mutex_);
  return analytics->autoPageTrackingEnabled_;
}

std::uint64_t Analytics::transmissionInterval() {
  const auto analytics = sharedInstance();
  std::lock_guard lock(analytics->mutex_);
  return analytics->flushInterval_;
}

void Analytics::setTransmissionInterval(std::uint64_t seconds) {
  const auto analytics = sharedInstance();
  // Read before the state lock is taken; once started, the interval can no longer change.
  const bool started = analytics->isStarted();
  std::lock_guard lock(analytics->mutex_);
  if (started) {
    BKLOG_ERROR(kAnalyticsLogTag,
                "The transmission interval should be set before the BKBCAnalytics service is "
                "started.");
    return;
  }
  // Bounds are inclusive: 5 is refused, while 6 and 86400 are accepted.
  if (seconds < kMinFlushInterval || seconds > kMaxFlushInterval) {
    BKLOG_ERROR(kAnalyticsLogTag,
                "The transmission interval is not valid, it should be between {} second(s) and {} "
                "second(s) ({} day).",
                kMinFlushInterval, kMaxFlushInterval, 1);
    return;
  }
  analytics->flushInterval_ = seconds;
  BKLOG_DEBUG(kAnalyticsLogTag, "Transmission interval set to {} second(s)", seconds);
}

std::shared_ptr<AnalyticsTransmissionTarget> Analytics::transmissionTargetForToken(
    const std::string& token) {
  const auto analytics = sharedInstance();
  // Used only in the debug messages; empty when no key can be derived from the token.
  const auto targetKey = Utility::targetKeyFromTargetToken(token).value_or("");
  {
    std::lock_guard lock(analytics->mutex_);
    if (const auto it = analytics->transmissionTargets_.find(token);
        it != analytics->transmissionTargets_.end()) {
      BKLOG_DEBUG(kAnalyticsLogTag, "Returning transmission target found with id {}.", targetKey);
      return it->second;
    }
  }
  // Made without the lock (it registers with the channel group); a target made meanwhile by
  // another thread wins.
  auto target = AnalyticsTransmissionTarget::create(token, nullptr, analytics->channelGroup());
  std::lock_guard lock(analytics->mutex_);
  // `emplace` leaves an entry already present in place, so a racing thread's target is returned
  // and this one is discarded.
  const auto [it, made] = analytics->transmissionTargets_.emplace(token, target);
  if (made) {
    BKLOG_DEBUG(kAnalyticsLogTag, "Created transmission target with target key {}.", targetKey);
  }
  return it->second;
}

std::vector<std::shared_ptr<ChannelUnitProtocol>> Analytics::relayChannelUnits() {
  const auto group = channelGroup();
  std::shared_ptr<ChannelUnitProtocol> relay;
  std::shared_ptr<ChannelUnitProtocol> relayCritical;
  if (group) {
    // The Relay units are found by the service's group ids plus "/relay", for example
    // "Analytics/relay".
    relay = group->channelUnitForGroupId(std::string(kAnalyticsGroupId) + "/relay");
    relayCritical = group->channelUnitForGroupId(std::string(kAnalyticsCriticalGroupId) + "/relay");
  }
  std::lock_guard lock(mutex_);
  // Only a unit that is still empty is filled, so a failed lookup is retried on the next call,
  // while a found unit is kept for good.
  if (!relayChannelUnit_) relayChannelUnit_ = relay;
  if (!relayCriticalChannelUnit_) relayCriticalChannelUnit_ = relayCritical;
  std::vector<std::shared_ptr<ChannelUnitProtocol>> units;
  // Empty units are left out, so before the Relay units exist the pause and resume below do
  // nothing.
  for (const auto& unit : {relayChannelUnit_, relayCriticalChannelUnit_})
    if (unit) units.push_back(unit);
  return units;
}

void Analytics::pauseTransmissionTargetForToken(const std::string& token) {
  for (const auto& unit : sharedInstance()->relayChannelUnits())
    unit->pauseSendingLogsWithToken(token);
}

void Analytics::resumeTransmissionTargetForToken(const std::string& token) {
  for (const auto& unit : sharedInstance()->relayChannelUnits())
    unit->resumeSendingLogsWithToken(token);
}

void Analytics::setDelegate(std::shared_ptr<AnalyticsDelegate> delegate) {
  const auto analytics = sharedInstance();
  std::lock_guard lock(analytics->delegateMutex_);
  // Takes only the leaf delegate lock, which is also the one the channel callbacks take.
  analytics->delegate_ = std::move(delegate);
}

std::shared_ptr<AnalyticsDelegate> Analytics::currentDelegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

// --- Page hook ---------------------------------------------------------------------------------

std::optional<std::string> Analytics::pageNameForViewClass(const std::string& viewClassName) {
  // These container views return nothing, so no page is tracked for them.
  for (const char* container : {"NSTabViewController", "NSSplitViewController", "NSPageController"})
    if (viewClassName == container) return std::nullopt;
  const auto dot = viewClassName.rfind('.');
  // Keeps what follows the last dot: "MyApp.SettingsViewController" becomes
  // "SettingsViewController".
  std::string name = dot == std::string::npos ? viewClassName : viewClassName.substr(dot + 1);
  const std::string_view suffix = kViewControllerSuffix;
  // The strict comparison keeps a bare "ViewController" as it is instead of making it empty.
  if (name.size() > suffix.size() && name.ends_with(suffix))
    name.resize(name.size() - suffix.size());
  return name;
}

void Analytics::viewWillAppear(const std::string& viewClassName) {
  // Decided before the name is built, so no work is done while page tracking is off.
  if (!isAutoPageTrackingEnabled()) return;
  const auto name = pageNameForViewClass(viewClassName);
  if (!name) return;
  const auto analytics = sharedInstance();
  if (analytics->isAvailable()) {
    {
      std::lock_guard lock(analytics->mutex_);
      // Cleared before tracking, so a pending missed page is never tracked after a newer page that
      // did get through.
      analytics->missedPageViewName_.reset();
    }
    trackPage(*name);
  } else {
    std::lock_guard lock(analytics->mutex_);
    // Only the latest missed page is kept; an earlier one is overwritten.
    analytics->missedPageViewName_ = *name;
  }
}

std::optional<std::string> Analytics::missedPageViewName() const {
  std::lock_guard lock(mutex_);
  return missedPageViewName_;
}

void Analytics::trackMissedPage() {
  std::optional<std::string> name;
  {
    std::lock_guard lock(mutex_);
    // Taking the name and clearing it in one step under the lock means a missed page is tracked at
    // most once.
    name = std::exchange(missedPageViewName_, std::nullopt);
  }
  if (name) trackPageWithProperties(*name, {});
}

// --- Session tracker and channel callbacks -----------------------------------------------------

void Analytics::sessionTrackerProcessLog(SessionTracker& /*tracker*/,
                                         const std::shared_ptr<AbstractLog>& log) {
  // The tracker's logs always go to the normal unit, never the critical one.
  sendLog(log, kFlagsNormal);
}

bool Analytics::channelUnitShouldFilterLog(ChannelUnitProtocol& /*unit*/,
                                           const std::shared_ptr<AbstractLog>& log) {
  auto* named = dynamic_cast<LogWithNameAndProperties*>(log.get());
  // Only events and pages are checked; any other log is never filtered by this service.
  if (!named || !(dynamic_cast<EventLog*>(named) || dynamic_cast<PageLog*>(named))) return false;
  // The unit drops the log when this returns true, that is, when validation fails.
  return !validateLog(*named);
}

bool Analytics::validateLog(LogWithNameAndProperties& log) {
  const std::string_view type = typeOf(log);
  // A missing or empty name fails validation, so the log is filtered out.
  if (!log.name() || log.name()->empty()) {
    BKLOG_ERROR(kAnalyticsLogTag, "{} name cannot be null or empty", type);
    return false;
  }
  std::string name = *log.name();
  if (platform::utf16Length(name) > kMaxEventNameLength) {
    BKLOG_WARNING(kAnalyticsLogTag,
                  "{} '{}' : name length cannot be longer than {} characters. Name will be "
                  "truncated.",
                  type, name, kMaxEventNameLength);
    // A 300-unit name is cut to its first 256 UTF-16 units, and the log is updated so the cut name
    // is the one stored.
    name = std::string(platform::utf16Prefix(name, kMaxEventNameLength));
    log.setName(name);
  }
  log.setProperties(
      Utility::validateProperties(log.properties().value_or(StringProperties{}), name, type));
  return true;
}

namespace {

template <class EventCall, class PageCall>
void notifyDelegate(const std::shared_ptr<AnalyticsDelegate>& delegate, Analytics& analytics,
                    const std::shared_ptr<AbstractLog>& log, EventCall onEvent, PageCall onPage) {
  // Nothing is reported when there is no delegate or no log; logs other than events and pages are
  // ignored.
  if (!delegate || !log) return;
  if (const auto* event = dynamic_cast<const EventLog*>(log.get())) {
    onEvent(*delegate, analytics, *event);
  } else if (const auto* page = dynamic_cast<const PageLog*>(log.get())) {
    onPage(*delegate, analytics, *page);
  }
}

}  // namespace

void Analytics::channelWillSendLog(ChannelProtocol& /*channel*/,
                                   const std::shared_ptr<AbstractLog>& log) {
  // Copied under the leaf lock, then called after it is released, so a delegate that calls back
  // into `setDelegate` does not block.
  const auto delegate = currentDelegate();
  notifyDelegate(
      delegate, *this, log,
      [](AnalyticsDelegate& d, Analytics& a, const EventLog& e) {
        d.analyticsWillSendEventLog(a, e);
      },
      [](AnalyticsDelegate& d, Analytics& a, const PageLog& p) {
        d.analyticsWillSendPageLog(a, p);
      });
}

void Analytics::channelDidSucceedSendingLog(ChannelProtocol& /*channel*/,
                                            const std::shared_ptr<AbstractLog>& log) {
  const auto delegate = currentDelegate();
  notifyDelegate(
      delegate, *this, log,
      [](AnalyticsDelegate& d, Analytics& a, const EventLog& e) {
        d.analyticsDidSucceedSendingEventLog(a, e);
      },
      [](AnalyticsDelegate& d, Analytics& a, const PageLog& p) {
        d.analyticsDidSucceedSendingPageLog(a, p);
      });
}

void Analytics::channelDidFailSendingLog(ChannelProtocol& /*channel*/,
                                         const std::shared_ptr<AbstractLog>& log,
                                         const std::optional<Error>& error) {
  const auto delegate = currentDelegate();
  notifyDelegate(
      delegate, *this, log,
      [&](AnalyticsDelegate& d, Analytics& a, const EventLog& e) {
        d.analyticsDidFailSendingEventLog(a, e, error);
      },
      [&](AnalyticsDelegate& d, Analytics& a, const PageLog& p) {
        d.analyticsDidFailSendingPageLog(a, p, error);
      });
}

}  // namespace beacon
