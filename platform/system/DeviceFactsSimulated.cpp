/*
 * Each accessor locks the mutex and returns a copy of the matching field of the stored Facts, so a
 * test can change facts from one thread while code under test reads them from another.
 */
#include "platform/system/DeviceFactsSimulated.h"

namespace platform {

SimulatedDeviceFacts::Facts SimulatedDeviceFacts::facts() const {
  std::lock_guard lock(mutex_);
  // The whole set is returned as a copy, so later setFacts or update calls do not change what the
  // caller holds.
  return facts_;
}

void SimulatedDeviceFacts::setFacts(Facts facts) {
  std::lock_guard lock(mutex_);
  facts_ = std::move(facts);
}

std::optional<std::string> SimulatedDeviceFacts::model() const {
  std::lock_guard lock(mutex_);
  return facts_.model;
}

OperatingSystemVersion SimulatedDeviceFacts::operatingSystemVersion() const {
  std::lock_guard lock(mutex_);
  return facts_.operatingSystemVersion;
}

std::optional<std::string> SimulatedDeviceFacts::osBuild() const {
  std::lock_guard lock(mutex_);
  return facts_.osBuild;
}

std::vector<std::string> SimulatedDeviceFacts::preferredLanguages() const {
  std::lock_guard lock(mutex_);
  return facts_.preferredLanguages;
}

std::optional<std::string> SimulatedDeviceFacts::currentLocaleCountryCode() const {
  std::lock_guard lock(mutex_);
  return facts_.currentLocaleCountryCode;
}

// The instant is ignored, so one fixed offset answers for every time, with no daylight-saving
// change.
std::int64_t SimulatedDeviceFacts::timeZoneOffsetSeconds(TimePoint) const {
  std::lock_guard lock(mutex_);
  return facts_.timeZoneOffsetSeconds;
}

std::optional<ScreenSize> SimulatedDeviceFacts::mainScreenSize() const {
  std::lock_guard lock(mutex_);
  return facts_.mainScreenSize;
}

}  // namespace platform
