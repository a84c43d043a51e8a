// The single entry point of the telemetry SDK. An application starts it once with its secret and
// the services it wants (`Beacon::start`); everything else hangs off the shared instance: the
// install id, the SDK-wide enabled and network switches (persisted), the ingestion base URL, the
// storage limit, the user id, the channel group with the SDK's own unit and the Relay route, the
// started services, and the one start-service log naming the services an application started.
//
// Every static operation acts on the shared instance and may be called from any thread. Refused
// calls log why and change nothing; a refused call with a completion gets false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
#include "Beacon/Internals/Channel/LogQueueLimit.h"
#include "Beacon/Internals/Channel/RelayChannelDelegate.h"
#include "Beacon/Logger.h"
#include "Beacon/Model/WrapperSdk.h"
#include "Beacon/ServiceAbstract.h"

namespace beacon {

inline constexpr const char* kBeaconGroupId = "Beacon";
inline constexpr std::int64_t kMinimumStorageSizeInBytes = 24 * 1024;
// The prefixed preference keys of the SDK.
inline constexpr const char* kInstallIdKey = "InstallId";
inline constexpr const char* kBeaconIsEnabledKey = "BeaconIsEnabled";
// The variable that forbids services: comma-separated service names, or "All".
inline constexpr const char* kDisableServicesVariable = "BEACON_DISABLE";
inline constexpr const char* kDisableAllServices = "All";

class Beacon {
 public:
  // --- Configuration and start
  // `appSecret` is the combined secret string: an app secret and, optionally, "target=<token>".
  static void configureWithAppSecret(const std::string& appSecret);
  static void configure();
  static void start(const std::string& appSecret, const std::vector<ServiceClass>& services);
  static void startWithServices(const std::vector<ServiceClass>& services);
  // Starts one more service with the secret and token given before.
  static void startService(const ServiceClass& service);
  static void startFromLibraryWithServices(const std::vector<ServiceClass>& services);
  // Configured, and once from the application.
  static bool isConfigured();
  static bool isRunningInBeaconTestLab();

  // --- Switches and settings
  static void setEnabled(bool isEnabled);
  // Configured (otherwise logged) and the persisted switch on.
  static bool isEnabled();
  // Persisted even before configuration; pauses or resumes every unit's sending.
  static void setNetworkRequestsAllowed(bool isAllowed);
  static bool isNetworkRequestsAllowed();
  static void setLogUrl(const std::string& logUrl);
  static std::optional<std::string> logUrl();
  // At least 24576 bytes, once per process, before the application configures the SDK.
  static void setMaxStorageSize(std::int64_t sizeInBytes,
                                std::function<void(bool)> completionHandler);
  static void setUserId(std::optional<std::string> userId);
  static std::optional<std::string> userId();
  // The installation id in its canonical upper-case text form.
  static std::string installIdString();
  static LogLevel logLevel();
  static void setLogLevel(LogLevel level);
  static LogHandler logHandler();
  static void setLogHandler(LogHandler handler);
  static void setWrapperSdk(std::shared_ptr<WrapperSdk> wrapperSdk);
  static std::shared_ptr<WrapperSdk> wrapperSdk();
  static void setCountryCode(std::optional<std::string> countryCode);
  static std::optional<std::string> countryCode();
  static bool isAppDelegateForwarderEnabled();
  // Whether a debugger was attached when first asked; the answer is kept for the process.
  static bool isDebuggerAttached();
  static std::string sdkVersion();
  static std::string logTag() { return kBeaconLogTag; }
  static std::string groupId() { return kBeaconGroupId; }

  // --- The shared instance
  static std::shared_ptr<Beacon> sharedInstance();
  // Lets the store finish what is queued and drops the instance; the next use creates a fresh one
  // (tests).
  static void resetSharedInstance();

  // --- Before the process exits
  // Stores every log tracked before the call (the log queue drained, the open group committed),
  // gives the sends on the wire until `deadline` and cancels the rest (their logs stay stored and
  // go with the next start), then ends the log queue's thread; no database handle stays open.
  // Later track calls are refused with a message, and the SDK cannot be started again in this
  // process. True when every send ended in time. A second call answers at once with the first's
  // answer. Refused (false, with a message) on the SDK's log queue or inside a delegate callback,
  // where waiting would wait on itself.
  static bool shutdown(std::chrono::milliseconds deadline);
  static bool isShutDown();
  // The cap on logs waiting in memory for the store (zero: the default, 20,000 logs or 32 MiB).
  // Before the SDK is configured; refused (false) after.
  static bool setLogQueueLimits(LogQueueLimits limits);

