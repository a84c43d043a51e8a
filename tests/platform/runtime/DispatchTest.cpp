#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ClockManual.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"
#include "support/PlatformScopes.h"
#include "support/Wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Latch;

TEST(DispatchQueueTest, SerialQueueRunsTasksInSubmissionOrderOneAtATime) {
  auto queue = DispatchQueue::createSerial("test.fifo");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Submitted from several threads at once: each thread's own tasks keep their order.
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue->async([&, value = t * kPerThread + i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          order.push_back(value);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& th : threads)
    th.join();
  queue->drain();
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_FALSE(overlapped);
  std::vector<int> last(kThreads, -1);
  for (int v : order) {
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

TEST(DispatchQueueTest, SyncWaitsForEarlierTasksAndRunsInlineOnItsOwnQueue) {
  auto queue = DispatchQueue::createSerial("test.sync");
  std::vector<int> order;
  queue->async([&] { order.push_back(1); });
  queue->sync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // From inside the queue, sync must not deadlock: it runs at once, before later tasks.
  Latch done;
  queue->async([&] {
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_EQ(DispatchQueue::current(), queue.get());
    queue->async([&] {
      order.push_back(4);
      done.countDown();
    });
    queue->sync([&] { order.push_back(3); });
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(queue->syncResult([] { return 42; }), 42);
}

TEST(DispatchQueueTest, SyncHandsAnExceptionBackAndAsyncSurvivesOne) {
  auto queue = DispatchQueue::createSerial("test.throw");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);

  std::vector<std::string> diagnostics;
  std::mutex m;
  auto previous = setDiagnosticSink([&](DiagnosticLevel, std::string_view text) {
    std::lock_guard lock(m);
    diagnostics.emplace_back(text);
  });
  queue->async([] { throw std::runtime_error("lost"); });
  int after = queue->syncResult([] { return 7; });
  setDiagnosticSink(previous);
  EXPECT_EQ(after, 7);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("lost"), std::string::npos);
}

TEST(DispatchQueueTest, QueueDroppedByItsOwnTaskStillRunsWhatWasSubmitted) {
  Latch done;
  std::atomic<int> ran{0};
  {
    auto queue = DispatchQueue::createSerial("test.lifetime");
    for (int i = 0; i < 100; ++i)
      queue->async([&] { ran++; });
    queue->async([&] { done.countDown(); });
  }  // our reference is gone; the tasks keep the queue alive
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(ran.load(), 100);
}

// The number of threads of this process.
std::size_t processThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(DispatchQueueTest, CloseRunsWhatWasSubmittedThenEndsTheThreadAndDropsLaterTasks) {
  auto queue = DispatchQueue::createSerial("test.close");
  queue->drain();
  const std::size_t threadsWithQueue = processThreads();
  std::vector<int> ran;
  for (int i = 0; i < 100; ++i)
    queue->async([&ran, i] { ran.push_back(i); });
  queue->close();
  EXPECT_EQ(ran.size(), 100u) << "a task submitted before close did not run";
  EXPECT_TRUE(queue->isClosed());
  EXPECT_EQ(processThreads(), threadsWithQueue - 1) << "the queue's thread still runs";

  // Later: async drops (and releases what the task held), sync runs on the caller.
  auto held = std::make_shared<int>(0);
  queue->async([held] { ++*held; });
  EXPECT_EQ(held.use_count(), 1);
  bool inline_ = false;
  queue->sync([&] { inline_ = true; });
  EXPECT_TRUE(inline_);
  EXPECT_EQ(*held, 0);
  queue->close();  // a second close does nothing
}

TEST(DispatchQueueTest, AsyncAfterRunsNotBeforeItsWallClockTime) {
  auto queue = DispatchQueue::createSerial("test.after");
  Latch done;
  const TimePoint due = WallClock::now() + 30ms;
  TimePoint ranAt{};
  queue->asyncAfter(due, [&] {
    ranAt = WallClock::now();
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_GE(ranAt, due);
}

TEST(DispatchQueueTest, GlobalQueueRunsTasksInParallel) {
  auto global = DispatchQueue::global();
  EXPECT_TRUE(global->isConcurrent());
  // Two tasks that each wait for the other can only finish when they run at the same time.
  Latch first, second, both(2);
  global->async([&] {
    first.countDown();
    if (second.wait()) both.countDown();
  });
  global->async([&] {
    second.countDown();
    if (first.wait()) both.countDown();
  });
  EXPECT_TRUE(both.wait());
  bool inline_ = false;
  global->sync([&] { inline_ = global->isCurrent(); });
  EXPECT_TRUE(inline_);
}

TEST(RunLoopTest, MainQueueRunsOnTheMainThreadWhenTheLoopIsServed) {
  auto main = DispatchQueue::main();
  ASSERT_TRUE(RunLoop::main().isMainThread());
  EXPECT_TRUE(main->isCurrent());
  EXPECT_EQ(DispatchQueue::current(), main.get());

  std::atomic<bool> ranOnMain{false};
  std::thread poster([&] {
    EXPECT_FALSE(main->isCurrent());
    main->async([&] { ranOnMain = RunLoop::main().isMainThread(); });
  });
  poster.join();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ranOnMain.load(); }, 10s));

  // A background thread's sync onto the main queue completes while the loop is served.
  std::atomic<bool> synced{false};
  std::thread syncer([&] { main->sync([&] { synced = true; }); });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return synced.load(); }, 10s));
  syncer.join();
  // Sync from the main thread itself runs inline.
  int value = main->syncResult([] { return 5; });
  EXPECT_EQ(value, 5);
}

