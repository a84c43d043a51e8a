// Describes an SDK that wraps this one (a cross-platform layer and its live-update package).
// Every log's device record carries these fields when a wrapper is set.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/SerializableObject.h"

namespace beacon {

class WrapperSdk : public SerializableObject, public Model {
 public:
  WrapperSdk() = default;
  WrapperSdk(std::optional<std::string> wrapperSdkVersion,
             std::optional<std::string> wrapperSdkName,
             std::optional<std::string> wrapperRuntimeVersion,
             std::optional<std::string> liveUpdateReleaseLabel,
             std::optional<std::string> liveUpdateDeploymentKey,
             std::optional<std::string> liveUpdatePackageHash);

  std::optional<std::string> wrapperSdkVersion;
  std::optional<std::string> wrapperSdkName;
  std::optional<std::string> wrapperRuntimeVersion;
  std::optional<std::string> liveUpdateReleaseLabel;
  std::optional<std::string> liveUpdateDeploymentKey;
  std::optional<std::string> liveUpdatePackageHash;

  // The fields that are set, each under its own name.
  JsonObject serializeToDictionary() const override;
  bool isValid() const override { return true; }

  // Equal when the other object is of the same class and every field is equal.
  virtual bool isEqual(const WrapperSdk& other) const;
  bool operator==(const WrapperSdk& other) const { return isEqual(other); }

  std::string archiveClassName() const override { return "BKBCWrapperSdk"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<WrapperSdk> decode(const KeyedUnarchiver& coder);

 protected:
  bool wrapperFieldsEqual(const WrapperSdk& other) const;
  void decodeWrapperFields(const KeyedUnarchiver& coder);
};

}  // namespace beacon
