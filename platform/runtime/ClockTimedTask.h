// Internal to the clocks: a task waiting for its time, which every clock hands to its queue
// once due. A clock only says when that is.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Dispatch.h"

namespace platform {

// A task waiting for its time. It holds its queue and work until it is posted to the queue and
// run, or cancelled; whichever comes first wins.
namespace detail {

struct TimedTask final : ScheduledTask, std::enable_shared_from_this<TimedTask> {
  TimedTask(std::shared_ptr<DispatchQueue> q, Task t) : queue(std::move(q)), task(std::move(t)) {}

  void cancel() override {
    std::shared_ptr<DispatchQueue> droppedQueue;
    Task droppedTask;
    std::function<void()> unscheduleNow;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      droppedQueue = std::move(queue);
      droppedTask = std::move(task);
      unscheduleNow = std::move(unschedule);
    }
    // What the task captured is destroyed here, outside the lock.
    if (unscheduleNow) unscheduleNow();
  }

  bool isCancelled() const override {
    std::lock_guard lock(mutex);
    return cancelled;
  }

  // The time has come: hands the task to its queue, which runs it unless cancelled meanwhile.
  void post() {
    std::shared_ptr<DispatchQueue> target;
    {
      std::lock_guard lock(mutex);
      if (cancelled || posted) return;
      posted = true;
      unschedule = nullptr;
      target = queue;
    }
    target->async([self = shared_from_this()] { self->run(); });
  }

  void run() {
    Task work;
    std::shared_ptr<DispatchQueue> keep;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;  // ran: a later cancel has nothing to do
      work = std::move(task);
      keep = std::move(queue);
    }
    work();
  }

  mutable std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;
  Task task;
  // Takes the entry off the clock's books when it is cancelled before its time.
  std::function<void()> unschedule;
  bool cancelled = false;
  bool posted = false;
};

// A waiting task for `queue` (the main queue when null).
inline std::shared_ptr<TimedTask> makeEntry(std::shared_ptr<DispatchQueue> queue, Task task) {
  if (!queue) queue = DispatchQueue::main();
  return std::make_shared<TimedTask>(std::move(queue), std::move(task));
}

}  // namespace detail
}  // namespace platform
