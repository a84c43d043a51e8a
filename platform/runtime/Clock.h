// One source of wall-clock time for the whole process, and the one seam through which everything
// that runs later is scheduled (delayed tasks, timers, retries). Tests install a manual clock and
// move it: the tasks that became due are posted to their queues, so real schedules (seconds,
// minutes, a restart an hour later) run in milliseconds without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;
using Duration = WallClock::duration;

class DispatchQueue;
using Task = std::function<void()>;

// A task scheduled for later. Once `cancel` returns, the task is not started (one already running
// on another thread finishes) and what it captured has been released.
class ScheduledTask {
 public:
  virtual ~ScheduledTask() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Posts `task` to `queue` once this clock reads `when` or later (at once for a time already
  // past). The scheduled task holds the queue. Dropping the handle does not cancel the task.
  virtual std::shared_ptr<ScheduledTask> schedule(std::shared_ptr<DispatchQueue> queue,
                                                  TimePoint when, Task task) = 0;
  std::shared_ptr<ScheduledTask> scheduleAfter(std::shared_ptr<DispatchQueue> queue, Duration delay,
                                               Task task) {
    return schedule(std::move(queue), now() + delay, std::move(task));
  }

  // The process-wide clock; the system clock unless a test installed another.
  static std::shared_ptr<Clock> shared();
  static void setShared(std::shared_ptr<Clock> clock);
  // Back to the system clock.
  static void resetShared();
};

// Seconds since 1970 as a double, and back; the form most stored dates take.
double toUnixSeconds(TimePoint t);
TimePoint fromUnixSeconds(double seconds);

}  // namespace platform
