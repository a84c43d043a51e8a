/*
 * Implements the SDK's shared entry point: each static call fetches the shared instance and
 * forwards to an instance method. Configuration stores the first secret and token, builds the
 * Relay delegate, channel group and the SDK's own unit once, then applies the persisted enabled
 * switch. Service starts are sorted by priority, and each is checked against configuration, secret
 * and an environment variable. The switch lock makes configuration, starts and switch changes take
 * turns, and the state lock guards fields only briefly. Start-service logs and enabled-state
 * notifications go out after the switch lock is released.
 */
#include "Beacon/Beacon.h"

#include <fmt/format.h>
#include <syslog.h>

#include <algorithm>

#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "Beacon/Internals/DelegateForwarder/AppDelegateForwarder.h"
#include "Beacon/Internals/DeviceTracker.h"
#include "Beacon/Internals/HttpClient/DependencyConfiguration.h"
#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/CallbackScope.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/LogUrl.h"
#include "platform/runtime/Once.h"
#include "platform/system/ProcessInfo.h"

namespace beacon {
namespace {

// A function-local static is built on first call (thread-safely since C++11), so the slot exists
// whichever translation unit reaches it first.
platform::SharedInstance<Beacon>& beaconSlot() {
  static platform::SharedInstance<Beacon> s;
  return s;
}

constexpr const char* kStartHint =
    "You need to call [BKBCBeacon start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first.";

// Strips leading and trailing whitespace; all-whitespace or empty text gives an empty string.
// Example: " ab " has first=1 and last=2, so the substring length is 2-1+1=2, giving "ab".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UUID in its canonical upper-case form, or nothing when the text is no UUID.
std::optional<std::string> canonicalUuid(const std::string& text) {
  // 36 is 32 hex digits plus 4 dashes.
  if (text.size() != 36) return std::nullopt;
  std::string upper = text;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    // Dashes sit at 8, 13, 18 and 23, the 8-4-4-4-12 grouping. Any other character must be hex,
    // and lower-case a-f is raised, so "0a1b…" comes back as "0A1B…".
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? upper[i] != '-' : !isHex(upper[i])) return std::nullopt;
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  return upper;
}

bool persistedFlag(std::string_view key) {
  // An absent key reads as true, so the enabled and network switches are on until something writes
  // them.
  return BeaconUserDefaults::shared()->boolForKey(key, true);
}

}  // namespace

// --- The shared instance -----------------------------------------------------------------------

std::shared_ptr<Beacon> Beacon::sharedInstance() {
  return beaconSlot().get();
}

void Beacon::resetSharedInstance() {
  // Work already queued for the store finishes first.
  if (const auto sdk = beaconSlot().peek()) {
    // Draining before the reset lets logs already handed to the queue reach the store before the
    // instance and its channel group are dropped.
    if (const auto group = sdk->channelGroup()) group->logsDispatchQueue()->drain();
  }
  beaconSlot().reset();
}

// --- Before the process exits ------------------------------------------------------------------

bool Beacon::shutdown(std::chrono::milliseconds deadline) {
  const auto sdk = sharedInstance();
  if (CallbackScope::active()) {
    BKLOG_ERROR(kBeaconLogTag,
                "Beacon::shutdown cannot be called from a delegate callback; not shut down.");
    return false;
  }
  const auto group = sdk->channelGroup();
  if (group && group->logsDispatchQueue()->isCurrent()) {
    BKLOG_ERROR(kBeaconLogTag,
                "Beacon::shutdown cannot be called from the SDK's log queue; not shut down.");
    return false;
  }
  {
    std::lock_guard lock(sdk->mutex_);
    // The exchange under the lock lets only the first caller go on. A second caller gets the
    // stored answer, or false while the first is still waiting, because shutdownResult_ stays
    // empty until the first call finishes.
    if (sdk->shutDown_.exchange(true)) return sdk->shutdownResult_.value_or(false);
  }
  // Runs without the state lock so other calls can still read the SDK's fields. With no group
  // (never configured), the shutdown counts as ended in time.
  const bool ended = group ? group->shutdown(deadline) : true;
  std::lock_guard lock(sdk->mutex_);
  sdk->shutdownResult_ = ended;
  return ended;
}

