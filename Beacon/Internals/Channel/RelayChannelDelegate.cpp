/*
 * Pairs each ordinary channel unit with a relay sibling and moves token-bearing logs onto that
 * sibling. When a unit is added, a sibling whose group id carries the relay suffix is created on
 * the same group and recorded under the unit's group id. Enable, pause and resume on a unit are
 * forwarded to its sibling. On enqueue, `channelDidPrepareLog` converts token-bearing logs into
 * Compact Schema logs for the sibling, and `channelPrepareLog` stamps them with a per-iKey epoch
 * and sequence. `channelUnitShouldFilterLog` keeps such logs off ordinary units and drops badly
 * named ones on relay units; two separate mutexes guard the sibling and epoch tables.
 */
#include "Beacon/Internals/Channel/RelayChannelDelegate.h"

#include <fmt/format.h>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

constexpr const char* kLogValidationFailed = "Log validation failed.";

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name pattern, checked by hand: the pattern needs a look-ahead, which the masking matcher
// does not offer, and a name check needs no general matcher.
bool matchesNamePattern(const std::string& name) {
  // Length 4 to 100 mirrors the pattern's first character plus 3 to 99 more. For example, "a.b"
  // fails on length, "ab..c" fails at its first dot, and "abc." fails because the dot is last.
  if (name.size() < 4 || name.size() > 100 || !isAlphanumeric(name.front())) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // A dot is never last and never followed by another dot.
      if (i + 1 == name.size() || name[i + 1] == '.') return false;
    } else if (c != '_' && !isAlphanumeric(c)) {
      return false;
    }
  }
  return true;
}

// Returns null when the channel is not a unit, for instance the group itself; the callbacks use
// this to tell units from the group.
ChannelUnitProtocol* asUnit(ChannelProtocol& channel) {
  return dynamic_cast<ChannelUnitProtocol*>(&channel);
}

}  // namespace

RelayChannelDelegate::RelayChannelDelegate(std::shared_ptr<HttpClientProtocol> httpClient,
                                           std::string installId,
                                           const std::optional<std::string>& baseUrl)
    : installId_(std::move(installId)),
      relayIngestion_(
          RelayIngestion::create(std::move(httpClient), baseUrl.value_or(kDefaultRelayBaseUrl))) {}

RelayChannelDelegate::RelayChannelDelegate(std::shared_ptr<HttpClientProtocol> httpClient,
                                           std::string installId,
                                           const std::optional<std::string>& baseUrl,
                                           const SdkEnvironment& environment)
    : installId_(std::move(installId)),
      relayIngestion_(RelayIngestion::create(
          std::move(httpClient), baseUrl.value_or(kDefaultRelayBaseUrl), environment)) {}

void RelayChannelDelegate::setLogUrl(const std::string& logUrl) {
  relayIngestion_->setBaseURL(logUrl);
}

std::shared_ptr<ChannelUnitProtocol> RelayChannelDelegate::relayChannelForGroupId(
    const std::string& groupId) const {
  std::lock_guard lock(relayChannelsMutex_);
  const auto it = relayChannels_.find(groupId);
  return it == relayChannels_.end() ? nullptr : it->second;
}

std::optional<CSEpochAndSeq> RelayChannelDelegate::epochAndSeqForIKey(
    const std::string& iKey) const {
  std::lock_guard lock(epochsMutex_);
  const auto it = epochsAndSeqsByIKey_.find(iKey);
  if (it == epochsAndSeqsByIKey_.end()) return std::nullopt;
  return it->second;
}

// --- Siblings ----------------------------------------------------------------------------------

void RelayChannelDelegate::channelGroupDidAddChannelUnit(
    ChannelGroupProtocol& group, const std::shared_ptr<ChannelUnitProtocol>& unit) {
  if (!unit) return;
  const ChannelUnitConfiguration configuration = unit->configuration();
  // Adding the sibling brings it back here, where it is left alone.
  if (isRelayGroup(configuration.groupId())) return;
  // The sibling reuses the unit's flush interval and sends through the shared Relay ingestion; a
  // group id "analytics" gives "analytics/relay". No lock is held here because this call comes
  // back into this method.
  auto sibling = group.addChannelUnitWithConfiguration(
      ChannelUnitConfiguration::defaultConfiguration(
          fmt::format("{}{}", configuration.groupId(), kRelayGroupIdSuffix),
          configuration.flushInterval()),
      relayIngestion_);
  if (!sibling) return;
  std::lock_guard lock(relayChannelsMutex_);
  // The table is keyed by the ordinary unit's group id, not the sibling's; adding a unit with the
  // same group id again replaces the stored sibling.
  relayChannels_[configuration.groupId()] = std::move(sibling);
}

void RelayChannelDelegate::channelDidSetEnabled(ChannelProtocol& channel, bool isEnabled,
                                                bool deleteDataOnDisabled) {
  // Only units forward to a sibling. Disabling the group with data deletion instead forgets every
  // tenant's entry, so the next log of each tenant gets a fresh random epoch.
  if (auto* unit = asUnit(channel)) {
    if (auto sibling = relayChannelForGroupId(unit->configuration().groupId()))
      sibling->setEnabled(isEnabled, deleteDataOnDisabled);
  } else if (dynamic_cast<ChannelGroupProtocol*>(&channel) && !isEnabled && deleteDataOnDisabled) {
    std::lock_guard lock(epochsMutex_);
    epochsAndSeqsByIKey_.clear();
  }
}

void RelayChannelDelegate::channelDidPauseWithIdentifyingObject(ChannelProtocol& channel,
                                                                const IdentifyingObject& object) {
  // A group, or a unit without a sibling, is ignored; otherwise the sibling is paused with the
  // same identifying object.
  if (auto* unit = asUnit(channel)) {
    if (auto sibling = relayChannelForGroupId(unit->configuration().groupId()))
      sibling->pauseWithIdentifyingObject(object);
  }
}

