#include "platform/runtime/ClockSystem.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_timer.hpp>
#include <thread>

#include "platform/runtime/ClockTimedTask.h"

namespace platform {
namespace {

using detail::makeEntry;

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

}  // namespace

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

}  // namespace platform
