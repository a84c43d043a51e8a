#include "Beacon/Internals/HttpClient/Reachability.h"

#include <netinet/in.h>

#include "Beacon/Internals/Util/Assert.h"
#include "Beacon/Internals/Util/DispatcherUtil.h"
#include "Beacon/Logger.h"
#include "platform/runtime/NotificationCenter.h"

namespace beacon {

Reachability::Reachability(std::shared_ptr<platform::NetworkReachability> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)) {}

Reachability::~Reachability() {
  if (!reachabilityRef_) return;
  DispatcherUtil::performBlockOnMainThread([ref = reachabilityRef_] {
    ref->unschedule();
    ref->setCallback(nullptr);
  });
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(std::string_view hostName) {
  auto ref = platform::ReachabilityService::shared()->createWithName(hostName);
  if (!ref) return nullptr;
  return std::make_shared<Reachability>(std::move(ref));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr* hostAddress) {
  if (hostAddress == nullptr) return nullptr;
  auto ref = platform::ReachabilityService::shared()->createWithAddress(hostAddress);
  if (!ref) return nullptr;
  return std::make_shared<Reachability>(std::move(ref));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  sockaddr_in zeroAddress{};
  zeroAddress.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zeroAddress));
}

void Reachability::startNotifier() {
  if (!reachabilityRef_) return;
  // The notification's object is the monitor's identity; it is never dereferenced, so a change
  // reported while the monitor is being destroyed is harmless.
  const void* object = this;
  DispatcherUtil::performBlockOnMainThread([ref = reachabilityRef_, object] {
    auto post = [object] {
      platform::NotificationCenter::defaultCenter()->post(kBKNetworkReachabilityChangedNotification,
                                                          object);
    };
    if (!ref->setCallback([post](platform::ReachabilityFlags) { post(); })) return;
    if (!ref->scheduleOnQueue(platform::DispatchQueue::main())) return;
    post();
  });
}

void Reachability::stopNotifier() {
  if (!reachabilityRef_) return;
  DispatcherUtil::performBlockOnMainThread([ref = reachabilityRef_] { ref->unschedule(); });
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  BK_ASSERT(kBeaconLogTag, reachabilityRef_ != nullptr,
            "currentNetworkStatus called with NULL SCNetworkReachabilityRef");
  if (!reachabilityRef_) return NetworkStatus::NotReachable;
  const auto flags = reachabilityRef_->flags();
  if (!flags) return NetworkStatus::NotReachable;
  return networkStatusForFlags(*flags);
}

bool Reachability::connectionRequired() const {
  BK_ASSERT(kBeaconLogTag, reachabilityRef_ != nullptr,
            "connectionRequired called with NULL reachabilityRef");
  if (!reachabilityRef_) return false;
  const auto flags = reachabilityRef_->flags();
  return flags && (*flags & platform::kReachabilityFlagConnectionRequired) != 0;
}

NetworkStatus Reachability::networkStatusForFlags(platform::ReachabilityFlags flags) {
  using namespace platform;
  if ((flags & kReachabilityFlagReachable) == 0) return NetworkStatus::NotReachable;
  const bool onTrafficOrDemand =
      (flags & (kReachabilityFlagConnectionOnTraffic | kReachabilityFlagConnectionOnDemand)) != 0;
  if (onTrafficOrDemand && (flags & kReachabilityFlagInterventionRequired) == 0) {
    return NetworkStatus::Reachable;
  }
  return (flags & kReachabilityFlagConnectionRequired) == 0 ? NetworkStatus::Reachable
                                                            : NetworkStatus::NotReachable;
}

}  // namespace beacon