void RelayChannelDelegate::channelDidResumeWithIdentifyingObject(ChannelProtocol& channel,
                                                                 const IdentifyingObject& object) {
  if (auto* unit = asUnit(channel)) {
    if (auto sibling = relayChannelForGroupId(unit->configuration().groupId()))
      sibling->resumeWithIdentifyingObject(object);
  }
}

// --- Logs --------------------------------------------------------------------------------------

void RelayChannelDelegate::channelPrepareLog(ChannelProtocol& channel,
                                             const std::shared_ptr<AbstractLog>& log) {
  // Only Compact Schema logs being enqueued on a relay unit are stamped; the same log passing
  // through an ordinary unit is left as it is.
  auto* csLog = dynamic_cast<CompactSchemaLog*>(log.get());
  auto* unit = asUnit(channel);
  if (!csLog || !unit || !isRelayGroup(unit->configuration().groupId())) return;
  // A log that the sibling will filter out for its name takes no sequence number, so that the
  // numbers a tenant receives have no gaps of its own making.
  if (nameError(csLog->name())) return;

  if (!csLog->ext()) csLog->setExt(std::make_shared<CSExtensions>());
  auto& ext = *csLog->ext();
  if (!ext.sdkExt) ext.sdkExt = std::make_shared<SDKExtension>();
  // Logs without an iKey share one entry under the empty key.
  const std::string iKey = csLog->iKey().value_or("");
  std::lock_guard lock(epochsMutex_);
  auto it = epochsAndSeqsByIKey_.find(iKey);
  if (it == epochsAndSeqsByIKey_.end())
    it = epochsAndSeqsByIKey_.emplace(iKey, CSEpochAndSeq(Utility::randomUuidString())).first;
  ext.sdkExt->epoch = it->second.epoch;
  ext.sdkExt->seq = static_cast<std::int64_t>(++it->second.seq);
  ext.sdkExt->installId = installId_;
}

void RelayChannelDelegate::channelDidPrepareLog(ChannelProtocol& channel,
                                                const std::shared_ptr<AbstractLog>& log,
                                                const std::string& /*internalId*/,
                                                std::uint64_t flags) {
  auto* unit = asUnit(channel);
  if (!log || !unit) return;
  const std::string groupId = unit->configuration().groupId();
  // Compact Schema logs need no conversion. On an ordinary unit they go unchanged to the sibling;
  // on a relay unit they stop here, so the sibling's own enqueue, which calls back in, does not
  // loop.
  if (dynamic_cast<CompactSchemaLog*>(log.get())) {
    // A Compact Schema log enqueued on an ordinary unit goes to its sibling as it is.
    if (isRelayGroup(groupId)) return;
    if (auto sibling = relayChannelForGroupId(groupId)) sibling->enqueueItem(log, flags);
    return;
  }
  if (!shouldSendLogToRelay(*log)) return;
  const auto sibling = relayChannelForGroupId(groupId);
  if (!sibling) return;
  // Each converted log is enqueued on the sibling with the original flags, and that enqueue calls
  // back into this method through the Compact Schema branch above.
  for (auto& csLog : log->toCompactSchemaLogsWithFlags(static_cast<std::int64_t>(flags)))
    sibling->enqueueItem(csLog, flags);
}

bool RelayChannelDelegate::channelUnitShouldFilterLog(ChannelUnitProtocol& unit,
                                                      const std::shared_ptr<AbstractLog>& log) {
  if (!log) return false;
  // A Compact Schema log on an ordinary unit is always filtered, because it belongs only on the
  // sibling. On a relay unit it passes only with a valid name, and the reason is logged otherwise.
  if (const auto* csLog = dynamic_cast<const CompactSchemaLog*>(log.get())) {
    if (!isRelayGroup(unit.configuration().groupId())) return true;
    return !validateLog(*csLog);
  }
  // Logs with tokens never go to the ordinary back end.
  return !log->transmissionTargetTokens().empty();
}

// --- Predicates --------------------------------------------------------------------------------

bool RelayChannelDelegate::isRelayGroup(const std::string& groupId) {
  // A plain suffix test: "x/relay" is a relay group, and so is "/relay" itself, but "relay" alone
  // is not.
  const std::string_view suffix = kRelayGroupIdSuffix;
  return groupId.size() >= suffix.size() &&
         std::string_view(groupId).substr(groupId.size() - suffix.size()) == suffix;
}

bool RelayChannelDelegate::shouldSendLogToRelay(const AbstractLog& log) {
  return dynamic_cast<const CompactSchemaLog*>(&log) == nullptr &&
         !log.transmissionTargetTokens().empty();
}

bool RelayChannelDelegate::validateLog(const CompactSchemaLog& log) {
  return validateLogName(log.name());
}

bool RelayChannelDelegate::validateLogName(const std::optional<std::string>& name) {
  const auto error = nameError(name);
  if (error) BKLOG_ERROR(kBeaconLogTag, "{}", *error);
  return !error;
}

std::optional<std::string> RelayChannelDelegate::nameError(const std::optional<std::string>& name) {
  // An absent name and an empty name give the same error; otherwise the hand-written check stands
  // in for the pattern quoted in the message.
  if (!name || name->empty())
    return fmt::format("{} Name must not be nil or empty.", kLogValidationFailed);
  if (!matchesNamePattern(*name)) {
    return fmt::format("{} Name must match '{}' but was '{}'", kLogValidationFailed,
                       kCSLogNamePattern, *name);
  }
  return std::nullopt;
}

}  // namespace beacon