TEST(RunLoopTest, RunReturnsAfterStopAndRunUntilTimesOut) {
  auto& loop = RunLoop::main();
  DispatchQueue::main()->async([&] { loop.stop(); });
  loop.run();  // returns only because the task stopped it
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // runPending runs exactly what is due.
  int ran = 0;
  DispatchQueue::main()->async([&] { ran++; });
  DispatchQueue::main()->async([&] { ran++; });
  EXPECT_EQ(loop.runPending(), 2u);
  EXPECT_EQ(ran, 2);
}

// Timed work on the manual clock: moving it posts what became due, and draining the queue runs it.
class VirtualTimeTest : public testing::Test {
 protected:
  void SetUp() override { Clock::setShared(clock_); }
  void TearDown() override { Clock::resetShared(); }

  // Moves the clock, then waits until the queue has run what became due.
  void advance(Duration by, const std::shared_ptr<DispatchQueue>& queue) {
    clock_->advance(by);
    queue->drain();
  }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1'800'000'000)));
};

TEST_F(VirtualTimeTest, DueTasksArePostedInDueOrderToTheirOwnQueues) {
  auto a = DispatchQueue::createSerial("test.virtual.a");
  auto b = DispatchQueue::createSerial("test.virtual.b");
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](std::string what, std::shared_ptr<DispatchQueue> queue) {
    return [&, what, queue] {
      EXPECT_TRUE(queue->isCurrent()) << what;
      std::lock_guard lock(mutex);
      ran.push_back(what);
    };
  };
  // Scheduled out of order, two at the same time (they keep their submission order).
  a->asyncAfter(20min, note("a 20 min", a));
  b->asyncAfter(10s, note("b 10 s", b));
  a->asyncAfter(5min, note("a 5 min", a));
  a->asyncAfter(10s, note("a 10 s", a));
  auto cancelled = b->asyncAfter(5min, note("cancelled", b));
  cancelled->cancel();
  EXPECT_EQ(clock_->pendingCount(), 4u);

  advance(10s - 1ms, a);
  b->drain();
  EXPECT_TRUE(ran.empty()) << "nothing runs early";
  clock_->advance(1ms);
  a->drain();
  b->drain();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran.size(), 2u);
  }
  // One jump past everything (a restart an hour later) runs the rest, in due order.
  advance(1h, a);
  b->drain();
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[2], "a 5 min");
  EXPECT_EQ(ran[3], "a 20 min");
  EXPECT_EQ(clock_->pendingCount(), 0u);
  // A time already past runs at once.
  std::atomic<bool> late{false};
  a->asyncAfter(clock_->now() - 1h, [&] { late = true; });
  a->drain();
  EXPECT_TRUE(late.load());
}

TEST_F(VirtualTimeTest, CancelAndTheClocksEndReleaseWhatTasksCaptured) {
  auto queue = DispatchQueue::createSerial("test.virtual.release");
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  auto task = queue->asyncAfter(1h, [captured] { (void)captured; });
  captured.reset();
  EXPECT_FALSE(watch.expired());
  task->cancel();
  EXPECT_TRUE(task->isCancelled());
  EXPECT_TRUE(watch.expired()) << "cancelling drops the task at once";
  EXPECT_EQ(clock_->pendingCount(), 0u);

  // A clock that goes away runs nothing more and lets go of its tasks.
  auto other = std::make_shared<ManualClock>();
  auto held = std::make_shared<int>(1);
  watch = held;
  std::atomic<bool> ran{false};
  other->scheduleAfter(queue, 1s, [held, &ran] { ran = true; });
  held.reset();
  other.reset();
  EXPECT_TRUE(watch.expired());
  queue->drain();
  EXPECT_FALSE(ran.load());
}

TEST_F(VirtualTimeTest, OneShotTimerFiresOnceAtItsTimeOnItsQueue) {
  auto queue = DispatchQueue::createSerial("test.timer");
  std::atomic<bool> onQueue{false};
  auto timer = DispatchTimer::create(queue, [&] { onQueue = queue->isCurrent(); });
  EXPECT_EQ(timer->clock(), clock_);
  timer->scheduleAfter(6s, Duration::zero(), 1s);
  advance(6s - 1ms, queue);
  EXPECT_EQ(timer->fireCount(), 0u);
  advance(1ms, queue);
  EXPECT_EQ(timer->fireCount(), 1u);
  EXPECT_TRUE(onQueue.load());
  advance(1h, queue);
  EXPECT_EQ(timer->fireCount(), 1u);
  // Rescheduling re-arms it; an earlier arming no longer counts.
  timer->scheduleAfter(10s);
  timer->scheduleAfter(3600s);
  advance(10s, queue);
  EXPECT_EQ(timer->fireCount(), 1u);
  advance(3590s, queue);
  EXPECT_EQ(timer->fireCount(), 2u);
}

TEST_F(VirtualTimeTest, RepeatingTimerCoalescesMissedFiresAndStopsWhenCancelled) {
  auto queue = DispatchQueue::createSerial("test.repeat");
  std::vector<TimePoint> fires;
  std::shared_ptr<DispatchTimer> timer = DispatchTimer::create(queue, [&] {
    fires.push_back(clock_->now());
    if (fires.size() == 4) timer->cancel();
  });
  const TimePoint start = clock_->now() + 10s;
  timer->schedule(start, 10s);
  advance(10s, queue);
  advance(10s, queue);
  // Thirty seconds at once: one fire, not three.
  advance(30s, queue);
  ASSERT_EQ(fires.size(), 3u);
  EXPECT_EQ(fires[0], start);
  EXPECT_EQ(fires[1], start + 10s);
  EXPECT_EQ(fires[2], start + 40s);
  // The next one is on the original grid, then the handler cancels it.
  advance(10s, queue);
  ASSERT_EQ(fires.size(), 4u);
  EXPECT_EQ(fires[3], start + 50s);
  EXPECT_TRUE(timer->isCancelled());
  advance(1h, queue);
  EXPECT_EQ(fires.size(), 4u);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

// On the global queue the handler runs on any pool thread; the timer's own state stays consistent
// and a repeating handler never overlaps itself, while other threads reschedule and cancel it.
TEST_F(VirtualTimeTest, TimersOnTheConcurrentQueueAreSafe) {
  auto global = DispatchQueue::global();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> fires{0};
  auto timer = DispatchTimer::create(global, [&] {
    if (running.fetch_add(1) != 0) overlapped = true;
    fires++;
    running--;
  });
  timer->schedule(clock_->now() + 1s, 1s);
  std::thread rescheduler([&] {
    for (int i = 0; i < 200; ++i)
      timer->schedule(clock_->now() + 1s, 1s);
  });
  for (int i = 0; i < 200; ++i)
    clock_->advance(1s);
  rescheduler.join();
  clock_->advance(1s);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fires.load() > 0; }, 10s));
  timer->cancel();
  EXPECT_FALSE(overlapped.load());
  // Once cancelled and the pool has settled, nothing more comes.
  Latch settled(4);
  for (int i = 0; i < 4; ++i)
    global->async([&] { settled.countDown(); });
  ASSERT_TRUE(settled.wait());
  const int seen = fires.load();
  clock_->advance(1h);
  Latch after(4);
  for (int i = 0; i < 4; ++i)
    global->async([&] { after.countDown(); });
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(fires.load(), seen);
}

TEST_F(VirtualTimeTest, ATimerWithoutAQueueIsReportedAndNeverFires) {
  testsupport::DiagnosticCapture diagnostics;
  int fires = 0;
  auto timer = DispatchTimer::create(nullptr, [&] { fires++; });
  EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Error, "a timer needs a queue"));
  EXPECT_TRUE(timer->isCancelled());
  timer->scheduleAfter(1s);
  clock_->advance(1h);
  RunLoop::main().runPending();
  EXPECT_EQ(fires, 0);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

// The system clock's timers, for real: on the main run loop, not before their time, and a cancel
// that releases the wait at once.
TEST(SystemClockTest, MainQueueTimerFiresWhileTheLoopRunsAndCancelReleasesAtOnce) {
  int fires = 0;
  auto timer = DispatchTimer::create(DispatchQueue::main(), [&] { fires++; });
  const TimePoint due = WallClock::now() + 15ms;
  timer->schedule(due);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fires == 1; }, 10s));
  EXPECT_GE(WallClock::now(), due);
  timer->scheduleAfter(5ms);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fires == 2; }, 10s));

  auto queue = DispatchQueue::createSerial("test.system.cancel");
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  auto task = queue->asyncAfter(1h, [captured] { (void)captured; });
  captured.reset();
  task->cancel();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace platform
