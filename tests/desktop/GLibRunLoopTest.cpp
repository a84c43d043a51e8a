#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/DesktopTestSupport.h"
#include "platform/desktop/GLibRunLoop.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class GLibRunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(attachGLibToMainRunLoop()); }
};

// The main run loop's own `run` (which blocks in epoll) wakes for GLib's sources: a source added
// from another thread, a GLib timeout, and a descriptor GLib watches, each of which ends the loop.
TEST_F(GLibRunLoopTest, RunWakesForSourcesTimeoutsAndDescriptors) {
  struct Case {
    const char* name;
    std::function<void()> arm;
  };
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeFds), 0);
  auto stopLoop = [](gpointer) -> gboolean {
    RunLoop::main().stop();
    return G_SOURCE_REMOVE;
  };
  std::thread helper;
  const Case cases[] = {
      {"idle from another thread",
       [&] { helper = std::thread([&] { g_idle_add(stopLoop, nullptr); }); }},
      {"timeout", [&] { g_timeout_add(30, stopLoop, nullptr); }},
      {"descriptor",
       [&] {
         GIOChannel* channel = g_io_channel_unix_new(pipeFds[0]);
         g_io_add_watch(
             channel, G_IO_IN,
             [](GIOChannel* source, GIOCondition, gpointer) -> gboolean {
               char byte = 0;
               EXPECT_EQ(::read(g_io_channel_unix_get_fd(source), &byte, 1), 1);
               RunLoop::main().stop();
               return G_SOURCE_REMOVE;
             },
             nullptr);
         g_io_channel_unref(channel);
         helper = std::thread([&] { EXPECT_EQ(::write(pipeFds[1], "x", 1), 1); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A watchdog ends a loop that never wakes, so that the failure is reported, not hung.
    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, 10s, [&] { return finished.load(); })) {
        rescued = true;
        RunLoop::main().stop();
      }
    });
    c.arm();
    RunLoop::main().run();
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    if (helper.joinable()) helper.join();
    EXPECT_FALSE(rescued) << "the run loop never woke for GLib";
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Main-queue tasks and GLib sources interleave on the one main thread, in the order they became
// ready, and a GLib source runs there.
TEST_F(GLibRunLoopTest, MainQueueTasksAndGLibSourcesShareTheMainThread) {
  std::vector<std::string> order;
  std::thread::id glibThread;
  DispatchQueue::main()->async([&] {
    order.push_back("task 1");
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* o = static_cast<std::vector<std::string>*>(data);
          o->push_back("idle");
          DispatchQueue::main()->async([o] { o->push_back("task 2"); });
          return G_SOURCE_REMOVE;
        },
        &order);
  });
  g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        *static_cast<std::thread::id*>(data) = std::this_thread::get_id();
        return G_SOURCE_REMOVE;
      },
      &glibThread);
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] { return order.size() == 3 && glibThread != std::thread::id(); }, 10s));
  EXPECT_EQ(order, (std::vector<std::string>{"task 1", "idle", "task 2"}));
  EXPECT_EQ(glibThread, std::this_thread::get_id());
}

// Waiting costs no processor time: with GLib waiting on a descriptor and a far timeout, half a
// second of the run loop is spent asleep (a loop that polled would burn it).
TEST_F(GLibRunLoopTest, AnIdleLoopSleeps) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  GIOChannel* channel = g_io_channel_unix_new(fds[0]);
  const guint watch = g_io_add_watch(
      channel, G_IO_IN, [](GIOChannel*, GIOCondition, gpointer) -> gboolean { return TRUE; },
      nullptr);
  const guint timeout = g_timeout_add_seconds(
      60, [](gpointer) -> gboolean { return TRUE; }, nullptr);
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  RunLoop::main().runFor(500ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double used = static_cast<double>(after.tv_sec - before.tv_sec) +
                      static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.1) << "processor seconds used while idle";
  g_source_remove(watch);
  g_source_remove(timeout);
  g_io_channel_unref(channel);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform
