// A transmission target stands for one Relay tenant, named by its target token. Events tracked
// through it carry the token (and go to the Relay back end instead of the Beacon one) with the
// default properties of the target and its ancestors. Targets form a tree with persisted enabled
// flags: a disabled parent disables its descendants. One process-wide authentication provider
// attaches a ticket key to every Compact Schema log of an enabled target.
//
// Threads: enable changes take the analytics service's lock (as tracking does); the children have
// a lock of their own; the provider slot has a class-wide lock. None is held while a delegate or
// the provider's delegate is called.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/ChannelDelegate.h"
#include "BeaconAnalytics/Model/EventProperties.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsAuthenticationProvider.h"
#include "BeaconAnalytics/TransmissionTarget/PropertyConfigurator.h"

namespace beacon {

class AnalyticsTransmissionTarget final
    : public ChannelDelegate,
      public std::enable_shared_from_this<AnalyticsTransmissionTarget> {
 public:
  // A target for the token; a disabled parent (for a top-level target, a disabled analytics
  // service) makes it disabled too. The target and its configurator become delegates of the group.
  static std::shared_ptr<AnalyticsTransmissionTarget> create(
      const std::string& transmissionTargetToken,
      std::shared_ptr<AnalyticsTransmissionTarget> parentTarget,
      std::shared_ptr<ChannelGroupProtocol> channelGroup);

  void trackEvent(const std::string& name);
  void trackEvent(const std::string& name, const std::map<std::string, std::string>& properties,
                  std::uint64_t flags = 1);
  void trackEvent(const std::string& name, const EventProperties& properties,
                  std::uint64_t flags = 1);

  // The child for the token, created on first request.
  std::shared_ptr<AnalyticsTransmissionTarget> transmissionTargetForToken(const std::string& token);

  bool isEnabled() const;
  // Refused (with a warning) when enabling under a disabled parent; applied to every child.
  void setEnabled(bool isEnabled);
  // The same, for a caller that holds the analytics service's change lock already.
  void setEnabledUnderServiceChangeLock(bool isEnabled);
  // Holds back (or lets go) the sending of this tenant's logs.
  void pause();
  void resume();

  static void addAuthenticationProvider(std::shared_ptr<AnalyticsAuthenticationProvider> provider);
  static std::shared_ptr<AnalyticsAuthenticationProvider> authenticationProvider();
  static void setAuthenticationProvider(std::shared_ptr<AnalyticsAuthenticationProvider> provider);

  // Attaches the provider's ticket key to this target's Compact Schema logs.
  void channelPrepareLog(ChannelProtocol& channel,
                         const std::shared_ptr<AbstractLog>& log) override;

  const std::string& transmissionTargetToken() const { return token_; }
  // Held weakly: a parent keeps its children, not the other way round.
  std::shared_ptr<AnalyticsTransmissionTarget> parentTarget() const { return parent_.lock(); }
  const std::shared_ptr<PropertyConfigurator>& propertyConfigurator() const {
    return configurator_;
  }
  // "<analytics enabled key>/<target key>".
  const std::string& isEnabledKey() const { return isEnabledKey_; }

 private:
  AnalyticsTransmissionTarget(std::string token,
                              std::shared_ptr<AnalyticsTransmissionTarget> parent,
                              std::shared_ptr<ChannelGroupProtocol> channelGroup);
  void storeEnabled(bool isEnabled);
  bool parentEnabled() const;

  const std::string token_;
  const std::weak_ptr<AnalyticsTransmissionTarget> parent_;
  const bool topLevel_;
  const std::shared_ptr<ChannelGroupProtocol> channelGroup_;
  std::string isEnabledKey_;
  std::shared_ptr<PropertyConfigurator> configurator_;
  mutable std::mutex childrenMutex_;
  std::map<std::string, std::shared_ptr<AnalyticsTransmissionTarget>> children_;
};

}  // namespace beacon
