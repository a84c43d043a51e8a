// Waiting in tests without sleeping: block on a condition with a timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

// A countdown that tests wait on; `wait` answers false when the timeout passes first.
class Latch {
 public:
  explicit Latch(int count = 1) : count_(count) {}
  void countDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace testsupport
