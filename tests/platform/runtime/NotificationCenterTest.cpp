/*
 * Checks NotificationCenter delivery rules. An observer matches by name and by sender: an empty
 * name or a null sender matches any. Without a queue, the block runs on the posting thread. With a
 * queue, the delivery is posted there and is dropped if the observer is removed first.
 * removeObserver waits for a delivery already running on another thread. A block may remove its
 * own observer without deadlocking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/NotificationCenter.h"
#include "support/Wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(NotificationCenterTest, ObserversMatchByNameAndSender) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> all;
  int senderA = 0, senderB = 0;
  // Arguments are name, sender, queue and block. This observer hears only "changed" sent by
  // &senderA.
  center.addObserver("changed", &senderA, nullptr, [&](const Notification&) { a++; });
  center.addObserver("changed", nullptr, nullptr, [&](const Notification&) { b++; });
  center.addObserver("", nullptr, nullptr, [&](const Notification& n) { all.push_back(n.name); });

  center.post("changed", &senderA);
  center.post("changed", &senderB);
  center.post("other", &senderA);
  // Trace: the first observer matches only the first post (1); the null-sender one matches both
  // "changed" posts (2); the empty-name one hears all three.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(all, (std::vector<std::string>{"changed", "changed", "other"}));
}

TEST(NotificationCenterTest, UserInfoReachesTheObserverAndRemovedObserversHearNothing) {
  NotificationCenter center;
  int received = -1, calls = 0;
  auto token = center.addObserver("n", nullptr, nullptr, [&](const Notification& n) {
    calls++;
    // at() throws if "value" is absent, and any_cast throws if it does not hold an int.
    received = std::any_cast<int>(n.userInfo.at("value"));
  });
  center.post(Notification{"n", nullptr, {{"value", std::any(7)}}});
  center.removeObserver(token);
  center.post("n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(received, 7);
  EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenterTest, QueueObserverIsCalledOnTheMainQueueForABackgroundPost) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  // With a queue given, the block runs on that queue, here the main thread, even though the post
  // comes from a background thread.
  center.addObserver("bg", nullptr, DispatchQueue::main(), [&](const Notification&) {
    onMain = RunLoop::main().isMainThread();
    calls++;
  });
  std::thread poster([&] { center.post("bg"); });
  poster.join();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return calls.load() == 1; }, 10s));
  EXPECT_TRUE(onMain);

  // A delivery already queued is dropped when the observer is removed before it runs.
  std::atomic<int> late{0};
  auto token = center.addObserver("late", nullptr, DispatchQueue::main(),
                                  [&](const Notification&) { late++; });
  std::thread poster2([&] { center.post("late"); });
  poster2.join();
  // The delivery is already queued on main but has not run; removing the observer first means
  // runPending runs nothing for it.
  center.removeObserver(token);
  RunLoop::main().runPending();
  EXPECT_EQ(late.load(), 0);
}

// Removal waits for a delivery already running on another thread: once it returns, the block's
// captures may be destroyed. A block may also remove its own observer without waiting on itself.
TEST(NotificationCenterTest, RemovalWaitsForARunningDeliveryAndABlockMayRemoveItself) {
  NotificationCenter center;
  testsupport::Latch entered;
  std::atomic<bool> finished{false};
  auto token = center.addObserver("slow", nullptr, nullptr, [&](const Notification&) {
    entered.countDown();
    // Still running when the remover has taken the observer off the list.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The block keeps running until the remover has taken it off the list. The 10 s deadline keeps
    // a broken removal from hanging the test.
    while (center.observerCount() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("slow"); });
  ASSERT_TRUE(entered.wait());
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    center.removeObserver(token);
    removed = true;
    // removeObserver must not return until the running block has set finished.
    EXPECT_TRUE(finished.load()) << "removal returned while the block still ran";
  });
  remover.join();
  poster.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(center.observerCount(), 0u);

  int calls = 0;
  // The token is declared before addObserver so the block, capturing it by reference, sees the
  // value assigned on the next line.
  NotificationCenter::ObserverToken self;
  self = center.addObserver("once", nullptr, nullptr, [&](const Notification&) {
    calls++;
    // Removing its own observer from inside its delivery must not wait on itself. The second post
    // then finds no observer, so calls stays 1.
    center.removeObserver(self);
  });
  center.post("once");
  center.post("once");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform
