// The interfaces of the log pipeline's channels: a channel (a unit or the group) can be enabled,
// paused and resumed and has delegates; a channel unit takes logs of one log group; the channel
// group owns the units of a process. A channel delegate hears of every step a log takes.
//
// Pause lanes hold identifying objects weakly: any shared object can pause a channel, and one
// that ceases to exist no longer keeps it paused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/ChannelUnitConfiguration.h"
#include "Beacon/Internals/Model/AbstractLog.h"
#include "Beacon/Internals/Util/Types.h"

namespace beacon {

class ChannelDelegate;
class ChannelUnitProtocol;
class IngestionProtocol;

// An object that pauses a channel; compared by identity.
using IdentifyingObject = std::shared_ptr<const void>;

class ChannelProtocol {
 public:
  virtual ~ChannelProtocol() = default;

  virtual void addDelegate(const std::shared_ptr<ChannelDelegate>& delegate) = 0;
  virtual void removeDelegate(const std::shared_ptr<ChannelDelegate>& delegate) = 0;
  // Disabling with deletion also deletes the stored logs and discards new ones until enabled.
  virtual void setEnabled(bool isEnabled, bool deleteDataOnDisabled) = 0;
  virtual void pauseWithIdentifyingObject(const IdentifyingObject& identifyingObject) = 0;
  virtual void resumeWithIdentifyingObject(const IdentifyingObject& identifyingObject) = 0;
};

class ChannelUnitProtocol : public ChannelProtocol {
 public:
  // Completes and prepares the log on the caller's thread and stores it on the log queue.
  virtual void enqueueItem(const std::shared_ptr<AbstractLog>& log, std::uint64_t flags) = 0;
  // Holds back (or lets go) the stored logs of the token's transmission target.
  virtual void pauseSendingLogsWithToken(const std::string& token) = 0;
  virtual void resumeSendingLogsWithToken(const std::string& token) = 0;
  virtual ChannelUnitConfiguration configuration() const = 0;
};

class ChannelGroupProtocol : public ChannelProtocol {
 public:
  // A unit for the configuration with the group's ingestion.
  virtual std::shared_ptr<ChannelUnitProtocol> addChannelUnitWithConfiguration(
      const std::optional<ChannelUnitConfiguration>& configuration) = 0;
  // The same with another ingestion; the group's when none is given.
  virtual std::shared_ptr<ChannelUnitProtocol> addChannelUnitWithConfiguration(
      const std::optional<ChannelUnitConfiguration>& configuration,
      std::shared_ptr<IngestionProtocol> ingestion) = 0;
  // The first unit added for the group id, or none.
  virtual std::shared_ptr<ChannelUnitProtocol> channelUnitForGroupId(
      const std::string& groupId) = 0;
  virtual std::optional<std::string> logUrl() const = 0;
  virtual void setLogUrl(const std::string& logUrl) = 0;
  virtual std::optional<std::string> appSecret() const = 0;
  virtual void setAppSecret(std::optional<std::string> appSecret) = 0;
  // Changes the store's size cap on the log queue, after everything queued before.
  virtual void setMaxStorageSize(std::int64_t sizeInBytes,
                                 std::function<void(bool)> completionHandler) = 0;
};

// Every operation is optional: the defaults do nothing, and a filter question answers false.
// The channel is the unit that raised the event (the group passes its units' events on).
class ChannelDelegate {
 public:
  virtual ~ChannelDelegate() = default;

  virtual void channelGroupDidAddChannelUnit(ChannelGroupProtocol& /*group*/,
                                             const std::shared_ptr<ChannelUnitProtocol>& /*unit*/) {
  }
  // On the enqueueing thread: a valid log, before anything else; delegates may change it.
  virtual void channelPrepareLog(ChannelProtocol& /*channel*/,
                                 const std::shared_ptr<AbstractLog>& /*log*/) {}
  // On the enqueueing thread, right after, with the log's internal id.
  virtual void channelDidPrepareLog(ChannelProtocol& /*channel*/,
                                    const std::shared_ptr<AbstractLog>& /*log*/,
                                    const std::string& /*internalId*/, std::uint64_t /*flags*/) {}
  // On the log queue: the enqueue ended (filtered, refused, discarded or stored). A stored log is
  // reported once the commit holding it is done: it survives a crash from then on.
  virtual void channelDidCompleteEnqueueingLog(ChannelProtocol& /*channel*/,
                                               const std::shared_ptr<AbstractLog>& /*log*/,
                                               const std::string& /*internalId*/) {}
  virtual void channelWillSendLog(ChannelProtocol& /*channel*/,
                                  const std::shared_ptr<AbstractLog>& /*log*/) {}
  virtual void channelDidSucceedSendingLog(ChannelProtocol& /*channel*/,
                                           const std::shared_ptr<AbstractLog>& /*log*/) {}
  virtual void channelDidSetEnabled(ChannelProtocol& /*channel*/, bool /*isEnabled*/,
                                    bool /*deleteDataOnDisabled*/) {}
  virtual void channelDidFailSendingLog(ChannelProtocol& /*channel*/,
                                        const std::shared_ptr<AbstractLog>& /*log*/,
                                        const std::optional<Error>& /*error*/) {}
  // On the log queue: whether the log is to be dropped.
  virtual bool channelUnitShouldFilterLog(ChannelUnitProtocol& /*unit*/,
                                          const std::shared_ptr<AbstractLog>& /*log*/) {
    return false;
  }
  virtual void channelDidPauseWithIdentifyingObject(ChannelProtocol& /*channel*/,
                                                    const IdentifyingObject& /*object*/) {}
  virtual void channelDidResumeWithIdentifyingObject(ChannelProtocol& /*channel*/,
                                                     const IdentifyingObject& /*object*/) {}
};

}  // namespace beacon
