// A set of weakly held delegates, guarded by its own lock. Callers take a copy of the live
// delegates and call them with no lock held, so a delegate may add or remove delegates from its
// callback.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace beacon {

template <class Delegate>
class DelegateSet {
 public:
  // Adding a delegate twice keeps one entry.
  void add(const std::shared_ptr<Delegate>& delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    prune();
    for (const auto& held : delegates_) {
      if (held.lock() == delegate) return;
    }
    delegates_.push_back(delegate);
  }
  void remove(const std::shared_ptr<Delegate>& delegate) {
    std::lock_guard lock(mutex_);
    std::erase_if(delegates_, [&](const std::weak_ptr<Delegate>& held) {
      auto live = held.lock();
      return !live || live == delegate;
    });
  }
  // The delegates that still exist, in the order they were added.
  std::vector<std::shared_ptr<Delegate>> snapshot() const {
    std::vector<std::shared_ptr<Delegate>> live;
    std::lock_guard lock(mutex_);
    live.reserve(delegates_.size());
    for (const auto& held : delegates_) {
      if (auto delegate = held.lock()) live.push_back(std::move(delegate));
    }
    return live;
  }

 private:
  void prune() {
    std::erase_if(delegates_, [](const std::weak_ptr<Delegate>& held) { return held.expired(); });
  }

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Delegate>> delegates_;
};

}  // namespace beacon