bool Beacon::isShutDown() {
  return sharedInstance()->shutDown_.load();
}

bool Beacon::setLogQueueLimits(LogQueueLimits limits) {
  const auto sdk = sharedInstance();
  std::lock_guard lock(sdk->mutex_);
  // The limits are read only once, when the group is published, so a request made after that could
  // no longer reach the queue.
  if (sdk->channelGroup_) {
    BKLOG_WARNING(kBeaconLogTag, "The log queue's limits can only be set before the SDK starts.");
    return false;
  }
  sdk->requestedLogQueueLimits_ = limits;
  return true;
}

Beacon::Beacon() {
  // Runs before any member reads the preferences, so the enabled switch and the install id are
  // read under migrated keys.
  BeaconUserDefaults::shared()->migrateKeys(beaconUserDefaultsMigrationTable(), "Beacon");
  // Every log class this process knows of (and the names older versions wrote) can be read
  // before the channel group first reads the store.
  registerKnownArchiveClasses();
}

// --- Start -------------------------------------------------------------------------------------

void Beacon::configureWithAppSecret(const std::string& appSecret) {
  // The combined string is split into app secret and token, and the call counts as coming from the
  // application.
  sharedInstance()->configureWithAppSecret(Utility::appSecretFrom(appSecret),
                                           Utility::transmissionTargetTokenFrom(appSecret), true);
}

void Beacon::configure() {
  // Configures with neither secret nor token; services that require an app secret are then refused
  // at start.
  sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, true);
}

void Beacon::start(const std::string& appSecret, const std::vector<ServiceClass>& services) {
  sharedInstance()->startWithCombinedSecret(appSecret, services, true);
}

void Beacon::startWithServices(const std::vector<ServiceClass>& services) {
  sharedInstance()->startWithCombinedSecret(std::nullopt, services, true);
}

void Beacon::startService(const ServiceClass& service) {
  if (!service) return;
  const auto sdk = sharedInstance();
  // Uses the secret and token already stored, which are the first ones configured.
  sdk->startServices({service}, sdk->appSecret(), sdk->defaultTransmissionTargetToken(), true);
}

void Beacon::startFromLibraryWithServices(const std::vector<ServiceClass>& services) {
  // A library start does not mark the SDK as configured from the application and never sends a
  // start-service log.
  sharedInstance()->startWithCombinedSecret(std::nullopt, services, false);
}

bool Beacon::isConfigured() {
  const auto sdk = sharedInstance();
  // A configuration made only by libraries answers false.
  return sdk->isSdkConfigured() && sdk->isConfiguredFromApplication();
}

bool Beacon::isRunningInBeaconTestLab() {
  // Only the exact value "1" counts; an absent or any other value gives false.
  return platform::ProcessInfo::shared()->environmentValue("RUNNING_IN_BEACON") == "1";
}

void Beacon::startWithCombinedSecret(const std::optional<std::string>& combined,
                                     const std::optional<std::vector<ServiceClass>>& services,
                                     bool fromApplication) {
  std::optional<std::string> appSecret;
  std::optional<std::string> token;
  if (combined) {
    appSecret = Utility::appSecretFrom(*combined);
    token = Utility::transmissionTargetTokenFrom(*combined);
  }
  // Services start only if configuration succeeded. For example, a second start from the
  // application fails at the check below and starts none of its services.
  if (configureWithAppSecret(appSecret, token, fromApplication) && services)
    startServices(*services, appSecret, token, fromApplication);
}

