// The single entry point of the log pipeline: it owns what its channel units share (one serial
// log queue, one log store, one Beacon ingestion), hands out a unit per log group, passes every
// unit event on to its own delegates, and spreads enable, pause and resume over the ingestion and
// every unit.
//
// Threads: `channels_` is guarded by its own mutex (units are added while services start, on one
// thread, and looked up, enabled, paused and resumed from others); the delegate set by its own.
// Neither lock is held while a unit, the ingestion or a delegate is called. The store is touched
// on the log queue only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "Beacon/Internals/Channel/ChannelUnitDefault.h"
#include "Beacon/Internals/Channel/DelegateSet.h"
#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "Beacon/Internals/Ingestion/BeaconIngestion.h"
#include "Beacon/Internals/SdkEnvironment.h"
#include "Beacon/Internals/Storage/Storage.h"
#include "platform/runtime/Dispatch.h"

namespace beacon {

inline constexpr const char* kChannelGroupQueueLabel = "com.glowmark.beacon.ChannelGroupQueue";

class ChannelGroupDefault final : public ChannelGroupProtocol,
                                  public ChannelDelegate,
                                  public std::enable_shared_from_this<ChannelGroupDefault> {
 public:
  // A Beacon ingestion on the client, with the log URL as base and the install id.
  static std::shared_ptr<ChannelGroupDefault> create(std::shared_ptr<HttpClientProtocol> httpClient,
                                                     const std::string& installId,
                                                     const std::string& logUrl,
                                                     const SdkEnvironment& environment);
  // The given ingestion (none: units of the group's ingestion drop every log), a new log store
  // in the environment's SDK directory, configured before this returns.
  static std::shared_ptr<ChannelGroupDefault> create(std::shared_ptr<BeaconIngestion> ingestion,
                                                     const SdkEnvironment& environment);
  // A store of the caller's (tests).
  static std::shared_ptr<ChannelGroupDefault> create(std::shared_ptr<BeaconIngestion> ingestion,
                                                     std::shared_ptr<Storage> storage,
                                                     const SdkEnvironment& environment);

  using ChannelGroupProtocol::addChannelUnitWithConfiguration;
  std::shared_ptr<ChannelUnitProtocol> addChannelUnitWithConfiguration(
      const std::optional<ChannelUnitConfiguration>& configuration) override;
  std::shared_ptr<ChannelUnitProtocol> addChannelUnitWithConfiguration(
      const std::optional<ChannelUnitConfiguration>& configuration,
      std::shared_ptr<IngestionProtocol> ingestion) override;
  std::shared_ptr<ChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) override;

  void addDelegate(const std::shared_ptr<ChannelDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<ChannelDelegate>& delegate) override;
  void setEnabled(bool isEnabled, bool deleteDataOnDisabled) override;
  void pauseWithIdentifyingObject(const IdentifyingObject& identifyingObject) override;
  void resumeWithIdentifyingObject(const IdentifyingObject& identifyingObject) override;

  std::optional<std::string> logUrl() const override;
  void setLogUrl(const std::string& logUrl) override;
  std::optional<std::string> appSecret() const override;
  void setAppSecret(std::optional<std::string> appSecret) override;
  void setMaxStorageSize(std::int64_t sizeInBytes,
                         std::function<void(bool)> completionHandler) override;

  // Ends the pipeline's work before the process exits: later logs are refused; every log handed
  // over before is stored (the log queue drained, the open group committed); the sends on the
  // wire get until the deadline, then are cancelled, their logs kept for the next start. When it
  // returns nothing touches the store and the log queue's thread has ended. True when every send
  // ended in time. Not on the log queue; a second call only answers false at once.
  bool shutdown(std::chrono::milliseconds deadline);
  bool isShutDown() const { return shutdownStarted_.load(); }

  // The cap on what waits in memory for the store, shared by the group's units.
  const std::shared_ptr<LogQueueLimit>& queueLimit() const { return queueLimit_; }

  const std::shared_ptr<BeaconIngestion>& ingestion() const { return ingestion_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const std::shared_ptr<platform::DispatchQueue>& logsDispatchQueue() const { return queue_; }
  std::vector<std::shared_ptr<ChannelUnitDefault>> channels() const;

  // The units' events, passed on to the group's delegates.
  void channelPrepareLog(ChannelProtocol& channel,
                         const std::shared_ptr<AbstractLog>& log) override;
  void channelDidPrepareLog(ChannelProtocol& channel, const std::shared_ptr<AbstractLog>& log,
                            const std::string& internalId, std::uint64_t flags) override;
  void channelDidCompleteEnqueueingLog(ChannelProtocol& channel,
                                       const std::shared_ptr<AbstractLog>& log,
                                       const std::string& internalId) override;
  void channelWillSendLog(ChannelProtocol& channel,
                          const std::shared_ptr<AbstractLog>& log) override;
  void channelDidSucceedSendingLog(ChannelProtocol& channel,
                                   const std::shared_ptr<AbstractLog>& log) override;
  void channelDidSetEnabled(ChannelProtocol& channel, bool isEnabled,
                            bool deleteDataOnDisabled) override;
  void channelDidFailSendingLog(ChannelProtocol& channel, const std::shared_ptr<AbstractLog>& log,
                                const std::optional<Error>& error) override;
  // True exactly when one of the group's delegates answers true; those after it are not asked.
  bool channelUnitShouldFilterLog(ChannelUnitProtocol& unit,
                                  const std::shared_ptr<AbstractLog>& log) override;
  void channelDidPauseWithIdentifyingObject(ChannelProtocol& channel,
                                            const IdentifyingObject& object) override;
  void channelDidResumeWithIdentifyingObject(ChannelProtocol& channel,
                                             const IdentifyingObject& object) override;

 private:
  ChannelGroupDefault(std::shared_ptr<BeaconIngestion> ingestion, std::shared_ptr<Storage> storage,
                      const SdkEnvironment& environment);

  const SdkEnvironment environment_;
  const std::shared_ptr<BeaconIngestion> ingestion_;
  const std::shared_ptr<Storage> storage_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<LogQueueLimit> queueLimit_;
  std::atomic<bool> shutdownStarted_{false};
  DelegateSet<ChannelDelegate> delegates_;
  mutable std::mutex channelsMutex_;
  std::vector<std::shared_ptr<ChannelUnitDefault>> channels_;
};

}  // namespace beacon
