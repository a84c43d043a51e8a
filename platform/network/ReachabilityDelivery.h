// Internal to the reachability backends: the callback, the queue and the change detection that
// every handle shares. A backend only says how to read its flags and how to watch for changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/network/Reachability.h"

namespace platform {

class DeliveringReachability : public NetworkReachability,
                               public std::enable_shared_from_this<DeliveringReachability> {
 public:
  ~DeliveringReachability() override = default;

  bool setCallback(Callback callback) override;
  bool scheduleOnQueue(std::shared_ptr<DispatchQueue> queue) override;
  bool unschedule() override;

  bool isScheduled() const;

  // Queues one callback when the flags differ from the last ones reported (or read when the
  // handle was scheduled). Unreadable flags report nothing. Any thread.
  void deliverIfChanged(std::optional<ReachabilityFlags> flags);

 protected:
  // Whether a callback may be installed now.
  virtual bool acceptsCallback() { return true; }
  // Begins watching for changes; false when that is not possible. Called with the handle's lock
  // held, before the baseline flags are read, so that no change can fall between the two.
  virtual bool startWatching() { return true; }
  // Ends watching; called with the handle's lock held.
  virtual void stopWatching() {}

  // Backends that must stop watching in their destructor call this first.
  void unscheduleForDestruction();

 private:
  mutable std::mutex mutex_;
  Callback callback_;
  std::shared_ptr<DispatchQueue> queue_;
  bool scheduled_ = false;
  std::uint64_t generation_ = 0;
  std::optional<ReachabilityFlags> lastFlags_;
};

}  // namespace platform
