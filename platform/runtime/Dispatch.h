// Dispatch queues, the main run loop and timers.
//
// A serial queue runs its tasks one at a time, in the order they were submitted, on a thread of
// its own. The global queue is concurrent: a small pool runs its tasks in parallel. The main queue
// is serial and runs on whichever thread runs `RunLoop::main()` (the process's main thread).
//
// Tasks must not throw; an exception that escapes one is reported as a diagnostic and dropped so
// that a single faulty task cannot take the queue down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/Clock.h"

namespace asio {
class io_context;
}

namespace platform {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // A new serial queue with its own thread. Submitted tasks, timed ones included, hold a reference
  // to their queue, so everything submitted runs; the thread ends once the last reference is gone.
  static std::shared_ptr<DispatchQueue> createSerial(std::string label);
  // The main queue, served by `RunLoop::main()`.
  static std::shared_ptr<DispatchQueue> main();
  // The global concurrent queue (default priority).
  static std::shared_ptr<DispatchQueue> global();
  // The queue running the calling code, or null on a thread that no queue owns. On the main
  // thread outside any task this is the main queue.
  static DispatchQueue* current();

  const std::string& label() const { return label_; }
  virtual bool isConcurrent() const = 0;
  // True when code calling this runs on this queue, so that `sync` would run inline.
  virtual bool isCurrent() const = 0;

  // Submits a task and returns at once.
  virtual void async(Task task) = 0;
  // For a serial queue whose owner is done with it: runs the tasks already submitted, then ends
  // the queue's thread and returns. Afterwards `async` drops its task and `sync` runs its task on
  // the calling thread, one caller at a time. Not on the queue itself (it then does nothing). The
  // main and global queues ignore it.
  virtual void close() {}
  // Whether `close` has been called.
  virtual bool isClosed() const { return false; }
  // Runs a task at (not before) a time of the shared clock, or after a delay from its present
  // time. Returns the scheduled task, which may be cancelled.
  std::shared_ptr<ScheduledTask> asyncAfter(TimePoint when, Task task);
  std::shared_ptr<ScheduledTask> asyncAfter(Duration delay, Task task);
  // Runs a task and waits for it. Runs inline when already on this queue (for a concurrent queue,
  // always on the calling thread).
  void sync(const Task& task);
  // `sync` that returns the task's result.
  template <class F>
  auto syncResult(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      sync(f);
    } else {
      std::optional<R> result;
      sync([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  // Waits until every task submitted before this call has run (timed tasks not yet due are not
  // waited for). Not for use on this queue itself.
  void drain() {
    sync([] {});
  }

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  // Submits and waits; called by `sync` when the task cannot run inline.
  virtual void syncOffQueue(const Task& task) = 0;

 private:
  std::string label_;
};

// The run loop of the main thread. `run` serves the main queue (and signal handlers) until
// `stop`. Tests drive it for a bounded time instead.
class RunLoop {
 public:
  static RunLoop& main();

  // Serves the main queue until `stop` is called. Must be called on the main thread.
  void run();
  // Makes a running `run` return after the task in progress. Thread-safe.
  void stop();
  // Serves the main queue for a while and returns.
  void runFor(Duration duration);
  // Serves the main queue until the predicate holds or the timeout passes; returns the
  // predicate's last answer. The predicate is evaluated on the calling thread between tasks.
  bool runUntil(const std::function<bool()>& predicate, Duration timeout);
  // Runs every task that is due now and returns the number run.
  std::size_t runPending();

  // Calls the handler on the main queue when one of the signals arrives (while the loop runs).
  void addSignalHandler(int signalNumber, std::function<void(int)> handler);

  bool isMainThread() const;

  // The event loop behind `run`: other event sources of the main thread (the desktop's GLib main
  // context) wait on it for their descriptors and timeouts, so that one thread serves both.
  asio::io_context& context();
  // Calls `observer` each time the loop is about to wait for work, after the task it ran: such an
  // event source brings its waits up to date there, since the tasks may have changed what it
  // waits for. Main thread only, for the rest of the process.
  void addBeforeWaitingObserver(std::function<void()> observer);

  struct Impl;

 private:
  friend class DispatchQueue;
  RunLoop();
  std::unique_ptr<Impl> impl_;
};

// A timer bound to a queue: fires once at a time, or repeatedly from a start at a fixed interval,
// by its clock (the shared one unless given). The handler runs on the queue, serial or concurrent;
// a repeating timer never runs its handler twice at once (the next fire is armed after the
// handler returns, and fires missed meanwhile are coalesced into one). After `cancel` returns the
// handler is not started again, except a fire that had already begun on another thread. Leeway
// is the lateness the caller accepts; the timer never fires early.
class DispatchTimer {
 public:
  // A null queue is a programming error: it is reported, and the timer never fires.
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue, Task handler,
                                               std::shared_ptr<Clock> clock = nullptr);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // (Re)arms the timer. An interval of zero or less makes it one-shot.
  void schedule(TimePoint start, Duration interval = Duration::zero(),
                Duration leeway = Duration::zero());
  void scheduleAfter(Duration delay, Duration interval = Duration::zero(),
                     Duration leeway = Duration::zero());
  void cancel();
  bool isCancelled() const;
  // How many times the handler has run.
  std::size_t fireCount() const;
  const std::shared_ptr<DispatchQueue>& queue() const;
  const std::shared_ptr<Clock>& clock() const;

  struct Impl;

 private:
  explicit DispatchTimer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
