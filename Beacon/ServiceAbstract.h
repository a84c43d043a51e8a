// The base of every SDK service: its persisted enabled flag, whether and how it was started, and
// the channel unit it sends through, created from its configuration when the SDK starts it.
//
// A service "class" is its process-wide shared instance: the SDK is given a `ServiceClass` (the
// function that answers that instance) and calls the class operations (`isEnabled`,
// `setEnabled`) on it. The flag itself is read and written by `isInstanceEnabled` and
// `setInstanceEnabled`.
//
// Lock order: the SDK's lock (Beacon) before a service's lock, never the other way round. The SDK
// holds its lock while it enables or disables every service; a service never takes the SDK's lock
// while it holds its own: what it needs of the SDK's state (configured, enabled, pushing its own
// state) it reads without that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/ChannelDelegate.h"

namespace beacon {

class ServiceAbstract;

// A service type, as the SDK starts it: the function that answers its shared instance.
using ServiceClass = std::function<std::shared_ptr<ServiceAbstract>()>;

inline constexpr std::int64_t kDefaultServiceInitializationPriority = 500;

class ServiceAbstract : public std::enable_shared_from_this<ServiceAbstract> {
 public:
  virtual ~ServiceAbstract() = default;

  // --- What each service supplies
  // The log group of the service's unit; also names its persisted enabled flag.
  virtual std::string groupId() const = 0;
  // The name the start-service log and the "BEACON_DISABLE" variable use.
  virtual std::string serviceName() const = 0;
  virtual std::string logTag() const = 0;
  // The type's name in messages ("Analytics").
  virtual std::string className() const = 0;
  // The configuration of the service's channel unit; none for a service that sends no logs.
  virtual std::optional<ChannelUnitConfiguration> channelUnitConfiguration() const {
    return std::nullopt;
  }
  // Services with higher values start first.
  virtual std::int64_t initializationPriority() const {
    return kDefaultServiceInitializationPriority;
  }
  virtual bool isAppSecretRequired() const { return true; }

  // --- Class operations (on the shared instance)
  // Started, the SDK configured, and the flag on. Logs when the service cannot be used.
  bool isEnabled();
  // Refused (logged) when the service cannot be used, or when the SDK is disabled and is not
  // pushing its own state to its services.
  void setEnabled(bool isEnabled);

  // --- Instance operations
  // The persisted flag, "<groupId>IsEnabled"; on when absent.
  bool isInstanceEnabled() const;
  // Applies and persists a changed value; an unchanged one does nothing.
  virtual void setInstanceEnabled(bool isEnabled);
  // Enables the service's unit, or disables it deleting its pending logs. Services extend it and
  // call the base.
  virtual void applyEnabledState(bool isEnabled);
  // The SDK configured and the service started; otherwise logs the not-started error.
  bool canBeUsed();
  bool isAvailable() const;
  bool isStartedFromApplication() const;
  bool isStarted() const;

  // Called by the SDK once: keeps the group, secret and token, adds the service's unit, and
  // applies the enabled state when the flag is on.
  virtual void startWithChannelGroup(std::shared_ptr<ChannelGroupProtocol> channelGroup,
                                     std::optional<std::string> appSecret,
                                     std::optional<std::string> transmissionTargetToken,
                                     bool fromApplication);
  // An application starts a service that a library started before.
  virtual void updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                                std::optional<std::string> transmissionTargetToken);

  std::shared_ptr<ChannelGroupProtocol> channelGroup() const;
  std::shared_ptr<ChannelUnitProtocol> channelUnit() const;
  std::optional<std::string> appSecret() const;
  std::optional<std::string> defaultTransmissionTargetToken() const;
  // "<groupId>IsEnabled".
  std::string isEnabledKey() const;

 protected:
  ServiceAbstract() = default;

  // Guards the fields below and a subclass's own; taken after the SDK's lock, never before it.
  mutable std::recursive_mutex mutex_;

 private:
  bool startedFromApplication_ = false;
  bool started_ = false;
  std::shared_ptr<ChannelGroupProtocol> channelGroup_;
  // A lock of its own, taken last and for the read or write only: logs are handed to the unit
  // from threads that must not wait for the service's lock (the session tracker's).
  mutable std::mutex channelUnitMutex_;
  std::shared_ptr<ChannelUnitProtocol> channelUnit_;
  std::optional<std::string> appSecret_;
  std::optional<std::string> defaultTransmissionTargetToken_;
};

}  // namespace beacon
