// What a transmission target adds to the events it sends: default event properties, and
// overrides of the application and user fields of its Compact Schema logs (inherited from the
// nearest ancestor that sets them), and optionally a device id.
//
// Threads: the fields have a lock of their own, a leaf: logs are filled on enqueueing threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "BeaconAnalytics/Model/EventProperties.h"

namespace beacon {

class AnalyticsTransmissionTarget;

class PropertyConfigurator final : public ChannelDelegate {
 public:
  explicit PropertyConfigurator(std::weak_ptr<AnalyticsTransmissionTarget> transmissionTarget);

  void setAppVersion(std::optional<std::string> appVersion);
  void setAppName(std::optional<std::string> appName);
  void setAppLocale(std::optional<std::string> appLocale);
  // Only an id valid for the Relay back end, kept in prefixed form ("c:" before an id without
  // ":"); an invalid one changes nothing.
  void setUserId(std::optional<std::string> userId);
  std::optional<std::string> appVersion() const;
  std::optional<std::string> appName() const;
  std::optional<std::string> appLocale() const;
  std::optional<std::string> userId() const;
  std::optional<std::string> deviceId() const;

  void setEventPropertyString(std::optional<std::string> value, std::optional<std::string> key);
  void setEventPropertyDouble(double value, std::optional<std::string> key);
  void setEventPropertyInt64(std::int64_t value, std::optional<std::string> key);
  void setEventPropertyBool(bool value, std::optional<std::string> key);
  void setEventPropertyDate(std::optional<platform::TimePoint> value,
                            std::optional<std::string> key);
  void removeEventPropertyForKey(const std::optional<std::string>& key);
  EventProperties eventPropertiesSnapshot() const;

  // Sends this device's id ("u:" and the machine's id) in the logs of the target.
  void collectDeviceId();
  static std::string getDeviceIdentifier();

  // Adds each default property whose name the set does not hold yet.
  void mergeTypedPropertiesWith(EventProperties& properties) const;

  // Fills the Compact Schema logs of its target, while the target is enabled.
  void channelPrepareLog(ChannelProtocol& channel,
                         const std::shared_ptr<AbstractLog>& log) override;

 private:
  const std::weak_ptr<AnalyticsTransmissionTarget> transmissionTarget_;
  mutable std::mutex mutex_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> appName_;
  std::optional<std::string> appLocale_;
  std::optional<std::string> userId_;
  std::optional<std::string> deviceId_;
  EventProperties eventProperties_;
};

}  // namespace beacon
