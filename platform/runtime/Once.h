// Once-only initialisation that can be re-armed, and the process-wide shared instances built on it
// (created on first use; `reset` drops the instance so that the next use creates a fresh one).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

// Like std::once_flag, but `reset` re-arms it. `call` runs the function at most once per arming,
// and concurrent callers wait until it has run.
class ResettableOnce {
 public:
  template <class F>
  void call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    done_.store(false, std::memory_order_release);
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> done_{false};
};

// Holds a process-wide instance of T. `get` creates it with the factory on first use.
template <class T>
class SharedInstance {
 public:
  template <class Factory>
  std::shared_ptr<T> get(Factory&& make) {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = std::forward<Factory>(make)();
    return instance_;
  }
  std::shared_ptr<T> get() {
    return get([] { return std::make_shared<T>(); });
  }
  // The instance if one exists, without creating it.
  std::shared_ptr<T> peek() const {
    std::lock_guard lock(mutex_);
    return instance_;
  }
  void set(std::shared_ptr<T> instance) {
    std::lock_guard lock(mutex_);
    instance_ = std::move(instance);
  }
  // Drops the instance; holders keep theirs, the next `get` creates a new one.
  void reset() {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(instance_);
    }
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<T> instance_;
};

}  // namespace platform