  // --- Used by the services and the rest of the SDK
  std::string installId();
  std::optional<std::string> appSecret() const;
  std::optional<std::string> defaultTransmissionTargetToken() const;
  std::shared_ptr<ChannelGroupDefault> channelGroup() const;
  std::shared_ptr<ChannelUnitProtocol> channelUnit() const;
  std::shared_ptr<RelayChannelDelegate> relayChannelDelegate() const;
  // These two read without the SDK's lock, so that a service may ask while it holds its own.
  bool isSdkConfigured() const { return sdkConfigured_.load(); }
  bool isConfiguredFromApplication() const { return configuredFromApplication_.load(); }
  // Configured; otherwise logs how to start the SDK.
  bool canBeUsed() const;
  // The persisted SDK-wide switch (on when absent); no lock and no message.
  bool isEnabledFlag() const;
  std::optional<std::string> instanceLogUrl() const;

  Beacon();
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;

 private:
  void startWithCombinedSecret(const std::optional<std::string>& combined,
                               const std::optional<std::vector<ServiceClass>>& services,
                               bool fromApplication);
  bool configureWithAppSecret(const std::optional<std::string>& appSecret,
                              const std::optional<std::string>& transmissionTargetToken,
                              bool fromApplication);
  void initializeChannelGroup();
  void startServices(const std::vector<ServiceClass>& services,
                     const std::optional<std::string>& appSecret,
                     const std::optional<std::string>& transmissionTargetToken,
                     bool fromApplication);
  bool startService(const ServiceClass& service, const std::optional<std::string>& appSecret,
                    const std::optional<std::string>& transmissionTargetToken,
                    bool fromApplication);
  static bool shouldDisable(const std::string& serviceName);
  void sendStartServiceLog(const std::vector<std::string>& serviceNames);
  void setEnabledInstance(bool isEnabled);
  bool isEnabledInstance() const;
  // The group follows the switch; on enabling, answers the names of the services started while
  // the SDK was off, for a start-service log to be sent once no lock is held.
  std::optional<std::vector<std::string>> applyPipelineEnabledState(bool isEnabled);
  void setNetworkRequestsAllowedInstance(bool isAllowed);
  void setLogUrlInstance(const std::string& logUrl);
  void setMaxStorageSizeInstance(std::int64_t sizeInBytes,
                                 std::function<void(bool)> completionHandler);
  void setUserIdInstance(std::optional<std::string> userId);

  // Locks, in the order they are taken: the switch lock, then a service's locks (see
  // ServiceAbstract.h), then the SDK's state lock, then the pipeline's own (log queue work,
  // ingestion, HTTP client, call).
  // - The switch lock makes configuration, service starts, the enabled switch and the network
  //   switch take turns, so that the persisted switches, the pipeline and the services end in the
  //   same state. It is never held while a log is enqueued, application code runs or the log
  //   queue is waited for: the logs a change decides to send go out after it is released.
  // - The state lock guards the fields below; nothing else is called while it is held.
  std::mutex switchMutex_;
  mutable std::mutex mutex_;
  std::atomic<bool> sdkConfigured_{false};
  std::atomic<bool> configuredFromApplication_{false};
  bool setMaxStorageSizeHasBeenCalled_ = false;
  std::optional<std::string> installId_;
  std::optional<std::string> logUrl_;
  std::shared_ptr<ChannelUnitProtocol> channelUnit_;
  std::shared_ptr<RelayChannelDelegate> relayChannelDelegate_;
  std::shared_ptr<ChannelGroupDefault> channelGroup_;
  std::vector<std::shared_ptr<ServiceAbstract>> services_;
  std::optional<std::vector<std::string>> startedServiceNames_;
  std::optional<std::string> appSecret_;
  std::optional<std::string> defaultTransmissionTargetToken_;
  std::optional<std::int64_t> requestedMaxStorageSizeInBytes_;
  std::optional<LogQueueLimits> requestedLogQueueLimits_;
  // Set once shutdown begins; its answer once it has ended.
  std::atomic<bool> shutDown_{false};
  std::optional<bool> shutdownResult_;
  std::function<void(bool)> maxStorageSizeCompletionHandler_;
};

}  // namespace beacon
