/*
 * Serves test-controlled reachability: every handle reads the service's shared flags, readable
 * switch and refusal switches under the service's mutex. Handles keep only a weak reference to the
 * service, so a handle that outlives it reads no flags and refuses both callbacks and scheduling.
 * The service keeps weak references to its handles so that `setFlags` can hand the new flags to
 * each live handle and `scheduledCount` can count the scheduled ones.
 */
#include "platform/network/ReachabilitySimulated.h"

#include <netinet/in.h>

#include "platform/network/ReachabilityDelivery.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Simulated service

class SimulatedReachabilityService::Handle final : public DeliveringReachability {
 public:
  explicit Handle(std::weak_ptr<SimulatedReachabilityService> service)
      : service_(std::move(service)) {}

  // Answers nothing both when the service is gone and while the test has made flags unreadable.
  std::optional<ReachabilityFlags> flags() const override {
    auto service = service_.lock();
    if (!service) return std::nullopt;
    std::lock_guard lock(service->mutex_);
    if (!service->readable_) return std::nullopt;
    return service->flags_;
  }

 protected:
  bool acceptsCallback() override {
    return !refuses(&SimulatedReachabilityService::refusesCallbacks_);
  }
  bool startWatching() override {
    return !refuses(&SimulatedReachabilityService::refusesScheduling_);
  }

 private:
  // Takes a pointer to one of the service's refusal switches so that both requests share one
  // locked read; a service that is gone counts as refusing.
  bool refuses(bool SimulatedReachabilityService::*which) const {
    auto service = service_.lock();
    if (!service) return true;
    std::lock_guard lock(service->mutex_);
    return (*service).*which;
  }

  std::weak_ptr<SimulatedReachabilityService> service_;
};

SimulatedReachabilityService::SimulatedReachabilityService(ReachabilityFlags flags)
    : flags_(flags) {}

std::shared_ptr<NetworkReachability> SimulatedReachabilityService::createWithName(
    std::string_view hostName) {
  std::lock_guard lock(mutex_);
  if (refusesCreation_ || hostName.empty()) return nullptr;
  // `weak_from_this` is empty unless the service is owned by a `shared_ptr`; a handle made from an
  // unowned service behaves as if the service were gone.
  auto handle = std::make_shared<Handle>(weak_from_this());
  handles_.push_back(handle);
  return handle;
}

std::shared_ptr<NetworkReachability> SimulatedReachabilityService::createWithAddress(
    const sockaddr* address) {
  std::lock_guard lock(mutex_);
  // Only IPv4 and IPv6 addresses get a handle; a null address or any other family answers null.
  if (refusesCreation_ || address == nullptr ||
      (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
    return nullptr;
  }
  auto handle = std::make_shared<Handle>(weak_from_this());
  handles_.push_back(handle);
  return handle;
}

ReachabilityFlags SimulatedReachabilityService::currentFlags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

void SimulatedReachabilityService::setFlags(ReachabilityFlags flags) {
  std::vector<std::shared_ptr<Handle>> live;
  {
    std::lock_guard lock(mutex_);
    flags_ = flags;
    // Expired entries are pruned only here, so `handles_` keeps dead entries until the next
    // `setFlags`.
    std::erase_if(handles_, [](const std::weak_ptr<Handle>& h) { return h.expired(); });
    for (const auto& weak : handles_) {
      if (auto handle = weak.lock()) live.push_back(std::move(handle));
    }
  }
  // Delivery runs after the mutex is released, on strong references taken under it, so `mutex_` is
  // not held while any handle delivers.
  for (const auto& handle : live)
    handle->deliverIfChanged(flags);
}

void SimulatedReachabilityService::setFlagsReadable(bool readable) {
  std::lock_guard lock(mutex_);
  readable_ = readable;
}

void SimulatedReachabilityService::setRefusesCreation(bool refuses) {
  std::lock_guard lock(mutex_);
  refusesCreation_ = refuses;
}

void SimulatedReachabilityService::setRefusesCallbacks(bool refuses) {
  std::lock_guard lock(mutex_);
  refusesCallbacks_ = refuses;
}

void SimulatedReachabilityService::setRefusesScheduling(bool refuses) {
  std::lock_guard lock(mutex_);
  refusesScheduling_ = refuses;
}

std::size_t SimulatedReachabilityService::scheduledCount() const {
  // Strong references are taken under the lock and `isScheduled` is asked after it is released, as
  // in `setFlags`.
  std::vector<std::shared_ptr<Handle>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : handles_) {
      if (auto handle = weak.lock()) live.push_back(std::move(handle));
    }
  }
  std::size_t n = 0;
  for (const auto& handle : live)
    n += handle->isScheduled() ? 1 : 0;
  return n;
}

}  // namespace platform