bool Beacon::configureWithAppSecret(const std::optional<std::string>& appSecret,
                                    const std::optional<std::string>& transmissionTargetToken,
                                    bool fromApplication) {
  // Spliced into the messages, e.g. "Beacon SDK configured from a library successfully."
  const char* origin = fromApplication ? "" : "from a library ";
  bool setDefaultLogLevel = false;
  std::optional<std::vector<std::string>> startServiceNames;
  {
    // Taken before the state lock, which is the documented lock order.
    const std::lock_guard change(switchMutex_);
    bool clearSession = false;
    {
      std::lock_guard lock(mutex_);
      if (shutDown_) {
        BKLOG_ERROR(kBeaconLogTag, "The SDK has shut down and cannot be configured again.");
        return false;
      }
      // The application may configure once, and libraries any number of times; a library
      // configuration does not block the application's.
      if (fromApplication && configuredFromApplication_) {
        BKLOG_ASSERT(kBeaconLogTag, "Beacon SDK has already been configured.");
        BKLOG_ASSERT(kBeaconLogTag, "Beacon SDK configuration {}failed.", origin);
        return false;
      }
      // The first stored secret wins. While none is stored, every configuration clears the session
      // id, also one that brings no secret.
      if (!appSecret_) {
        appSecret_ = appSecret;
        clearSession = true;
      }
      // The token follows the same first-one-wins rule.
      if (!defaultTransmissionTargetToken_)
        defaultTransmissionTargetToken_ = transmissionTargetToken;
    }
    if (clearSession) SessionContext::sharedInstance()->setSessionId(std::nullopt);
    // Loads the user id history.
    UserIdContext::sharedInstance();
    // Builds only the pieces still missing, but passes the stored secret to the group on every
    // call.
    initializeChannelGroup();
    // The new or existing group follows the persisted switch. When the switch is on, this returns
    // the names buffered while it was off, sent after the lock is released.
    startServiceNames = applyPipelineEnabledState(isEnabledFlag());
    sdkConfigured_ = true;
    // Once set, this stays true; a later library configuration cannot clear it.
    configuredFromApplication_ = configuredFromApplication_ || fromApplication;
    // Decided under the switch lock and applied after it is released.
    setDefaultLogLevel = !Logger::isUserDefinedLogLevel() &&
                         Utility::currentAppEnvironment() == kAppEnvironmentOther;
  }
  if (startServiceNames) sendStartServiceLog(*startServiceNames);
  if (setDefaultLogLevel) setLogLevel(LogLevel::Warning);
  BKLOG_INFO(kBeaconLogTag, "Beacon SDK configured {}successfully.", origin);
  return true;
}

void Beacon::initializeChannelGroup() {
  // Under the switch lock: one configuration at a time builds the pipeline. The objects are made
  // without the SDK's lock and published under it.
  const SdkEnvironment environment = SdkEnvironment::fromShared();
  std::optional<std::string> appSecret;
  std::optional<std::string> logUrl;
  std::shared_ptr<RelayChannelDelegate> relay;
  std::shared_ptr<ChannelGroupDefault> group;
  std::shared_ptr<ChannelUnitProtocol> unit;
  {
    std::lock_guard lock(mutex_);
    appSecret = appSecret_;
    logUrl = logUrl_;
    relay = relayChannelDelegate_;
    group = channelGroup_;
    unit = channelUnit_;
  }
  // Called after the snapshot block closes, because installId takes the state lock itself and
  // std::mutex is not recursive.
  const std::string id = installId();
  // The relay is built once. It gets the stored log URL only when no secret is stored, e.g. after
  // setLogUrl runs before a secret-less configuration.
  if (!relay) {
    // Without an app secret, the configured log URL is the Relay endpoint's.
    relay = std::make_shared<RelayChannelDelegate>(HttpClient::create(environment), id,
                                                   appSecret ? std::nullopt : logUrl, environment);
    std::lock_guard lock(mutex_);
    relayChannelDelegate_ = relay;
  }
  if (!group) {
    // A client supplied through DependencyConfiguration takes precedence; otherwise the default
    // client is made.
    std::shared_ptr<HttpClientProtocol> client = DependencyConfiguration::httpClient();
    if (!client) client = HttpClient::create(environment);
    group = ChannelGroupDefault::create(client, id, logUrl.value_or(kDefaultBeaconIngestionBaseUrl),
                                        environment);
    // The relay is added before the group is published, so no other thread can reach the group
    // without it.
    group->addDelegate(relay);
    std::optional<LogQueueLimits> limits;
    std::optional<std::int64_t> maxStorageSize;
    std::function<void(bool)> maxStorageSizeCompletion;
    {
      // What was asked before the group existed is taken when it is published, so that nothing
      // asked in between is lost.
      std::lock_guard lock(mutex_);
      channelGroup_ = group;
      limits = requestedLogQueueLimits_;
      maxStorageSize = requestedMaxStorageSizeInBytes_;
      maxStorageSizeCompletion = std::move(maxStorageSizeCompletionHandler_);
      // The handler is moved out and the field cleared, so a deferred completion is handed over at
      // most once.
      maxStorageSizeCompletionHandler_ = nullptr;
    }
    // Applied outside the state lock, on the group just published.
    if (limits) group->queueLimit()->setLimits(*limits);
    if (maxStorageSize)
      group->setMaxStorageSize(*maxStorageSize, std::move(maxStorageSizeCompletion));
  }
  // E.g. a library configures without a secret and the group is built with none; a later
  // application configuration with a secret reaches the group here.
  group->setAppSecret(appSecret);
  if (!unit) {
    // The SDK's own unit under group id "Beacon", through which start-service logs are enqueued.
    unit = group->addChannelUnitWithConfiguration(
        ChannelUnitConfiguration::defaultConfiguration(kBeaconGroupId));
    std::lock_guard lock(mutex_);
    channelUnit_ = unit;
  }
}

