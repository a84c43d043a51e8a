#include "platform/runtime/Dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/Diagnostics.h"

namespace platform {
namespace {

thread_local DispatchQueue* tCurrentQueue = nullptr;

bool onMainThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Marks the running thread as executing on a queue for the duration of one task.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(DispatchQueue* queue) : previous_(tCurrentQueue) {
    tCurrentQueue = queue;
  }
  ~CurrentQueueScope() { tCurrentQueue = previous_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  DispatchQueue* previous_;
};

void runReporting(DispatchQueue* queue, const Task& task) {
  CurrentQueueScope scope(queue);
  try {
    task();
  } catch (const std::exception& e) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "task on queue '" + queue->label() + "' threw: " + e.what());
  } catch (...) {
    reportDiagnostic(DiagnosticLevel::Error, "task on queue '" + queue->label() + "' threw");
  }
}

// Waits for a task submitted elsewhere and hands back its exception, if any.
struct SyncWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
    if (error) std::rethrow_exception(error);
  }
};

// Runs the task on the context as a task of `queue` and waits for it; its exception, if any, is
// rethrown here. The caller's reference keeps the queue alive until then.
void postAndWait(asio::io_context& ctx, DispatchQueue* queue, const Task& task) {
  SyncWaiter waiter;
  asio::post(ctx, [queue, &task, &waiter] {
    CurrentQueueScope scope(queue);
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    waiter.finish(error);
  });
  waiter.wait();
}

// A serial queue with an io_context served by one thread of its own.
class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label)
      : DispatchQueue(std::move(label)), state_(std::make_shared<State>()) {
    // The thread owns the state too, so that it may outlive this object when the last reference
    // is dropped by a task running on the queue itself.
    state_->thread = std::thread([state = state_] { state->ctx.run(); });
    state_->threadId = state_->thread.get_id();
  }

  ~SerialQueue() override {
    // Every task and timer holds a reference to the queue, so nothing is pending any more; let
    // the thread leave its loop.
    state_->guard.reset();
    state_->ctx.stop();
    if (std::this_thread::get_id() == state_->threadId) {
      state_->thread.detach();
    } else if (state_->thread.joinable()) {
      state_->thread.join();
    }
  }

  bool isConcurrent() const override { return false; }
  bool isCurrent() const override { return std::this_thread::get_id() == state_->threadId; }

  void async(Task task) override {
    {
      std::lock_guard lock(state_->postMutex);
      if (!state_->closed) {
        asio::post(state_->ctx, [self = shared_from_this(), task = std::move(task)] {
          runReporting(self.get(), task);
        });
        return;
      }
    }
    // Closed: the task is dropped here, outside the lock (what it captured may post again).
  }

  void close() override {
    if (isCurrent()) return;
    {
      std::lock_guard lock(state_->postMutex);
      if (state_->closed) return;
      state_->closed = true;
      // With no more work to come, the loop ends once the tasks already posted have run.
      state_->guard.reset();
    }
    if (state_->thread.joinable()) state_->thread.join();
  }

  bool isClosed() const override {
    std::lock_guard lock(state_->postMutex);
    return state_->closed;
  }

  asio::io_context& context() { return state_->ctx; }

 protected:
  void syncOffQueue(const Task& task) override {
    std::unique_lock lock(state_->postMutex);
    if (state_->closed) {
      lock.unlock();
      // No thread serves the queue any more: the caller runs the task, one caller at a time.
      std::lock_guard inlineLock(state_->inlineMutex);
      CurrentQueueScope scope(this);
      task();
      return;
    }
    lock.unlock();
    postAndWait(state_->ctx, this, task);
  }

 private:
  struct State {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::thread thread;
    std::thread::id threadId;
    mutable std::mutex postMutex;
    bool closed = false;
    std::mutex inlineMutex;
  };
  std::shared_ptr<State> state_;
};

// The global concurrent queue on a small thread pool. Lives for the whole process: it is never
// destroyed, so that tasks still running at exit never see a destroyed pool.
class ConcurrentQueue final : public DispatchQueue {
 public:
  ConcurrentQueue(std::string label, std::size_t threads)
      : DispatchQueue(std::move(label)), pool_(threads) {}

  bool isConcurrent() const override { return true; }
  bool isCurrent() const override { return tCurrentQueue == this; }

  void async(Task task) override {
    asio::post(pool_, [self = shared_from_this(), task = std::move(task)] {
      runReporting(self.get(), task);
    });
  }

  asio::thread_pool& pool() { return pool_; }

