/*
 * Tests the dispatch layer: serial queues run tasks one at a time in order, and sync waits for
 * earlier work but runs inline when already on its own queue. Exceptions go back to a sync caller
 * or, from async, to the diagnostic sink, and a queue outlives its last reference while tasks are
 * pending. The global queue runs tasks in parallel. The main queue and main-queue timers run only
 * while the test thread serves RunLoop::main(). Timers are checked from their own serial queue,
 * where a later delayed task acts as a clock past the due time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/Dispatch.h"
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
        // The value encodes thread and index: thread 2's fourth task is 2 * 500 + 3 = 1003, and
        // 1003 / 500 gives back thread 2.
        queue->async([&, value = t * kPerThread + i] {
          // order is a plain vector pushed without a lock, which is only sound because the queue
          // never runs two tasks at once; running counts tasks in progress so any overlap is
          // caught.
          if (running.fetch_add(1) != 0) overlapped = true;
          order.push_back(value);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // drain waits until the queue has run every task, after which order may be read from this
  // thread.
  queue->drain();
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_FALSE(overlapped);
  std::vector<int> last(kThreads, -1);
  for (int v : order) {
    // Each thread's values must rise in the order seen; last starts at -1 so each thread's first
    // value, at least 0, passes.
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

TEST(DispatchQueueTest, SyncWaitsForEarlierTasksAndRunsInlineOnItsOwnQueue) {
  auto queue = DispatchQueue::createSerial("test.sync");
  std::vector<int> order;
  queue->async([&] { order.push_back(1); });
  // sync returns only after the earlier async task has run, so order already holds 1 and then 2.
  queue->sync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // From inside the queue, sync must not deadlock: it runs at once, before later tasks.
  Latch done;
  queue->async([&] {
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_EQ(DispatchQueue::current(), queue.get());
    // This task is queued behind the running one, so the inline sync below must put 3 ahead of it.
    queue->async([&] {
      order.push_back(4);
      done.countDown();
    });
    queue->sync([&] { order.push_back(3); });
  });
  // done is counted down by the last task, so once the wait returns all four entries are in place.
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
  // setDiagnosticSink returns the sink it replaces so it can be put back; the mutex guards the
  // list because the sink is called from the queue's thread.
  auto previous = setDiagnosticSink([&](DiagnosticLevel, std::string_view text) {
    std::lock_guard lock(m);
    diagnostics.emplace_back(text);
  });
  queue->async([] { throw std::runtime_error("lost"); });
  // syncResult runs after the throwing task, so by the time after is set the queue has both
  // survived the exception and reported it.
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
    // On a serial queue this last task runs after all 100 increments, so its latch proves they are
    // done.
    queue->async([&] { done.countDown(); });
  }  // our reference is gone; the tasks keep the queue alive
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(ran.load(), 100);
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
  // ranAt is safe to read after the latch because the task wrote it before counting down.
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
  // both needs one count from each task, which happens only if neither wait timed out.
  EXPECT_TRUE(both.wait());
  bool inline_ = false;
  // On the concurrent queue too, isCurrent is true inside a sync block.
  global->sync([&] { inline_ = global->isCurrent(); });
  EXPECT_TRUE(inline_);
}

TEST(RunLoopTest, MainQueueRunsOnTheMainThreadWhenTheLoopIsServed) {
  auto main = DispatchQueue::main();
  // The test body runs on the main thread, so the main queue is current here without any loop
  // running.
  ASSERT_TRUE(RunLoop::main().isMainThread());
  EXPECT_TRUE(main->isCurrent());
  EXPECT_EQ(DispatchQueue::current(), main.get());

  std::atomic<bool> ranOnMain{false};
  std::thread poster([&] {
    EXPECT_FALSE(main->isCurrent());
    // Posted from another thread, this task waits until the main thread serves the loop in
    // runUntil below.
    main->async([&] { ranOnMain = RunLoop::main().isMainThread(); });
  });
  poster.join();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ranOnMain.load(); }, 10s));

  // A background thread's sync onto the main queue completes while the loop is served.
  std::atomic<bool> synced{false};
  // The syncer blocks inside sync until the main thread runs its task in runUntil, so it is joined
  // after runUntil; joining first would deadlock.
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
  // With a predicate that never holds, runUntil serves the loop for the whole timeout and returns
  // false; steady_clock checks it really waited at least 20 ms.
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // runPending runs exactly what is due.
  int ran = 0;
  DispatchQueue::main()->async([&] { ran++; });
  DispatchQueue::main()->async([&] { ran++; });
  // runPending serves only what is already queued and returns how many tasks it ran.
  EXPECT_EQ(loop.runPending(), 2u);
  EXPECT_EQ(ran, 2);
}

TEST(DispatchTimerTest, OneShotFiresOnceAtItsTimeOnItsQueue) {
  auto queue = DispatchQueue::createSerial("test.timer");
  Latch fired;
  TimePoint firedAt{};
  bool onQueue = false;
  auto timer = DispatchTimer::create(queue, [&] {
    firedAt = WallClock::now();
    onQueue = queue->isCurrent();
    fired.countDown();
  });
  const TimePoint due = WallClock::now() + 25ms;
  // A zero interval makes the timer one-shot; its handler runs on queue.
  timer->schedule(due, Duration::zero(), 5ms);
  ASSERT_TRUE(fired.wait());
  EXPECT_GE(firedAt, due);
  EXPECT_TRUE(onQueue);
  // Nothing more comes: seen from the same queue well after the due time, it fired once.
  Latch past;
  // This task runs on the same serial queue at due + 50 ms, so fireCount read after it counts
  // every firing up to then.
  queue->asyncAfter(due + 50ms, [&] { past.countDown(); });
  ASSERT_TRUE(past.wait());
  EXPECT_EQ(timer->fireCount(), 1u);
}

TEST(DispatchTimerTest, CancelledTimerNeverFires) {
  auto queue = DispatchQueue::createSerial("test.cancel");
  std::atomic<int> fires{0};
  auto timer = DispatchTimer::create(queue, [&] { fires++; });
  // Cancelling right after scheduling, well before the 20 ms due time, must keep the handler from
  // ever running.
  timer->scheduleAfter(20ms, 5ms);
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  // Wait on the queue itself until well past the due time.
  Latch past;
  queue->asyncAfter(WallClock::now() + 60ms, [&] { past.countDown(); });
  ASSERT_TRUE(past.wait());
  EXPECT_EQ(fires.load(), 0);
}

TEST(DispatchTimerTest, RepeatingTimerFiresUntilCancelledFromItsHandler) {
  auto queue = DispatchQueue::createSerial("test.repeat");
  std::vector<TimePoint> fires;
  Latch third;
  // The handler cancels the timer through this pointer, so it is declared before create assigns
  // it.
  std::shared_ptr<DispatchTimer> timer;
  const TimePoint start = WallClock::now() + 10ms;
  timer = DispatchTimer::create(queue, [&] {
    fires.push_back(WallClock::now());
    if (fires.size() == 3) {
      timer->cancel();
      third.countDown();
    }
  });
  // With a 10 ms interval from start, firing i (counted from 0) is due at start + 10ms * i.
  timer->schedule(start, 10ms);
  ASSERT_TRUE(third.wait());
  Latch past;
  // Waiting 40 ms more on the queue leaves room for four more firings, none of which may come
  // after the cancel.
  queue->asyncAfter(WallClock::now() + 40ms, [&] { past.countDown(); });
  ASSERT_TRUE(past.wait());
  ASSERT_EQ(fires.size(), 3u);
  for (size_t i = 0; i < fires.size(); ++i)
    EXPECT_GE(fires[i], start + 10ms * i);
}

TEST(DispatchTimerTest, MainQueueTimerFiresWhileTheLoopRuns) {
  int fires = 0;
  // fires is a plain int because main-queue tasks run on this thread, inside runUntil.
  auto timer = DispatchTimer::create(DispatchQueue::main(), [&] { fires++; });
  const TimePoint due = WallClock::now() + 15ms;
  timer->schedule(due);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fires == 1; }, 10s));
  EXPECT_GE(WallClock::now(), due);
  // Rescheduling re-arms the same timer.
  timer->scheduleAfter(5ms);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return fires == 2; }, 10s));
}

}  // namespace
}  // namespace platform
