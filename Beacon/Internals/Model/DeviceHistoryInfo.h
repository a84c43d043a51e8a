// An entry of the device history: the device description that was current from `timestamp` on.
#pragma once

#include <memory>
#include <string>

#include "Beacon/Internals/Model/HistoryInfo.h"
#include "Beacon/Model/Device.h"

namespace beacon {

class DeviceHistoryInfo : public HistoryInfo {
 public:
  DeviceHistoryInfo() = default;
  DeviceHistoryInfo(platform::TimePoint timestamp, std::shared_ptr<Device> device)
      : HistoryInfo(timestamp), device(std::move(device)) {}

  std::shared_ptr<Device> device;

  std::string archiveClassName() const override { return "BKBCDeviceHistoryInfo"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // The device may be absent from the archive; the entry then has none.
  static std::shared_ptr<DeviceHistoryInfo> decode(const KeyedUnarchiver& coder);
};

}  // namespace beacon