void Beacon::startServices(const std::vector<ServiceClass>& services,
                           const std::optional<std::string>& appSecret,
                           const std::optional<std::string>& transmissionTargetToken,
                           bool fromApplication) {
  // No message here. Only the single-service static start can reach this unconfigured, since the
  // combined-secret path starts services only after configuration succeeds.
  if (!isSdkConfigured()) return;
  struct Entry {
    ServiceClass type;
    std::shared_ptr<ServiceAbstract> instance;
  };
  std::vector<Entry> entries;
  for (const auto& type : services)
    entries.push_back({type, type ? type() : nullptr});
  // Higher priorities start first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto priority = [](const Entry& e) {
      return e.instance ? e.instance->initializationPriority() : INT64_MIN;
    };
    return priority(a) > priority(b);
  });
  std::string names;
  for (const auto& entry : entries) {
    if (!names.empty()) names += ", ";
    names += entry.instance ? entry.instance->className() : "(null)";
  }
  BKLOG_VERBOSE(kBeaconLogTag, "Start services {} from {}", names,
                fromApplication ? "an application" : "a library");

  std::vector<std::string> started;
  std::vector<std::shared_ptr<ServiceAbstract>> changed;
  {
    // Starts and the SDK's switch take turns; the logs the starts decided to send are handed over
    // once no lock is held.
    const std::lock_guard change(switchMutex_);
    for (const auto& entry : entries) {
      // Each start runs under the switch lock; the started ones are remembered so their
      // notifications run after it is released.
      if (startService(entry.type, appSecret, transmissionTargetToken, fromApplication)) {
        started.push_back(entry.instance->serviceName());
        changed.push_back(entry.instance);
      }
    }
  }
  // Notified outside the switch lock, as the lock rules in the header require.
  for (const auto& service : changed)
    service->didChangeEnabledState();
  if (started.empty()) {
    BKLOG_DEBUG(kBeaconLogTag, "No services have been started.");
  } else if (fromApplication) {
    sendStartServiceLog(started);
  }
}

