/*
 * Turns a device record into JSON and into archive form and back, checks that its required fields
 * are set, and compares two records. Each operation handles the wrapper fields first, through the
 * WrapperSdk base or its protected helpers, then the device fields in one fixed key order.
 * `encodeWithCoder` and `decode` must use the same keys, since a field is found again only by its
 * name. `registerArchiveClasses` binds each archived class name to its decode function, so that an
 * archive can rebuild these records.
 */
#include "Beacon/Model/Device.h"

#include <typeinfo>

#include "Beacon/Internals/Model/DeviceHistoryInfo.h"
#include "Beacon/Logger.h"

namespace beacon {

JsonObject Device::serializeToDictionary() const {
  JsonObject dict = WrapperSdk::serializeToDictionary();
  // Generic, so one helper serves both the string fields and the two integer ones; an unset field
  // adds no key, e.g. an unset osApiLevel leaves "osApiLevel" out entirely.
  auto put = [&dict](const char* key, const auto& value) {
    if (value) dict[key] = *value;
  };
  put("sdkName", sdkName);
  put("sdkVersion", sdkVersion);
  put("model", model);
  put("oemName", oemName);
  put("osName", osName);
  put("osVersion", osVersion);
  put("osBuild", osBuild);
  put("osApiLevel", osApiLevel);
  put("locale", locale);
  put("timeZoneOffset", timeZoneOffset);
  put("screenSize", screenSize);
  put("appVersion", appVersion);
  put("carrierName", carrierName);
  put("carrierCountry", carrierCountry);
  put("appBuild", appBuild);
  put("appNamespace", appNamespace);
  return dict;
}

bool Device::isValid() const {
  // WrapperSdk::isValid is called by qualified name, so this is the base check (shown returning
  // true), not a virtual re-entry.
  if (!WrapperSdk::isValid()) return false;
  // Only the first absent field in this order is reported: with both osName and locale unset, the
  // log names "osName" alone.
  const char* missing = nullptr;
  if (!sdkName) {
    missing = "sdkName";
  } else if (!sdkVersion) {
    missing = "sdkVersion";
  } else if (!osName) {
    missing = "osName";
  } else if (!osVersion) {
    missing = "osVersion";
  } else if (!locale) {
    missing = "locale";
  } else if (!timeZoneOffset) {
    missing = "timeZoneOffset";
  } else if (!appVersion) {
    missing = "appVersion";
  } else if (!appBuild) {
    missing = "appBuild";
  }
  if (missing == nullptr) return true;
  // archiveClassName() is virtual, so a subclass that overrides it is named in the message instead
  // of "BKBCDevice".
  BKLOG_VERBOSE(kBeaconLogTag, "{}: \"{}\" is not valid.", archiveClassName(), missing);
  return false;
}

bool Device::isEqual(const WrapperSdk& other) const {
  // Exact type match: a subclass of Device never equals a plain Device, and the static_cast below
  // is valid only because of this check.
  if (typeid(*this) != typeid(other)) return false;
  const auto& o = static_cast<const Device&>(other);
  return wrapperFieldsEqual(o) && sdkName == o.sdkName && sdkVersion == o.sdkVersion &&
         model == o.model && oemName == o.oemName && osName == o.osName &&
         osVersion == o.osVersion && osBuild == o.osBuild && osApiLevel == o.osApiLevel &&
         locale == o.locale && timeZoneOffset == o.timeZoneOffset && screenSize == o.screenSize &&
         appVersion == o.appVersion && carrierName == o.carrierName &&
         carrierCountry == o.carrierCountry && appBuild == o.appBuild &&
         appNamespace == o.appNamespace;
}

void Device::encodeWithCoder(KeyedArchiver& coder) const {
  WrapperSdk::encodeWithCoder(coder);
  // These keys must stay identical to those read in decode; renaming one here alone leaves that
  // field unset after a round trip.
  coder.encodeIfPresent("sdkName", sdkName);
  coder.encodeIfPresent("sdkVersion", sdkVersion);
  coder.encodeIfPresent("model", model);
  coder.encodeIfPresent("oemName", oemName);
  coder.encodeIfPresent("osName", osName);
  coder.encodeIfPresent("osVersion", osVersion);
  coder.encodeIfPresent("osBuild", osBuild);
  coder.encodeIfPresent("osApiLevel", osApiLevel);
  coder.encodeIfPresent("locale", locale);
  coder.encodeIfPresent("timeZoneOffset", timeZoneOffset);
  coder.encodeIfPresent("screenSize", screenSize);
  coder.encodeIfPresent("appVersion", appVersion);
  coder.encodeIfPresent("carrierName", carrierName);
  coder.encodeIfPresent("carrierCountry", carrierCountry);
  coder.encodeIfPresent("appBuild", appBuild);
  coder.encodeIfPresent("appNamespace", appNamespace);
}

std::shared_ptr<Device> Device::decode(const KeyedUnarchiver& coder) {
  // Wrapper fields are read first, matching the order encodeWithCoder writes them.
  auto device = std::make_shared<Device>();
  device->decodeWrapperFields(coder);
  device->sdkName = coder.decodeString("sdkName");
  device->sdkVersion = coder.decodeString("sdkVersion");
  device->model = coder.decodeString("model");
  device->oemName = coder.decodeString("oemName");
  device->osName = coder.decodeString("osName");
  device->osVersion = coder.decodeString("osVersion");
  device->osBuild = coder.decodeString("osBuild");
  // osApiLevel and timeZoneOffset are read as 64-bit integers, the rest as strings, matching their
  // declared types.
  device->osApiLevel = coder.decodeInt64("osApiLevel");
  device->locale = coder.decodeString("locale");
  device->timeZoneOffset = coder.decodeInt64("timeZoneOffset");
  device->screenSize = coder.decodeString("screenSize");
  device->appVersion = coder.decodeString("appVersion");
  device->carrierName = coder.decodeString("carrierName");
  device->carrierCountry = coder.decodeString("carrierCountry");
  device->appBuild = coder.decodeString("appBuild");
  device->appNamespace = coder.decodeString("appNamespace");
  return device;
}

void Device::registerArchiveClasses() {
  // The first two names match the archiveClassName values of WrapperSdk and Device, which is how
  // an encoded object is tied back to its decode function.
  KeyedArchive::registerClass("BKBCWrapperSdk", &WrapperSdk::decode);
  KeyedArchive::registerClass("BKBCDevice", &Device::decode);
  KeyedArchive::registerClass("BKBCHistoryInfo", &HistoryInfo::decode);
  KeyedArchive::registerClass("BKBCDeviceHistoryInfo", &DeviceHistoryInfo::decode);
}

}  // namespace beacon
