// Routes logs that carry transmission target tokens to the Relay back end. For every ordinary
// channel unit it adds a sibling unit ("<group id>/relay") that sends through the Relay ingestion;
// it keeps token-bearing logs away from the ordinary units, converts them into Compact Schema
// logs (one per token) for the sibling, stamps each with its tenant's epoch and sequence number
// and the install id, and makes each sibling follow its unit's enable, disable, pause and resume.
//
// Threads: the callbacks come from the enqueueing threads (preparation), the log queue
// (filtering) and the threads that add, enable and pause units. The sibling table and the epoch
// table each have a lock of their own, held only to read or change the table, never while a unit
// or the group is called (a unit's enqueue calls this delegate back).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "Beacon/Internals/Ingestion/RelayIngestion.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Internals/SdkEnvironment.h"

namespace beacon {

inline constexpr const char* kRelayGroupIdSuffix = "/relay";
// The pattern a Compact Schema event name must match over its whole length: 4 to 100 letters,
// digits, "_" and single dots, starting with a letter or digit and not ending with a dot.
inline constexpr const char* kCSLogNamePattern =
    R"(^[a-zA-Z0-9]((\.(?!(\.|$)))|[_a-zA-Z0-9]){3,99}$)";

class RelayChannelDelegate final : public ChannelDelegate {
 public:
  // `installId` is the installation id in its canonical text form; without a base URL the
  // default Relay endpoint is used.
  RelayChannelDelegate(std::shared_ptr<HttpClientProtocol> httpClient, std::string installId,
                       const std::optional<std::string>& baseUrl);
  RelayChannelDelegate(std::shared_ptr<HttpClientProtocol> httpClient, std::string installId,
                       const std::optional<std::string>& baseUrl,
                       const SdkEnvironment& environment);

  // Moves the Relay ingestion to a new base URL.
  void setLogUrl(const std::string& logUrl);

  void channelGroupDidAddChannelUnit(ChannelGroupProtocol& group,
                                     const std::shared_ptr<ChannelUnitProtocol>& unit) override;
  void channelPrepareLog(ChannelProtocol& channel,
                         const std::shared_ptr<AbstractLog>& log) override;
  void channelDidPrepareLog(ChannelProtocol& channel, const std::shared_ptr<AbstractLog>& log,
                            const std::string& internalId, std::uint64_t flags) override;
  bool channelUnitShouldFilterLog(ChannelUnitProtocol& unit,
                                  const std::shared_ptr<AbstractLog>& log) override;
  void channelDidSetEnabled(ChannelProtocol& channel, bool isEnabled,
                            bool deleteDataOnDisabled) override;
  void channelDidPauseWithIdentifyingObject(ChannelProtocol& channel,
                                            const IdentifyingObject& object) override;
  void channelDidResumeWithIdentifyingObject(ChannelProtocol& channel,
                                             const IdentifyingObject& object) override;

  static bool isRelayGroup(const std::string& groupId);
  // A log with tokens that is not itself a Compact Schema log.
  static bool shouldSendLogToRelay(const AbstractLog& log);
  // Whether the log's name is valid; the reason is logged at ERROR when it is not.
  static bool validateLog(const CompactSchemaLog& log);
  static bool validateLogName(const std::optional<std::string>& name);

  const std::shared_ptr<RelayIngestion>& relayIngestion() const { return relayIngestion_; }
  // The sibling of the unit with that group id, or none.
  std::shared_ptr<ChannelUnitProtocol> relayChannelForGroupId(const std::string& groupId) const;
  // The epoch and last sequence number of a tenant, if it has one.
  std::optional<CSEpochAndSeq> epochAndSeqForIKey(const std::string& iKey) const;

 private:
  // Nothing for a valid name, otherwise the error's description.
  static std::optional<std::string> nameError(const std::optional<std::string>& name);

  const std::string installId_;
  const std::shared_ptr<RelayIngestion> relayIngestion_;

  mutable std::mutex relayChannelsMutex_;
  std::map<std::string, std::shared_ptr<ChannelUnitProtocol>> relayChannels_;

  mutable std::mutex epochsMutex_;
  std::map<std::string, CSEpochAndSeq> epochsAndSeqsByIKey_;
};

}  // namespace beacon
