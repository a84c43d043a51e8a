/*
 * Implements the shared base of SDK services: the persisted enabled flag, the start and
 * configuration steps, and the channel unit a service sends through. `setEnabled` checks the
 * service and the SDK, then changes the flag under the change lock, and calls
 * `didChangeEnabledState` only after that lock is released. The start and configuration steps take
 * the change lock first and the state lock inside it, keeping the header's order. A process-wide
 * test seam, shared by all services, can run at the start of every `setEnabled`.
 */
#include "Beacon/ServiceAbstract.h"

#include <fmt/format.h>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"

namespace beacon {
namespace {

// One seam for all services; its mutex guards only the stored function.
struct EnabledSeam {
  std::mutex mutex;
  std::function<void()> seam;
};

// A function-local static, created on first use.
EnabledSeam& enabledSeam() {
  static EnabledSeam s;
  return s;
}

}  // namespace

void ServiceAbstract::setEnabledSeamForTesting(std::function<void()> seam) {
  std::lock_guard lock(enabledSeam().mutex);
  enabledSeam().seam = std::move(seam);
}

// --- Class operations --------------------------------------------------------------------------

bool ServiceAbstract::isEnabled() {
  return canBeUsed() && isInstanceEnabled();
}

void ServiceAbstract::setEnabled(bool isEnabled) {
  // The seam is copied out under its mutex and run with no lock held, so a seam that blocks or
  // replaces itself cannot deadlock.
  std::function<void()> seam;
  {
    std::lock_guard lock(enabledSeam().mutex);
    seam = enabledSeam().seam;
  }
  if (seam) seam();
  if (!canBeUsed()) return;
  {
    // On the disabled-SDK path, the return below releases the lock and skips
    // didChangeEnabledState.
    const auto change = lockEnabledChanges();
    // Read under the change lock, without the SDK's: see the header.
    const auto sdk = Beacon::sharedInstance();
    if (!sdk->isSdkConfigured() || !sdk->isEnabledFlag()) {
      BKLOG_ERROR(logTag(),
                  "The SDK is disabled. Re-enable the whole SDK from Beacon first before enabling "
                  "{} service.",
                  className());
      return;
    }
    // An unchanged value is a no-op here, yet didChangeEnabledState still runs below.
    setInstanceEnabled(isEnabled);
  }
  didChangeEnabledState();
}

void ServiceAbstract::setEnabledFromSdk(bool isEnabled) {
  // No SDK check here; the caller runs didChangeEnabledState afterwards.
  const auto change = lockEnabledChanges();
  setInstanceEnabled(isEnabled);
}

// --- Instance operations -----------------------------------------------------------------------

std::string ServiceAbstract::isEnabledKey() const {
  // With a groupId of "Analytics" the key is "AnalyticsIsEnabled".
  return fmt::format("{}IsEnabled", groupId());
}

bool ServiceAbstract::isInstanceEnabled() const {
  return BeaconUserDefaults::shared()->boolForKey(isEnabledKey(), true);
}

void ServiceAbstract::setInstanceEnabled(bool isEnabled) {
  // The unit is changed before the flag is persisted.
  if (isEnabled == isInstanceEnabled()) return;
  applyEnabledState(isEnabled);
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(isEnabled), isEnabledKey());
}

void ServiceAbstract::applyEnabledState(bool isEnabled) {
  // A service with no unit (no configuration, or not started) changes nothing here.
  if (const auto unit = channelUnit()) unit->setEnabled(isEnabled, true);
}

bool ServiceAbstract::canBeUsed() {
  if (Beacon::sharedInstance()->isSdkConfigured() && isStarted()) return true;
  BKLOG_ERROR(logTag(),
              "{} service hasn't been started. You need to call [BKBCBeacon "
              "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first.",
              className());
  return false;
}

bool ServiceAbstract::isAvailable() const {
  // Unlike isEnabled, this checks neither the SDK's configuration nor logs anything.
  return isStarted() && isInstanceEnabled();
}

bool ServiceAbstract::isStartedFromApplication() const {
  std::lock_guard lock(mutex_);
  return startedFromApplication_;
}

bool ServiceAbstract::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void ServiceAbstract::startWithChannelGroup(std::shared_ptr<ChannelGroupProtocol> channelGroup,
                                            std::optional<std::string> appSecret,
                                            std::optional<std::string> transmissionTargetToken,
                                            bool fromApplication) {
  // The change lock comes first and the state lock is taken inside it, keeping the declared lock
  // order.
  const auto change = lockEnabledChanges();
  {
    std::lock_guard lock(mutex_);
    startedFromApplication_ = fromApplication;
    channelGroup_ = channelGroup;
    appSecret_ = std::move(appSecret);
    defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
    started_ = true;
  }
  // The unit is added outside the state lock; its own mutex is held only for the assignment.
  if (const auto configuration = channelUnitConfiguration(); configuration && channelGroup) {
    auto unit = channelGroup->addChannelUnitWithConfiguration(configuration);
    std::lock_guard unitLock(channelUnitMutex_);
    channelUnit_ = std::move(unit);
  }
  didStartWithChannelGroup(channelGroup);
  // Only turns the unit on; an off flag leaves it as added.
  if (isInstanceEnabled()) applyEnabledState(true);
}

void ServiceAbstract::updateConfigurationWithAppSecret(
    std::optional<std::string> appSecret, std::optional<std::string> transmissionTargetToken) {
  const auto change = lockEnabledChanges();
  {
    std::lock_guard lock(mutex_);
    // Keeps the channel group, unit and started state, changing only the origin, the secret and
    // the token.
    startedFromApplication_ = true;
    appSecret_ = std::move(appSecret);
    defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
  }
  didUpdateConfiguration();
  if (isInstanceEnabled()) applyEnabledState(true);
}

std::shared_ptr<ChannelGroupProtocol> ServiceAbstract::channelGroup() const {
  std::lock_guard lock(mutex_);
  return channelGroup_;
}

std::shared_ptr<ChannelUnitProtocol> ServiceAbstract::channelUnit() const {
  std::lock_guard lock(channelUnitMutex_);
  return channelUnit_;
}

std::optional<std::string> ServiceAbstract::appSecret() const {
  std::lock_guard lock(mutex_);
  return appSecret_;
}

std::optional<std::string> ServiceAbstract::defaultTransmissionTargetToken() const {
  std::lock_guard lock(mutex_);
  return defaultTransmissionTargetToken_;
}

}  // namespace beacon