 protected:
  // A concurrent queue runs synchronous work on the calling thread.
  void syncOffQueue(const Task& task) override {
    CurrentQueueScope scope(this);
    task();
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// RunLoop and the main queue

struct RunLoop::Impl {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::mutex signalMutex;
  std::unique_ptr<asio::signal_set> signals;
  std::map<int, std::function<void(int)>> signalHandlers;
  // Touched on the main thread only.
  std::vector<std::function<void()>> beforeWaiting;

  void notifyBeforeWaiting() {
    for (const auto& observer : beforeWaiting)
      observer();
  }

  void waitForSignal() {
    signals->async_wait([this](const std::error_code& ec, int signalNumber) {
      if (ec) return;
      std::function<void(int)> handler;
      {
        std::lock_guard lock(signalMutex);
        auto it = signalHandlers.find(signalNumber);
        if (it != signalHandlers.end()) handler = it->second;
      }
      waitForSignal();
      if (handler) runReporting(DispatchQueue::main().get(), [&] { handler(signalNumber); });
    });
  }
};

namespace {

class MainQueue final : public DispatchQueue {
 public:
  explicit MainQueue(RunLoop::Impl& loop) : DispatchQueue("main"), loop_(loop) {}

  bool isConcurrent() const override { return false; }
  bool isCurrent() const override { return onMainThread(); }

  void async(Task task) override {
    asio::post(loop_.ctx, [this, task = std::move(task)] { runReporting(this, task); });
  }

 protected:
  void syncOffQueue(const Task& task) override { postAndWait(loop_.ctx, this, task); }

 private:
  RunLoop::Impl& loop_;
};

}  // namespace

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}

RunLoop& RunLoop::main() {
  // Never destroyed: tasks and timers may still refer to it while the process exits.
  static RunLoop* loop = new RunLoop();
  return *loop;
}

bool RunLoop::isMainThread() const {
  return onMainThread();
}

asio::io_context& RunLoop::context() {
  return impl_->ctx;
}

void RunLoop::run() {
  if (!onMainThread()) {
    reportDiagnostic(DiagnosticLevel::Error, "the main run loop can only run on the main thread");
    return;
  }
  impl_->ctx.restart();
  while (!impl_->ctx.stopped()) {
    impl_->notifyBeforeWaiting();
    impl_->ctx.run_one();
  }
}

void RunLoop::addBeforeWaitingObserver(std::function<void()> observer) {
  impl_->beforeWaiting.push_back(std::move(observer));
}

void RunLoop::stop() {
  impl_->ctx.stop();
}

void RunLoop::runFor(Duration duration) {
  if (!onMainThread()) {
    reportDiagnostic(DiagnosticLevel::Error, "the main run loop can only run on the main thread");
    return;
  }
  impl_->ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!impl_->ctx.stopped() && std::chrono::steady_clock::now() < deadline) {
    impl_->notifyBeforeWaiting();
    impl_->ctx.run_one_until(deadline);
  }
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, Duration timeout) {
  if (!onMainThread()) {
    reportDiagnostic(DiagnosticLevel::Error, "the main run loop can only run on the main thread");
    return predicate();
  }
  // Work done on other threads may make the predicate true without posting to this loop, so the
  // wait is cut into short slices between which the predicate is asked again.
  constexpr auto kSlice = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return predicate();
    impl_->ctx.restart();
    impl_->notifyBeforeWaiting();
    impl_->ctx.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return true;
}

std::size_t RunLoop::runPending() {
  if (!onMainThread()) {
    reportDiagnostic(DiagnosticLevel::Error, "the main run loop can only run on the main thread");
    return 0;
  }
  impl_->ctx.restart();
  impl_->notifyBeforeWaiting();
  const std::size_t ran = impl_->ctx.poll();
  impl_->notifyBeforeWaiting();
  return ran;
}

void RunLoop::addSignalHandler(int signalNumber, std::function<void(int)> handler) {
  std::lock_guard lock(impl_->signalMutex);
  const bool first = !impl_->signals;
  if (first) impl_->signals = std::make_unique<asio::signal_set>(impl_->ctx);
  std::error_code ec;
  impl_->signals->add(signalNumber, ec);
  if (ec) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "cannot handle signal " + std::to_string(signalNumber) + ": " + ec.message());
    return;
  }
  impl_->signalHandlers[signalNumber] = std::move(handler);
  if (first) impl_->waitForSignal();
}

// ---------------------------------------------------------------------------------------------
// Queues

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>(*RunLoop::main().impl_));
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<ConcurrentQueue>(
      "global", std::max(2u, std::thread::hardware_concurrency())));
  return *queue;
}

DispatchQueue* DispatchQueue::current() {
  if (tCurrentQueue) return tCurrentQueue;
  if (onMainThread()) return main().get();
  return nullptr;
}

void DispatchQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  syncOffQueue(task);
}

std::shared_ptr<ScheduledTask> DispatchQueue::asyncAfter(TimePoint when, Task task) {
  return Clock::shared()->schedule(shared_from_this(), when, std::move(task));
}

std::shared_ptr<ScheduledTask> DispatchQueue::asyncAfter(Duration delay, Task task) {
  return Clock::shared()->scheduleAfter(shared_from_this(), delay, std::move(task));
}

// ---------------------------------------------------------------------------------------------
// Timers

struct DispatchTimer::Impl : std::enable_shared_from_this<DispatchTimer::Impl> {
  std::shared_ptr<DispatchQueue> queue;
  Task handler;
  std::shared_ptr<Clock> clock;
  std::atomic<std::size_t> fires{0};

  mutable std::mutex mutex;
  bool cancelled = false;
  // Counts arms and cancels, so that a fire of an earlier arming does nothing.
  std::uint64_t generation = 0;
  std::shared_ptr<ScheduledTask> pending;

  // Arms the next fire; answers the one it replaces, to be cancelled once the lock is released
  // (cancelling destroys its captures, which may hold the last reference to this object).
  std::shared_ptr<ScheduledTask> armLocked(TimePoint deadline, Duration interval) {
    auto previous = std::move(pending);
    pending = clock->schedule(
        queue, deadline, [self = shared_from_this(), fire = Fire{generation, deadline, interval}] {
          self->fired(fire);
        });
    return previous;
  }

  struct Fire {
    std::uint64_t generation;
    TimePoint deadline;
    Duration interval;
  };

  // Runs on the queue. On a concurrent queue a fire can arrive while the handler still runs (the
  // timer was rescheduled meanwhile): it is handed to the running fire, which runs the handler
  // again when done, so that the handler never overlaps itself.
  void fired(Fire fire) {
    {
      std::lock_guard lock(mutex);
      if (cancelled || fire.generation != generation) return;
      if (running) {
        handedOver = fire;
        return;
      }
      running = true;
    }
    for (;;) {
      fires.fetch_add(1);
      try {
        handler();
      } catch (...) {
        // Reported by the queue; the timer stays usable.
        std::lock_guard lock(mutex);
        running = false;
        handedOver.reset();
        throw;
      }
      std::shared_ptr<ScheduledTask> previous;
      std::lock_guard lock(mutex);
      if (!cancelled && fire.generation == generation && fire.interval > Duration::zero()) {
        // Fires missed while the handler or the machine was busy are coalesced into one.
        TimePoint next = fire.deadline + fire.interval;
        const TimePoint now = clock->now();
        if (next <= now) next += fire.interval * ((now - next) / fire.interval + 1);
        previous = armLocked(next, fire.interval);
      }
      const bool again = handedOver && !cancelled && handedOver->generation == generation;
      if (again) fire = *handedOver;
      handedOver.reset();
      if (!again) {
        running = false;
        return;  // `previous`, declared before the lock, is released after it
      }
    }
  }

  bool running = false;
  std::optional<Fire> handedOver;
};

DispatchTimer::DispatchTimer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue,
                                                     Task handler, std::shared_ptr<Clock> clock) {
  auto impl = std::make_shared<Impl>();
  impl->clock = clock ? std::move(clock) : Clock::shared();
  if (!queue) {
    reportDiagnostic(DiagnosticLevel::Error, "a timer needs a queue; this one will never fire");
    impl->cancelled = true;
  }
  impl->queue = std::move(queue);
  impl->handler = std::move(handler);
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(impl)));
}

DispatchTimer::~DispatchTimer() {
  cancel();
}

void DispatchTimer::schedule(TimePoint start, Duration interval, Duration /*leeway*/) {
  // Leeway only allows lateness; firing at the deadline always honours it.
  std::shared_ptr<ScheduledTask> previous;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    ++impl_->generation;
    previous = impl_->armLocked(start, interval);
  }
  if (previous) previous->cancel();
}

void DispatchTimer::scheduleAfter(Duration delay, Duration interval, Duration leeway) {
  schedule(impl_->clock->now() + delay, interval, leeway);
}

void DispatchTimer::cancel() {
  std::shared_ptr<ScheduledTask> previous;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    ++impl_->generation;
    previous = std::move(impl_->pending);
  }
  if (previous) previous->cancel();
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancelled;
}

std::size_t DispatchTimer::fireCount() const {
  return impl_->fires.load();
}

const std::shared_ptr<DispatchQueue>& DispatchTimer::queue() const {
  return impl_->queue;
}

const std::shared_ptr<Clock>& DispatchTimer::clock() const {
  return impl_->clock;
}

}  // namespace platform