bool Beacon::startService(const ServiceClass& service, const std::optional<std::string>& appSecret,
                          const std::optional<std::string>& transmissionTargetToken,
                          bool fromApplication) {
  const auto instance = service ? service() : nullptr;
  if (!instance) {
    BKLOG_ERROR(kBeaconLogTag, "Cannot start service {}. Provided value is nil or invalid.",
                "(null)");
    return false;
  }
  // An application start needs the application's own configuration; a library start accepts a
  // library-only one.
  if (!sdkConfigured_ || (fromApplication && !configuredFromApplication_)) {
    BKLOG_ERROR(kBeaconLogTag, "Beacon has not been configured so it couldn't start the service.");
    return false;
  }
  // Started by the application already (whether or not it is enabled now).
  if (fromApplication && instance->isStarted() && instance->isStartedFromApplication())
    return false;
  // An empty secret counts as no secret.
  if (instance->isAppSecretRequired() && (!appSecret || appSecret->empty())) {
    BKLOG_ERROR(kBeaconLogTag,
                "Cannot start service {}. Beacon was started without app secret, but the service "
                "requires it.",
                instance->className());
    return false;
  }
  if (shouldDisable(instance->serviceName())) {
    BKLOG_DEBUG(kBeaconLogTag,
                "Environment variable to disable service has been set; not starting service {}",
                instance->className());
    return false;
  }
  // A first start records the service in services_ so the enabled switch reaches it. A repeat
  // start from the application updates its configuration. A repeat from a library changes nothing
  // yet still counts as started.
  if (!instance->isStarted()) {
    std::shared_ptr<ChannelGroupDefault> group;
    {
      std::lock_guard lock(mutex_);
      services_.push_back(instance);
      group = channelGroup_;
    }
    // Started outside the state lock, with the group snapshot taken under it.
    instance->startWithChannelGroup(group, appSecret, transmissionTargetToken, fromApplication);
    // A service started while the SDK is disabled starts disabled.
    if (instance->isEnabled() && !isEnabledFlag()) instance->setEnabledFromSdk(false);
  } else if (fromApplication) {
    instance->updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
  }
  return true;
}

bool Beacon::shouldDisable(const std::string& serviceName) {
  const auto value = platform::ProcessInfo::shared()->environmentValue(kDisableServicesVariable);
  if (!value) return false;
  // Items are split at commas and trimmed. E.g. "Crashes, Analytics" matches "Crashes" and
  // "Analytics", and " All " matches every service.
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string item = trimmed(rest.substr(0, comma));
    if (item == serviceName || item == kDisableAllServices) return true;
    // The last item has been checked, and nothing matched.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void Beacon::sendStartServiceLog(const std::vector<std::string>& serviceNames) {
  std::shared_ptr<StartServiceLog> log;
  std::shared_ptr<ChannelUnitProtocol> unit;
  {
    std::lock_guard lock(mutex_);
    // isEnabledFlag takes no lock, so it can be read under the state lock. When the switch is off,
    // the names are kept and sent when it is turned on again.
    if (isEnabledFlag()) {
      log = std::make_shared<StartServiceLog>();
      log->setServices(serviceNames);
      // Marked by whether a default transmission target token was configured.
      log->setIsRelayEnabled(defaultTransmissionTargetToken_.has_value());
      unit = channelUnit_;
    } else {
      if (!startedServiceNames_) startedServiceNames_.emplace();
      startedServiceNames_->insert(startedServiceNames_->end(), serviceNames.begin(),
                                   serviceNames.end());
    }
  }
  // Enqueued outside the state lock. Without a unit the log is not sent.
  if (log && unit) unit->enqueueItem(log, 1);
}

// --- Enabled state -----------------------------------------------------------------------------

void Beacon::setEnabled(bool isEnabled) {
  sharedInstance()->setEnabledInstance(isEnabled);
}

bool Beacon::isEnabled() {
  return sharedInstance()->isEnabledInstance();
}

void Beacon::setEnabledInstance(bool isEnabled) {
  std::vector<std::shared_ptr<ServiceAbstract>> services;
  std::optional<std::vector<std::string>> startServiceNames;
  {
    const std::lock_guard change(switchMutex_);
    // An unconfigured SDK refuses the call with a message, and nothing is persisted.
    if (!canBeUsed()) return;
    // The switch is written before any service hears of it: a service's own change reads it
    // under the service's change lock, which the push below takes after this write.
    if (isEnabled != isEnabledFlag()) {
      BeaconUserDefaults::shared()->setObject(platform::plist::Value(isEnabled),
                                              kBeaconIsEnabledKey);
      // The pipeline changes only when the persisted value actually changes.
      startServiceNames = applyPipelineEnabledState(isEnabled);
    }
    {
      std::lock_guard lock(mutex_);
      services = services_;
    }
    // Every service follows, also when the switch did not change.
    for (const auto& service : services)
      service->setEnabledFromSdk(isEnabled);
  }
  // Notifications run after the switch lock is released.
  for (const auto& service : services)
    service->didChangeEnabledState();
  if (startServiceNames) sendStartServiceLog(*startServiceNames);
  BKLOG_INFO(kBeaconLogTag, "Beacon SDK {}.", isEnabled ? "enabled" : "disabled");
}

