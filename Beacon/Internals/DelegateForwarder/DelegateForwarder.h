// Forwarding of delegate callbacks to SDK components. A forwarder keeps an enabled flag (read
// from an Info.plist key), a weakly held set of SDK delegates, and fans each forwarded call out to
// them. The forwarder's own log messages are kept as trace jobs in a process-wide buffer until the
// SDK first sets its log level, so that they honour the level the application chooses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace beacon {

class DelegateForwarderBase {
 public:
  virtual ~DelegateForwarderBase() = default;

  bool isEnabled() const;
  // Disabling also drops every SDK delegate.
  void setEnabled(bool enabled);
  // Reads the boolean key from the main bundle's Info.plist (absent means enabled) and buffers a
  // trace job that reports the result.
  void setEnabledFromPlistForKey(const std::string& key);

  // Buffers the job until the buffer is flushed; afterwards runs it at once.
  static void addTraceBlock(std::function<void()> job);
  // Runs and drops every buffered job, in order. Only the first flush does anything.
  static void flushTraceBuffer();
  // Brings the buffer back as at process start.
  static void resetTraceBuffer();

 protected:
  // Under the lock.
  virtual void dropDelegates() = 0;
  bool isEnabledLocked() const { return enabled_; }
  // Guards the enabled flag and the delegate list; a leaf: no delegate is called under it.
  mutable std::mutex mutex_;

 private:
  bool enabled_ = true;
};

template <class Delegate>
class DelegateForwarder : public DelegateForwarderBase {
 public:
  // Ignored while disabled. Delegates are held weakly.
  void addDelegate(const std::shared_ptr<Delegate>& delegate) {
    std::lock_guard lock(mutex_);
    if (!isEnabledLocked() || !delegate) return;
    std::erase_if(delegates_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : delegates_) {
      if (weak.lock() == delegate) return;
    }
    delegates_.push_back(delegate);
  }
  void removeDelegate(const std::shared_ptr<Delegate>& delegate) {
    std::lock_guard lock(mutex_);
    if (!isEnabledLocked()) return;
    std::erase_if(delegates_, [&](const auto& weak) {
      auto live = weak.lock();
      return !live || live == delegate;
    });
  }
  std::size_t delegateCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& weak : delegates_)
      n += weak.expired() ? 0 : 1;
    return n;
  }

  // Calls the operation on every live delegate, from a copy of the list and with no lock held, so
  // that a delegate may forward again or change the list.
  void forward(const std::function<void(Delegate&)>& operation) {
    for (const auto& delegate : liveDelegates())
      operation(*delegate);
  }

  // For operations that carry the value returned so far: each delegate that implements the
  // operation (answers a value) passes its answer on to the next; without any, the value comes
  // back unchanged.
  template <class T>
  T forwardReturningValue(T returnedValue,
                          const std::function<std::optional<T>(Delegate&, const T&)>& operation) {
    for (const auto& delegate : liveDelegates()) {
      if (auto answer = operation(*delegate, returnedValue)) returnedValue = std::move(*answer);
    }
    return returnedValue;
  }

 protected:
  void dropDelegates() override { delegates_.clear(); }

 private:
  std::vector<std::shared_ptr<Delegate>> liveDelegates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Delegate>> live;
    for (const auto& weak : delegates_) {
      if (auto d = weak.lock()) live.push_back(std::move(d));
    }
    return live;
  }

  std::vector<std::weak_ptr<Delegate>> delegates_;
};

}  // namespace beacon
