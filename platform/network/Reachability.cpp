#include "platform/network/Reachability.h"

#include <netinet/in.h>

#include "platform/network/ReachabilityDelivery.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Delivery shared by the backends

bool DeliveringReachability::setCallback(Callback callback) {
  if (!acceptsCallback()) return false;
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
  return true;
}

bool DeliveringReachability::scheduleOnQueue(std::shared_ptr<DispatchQueue> queue) {
  if (!queue) return false;
  std::lock_guard lock(mutex_);
  if (scheduled_) {
    queue_ = std::move(queue);
    return true;
  }
  if (!startWatching()) return false;
  scheduled_ = true;
  ++generation_;
  queue_ = std::move(queue);
  lastFlags_ = flags();
  return true;
}

bool DeliveringReachability::unschedule() {
  std::lock_guard lock(mutex_);
  if (!scheduled_) return false;
  scheduled_ = false;
  ++generation_;
  queue_.reset();
  stopWatching();
  return true;
}

void DeliveringReachability::unscheduleForDestruction() {
  std::lock_guard lock(mutex_);
  if (!scheduled_) return;
  scheduled_ = false;
  ++generation_;
  queue_.reset();
  stopWatching();
}

bool DeliveringReachability::isScheduled() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

void DeliveringReachability::deliverIfChanged(std::optional<ReachabilityFlags> flags) {
  if (!flags) return;
  std::lock_guard lock(mutex_);
  if (!scheduled_ || !queue_ || lastFlags_ == flags) return;
  lastFlags_ = flags;
  queue_->async([weak = weak_from_this(), generation = generation_, value = *flags] {
    auto self = weak.lock();
    if (!self) return;
    Callback callback;
    {
      std::lock_guard lock(self->mutex_);
      // Unscheduled (or scheduled anew) since this was queued: the change is not reported.
      if (!self->scheduled_ || generation != self->generation_) return;
      callback = self->callback_;
    }
    if (callback) callback(value);
  });
}

// ---------------------------------------------------------------------------------------------
// The process's service

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ReachabilityService>& sharedSlot() {
  static auto* slot = new std::shared_ptr<ReachabilityService>();
  return *slot;
}

}  // namespace

std::shared_ptr<ReachabilityService> ReachabilityService::shared() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<NetlinkReachabilityService>();
  return slot;
}

void ReachabilityService::setShared(std::shared_ptr<ReachabilityService> service) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(service);
}

void ReachabilityService::resetShared() {
  setShared(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Simulated service

class SimulatedReachabilityService::Handle final : public DeliveringReachability {
 public:
  explicit Handle(std::weak_ptr<SimulatedReachabilityService> service)
      : service_(std::move(service)) {}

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
  auto handle = std::make_shared<Handle>(weak_from_this());
  handles_.push_back(handle);
  return handle;
}

std::shared_ptr<NetworkReachability> SimulatedReachabilityService::createWithAddress(
    const sockaddr* address) {
  std::lock_guard lock(mutex_);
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
    std::erase_if(handles_, [](const std::weak_ptr<Handle>& h) { return h.expired(); });
    for (const auto& weak : handles_) {
      if (auto handle = weak.lock()) live.push_back(std::move(handle));
    }
  }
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