bool Beacon::isEnabledInstance() const {
  // An unconfigured SDK logs an error through canBeUsed and answers false.
  return canBeUsed() && isEnabledFlag();
}

bool Beacon::isEnabledFlag() const {
  return persistedFlag(kBeaconIsEnabledKey);
}

std::optional<std::vector<std::string>> Beacon::applyPipelineEnabledState(bool isEnabled) {
  if (!isEnabled) {
    // Disabling clears the device history, the session history except the current session, and the
    // user id history.
    DeviceTracker::sharedInstance()->clearDevices();
    SessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
    UserIdContext::sharedInstance()->clearUserIdHistory();
  }
  // Disabling deletes the logs waiting to be sent.
  if (const auto group = channelGroup()) group->setEnabled(isEnabled, true);
  if (!isEnabled) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The buffered names are returned and cleared in one step, so each is sent once; nullopt when
  // nothing was buffered.
  return std::exchange(startedServiceNames_, std::nullopt);
}

bool Beacon::canBeUsed() const {
  // Reads the atomic flag without a lock.
  if (sdkConfigured_) return true;
  BKLOG_ERROR(kBeaconLogTag, "Beacon SDK hasn't been configured. {}", kStartHint);
  return false;
}

// --- Network, log URL, storage and user id -----------------------------------------------------

void Beacon::setNetworkRequestsAllowed(bool isAllowed) {
  sharedInstance()->setNetworkRequestsAllowedInstance(isAllowed);
}

bool Beacon::isNetworkRequestsAllowed() {
  // Reads the persisted value directly, so it answers before configuration too, and true when the
  // value was never written.
  return persistedFlag(kNetworkRequestsAllowedKey);
}

void Beacon::setNetworkRequestsAllowedInstance(bool isAllowed) {
  // One change at a time: the persisted switch and the pause lane end in the same state.
  const std::lock_guard change(switchMutex_);
  BKLOG_INFO(kBeaconLogTag, "Beacon SDK network requests are {}.",
             isAllowed ? "allowed" : "forbidden");
  // Persisted before the configured check, so a call made before configuration still takes effect.
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(isAllowed),
                                          kNetworkRequestsAllowedKey);
  const auto group = channelGroup();
  if (!canBeUsed() || !group) return;
  // The same group object identifies both the pause and the resume made here.
  const IdentifyingObject self = group;
  if (isAllowed) {
    group->resumeWithIdentifyingObject(self);
  } else {
    group->pauseWithIdentifyingObject(self);
  }
}

void Beacon::setLogUrl(const std::string& logUrl) {
  sharedInstance()->setLogUrlInstance(logUrl);
}

std::optional<std::string> Beacon::logUrl() {
  return sharedInstance()->instanceLogUrl();
}

std::optional<std::string> Beacon::instanceLogUrl() const {
  std::lock_guard lock(mutex_);
  return logUrl_;
}

