/*
 * Holds the fields that describe a wrapping SDK and its live-update package, each an optional
 * string, and turns them into JSON or archive form and back. The protected helpers
 * `wrapperFieldsEqual` and `decodeWrapperFields` carry the field-by-field work, so that Device can
 * reuse it. Device reuses the comparison after its own type check and the decoding inside its own
 * `decode`.
 */
#include "Beacon/Model/WrapperSdk.h"

#include <typeinfo>

namespace beacon {

// Each argument is taken by value and moved into its field.
WrapperSdk::WrapperSdk(std::optional<std::string> wrapperSdkVersion,
                       std::optional<std::string> wrapperSdkName,
                       std::optional<std::string> wrapperRuntimeVersion,
                       std::optional<std::string> liveUpdateReleaseLabel,
                       std::optional<std::string> liveUpdateDeploymentKey,
                       std::optional<std::string> liveUpdatePackageHash)
    : wrapperSdkVersion(std::move(wrapperSdkVersion)),
      wrapperSdkName(std::move(wrapperSdkName)),
      wrapperRuntimeVersion(std::move(wrapperRuntimeVersion)),
      liveUpdateReleaseLabel(std::move(liveUpdateReleaseLabel)),
      liveUpdateDeploymentKey(std::move(liveUpdateDeploymentKey)),
      liveUpdatePackageHash(std::move(liveUpdatePackageHash)) {}

JsonObject WrapperSdk::serializeToDictionary() const {
  // Starts from an explicit empty object, so a record with no field set still yields an object,
  // which Device's serialization then extends.
  JsonObject dict = JsonObject::object();
  auto put = [&dict](const char* key, const std::optional<std::string>& value) {
    if (value) dict[key] = *value;
  };
  put("wrapperSdkVersion", wrapperSdkVersion);
  put("wrapperSdkName", wrapperSdkName);
  put("wrapperRuntimeVersion", wrapperRuntimeVersion);
  put("liveUpdateReleaseLabel", liveUpdateReleaseLabel);
  put("liveUpdateDeploymentKey", liveUpdateDeploymentKey);
  put("liveUpdatePackageHash", liveUpdatePackageHash);
  return dict;
}

bool WrapperSdk::wrapperFieldsEqual(const WrapperSdk& other) const {
  // Optional comparison: two unset fields are equal, while an unset field and a set one are not,
  // even when the set one is empty.
  return wrapperSdkVersion == other.wrapperSdkVersion && wrapperSdkName == other.wrapperSdkName &&
         wrapperRuntimeVersion == other.wrapperRuntimeVersion &&
         liveUpdateReleaseLabel == other.liveUpdateReleaseLabel &&
         liveUpdateDeploymentKey == other.liveUpdateDeploymentKey &&
         liveUpdatePackageHash == other.liveUpdatePackageHash;
}

bool WrapperSdk::isEqual(const WrapperSdk& other) const {
  // A device is a wrapper SDK too, but never equal to a bare one (in either direction).
  return typeid(*this) == typeid(other) && wrapperFieldsEqual(other);
}

void WrapperSdk::encodeWithCoder(KeyedArchiver& coder) const {
  // Same keys as decodeWrapperFields; the two must change together.
  coder.encodeIfPresent("wrapperSdkVersion", wrapperSdkVersion);
  coder.encodeIfPresent("wrapperSdkName", wrapperSdkName);
  coder.encodeIfPresent("wrapperRuntimeVersion", wrapperRuntimeVersion);
  coder.encodeIfPresent("liveUpdateReleaseLabel", liveUpdateReleaseLabel);
  coder.encodeIfPresent("liveUpdateDeploymentKey", liveUpdateDeploymentKey);
  coder.encodeIfPresent("liveUpdatePackageHash", liveUpdatePackageHash);
}

void WrapperSdk::decodeWrapperFields(const KeyedUnarchiver& coder) {
  // Every wrapper field is overwritten, so a key missing from the archive replaces any earlier
  // value with the decoder's result.
  wrapperSdkVersion = coder.decodeString("wrapperSdkVersion");
  wrapperSdkName = coder.decodeString("wrapperSdkName");
  wrapperRuntimeVersion = coder.decodeString("wrapperRuntimeVersion");
  liveUpdateReleaseLabel = coder.decodeString("liveUpdateReleaseLabel");
  liveUpdateDeploymentKey = coder.decodeString("liveUpdateDeploymentKey");
  liveUpdatePackageHash = coder.decodeString("liveUpdatePackageHash");
}

std::shared_ptr<WrapperSdk> WrapperSdk::decode(const KeyedUnarchiver& coder) {
  // A bare wrapper record with only the six fields.
  auto sdk = std::make_shared<WrapperSdk>();
  sdk->decodeWrapperFields(coder);
  return sdk;
}

}  // namespace beacon
