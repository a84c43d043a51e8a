/*
 * Builds the Device description from system facts, the main bundle and two process-wide values,
 * and records each rebuilt description in a timestamp-sorted history. That history is persisted as
 * one keyed archive in the SDK's preferences. A description is rebuilt only when the tracker has
 * none or the process-wide up-to-date flag is false; the country-code and wrapper-SDK setters and
 * refreshDeviceNextTime clear the flag, and updatedDevice sets it. Public members take the tracker
 * lock once and work through helpers that assume it is held.
 */
#include "Beacon/Internals/DeviceTracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/runtime/Once.h"
#include "platform/system/Bundle.h"
#include "platform/system/DeviceFacts.h"

namespace beacon {
namespace {

constexpr const char* kOemName = "Apple";
constexpr const char* kOsName = "macOS";
constexpr const char* kUnknown = "Unknown";
// The language of a system that names none (the C locale's).
constexpr const char* kFallbackLanguage = "en";

platform::SharedInstance<DeviceTracker>& deviceTrackerSlot() {
  static platform::SharedInstance<DeviceTracker> slot;
  return slot;
}

// What every tracker shares. Written under a tracker's lock; the mutex only orders the values
// for readers.
struct ProcessWideState {
  std::mutex mutex;
  std::shared_ptr<WrapperSdk> wrapperSdk;
  std::optional<std::string> countryCode;
};

ProcessWideState& processWide() {
  // Allocated once and never destroyed, so it outlives every tracker, including one reset away.
  static auto* state = new ProcessWideState();
  return *state;
}

std::atomic<bool>& deviceUpToDate() {
  // Shared by every tracker, so refreshDeviceNextTime can be static and a reset tracker starts
  // stale.
  static std::atomic<bool> upToDate{false};
  return upToDate;
}

// "language[-Script]_COUNTRY" from the first preferred language that names a language; the
// country of the system locale when that language names none.
std::string localeIdentifier(const platform::DeviceFacts& facts) {
  platform::LocaleComponents preferred;
  for (const std::string& language : facts.preferredLanguages()) {
    preferred = platform::LocaleComponents::parse(language);
    // Entries that name no language are skipped; the first one naming a language wins even if
    // later ones name a country.
    if (!preferred.languageCode.empty()) break;
  }
  if (preferred.languageCode.empty()) preferred = {kFallbackLanguage, std::nullopt, std::nullopt};
  const std::string script =
      preferred.scriptCode ? fmt::format("-{}", *preferred.scriptCode) : std::string();
  std::optional<std::string> country = preferred.countryCode;
  if (!country) country = facts.currentLocaleCountryCode();
  // Without any country the identifier is the language alone, still a valid locale.
  if (!country || country->empty()) return fmt::format("{}{}", preferred.languageCode, script);
  // For example language "zh", script "Hant" and country "TW" give "zh-Hant_TW"; "fr" with no
  // script or country, on a system locale with country "CA", gives "fr_CA".
  return fmt::format("{}{}_{}", preferred.languageCode, script, *country);
}

// Truncated toward zero like a C cast, but defined for every input.
int truncatedToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  // For example 1440.9 gives 1440, -0.5 gives 0, and 1e12 gives the largest int.
  return static_cast<int>(value);
}

std::optional<std::string> infoString(const platform::Bundle& bundle, const std::string& key) {
  auto value = bundle.objectForInfoDictionaryKey(key);
  // An absent key or a value of any other type gives no string at all.
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

bool earlier(const std::shared_ptr<DeviceHistoryInfo>& a,
             const std::shared_ptr<DeviceHistoryInfo>& b) {
  // Strict order: sorting keeps entries with equal timestamps in their stored order, and
  // upper_bound puts a new entry after every entry with the same time.
  return a->timestamp < b->timestamp;
}

}  // namespace

std::shared_ptr<DeviceTracker> DeviceTracker::sharedInstance() {
  return deviceTrackerSlot().get();
}

void DeviceTracker::resetSharedInstance() {
  deviceTrackerSlot().reset();
  {
    auto& state = processWide();
    std::lock_guard lock(state.mutex);
    state.wrapperSdk.reset();
    state.countryCode.reset();
  }
  deviceUpToDate().store(false);
}

DeviceTracker::DeviceTracker() {
  static std::once_flag registered;
  // The archive classes are registered once per process, before the first history is unarchived.
  std::call_once(registered, [] { Device::registerArchiveClasses(); });
  // deviceLocked expects the tracker lock, so it is held for the load and the first build.
  std::lock_guard lock(mutex_);
  loadHistory();
  deviceLocked();
}

void DeviceTracker::loadHistory() {
  deviceHistory_.clear();
  auto stored = BeaconUserDefaults::shared()->objectForKey(kPastDevicesKey);
  if (!stored || !stored->isData()) return;
  auto root = Utility::unarchiveKeyedData(std::span<const std::uint8_t>(*stored->asData()));
  if (!root) return;
  const auto* entries = root->get<ArchiveArray>();
  if (entries == nullptr) return;
  for (const auto& value : *entries) {
    // An entry is only of use with a device.
    auto entry = value.object<DeviceHistoryInfo>();
    if (entry && entry->device) {
      // The cast is needed because object() gives a pointer to const and the history keeps mutable
      // entries.
      deviceHistory_.push_back(std::const_pointer_cast<DeviceHistoryInfo>(entry));
    }
  }
  // Lookups and insertions search the list, so it must be in order whatever was stored.
  std::stable_sort(deviceHistory_.begin(), deviceHistory_.end(), earlier);
}

void DeviceTracker::storeHistory() {
  ArchiveArray entries;
  entries.reserve(deviceHistory_.size());
  for (const auto& entry : deviceHistory_)
    entries.emplace_back(entry);
  // When archiving fails, nothing is written and the previously stored history stays as it was.
  if (auto bytes = Utility::archiveKeyedData(ArchiveValue(std::move(entries)))) {
    BeaconUserDefaults::shared()->setObject(platform::plist::Value(std::move(*bytes)),
                                            kPastDevicesKey);
  }
}

std::shared_ptr<Device> DeviceTracker::device() {
  std::lock_guard lock(mutex_);
  return deviceLocked();
}

std::shared_ptr<Device> DeviceTracker::deviceLocked() {
  if (!device_ || !deviceUpToDate().load()) {
    device_ = updatedDevice();
    auto entry = std::make_shared<DeviceHistoryInfo>(platform::Clock::shared()->now(), device_);
    // Inserted by time rather than appended, so the list stays sorted even if the clock went back.
    deviceHistory_.insert(
        std::upper_bound(deviceHistory_.begin(), deviceHistory_.end(), entry, earlier), entry);
    // With six entries after the insert, the oldest one is erased, leaving five.
    while (deviceHistory_.size() > kMaxDevicesHistoryCount)
      deviceHistory_.erase(deviceHistory_.begin());
    storeHistory();
  }
  return device_;
}

std::shared_ptr<Device> DeviceTracker::deviceForTimestamp(
    std::optional<platform::TimePoint> timestamp) {
  std::lock_guard lock(mutex_);
  if (!timestamp || deviceHistory_.empty()) return deviceLocked();
  const auto first = std::lower_bound(deviceHistory_.begin(), deviceHistory_.end(), *timestamp,
                                      [](const std::shared_ptr<DeviceHistoryInfo>& entry,
                                         platform::TimePoint t) { return entry->timestamp < t; });
  const auto index = static_cast<std::size_t>(first - deviceHistory_.begin());
  // With entries at times 10, 20 and 30, a timestamp of 25 finds index 2 and gives the entry at
  // 20, while 5 gives the entry at 10.
  if (index == 0) return deviceHistory_.front()->device;
  if (index == deviceHistory_.size()) return deviceHistory_.back()->device;
  return deviceHistory_[index - 1]->device;
}

void DeviceTracker::clearDevices() {
  std::lock_guard lock(mutex_);
  if (deviceHistory_.size() > 1)
    deviceHistory_.erase(deviceHistory_.begin(), deviceHistory_.end() - 1);
  // The history is stored even when it had one entry or none and nothing was removed.
  storeHistory();
}

void DeviceTracker::setWrapperSdk(std::shared_ptr<WrapperSdk> wrapperSdk) {
  std::lock_guard lock(mutex_);
  {
    auto& state = processWide();
    // Taken inside the tracker lock, the same order every member uses, so the two locks never wait
    // on each other.
    std::lock_guard stateLock(state.mutex);
    state.wrapperSdk = std::move(wrapperSdk);
  }
  deviceUpToDate().store(false);
  // The description built next replaces the newest one rather than adding to the history.
  if (!deviceHistory_.empty()) deviceHistory_.pop_back();
  // The rebuilt description is stamped with the current time, not with the time of the entry it
  // replaces.
  deviceLocked();
}

std::shared_ptr<WrapperSdk> DeviceTracker::wrapperSdk() const {
  std::lock_guard lock(mutex_);
  auto& state = processWide();
  std::lock_guard stateLock(state.mutex);
  return state.wrapperSdk;
}

void DeviceTracker::setCountryCode(std::optional<std::string> countryCode) {
  std::lock_guard lock(mutex_);
  {
    auto& state = processWide();
    std::lock_guard stateLock(state.mutex);
    state.countryCode = std::move(countryCode);
  }
  // Unlike setWrapperSdk, nothing is rebuilt or added to the history until the next device call.
  deviceUpToDate().store(false);
}

std::optional<std::string> DeviceTracker::countryCode() const {
  std::lock_guard lock(mutex_);
  auto& state = processWide();
  std::lock_guard stateLock(state.mutex);
  return state.countryCode;
}

void DeviceTracker::refreshDeviceNextTime() {
  deviceUpToDate().store(false);
}

std::shared_ptr<Device> DeviceTracker::updatedDevice() {
  // Touches no field of the tracker: the process-wide values have their own lock.
  const auto facts = platform::DeviceFacts::shared();
  const auto bundle = platform::Bundle::main();
  auto device = std::make_shared<Device>();

  device->sdkName = Utility::sdkName();
  device->sdkVersion = Utility::sdkVersion();
  device->model = facts->model().value_or(kUnknown);
  device->oemName = kOemName;
  device->osName = kOsName;
  const platform::OperatingSystemVersion os = facts->operatingSystemVersion();
  device->osVersion = fmt::format("{}.{}.{}", os.majorVersion, os.minorVersion, os.patchVersion);
  device->osBuild = facts->osBuild().value_or(kUnknown);
  device->locale = localeIdentifier(*facts);
  // Whole minutes, truncated toward zero (integer division does exactly that).
  device->timeZoneOffset = facts->timeZoneOffsetSeconds(platform::Clock::shared()->now()) / 60;
  if (auto screen = facts->mainScreenSize()) {
    device->screenSize =
        fmt::format("{}x{}", truncatedToInt(screen->width), truncatedToInt(screen->height));
  } else {
    // Without a main screen the size is reported as "0x0" rather than left empty.
    device->screenSize = "0x0";
  }
  device->appVersion = infoString(*bundle, "CFBundleShortVersionString");
  device->carrierName = std::nullopt;
  device->appBuild = infoString(*bundle, "CFBundleVersion");
  // An empty bundle identifier leaves appNamespace as it was on the new description.
  if (std::string identifier = bundle->bundleIdentifier(); !identifier.empty()) {
    device->appNamespace = std::move(identifier);
  }

  {
    auto& state = processWide();
    // All process-wide values are copied under one hold of their lock, so a description never
    // mixes two states.
    std::lock_guard stateLock(state.mutex);
    device->carrierCountry = state.countryCode;
    if (const auto& sdk = state.wrapperSdk) {
      device->wrapperSdkVersion = sdk->wrapperSdkVersion;
      device->wrapperSdkName = sdk->wrapperSdkName;
      device->wrapperRuntimeVersion = sdk->wrapperRuntimeVersion;
      device->liveUpdateReleaseLabel = sdk->liveUpdateReleaseLabel;
      device->liveUpdateDeploymentKey = sdk->liveUpdateDeploymentKey;
      device->liveUpdatePackageHash = sdk->liveUpdatePackageHash;
    }
  }
  deviceUpToDate().store(true);
  return device;
}

std::vector<std::shared_ptr<DeviceHistoryInfo>> DeviceTracker::deviceHistory() const {
  std::lock_guard lock(mutex_);
  // The vector is copied but the entries are shared pointers, so the same entry objects are
  // returned.
  return deviceHistory_;
}

}  // namespace beacon
