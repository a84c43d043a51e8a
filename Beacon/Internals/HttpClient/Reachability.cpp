#include "Beacon/Internals/HttpClient/Reachability.h"

#include <netinet/in.h>

#include "Beacon/Internals/Util/Assert.h"
#include "Beacon/Internals/Util/DispatcherUtil.h"
#include "Beacon/Logger.h"
#include "platform/runtime/NotificationCenter.h"

namespace beacon {

Reachability::Reachability(std::shared_ptr<platform::NetworkReachability> reachabilityRef,
                           std::shared_ptr<platform::NotificationCenter> notificationCenter)
    : reachabilityRef_(std::move(reachabilityRef)),
      notificationCenter_(notificationCenter ? std::move(notificationCenter)
                                             : platform::NotificationCenter::defaultCenter()) {}

Reachability::~Reachability() {
  if (!reachabilityRef_) return;
  DispatcherUtil::performBlockOnMainThread([ref = reachabilityRef_] {
    ref->unschedule();
    ref->setCallback(nullptr);
  });
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(
    std::string_view hostName, std::shared_ptr<platform::ReachabilityService> service,
    std::shared_ptr<platform::NotificationCenter> notificationCenter) {
  if (!service) service = platform::ReachabilityService::shared();
  auto ref = service->createWithName(hostName);
  if (!ref) return nullptr;
  return std::make_shared<Reachability>(std::move(ref), std::move(notificationCenter));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(
    const sockaddr* hostAddress, std::shared_ptr<platform::ReachabilityService> service,
    std::shared_ptr<platform::NotificationCenter> notificationCenter) {
  if (hostAddress == nullptr) return nullptr;
  if (!service) service = platform::ReachabilityService::shared();
  auto ref = service->createWithAddress(hostAddress);
  if (!ref) return nullptr;
  return std::make_shared<Reachability>(std::move(ref), std::move(notificationCenter));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection(
    std::shared_ptr<platform::ReachabilityService> service,
    std::shared_ptr<platform::NotificationCenter> notificationCenter) {
  sockaddr_in zeroAddress{};
  zeroAddress.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zeroAddress),
                                 std::move(service), std::move(notificationCenter));
}

void Reachability::startNotifier() {
  if (!reachabilityRef_) return;
  // The notification's object is the monitor's identity; it is never dereferenced, so a change
  // reported while the monitor is being destroyed is harmless.
  const void* object = this;
  DispatcherUtil::performBlockOnMainThread(
      [ref = reachabilityRef_, center = notificationCenter_, object] {
        auto post = [center, object] {
          center->post(kBKNetworkReachabilityChangedNotification, object);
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
