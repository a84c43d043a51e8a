// One-shot timers on the main run loop. The run loop keeps a scheduled timer until it fires, so
// the caller keeps nothing.
#pragma once

#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace platform {

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;

  // Runs `block` once on the main run loop, `interval` from now.
  void scheduledTimer(Duration interval, Task block);

 protected:
  virtual void schedule(Duration interval, Task block) = 0;
};

// Timers of the main run loop: the block runs on the main queue when it is due.
class RunLoopTimerScheduler final : public TimerScheduler {
 protected:
  void schedule(Duration interval, Task block) override;
};

// Keeps scheduled timers until a test fires them; time does not pass by itself.
class SimulatedTimerScheduler final : public TimerScheduler {
 public:
  struct Pending {
    Duration interval;
    Task block;
  };

  const std::vector<Pending>& pending() const { return pending_; }
  // Fires the timers scheduled so far, in order (timers they schedule wait for the next call).
  // Answers how many fired.
  std::size_t fireAll();
  // Drops the timers without firing them, as a process that ends does.
  void discardAll() { pending_.clear(); }

 protected:
  void schedule(Duration interval, Task block) override;

 private:
  std::vector<Pending> pending_;
};

}  // namespace platform
