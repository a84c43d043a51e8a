// The description of the device and application that produced a log: SDK, hardware, operating
// system, locale, time zone, screen, application version and identifier, and the wrapper SDK's
// fields when one is set. Every log carries one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Model/WrapperSdk.h"

namespace beacon {

class Device : public WrapperSdk {
 public:
  std::optional<std::string> sdkName;
  std::optional<std::string> sdkVersion;
  std::optional<std::string> model;
  std::optional<std::string> oemName;
  std::optional<std::string> osName;
  std::optional<std::string> osVersion;
  std::optional<std::string> osBuild;
  std::optional<std::int64_t> osApiLevel;
  std::optional<std::string> locale;
  // Minutes ahead of UTC.
  std::optional<std::int64_t> timeZoneOffset;
  // "<width>x<height>" in points.
  std::optional<std::string> screenSize;
  std::optional<std::string> appVersion;
  std::optional<std::string> carrierName;
  std::optional<std::string> carrierCountry;
  std::optional<std::string> appBuild;
  std::optional<std::string> appNamespace;

  // The wrapper fields, then the device fields in the order above; only those that are set.
  JsonObject serializeToDictionary() const override;
  // sdkName, sdkVersion, osName, osVersion, locale, timeZoneOffset, appVersion and appBuild must be
  // set; the first missing one is logged at VERBOSE.
  bool isValid() const override;

  // Equal when the other object is a device and every field is equal.
  bool isEqual(const WrapperSdk& other) const override;
  bool operator==(const Device& other) const { return isEqual(other); }

  std::string archiveClassName() const override { return "BKBCDevice"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Device> decode(const KeyedUnarchiver& coder);

  // Registers the archive classes of the device record and its history ("BKBCWrapperSdk",
  // "BKBCDevice", "BKBCHistoryInfo", "BKBCDeviceHistoryInfo"). Safe to call more than once.
  static void registerArchiveClasses();
};

}  // namespace beacon