void Beacon::setLogUrlInstance(const std::string& logUrl) {
  // A URL no request could use is refused here, where it enters; the previous one stays.
  if (auto problem = logUrlProblem(logUrl)) {
    BKLOG_ERROR(kBeaconLogTag, "The log url is not changed: {}.", *problem);
    return;
  }
  std::shared_ptr<ChannelGroupDefault> group;
  std::shared_ptr<RelayChannelDelegate> relay;
  bool hasAppSecret = false;
  {
    std::lock_guard lock(mutex_);
    // Stored even before configuration; initializeChannelGroup picks it up when it builds the
    // group or relay.
    logUrl_ = logUrl;
    group = channelGroup_;
    relay = relayChannelDelegate_;
    hasAppSecret = appSecret_.has_value();
  }
  // Without a group, the stored URL is used when the group is built.
  if (!group) return;
  // With a stored secret the URL goes to the group; without one it goes to the Relay delegate.
  if (hasAppSecret) {
    BKLOG_INFO(kBeaconLogTag, "The log url of Beacon endpoint was changed to {}",
               HttpUtil::hidePasswordInUrl(logUrl));
    group->setLogUrl(logUrl);
  } else if (relay) {
    BKLOG_INFO(kBeaconLogTag, "The log url of Relay endpoint was changed to {}",
               HttpUtil::hidePasswordInUrl(logUrl));
    relay->setLogUrl(logUrl);
  }
}

void Beacon::setMaxStorageSize(std::int64_t sizeInBytes,
                               std::function<void(bool)> completionHandler) {
  sharedInstance()->setMaxStorageSizeInstance(sizeInBytes, std::move(completionHandler));
}

void Beacon::setMaxStorageSizeInstance(std::int64_t sizeInBytes,
                                       std::function<void(bool)> completionHandler) {
  // E.g. 20000 is below 24576 and is refused. The completion runs on the calling thread with
  // false.
  if (sizeInBytes < kMinimumStorageSizeInBytes) {
    if (completionHandler) completionHandler(false);
    BKLOG_WARNING(kBeaconLogTag, "Cannot set storage size to {} bytes, minimum value is {} bytes",
                  sizeInBytes, kMinimumStorageSizeInBytes);
    return;
  }
  bool refused = false;
  std::shared_ptr<ChannelGroupDefault> group;
  {
    std::lock_guard lock(mutex_);
    // The once-only flag is set before the configured check, so a call made after the application
    // configured still uses up the single chance.
    if (setMaxStorageSizeHasBeenCalled_) {
      BKLOG_WARNING(kBeaconLogTag,
                    "setMaxStorageSize:completionHandler: may only be called once per app launch");
      refused = true;
    } else {
      setMaxStorageSizeHasBeenCalled_ = true;
      if (configuredFromApplication_) {
        BKLOG_WARNING(kBeaconLogTag,
                      "Unable to set storage size after the application has configured Beacon");
        refused = true;
      }
    }
    if (!refused) {
      if (channelGroup_) {
        group = channelGroup_;
      } else {
        // Passed on when the group is created.
        requestedMaxStorageSizeInBytes_ = sizeInBytes;
        maxStorageSizeCompletionHandler_ = std::move(completionHandler);
      }
    }
  }
  if (refused) {
    if (completionHandler) completionHandler(false);
    return;
  }
  // Applied outside the state lock; the handler was moved into the field only when no group
  // existed.
  if (group) group->setMaxStorageSize(sizeInBytes, std::move(completionHandler));
}

void Beacon::setUserId(std::optional<std::string> userId) {
  sharedInstance()->setUserIdInstance(std::move(userId));
}

std::optional<std::string> Beacon::userId() {
  return UserIdContext::sharedInstance()->userId();
}

void Beacon::setUserIdInstance(std::optional<std::string> userId) {
  std::optional<std::string> appSecret;
  std::optional<std::string> token;
  {
    std::lock_guard lock(mutex_);
    if (!configuredFromApplication_) {
      BKLOG_ERROR(kBeaconLogTag,
                  "Beacon must be configured from application, libraries cannot call setUserId.");
      return;
    }
    appSecret = appSecret_;
    token = defaultTransmissionTargetToken_;
  }
  // Either an app secret or a token is enough.
  if (!appSecret && !token) {
    BKLOG_ERROR(kBeaconLogTag,
                "Beacon must be configured with a secret from application to call setUserId.");
    return;
  }
  if (userId) {
    // A null id clears without validation. A non-null id must pass each configured route's check,
    // and a failing one is dropped here without a message from this method.
    if (appSecret && !UserIdContext::isUserIdValidForBeacon(userId)) return;
    if (token && !UserIdContext::isUserIdValidForRelay(userId)) return;
  }
  UserIdContext::sharedInstance()->setUserId(std::move(userId));
}

