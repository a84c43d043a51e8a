/*
 * Shared delivery logic for reachability handles, plus the process-wide service slot. A scheduled
 * handle keeps the flags it read at scheduling as a baseline, and each later reading that differs
 * is queued as one callback. A generation counter, bumped on every schedule and unschedule, lets
 * an already-queued callback see that the handle changed since and drop itself.
 */
#include "platform/network/Reachability.h"

#include "platform/network/ReachabilityDelivery.h"
#include "platform/network/ReachabilityNetlink.h"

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
  // Already scheduled: only the delivery queue is replaced; watching, the generation and the
  // baseline flags stay as they are.
  if (scheduled_) {
    queue_ = std::move(queue);
    return true;
  }
  // On failure the handle stays unscheduled, with its queue, generation and baseline untouched.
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
  // Example: with a baseline of 2 (reachable), a reading of 2 is dropped, while a reading of 0 is
  // queued and becomes the new baseline.
  if (!scheduled_ || !queue_ || lastFlags_ == flags) return;
  lastFlags_ = flags;
  // The task captures only a weak reference, so a queued callback does not keep the handle alive.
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
    // The callback runs after the lock is released, so it can call back into the handle.
    if (callback) callback(value);
  });
}

// ---------------------------------------------------------------------------------------------
// The process's service

namespace {

std::mutex& reachabilityMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ReachabilityService>& reachabilityServiceSlot() {
  // Allocated once and never freed, so the slot stays usable during static destruction.
  static auto* slot = new std::shared_ptr<ReachabilityService>();
  return *slot;
}

}  // namespace

std::shared_ptr<ReachabilityService> ReachabilityService::shared() {
  std::lock_guard lock(reachabilityMutex());
  auto& slot = reachabilityServiceSlot();
  if (!slot) slot = std::make_shared<NetlinkReachabilityService>();
  return slot;
}

void ReachabilityService::setShared(std::shared_ptr<ReachabilityService> service) {
  std::lock_guard lock(reachabilityMutex());
  reachabilityServiceSlot() = std::move(service);
}

void ReachabilityService::resetShared() {
  setShared(nullptr);
}

}  // namespace platform
