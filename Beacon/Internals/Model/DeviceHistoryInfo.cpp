/*
 * Archives a device history entry as the base class's timestamp plus the device under its own key,
 * and decodes both back; decode gives no entry at all when the timestamp cannot be read.
 */
#include "Beacon/Internals/Model/DeviceHistoryInfo.h"

namespace beacon {
namespace {
constexpr const char* kDeviceKey = "deviceKey";
}  // namespace

void DeviceHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
  HistoryInfo::encodeWithCoder(coder);
  coder.encode(kDeviceKey, device);
}

std::shared_ptr<DeviceHistoryInfo> DeviceHistoryInfo::decode(const KeyedUnarchiver& coder) {
  auto info = std::make_shared<DeviceHistoryInfo>();
  if (!info->decodeTimestamp(coder)) return nullptr;
  info->device = std::const_pointer_cast<Device>(coder.decodeObjectOfClass<Device>(kDeviceKey));
  return info;
}

}  // namespace beacon