// --- Install id and the rest -------------------------------------------------------------------

std::string Beacon::installIdString() {
  return sharedInstance()->installId();
}

std::string Beacon::installId() {
  {
    std::lock_guard lock(mutex_);
    // Fast path once an id is held in memory.
    if (installId_) return *installId_;
  }
  // Read, and when needed made and written, without the lock; the first id published wins and
  // only the thread that published a new one writes it.
  const auto defaults = BeaconUserDefaults::shared();
  std::optional<std::string> candidate;
  if (const auto stored = defaults->objectForKey(kInstallIdKey)) {
    // A non-string or non-UUID value is replaced. A lower-case UUID is upper-cased and used but
    // not rewritten, because made stays false.
    if (const auto text = stored->asString()) candidate = canonicalUuid(*text);
  }
  // Absent, or not a UUID: a new one replaces it.
  const bool made = !candidate;
  if (made) candidate = Utility::randomUuidString();
  bool publishedHere = false;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // Two threads may each make a candidate. The first to publish wins, and the other returns the
    // winner's id without writing.
    if (!installId_) {
      installId_ = candidate;
      publishedHere = true;
    }
    id = *installId_;
  }
  // Written outside the state lock, only by the thread that published a newly made id.
  if (made && publishedHere) defaults->setObject(platform::plist::Value(id), kInstallIdKey);
  return id;
}

std::optional<std::string> Beacon::appSecret() const {
  std::lock_guard lock(mutex_);
  return appSecret_;
}

std::optional<std::string> Beacon::defaultTransmissionTargetToken() const {
  std::lock_guard lock(mutex_);
  return defaultTransmissionTargetToken_;
}

std::shared_ptr<ChannelGroupDefault> Beacon::channelGroup() const {
  std::lock_guard lock(mutex_);
  return channelGroup_;
}

std::shared_ptr<ChannelUnitProtocol> Beacon::channelUnit() const {
  std::lock_guard lock(mutex_);
  return channelUnit_;
}

std::shared_ptr<RelayChannelDelegate> Beacon::relayChannelDelegate() const {
  std::lock_guard lock(mutex_);
  return relayChannelDelegate_;
}

LogLevel Beacon::logLevel() {
  return Logger::currentLogLevel();
}

void Beacon::setLogLevel(LogLevel level) {
  // Also marks the level as chosen by the user.
  Logger::setCurrentLogLevel(level);
  // Messages held back until the level was known go out now.
  DelegateForwarderBase::flushTraceBuffer();
}

LogHandler Beacon::logHandler() {
  return Logger::logHandler();
}

void Beacon::setLogHandler(LogHandler handler) {
  Logger::setLogHandler(std::move(handler));
}

void Beacon::setWrapperSdk(std::shared_ptr<WrapperSdk> wrapperSdk) {
  DeviceTracker::sharedInstance()->setWrapperSdk(std::move(wrapperSdk));
}

std::shared_ptr<WrapperSdk> Beacon::wrapperSdk() {
  return DeviceTracker::sharedInstance()->wrapperSdk();
}

void Beacon::setCountryCode(std::optional<std::string> countryCode) {
  DeviceTracker::sharedInstance()->setCountryCode(std::move(countryCode));
}

std::optional<std::string> Beacon::countryCode() {
  return DeviceTracker::sharedInstance()->countryCode();
}

bool Beacon::isAppDelegateForwarderEnabled() {
  return AppDelegateForwarder::sharedInstance()->isEnabled();
}

bool Beacon::isDebuggerAttached() {
  // The lambda runs once per process. A failed check is logged to syslog and kept as false.
  static const bool attached = [] {
    const auto answer = platform::ProcessInfo::shared()->isDebuggerAttached();
    if (!answer) {
      syslog(LOG_ERR, "%s",
             "[BKBCCrashes] ERROR: Checking for a running debugger via sysctl() failed.");
      return false;
    }
    return *answer;
  }();
  return attached;
}

std::string Beacon::sdkVersion() {
  return Utility::sdkVersion();
}

}  // namespace beacon
