/*
 * Manages a tree of transmission targets, each named by a token. A target merges default
 * properties and hands events to the Analytics service, and it stores an enabled flag in the user
 * defaults. It also adds the authentication ticket to compact-schema logs addressed to it.
 * create() builds a target, attaches its property configurator and registers both with the channel
 * group. Children are created on demand and cached per parent, and enabling or disabling spreads
 * down the tree. One process-wide slot holds the authentication provider for every target.
 */
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"

#include <fmt/format.h>

#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Analytics.h"

namespace beacon {
namespace {

// A single slot shared by all targets, so adding a provider through any target replaces it for all
// of them.
struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<AnalyticsAuthenticationProvider> provider;
};

ProviderSlot& providerSlot() {
  // Built on first use; initialising a function-local static is thread-safe.
  static ProviderSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<AnalyticsTransmissionTarget> AnalyticsTransmissionTarget::create(
    const std::string& transmissionTargetToken,
    std::shared_ptr<AnalyticsTransmissionTarget> parentTarget,
    std::shared_ptr<ChannelGroupProtocol> channelGroup) {
  std::shared_ptr<AnalyticsTransmissionTarget> target(new AnalyticsTransmissionTarget(
      transmissionTargetToken, std::move(parentTarget), std::move(channelGroup)));
  // The configurator gets the target's shared pointer, which only exists after construction, so it
  // cannot be made in the constructor.
  target->configurator_ = std::make_shared<PropertyConfigurator>(target);
  // A target created under a disabled parent or a disabled service is stored as disabled at once.
  if (!target->parentEnabled()) target->storeEnabled(false);
  // Without a channel group the target is never told about logs, so channelPrepareLog never runs
  // for it.
  if (target->channelGroup_) {
    target->channelGroup_->addDelegate(target->configurator_);
    target->channelGroup_->addDelegate(target);
  }
  return target;
}

AnalyticsTransmissionTarget::AnalyticsTransmissionTarget(
    std::string token, std::shared_ptr<AnalyticsTransmissionTarget> parent,
    std::shared_ptr<ChannelGroupProtocol> channelGroup)
    : token_(std::move(token)),
      parent_(parent),
      topLevel_(parent == nullptr),
      channelGroup_(std::move(channelGroup)) {
  // For example, a service key "K" and a target key "abc" give "K/abc"; a token with no target key
  // gives "K/".
  isEnabledKey_ = fmt::format("{}/{}", Analytics::sharedInstance()->isEnabledKey(),
                              Utility::targetKeyFromTargetToken(token_).value_or(""));
}

// --- Tracking ----------------------------------------------------------------------------------

void AnalyticsTransmissionTarget::trackEvent(const std::string& name) {
  // A temporary empty set, so only the targets' defaults are sent.
  trackEvent(name, EventProperties());
}

void AnalyticsTransmissionTarget::trackEvent(const std::string& name,
                                             const std::map<std::string, std::string>& properties,
                                             std::uint64_t flags) {
  trackEvent(name, EventProperties(properties), flags);
}

void AnalyticsTransmissionTarget::trackEvent(const std::string& name,
                                             const EventProperties& properties,
                                             std::uint64_t flags) {
  // The defaults of this target, then of each ancestor for the names still missing; the caller's
  // own properties over all of them.
  auto merged = std::make_shared<EventProperties>();
  // Walks up the tree through parentTarget(), calling the configurator of each target until there
  // is no parent.
  for (auto target = shared_from_this(); target; target = target->parentTarget())
    target->configurator_->mergeTypedPropertiesWith(*merged);
  merged->mergeEventProperties(properties);
  Analytics::sharedInstance()->trackEventWithTypedProperties(
      name, merged->isEmpty() ? nullptr : merged, shared_from_this(), flags);
}

std::shared_ptr<AnalyticsTransmissionTarget>
AnalyticsTransmissionTarget::transmissionTargetForToken(const std::string& token) {
  {
    std::lock_guard lock(childrenMutex_);
    // A cached child is returned, so the same token always gives the same target.
    if (const auto it = children_.find(token); it != children_.end()) return it->second;
  }
  // Built without the lock, because create() registers delegates and reads enabled state.
  auto child = create(token, shared_from_this(), channelGroup_);
  std::lock_guard lock(childrenMutex_);
  // A child created meanwhile by another thread wins.
  return children_.emplace(token, child).first->second;
}

// --- Enabled state, pause ------------------------------------------------------------------------

bool AnalyticsTransmissionTarget::isEnabled() const {
  // Reads true when nothing has been stored yet.
  return BeaconUserDefaults::shared()->boolForKey(isEnabledKey_, true);
}

void AnalyticsTransmissionTarget::storeEnabled(bool isEnabled) {
  BeaconUserDefaults::shared()->setObject(platform::plist::Value(isEnabled), isEnabledKey_);
}

bool AnalyticsTransmissionTarget::parentEnabled() const {
  // A top-level target follows the service; a child follows its parent's stored flag, and a child
  // whose parent is gone counts as disabled.
  if (topLevel_) return Analytics::sharedInstance()->isInstanceEnabled();
  const auto parent = parentTarget();
  return parent && parent->isEnabled();
}

void AnalyticsTransmissionTarget::setEnabled(bool isEnabled) {
  // The service's enabled changes and the targets' take turns.
  const auto analytics = Analytics::sharedInstance();
  const auto lock = analytics->lockService();
  setEnabledUnderServiceChangeLock(isEnabled);
}

void AnalyticsTransmissionTarget::setEnabledUnderServiceChangeLock(bool isEnabled) {
  // Disabling is always allowed, but enabling under a disabled parent is refused, and that early
  // return also skips the children.
  if (isEnabled != this->isEnabled()) {
    if (isEnabled && !parentEnabled()) {
      BKLOG_WARNING(kAnalyticsLogTag,
                    "Can't enable; parent transmission target and/or Analytics service is "
                    "disabled.");
      return;
    }
    storeEnabled(isEnabled);
    // Enabling resumes the target, but disabling does not pause it.
    if (isEnabled) resume();
  }
  // The children are copied out first, so the recursion runs without holding this target's
  // children mutex.
  std::vector<std::shared_ptr<AnalyticsTransmissionTarget>> children;
  {
    std::lock_guard childrenLock(childrenMutex_);
    for (const auto& [token, child] : children_)
      children.push_back(child);
  }
  for (const auto& child : children)
    child->setEnabledUnderServiceChangeLock(isEnabled);
}

void AnalyticsTransmissionTarget::pause() {
  if (!isEnabled()) {
    BKLOG_ERROR(kAnalyticsLogTag, "This transmission target is disabled.");
    return;
  }
  Analytics::pauseTransmissionTargetForToken(token_);
}

void AnalyticsTransmissionTarget::resume() {
  if (!isEnabled()) {
    BKLOG_ERROR(kAnalyticsLogTag, "This transmission target is disabled.");
    return;
  }
  Analytics::resumeTransmissionTargetForToken(token_);
}

// --- Authentication ------------------------------------------------------------------------------

void AnalyticsTransmissionTarget::addAuthenticationProvider(
    std::shared_ptr<AnalyticsAuthenticationProvider> provider) {
  if (!provider) {
    BKLOG_ERROR(kAnalyticsLogTag, "Authentication provider may not be null.");
    return;
  }
  {
    // The slot is set before asking for a token, so logs prepared meanwhile already find this
    // provider.
    std::lock_guard lock(providerSlot().mutex);
    providerSlot().provider = provider;
  }
  // The first token request starts at once, on the provider's delegate queue.
  provider->acquireTokenAsync();
}

std::shared_ptr<AnalyticsAuthenticationProvider>
AnalyticsTransmissionTarget::authenticationProvider() {
  std::lock_guard lock(providerSlot().mutex);
  return providerSlot().provider;
}

void AnalyticsTransmissionTarget::setAuthenticationProvider(
    std::shared_ptr<AnalyticsAuthenticationProvider> provider) {
  std::lock_guard lock(providerSlot().mutex);
  providerSlot().provider = std::move(provider);
}

void AnalyticsTransmissionTarget::channelPrepareLog(ChannelProtocol& /*channel*/,
                                                    const std::shared_ptr<AbstractLog>& log) {
  auto* csLog = dynamic_cast<CompactSchemaLog*>(log.get());
  // Only compact-schema logs that name this target's token get a ticket, and only while the target
  // is enabled.
  if (!csLog || !csLog->transmissionTargetTokens().count(token_) || !isEnabled()) return;
  const auto provider = authenticationProvider();
  // Without a ticket key hash there is nothing to put in the log.
  if (!provider || !provider->ticketKeyHash()) return;
  if (!csLog->ext()) csLog->setExt(std::make_shared<CSExtensions>());
  auto& ext = *csLog->ext();
  if (!ext.protocolExt) ext.protocolExt = std::make_shared<ProtocolExtension>();
  // Any earlier ticket keys are replaced by this single hash.
  ext.protocolExt->ticketKeys = std::vector<std::string>{*provider->ticketKeyHash()};
  // This may start a token request; it does not wait for one, so the log goes on with the current
  // ticket.
  provider->checkTokenExpiry();
}

}  // namespace beacon
