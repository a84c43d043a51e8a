/*
 * Schedules one-shot tasks. `scheduledTimer` records a trace event when tracing is on, then hands
 * the task to the subclass, which either queues it on the main queue after the interval or holds
 * it until a test fires it.
 */
#include "platform/Timer.h"

#include "platform/Trace.h"

namespace platform {

void TimerScheduler::scheduledTimer(Duration interval, Task block) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("timer");
    event["interval"] = std::chrono::duration<double>(interval).count();
    event["repeats"] = false;
    Trace::record(event);
  }
  schedule(interval, std::move(block));
}

void RunLoopTimerScheduler::schedule(Duration interval, Task block) {
  DispatchQueue::main()->asyncAfter(interval, std::move(block));
}

void SimulatedTimerScheduler::schedule(Duration interval, Task block) {
  pending_.push_back({interval, std::move(block)});
}

std::size_t SimulatedTimerScheduler::fireAll() {
  // Firing a moved-out list means timers scheduled by these blocks wait in `pending_` for the next
  // call.
  auto due = std::move(pending_);
  pending_.clear();
  for (auto& timer : due)
    timer.block();
  return due.size();
}

}  // namespace platform
