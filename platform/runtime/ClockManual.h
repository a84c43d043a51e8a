// A clock that tests move by hand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/Clock.h"

namespace platform {

namespace detail {
// A task waiting for its time (defined in ClockTimedTask.h).
struct TimedTask;
}  // namespace detail

// A clock that only moves when told to. Moving it posts every task that has become due to its
// queue, in due order (tasks due at the same time in the order they were scheduled); the caller
// then drains the queues it cares about. Thread-safe; tasks are posted outside its lock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = WallClock::now());
  ~ManualClock() override;
  TimePoint now() const override;
  std::shared_ptr<ScheduledTask> schedule(std::shared_ptr<DispatchQueue> queue, TimePoint when,
                                          Task task) override;

  // Sets the time (forwards or backwards; a jump, not a wait) and posts what became due.
  void set(TimePoint t);
  void advance(Duration d);
  // Tasks waiting for a later time.
  std::size_t pendingCount() const;
  // The time of the earliest waiting task, or nothing.
  std::optional<TimePoint> nextDue() const;

 private:
  void postDue();

  struct State {
    std::mutex mutex;
    TimePoint now;
    std::uint64_t sequence = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<detail::TimedTask>> waiting;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
