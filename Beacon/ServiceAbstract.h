// The base of every SDK service: its persisted enabled flag, whether and how it was started, and
// the channel unit it sends through, created from its configuration when the SDK starts it.
//
// A service "class" is its process-wide shared instance: the SDK is given a `ServiceClass` (the
// function that answers that instance) and calls the class operations (`isEnabled`,
// `setEnabled`) on it. The flag itself is read and written by `isInstanceEnabled` and
// `setInstanceEnabled`.
//
// Locks, in the order they are taken: the SDK's switch lock (Beacon.h), then a service's change
// lock, then a service's state lock, then the leaf locks below them (the channel unit's, a
// subclass's own, the preferences'). A service never takes an SDK lock while it holds one of its
// own: what it needs of the SDK's state (configured, the persisted switch) it reads without one.
// - The change lock serialises the service's start and its enabled changes: the check of the
//   SDK's switch, the application of the new state and the persisted flag. It is never held while
//   a log is enqueued or application code runs: what a change decides to send is handed over by
//   `didChangeEnabledState`, after the lock is released.
// - The state lock guards the fields; nothing else is called while it is held.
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
  // Refused (logged) when the service cannot be used, or when the SDK is disabled. The SDK's
  // switch is read under the change lock, and the SDK writes its switch before it pushes it to
  // its services (which takes that lock): a change that saw the SDK on is followed by the SDK's
  // push when the SDK is being switched off, so that the service never ends up on under an SDK
  // that is off.
  void setEnabled(bool isEnabled);
  // The SDK pushes its switch to the service: applied without checking the SDK's state. The caller
  // calls `didChangeEnabledState` once it holds no lock.
  void setEnabledFromSdk(bool isEnabled);
  // Tests only: runs at the start of every `setEnabled`, before anything is read or locked, so
  // that a test can put another thread's change exactly there. Empty to remove it.
  static void setEnabledSeamForTesting(std::function<void()> seam);

  // --- Instance operations
  // The persisted flag, "<groupId>IsEnabled"; on when absent.
  bool isInstanceEnabled() const;
  // Applies and persists a changed value; an unchanged one does nothing. The caller holds the
  // change lock.
  virtual void setInstanceEnabled(bool isEnabled);
  // Enables the service's unit, or disables it deleting its pending logs. Services extend it and
  // call the base. The caller holds the change lock (and not the state lock).
  virtual void applyEnabledState(bool isEnabled);
  // After a start or an enabled change, with no lock held: hands over the logs the change decided
  // to send.
  virtual void didChangeEnabledState() {}
  // The SDK configured and the service started; otherwise logs the not-started error.
  bool canBeUsed();
  bool isAvailable() const;
  bool isStartedFromApplication() const;
  bool isStarted() const;

  // Called by the SDK once: keeps the group, secret and token, adds the service's unit, lets the
  // service add its own (`didStartWithChannelGroup`), and applies the enabled state when the flag
  // is on; all under the change lock. The caller calls `didChangeEnabledState` afterwards.
  void startWithChannelGroup(std::shared_ptr<ChannelGroupProtocol> channelGroup,
                             std::optional<std::string> appSecret,
                             std::optional<std::string> transmissionTargetToken,
                             bool fromApplication);
  // An application starts a service that a library started before. The caller calls
  // `didChangeEnabledState` afterwards.
  void updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                        std::optional<std::string> transmissionTargetToken);

  std::shared_ptr<ChannelGroupProtocol> channelGroup() const;
  std::shared_ptr<ChannelUnitProtocol> channelUnit() const;
  std::optional<std::string> appSecret() const;
  std::optional<std::string> defaultTransmissionTargetToken() const;
  // "<groupId>IsEnabled".
  std::string isEnabledKey() const;

 protected:
  ServiceAbstract() = default;

  // Under the change lock, during the start, before the enabled state is applied.
  virtual void didStartWithChannelGroup(const std::shared_ptr<ChannelGroupProtocol>& /*group*/) {}
  // Under the change lock, after the secret and token of an application's start were taken.
  virtual void didUpdateConfiguration() {}
  std::unique_lock<std::mutex> lockEnabledChanges() const {
    return std::unique_lock<std::mutex>(changeMutex_);
  }

  // The state lock: guards the fields below and a subclass's own. Nothing is called while it is
  // held.
  mutable std::mutex mutex_;

 private:
  // The change lock (see above).
  mutable std::mutex changeMutex_;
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
