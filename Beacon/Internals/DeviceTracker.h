// Builds the description of this device and application (`Device`) from the running system,
// keeps it until something it depends on changes, and keeps a short persisted history of earlier
// descriptions so that a log can be matched with the description that was current at its
// timestamp.
//
// Every operation runs under the tracker's own lock, taken once: the operations work through
// `...Locked` helpers that never take it again. It is taken before the lock of the process-wide
// values (the wrapper SDK and the country code) and the preferences' (the history is persisted
// under it); nothing else is called while it is held. The "up to date" flag is process-wide.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/DeviceHistoryInfo.h"
#include "Beacon/Model/Device.h"
#include "Beacon/Model/WrapperSdk.h"
#include "platform/runtime/Clock.h"

namespace beacon {

// The history keeps at most this many descriptions, dropping the oldest.
inline constexpr std::size_t kMaxDevicesHistoryCount = 5;
// The key of the archived history in the prefixed store.
inline constexpr const char* kPastDevicesKey = "PastDevices";

class DeviceTracker {
 public:
  static std::shared_ptr<DeviceTracker> sharedInstance();
  // Drops the shared tracker; also forgets the wrapper SDK and the country code and marks the
  // description stale.
  static void resetSharedInstance();

  // Loads the stored history (an absent or undecodable one is empty), then builds the current
  // description, which joins the history.
  DeviceTracker();
  DeviceTracker(const DeviceTracker&) = delete;
  DeviceTracker& operator=(const DeviceTracker&) = delete;

  // The current description. When there is none yet or it is stale, a fresh one is built, added
  // to the history at the current time (the oldest entry beyond five is dropped) and stored.
  std::shared_ptr<Device> device();
  // The description that was current at the timestamp: for none, or without any history, the
  // current one. A timestamp before every entry gives the oldest entry's description, one after
  // every entry the newest; otherwise the description of the entry before the first one not
  // earlier than the timestamp (so a timestamp equal to an entry's gives the entry before it).
  std::shared_ptr<Device> deviceForTimestamp(std::optional<platform::TimePoint> timestamp);
  // Keeps only the newest history entry, and stores the history.
  void clearDevices();

  // Sets the wrapper SDK whose fields every description carries. The newest history entry is
  // replaced by a description with the new fields.
  void setWrapperSdk(std::shared_ptr<WrapperSdk> wrapperSdk);
  std::shared_ptr<WrapperSdk> wrapperSdk() const;
  // Sets the country code reported as the carrier country; the next `device` builds afresh.
  void setCountryCode(std::optional<std::string> countryCode);
  std::optional<std::string> countryCode() const;

  // Marks the description stale: the next `device` builds afresh.
  static void refreshDeviceNextTime();

  // A fresh description of the device as it is now; marks the description up to date.
  std::shared_ptr<Device> updatedDevice();

  // A copy of the history, oldest first.
  std::vector<std::shared_ptr<DeviceHistoryInfo>> deviceHistory() const;

 private:
  void loadHistory();
  void storeHistory();
  // The current description, rebuilt and recorded when out of date; under the lock.
  std::shared_ptr<Device> deviceLocked();

  mutable std::mutex mutex_;
  std::shared_ptr<Device> device_;
  std::vector<std::shared_ptr<DeviceHistoryInfo>> deviceHistory_;  // sorted by timestamp
};

}  // namespace beacon
