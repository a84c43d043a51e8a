#include "Beacon/ServiceAbstract.h"

#include <fmt/format.h>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"

namespace beacon {

// --- Class operations --------------------------------------------------------------------------

bool ServiceAbstract::isEnabled() {
  std::lock_guard lock(mutex_);
  return canBeUsed() && isInstanceEnabled();
}

void ServiceAbstract::setEnabled(bool isEnabled) {
  // The SDK's state is read before this service's lock is taken and without the SDK's lock, so
  // that this never waits for the SDK while the SDK waits for this service.
  const auto sdk = Beacon::sharedInstance();
  const bool sdkEnabled = sdk->isSdkConfigured() && sdk->isEnabledFlag();
  const bool sdkUpdating = sdk->isEnabledStateUpdating();
  std::lock_guard lock(mutex_);
  if (!canBeUsed()) return;
  if (!sdkEnabled && !sdkUpdating) {
    BKLOG_ERROR(logTag(),
                "The SDK is disabled. Re-enable the whole SDK from Beacon first before enabling {} "
                "service.",
                className());
    return;
  }
  setInstanceEnabled(isEnabled);
}

// --- Instance operations -----------------------------------------------------------------------

std::string ServiceAbstract::isEnabledKey() const {
  return fmt::format("{}IsEnabled", groupId());
}

bool ServiceAbstract::isInstanceEnabled() const {
  return BeaconUserDefaults::shared()->boolForKey(isEnabledKey(), true);
}

void ServiceAbstract::setInstanceEnabled(bool isEnabled) {
  std::lock_guard lock(mutex_);
  if (isEnabled == isInstanceEnabled()) return;
  applyEnabledState(isEnabled);
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(isEnabled), isEnabledKey());
}

void ServiceAbstract::applyEnabledState(bool isEnabled) {
  if (const auto unit = channelUnit()) unit->setEnabled(isEnabled, true);
}

bool ServiceAbstract::canBeUsed() {
  bool started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  if (Beacon::sharedInstance()->isSdkConfigured() && started) return true;
  BKLOG_ERROR(logTag(),
              "{} service hasn't been started. You need to call [BKBCBeacon "
              "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first.",
              className());
  return false;
}

bool ServiceAbstract::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInstanceEnabled() && started_;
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
  std::lock_guard lock(mutex_);
  startedFromApplication_ = fromApplication;
  channelGroup_ = std::move(channelGroup);
  appSecret_ = std::move(appSecret);
  defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
  started_ = true;
  if (const auto configuration = channelUnitConfiguration(); configuration && channelGroup_) {
    auto unit = channelGroup_->addChannelUnitWithConfiguration(configuration);
    std::lock_guard unitLock(channelUnitMutex_);
    channelUnit_ = std::move(unit);
  }
  if (isInstanceEnabled()) applyEnabledState(true);
}

void ServiceAbstract::updateConfigurationWithAppSecret(
    std::optional<std::string> appSecret, std::optional<std::string> transmissionTargetToken) {
  std::lock_guard lock(mutex_);
  startedFromApplication_ = true;
  appSecret_ = std::move(appSecret);
  defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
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
