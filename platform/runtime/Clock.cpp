#include "platform/runtime/Clock.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_timer.hpp>
#include <cmath>
#include <thread>
#include <vector>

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

}  // namespace detail

namespace {

using Entry = detail::TimedTask;

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Clock>& sharedSlot() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The one thread on which the system clock's timers wait. Never destroyed: timers may be armed
// or cancelled while the process exits.
struct TimerThread {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};

  static TimerThread& instance() {
    static auto* timers = new TimerThread();
    return *timers;
  }
};

std::shared_ptr<Entry> makeEntry(std::shared_ptr<DispatchQueue> queue, Task task) {
  if (!queue) queue = DispatchQueue::main();
  return std::make_shared<Entry>(std::move(queue), std::move(task));
}

}  // namespace

std::shared_ptr<Clock> Clock::shared() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
  std::shared_ptr<Clock> previous;
  {
    std::lock_guard lock(sharedMutex());
    previous = std::move(sharedSlot());
    sharedSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
  }
  // A replaced manual clock may cancel its waiting tasks as it goes; not under the lock.
  previous.reset();
}

void Clock::resetShared() {
  setShared(nullptr);
}

// ---------------------------------------------------------------------------------------------
// System clock

std::shared_ptr<ScheduledTask> SystemClock::schedule(std::shared_ptr<DispatchQueue> queue,
                                                     TimePoint when, Task task) {
  auto entry = makeEntry(std::move(queue), std::move(task));
  auto& timers = TimerThread::instance();
  auto timer = std::make_shared<asio::system_timer>(timers.ctx, when);
  // Cancelling releases the wait at once instead of at its due time (a 20-minute retry would
  // otherwise keep its queue and captures alive that long). Arming and cancelling both run on
  // the timer thread, so the timer object is never touched by two threads.
  entry->unschedule = [timer, &timers] { asio::post(timers.ctx, [timer] { timer->cancel(); }); };
  asio::post(timers.ctx, [timer, entry] {
    timer->async_wait([timer, entry](const std::error_code& ec) {
      if (!ec) entry->post();
    });
  });
  return entry;
}

// ---------------------------------------------------------------------------------------------
// Manual clock

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() {
  // A clock that is gone runs nothing more; cancelling releases what the tasks hold.
  std::vector<std::shared_ptr<Entry>> waiting;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [key, entry] : state_->waiting)
      waiting.push_back(std::move(entry));
    state_->waiting.clear();
  }
  for (auto& entry : waiting)
    entry->cancel();
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::shared_ptr<ScheduledTask> ManualClock::schedule(std::shared_ptr<DispatchQueue> queue,
                                                     TimePoint when, Task task) {
  auto entry = makeEntry(std::move(queue), std::move(task));
  bool due = false;
  {
    std::lock_guard lock(state_->mutex);
    if (when <= state_->now) {
      due = true;
    } else {
      const auto key = std::make_pair(when, state_->sequence++);
      state_->waiting.emplace(key, entry);
      entry->unschedule = [weak = std::weak_ptr<State>(state_), key] {
        std::shared_ptr<Entry> removed;
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mutex);
          auto it = state->waiting.find(key);
          if (it == state->waiting.end()) return;
          removed = std::move(it->second);
          state->waiting.erase(it);
        }
      };
    }
  }
  if (due) entry->post();
  return entry;
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now = t;
  }
  postDue();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
  }
  postDue();
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

std::optional<TimePoint> ManualClock::nextDue() const {
  std::lock_guard lock(state_->mutex);
  if (state_->waiting.empty()) return std::nullopt;
  return state_->waiting.begin()->first.first;
}

void ManualClock::postDue() {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->waiting.begin();
    while (it != state_->waiting.end() && it->first.first <= state_->now) {
      due.push_back(std::move(it->second));
      it = state_->waiting.erase(it);
    }
  }
  for (const auto& entry : due)
    entry->post();
}

double toUnixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TimePoint fromUnixSeconds(double seconds) {
  if (std::isnan(seconds)) return TimePoint{};
  // Nanosecond time points span about 292 years either side of 1970; clamp instead of overflowing.
  constexpr double kLimit = 9.0e9;
  if (seconds > kLimit) seconds = kLimit;
  if (seconds < -kLimit) seconds = -kLimit;
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace platform
