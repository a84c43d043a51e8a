/*
 * Keeps one transmission target's application and user overrides, its default event properties and
 * an optional device id behind one mutex, and fills that target's Compact Schema logs as a channel
 * delegate. Each setter and getter locks for a single field. channelPrepareLog reads through the
 * getters and walks the target's ancestors, so the nearest level holding a value wins; the device
 * id comes only from this configurator. Default event properties reach events separately, through
 * mergeTypedPropertiesWith.
 */
#include "BeaconAnalytics/TransmissionTarget/PropertyConfigurator.h"

#include <fmt/format.h>

#include <fstream>

#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"

namespace beacon {
namespace {

// The nearest value along the target and its ancestors.
template <class Getter>
std::optional<std::string> inherited(std::shared_ptr<AnalyticsTransmissionTarget> target,
                                     Getter get) {
  // Climbs through parentTarget(), which locks a weak pointer, so the walk ends at a top-level
  // target or at a parent already destroyed; each getter takes only its own configurator's lock,
  // never two at once.
  for (; target; target = target->parentTarget()) {
    // The first engaged optional wins: a child with no app name whose parent has one returns the
    // parent's, and the grandparent is never asked.
    if (auto value = get(*target->propertyConfigurator())) return value;
  }
  return std::nullopt;
}

}  // namespace

// The target owns this configurator through a shared pointer, so the back reference is weak; a
// strong one would form a cycle keeping both alive.
PropertyConfigurator::PropertyConfigurator(
    std::weak_ptr<AnalyticsTransmissionTarget> transmissionTarget)
    : transmissionTarget_(std::move(transmissionTarget)) {}

// Passing nullopt clears this level's override, so channelPrepareLog falls back to the nearest
// ancestor's value.
void PropertyConfigurator::setAppVersion(std::optional<std::string> appVersion) {
  std::lock_guard lock(mutex_);
  appVersion_ = std::move(appVersion);
}

void PropertyConfigurator::setAppName(std::optional<std::string> appName) {
  std::lock_guard lock(mutex_);
  appName_ = std::move(appName);
}

void PropertyConfigurator::setAppLocale(std::optional<std::string> appLocale) {
  std::lock_guard lock(mutex_);
  appLocale_ = std::move(appLocale);
}

void PropertyConfigurator::setUserId(std::optional<std::string> userId) {
  if (!UserIdContext::isUserIdValidForRelay(userId)) return;
  std::lock_guard lock(mutex_);
  userId_ = UserIdContext::prefixedUserIdFromUserId(userId);
}

std::optional<std::string> PropertyConfigurator::appVersion() const {
  std::lock_guard lock(mutex_);
  return appVersion_;
}

std::optional<std::string> PropertyConfigurator::appName() const {
  std::lock_guard lock(mutex_);
  return appName_;
}

std::optional<std::string> PropertyConfigurator::appLocale() const {
  std::lock_guard lock(mutex_);
  return appLocale_;
}

std::optional<std::string> PropertyConfigurator::userId() const {
  std::lock_guard lock(mutex_);
  return userId_;
}

std::optional<std::string> PropertyConfigurator::deviceId() const {
  std::lock_guard lock(mutex_);
  return deviceId_;
}

void PropertyConfigurator::setEventPropertyString(std::optional<std::string> value,
                                                  std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  eventProperties_.setString(std::move(value), std::move(key));
}

void PropertyConfigurator::setEventPropertyDouble(double value, std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  eventProperties_.setDouble(value, std::move(key));
}

void PropertyConfigurator::setEventPropertyInt64(std::int64_t value,
                                                 std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  eventProperties_.setInt64(value, std::move(key));
}

void PropertyConfigurator::setEventPropertyBool(bool value, std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  eventProperties_.setBool(value, std::move(key));
}

void PropertyConfigurator::setEventPropertyDate(std::optional<platform::TimePoint> value,
                                                std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  eventProperties_.setDate(value, std::move(key));
}

void PropertyConfigurator::removeEventPropertyForKey(const std::optional<std::string>& key) {
  if (!key) {
    BKLOG_ERROR(kAnalyticsLogTag, "Event property key to remove cannot be nil.");
    return;
  }
  std::lock_guard lock(mutex_);
  eventProperties_.removeProperty(*key);
}

// Returns a copy, so callers can merge or iterate without holding the lock.
EventProperties PropertyConfigurator::eventPropertiesSnapshot() const {
  std::lock_guard lock(mutex_);
  return EventProperties(eventProperties_);
}

// The file is read before the lock is taken, so getters called on logging threads do not wait on
// file I/O.
void PropertyConfigurator::collectDeviceId() {
  std::string id = getDeviceIdentifier();
  std::lock_guard lock(mutex_);
  deviceId_ = std::move(id);
}

std::string PropertyConfigurator::getDeviceIdentifier() {
  // The machine's own id, as the system keeps it; "u:" with an empty id when it cannot be read.
  std::string id;
  std::ifstream in("/etc/machine-id");
  std::getline(in, id);
  return fmt::format("u:{}", id);
}

void PropertyConfigurator::mergeTypedPropertiesWith(EventProperties& properties) const {
  // Only the names the set does not hold yet: a nearer target's default wins.
  EventProperties defaults = eventPropertiesSnapshot();
  // Works on the snapshot copy: with caller properties {a} and defaults {a, b}, a is dropped from
  // the copy and only b is merged, leaving the caller's a and the stored defaults untouched.
  for (const auto& [name, property] : properties.properties())
    defaults.removeProperty(name);
  properties.mergeEventProperties(defaults);
}

void PropertyConfigurator::channelPrepareLog(ChannelProtocol& /*channel*/,
                                             const std::shared_ptr<AbstractLog>& log) {
  auto* csLog = dynamic_cast<CompactSchemaLog*>(log.get());
  const auto target = transmissionTarget_.lock();
  // Only logs tagged with this very target object are filled; a child's logs carry the child as
  // tag and are filled by the child's own configurator, which reaches its ancestors through
  // inherited.
  if (!csLog || !target || csLog->tag().get() != static_cast<const void*>(target.get())) return;
  if (!target->isEnabled()) return;
  // The extension and its application part are created before any lookup, so an enabled target's
  // log always leaves with both, even when no level sets an application field.
  if (!csLog->ext()) csLog->setExt(std::make_shared<CSExtensions>());
  auto& ext = *csLog->ext();
  if (!ext.appExt) ext.appExt = std::make_shared<AppExtension>();
  // A field is written only when some level holds a value; otherwise whatever the log already
  // carries stays.
  if (auto value = inherited(target, [](const auto& c) { return c.appVersion(); }))
    ext.appExt->ver = value;
  if (auto value = inherited(target, [](const auto& c) { return c.appName(); }))
    ext.appExt->name = value;
  if (auto value = inherited(target, [](const auto& c) { return c.appLocale(); }))
    ext.appExt->locale = value;
  if (auto value = inherited(target, [](const auto& c) { return c.userId(); })) {
    if (!ext.userExt) ext.userExt = std::make_shared<UserExtension>();
    ext.userExt->localId = value;
  }
  // The device id is not inherited: collectDeviceId on a parent does not reach its children's
  // logs.
  if (auto id = deviceId()) {
    if (!ext.deviceExt) ext.deviceExt = std::make_shared<DeviceExtension>();
    ext.deviceExt->localId = id;
  }
}

}  // namespace beacon
