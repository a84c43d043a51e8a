// The reachability monitor on the simulated platform service: status from flags, the change
// notification and its timing, and monitors the platform refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Beacon/Internals/HttpClient/Reachability.h"
#include "Beacon/Internals/Util/Assert.h"
#include "platform/network/ReachabilitySimulated.h"
#include "platform/runtime/NotificationCenter.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace platform;

// Counts the monitor's notifications and notes whether each came on the main thread.
class NotificationCounter {
 public:
  explicit NotificationCounter(const void* object) {
    token_ = NotificationCenter::defaultCenter()->addObserver(
        kBKNetworkReachabilityChangedNotification, object, nullptr, [this](const Notification&) {
          ++count_;
          if (!RunLoop::main().isMainThread()) offMain_ = true;
        });
  }
  ~NotificationCounter() { NotificationCenter::defaultCenter()->removeObserver(token_); }
  int count() const { return count_; }
  bool offMain() const { return offMain_; }

 private:
  NotificationCenter::ObserverToken token_;
  std::atomic<int> count_{0};
  std::atomic<bool> offMain_{false};
};

class ReachabilityTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    ReachabilityService::setShared(service_);
  }
  bool runUntil(const std::function<bool()>& condition) {
    return RunLoop::main().runUntil(condition, std::chrono::seconds(10));
  }

  std::shared_ptr<SimulatedReachabilityService> service_ =
      std::make_shared<SimulatedReachabilityService>();
};

TEST_F(ReachabilityTest, StatusFollowsTheFlags) {
  struct Case {
    ReachabilityFlags flags;
    NetworkStatus status;
  } cases[] = {
      {0, NetworkStatus::NotReachable},
      {kReachabilityFlagConnectionRequired, NetworkStatus::NotReachable},
      {kReachabilityFlagReachable, NetworkStatus::Reachable},
      {kReachabilityFlagReachable | kReachabilityFlagConnectionRequired,
       NetworkStatus::NotReachable},
      {kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
           kReachabilityFlagConnectionOnDemand,
       NetworkStatus::Reachable},
      {kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
           kReachabilityFlagConnectionOnTraffic,
       NetworkStatus::Reachable},
      {kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
           kReachabilityFlagConnectionOnDemand | kReachabilityFlagInterventionRequired,
       NetworkStatus::NotReachable},
      {kReachabilityFlagReachable | kReachabilityFlagConnectionOnDemand |
           kReachabilityFlagInterventionRequired,
       NetworkStatus::Reachable},
  };
  auto monitor = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(monitor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(Reachability::networkStatusForFlags(c.flags), c.status);
    service_->setFlags(c.flags);
    EXPECT_EQ(monitor->currentReachabilityStatus(), c.status);
    EXPECT_EQ(monitor->connectionRequired(), (c.flags & kReachabilityFlagConnectionRequired) != 0);
  }
  service_->setFlagsReadable(false);
  EXPECT_EQ(monitor->currentReachabilityStatus(), NetworkStatus::NotReachable);
  EXPECT_FALSE(monitor->connectionRequired());
}

TEST_F(ReachabilityTest, NotifiesOnceAtStartAndOncePerChangeOnTheMainThread) {
  auto monitor = Reachability::reachabilityForInternetConnection();
  NotificationCounter notifications(monitor.get());
  monitor->startNotifier();
  // Started on the main thread: the first notification is posted at once.
  EXPECT_EQ(notifications.count(), 1);

  // From another thread, a change arrives through the main queue.
  auto worker = DispatchQueue::createSerial("test.worker");
  worker->sync([&] {
    service_->setFlags(kReachabilityFlagReachable);  // no change
    service_->setFlags(0);
  });
  ASSERT_TRUE(runUntil([&] { return notifications.count() == 2; }));
  EXPECT_EQ(monitor->currentReachabilityStatus(), NetworkStatus::NotReachable);
  service_->setFlags(kReachabilityFlagReachable);
  ASSERT_TRUE(runUntil([&] { return notifications.count() == 3; }));
  RunLoop::main().runPending();
  EXPECT_EQ(notifications.count(), 3);
  EXPECT_FALSE(notifications.offMain());

  monitor->stopNotifier();
  service_->setFlags(0);
  RunLoop::main().runPending();
  EXPECT_EQ(notifications.count(), 3);
  EXPECT_EQ(service_->scheduledCount(), 0u);

  // Starting again notifies again.
  monitor->startNotifier();
  EXPECT_EQ(notifications.count(), 4);
}

TEST_F(ReachabilityTest, StartingOffTheMainThreadNotifiesFromIt) {
  auto monitor = Reachability::reachabilityWithHostName("in.example.com");
  ASSERT_TRUE(monitor);
  NotificationCounter notifications(monitor.get());
  DispatchQueue::createSerial("test.worker")->sync([&] { monitor->startNotifier(); });
  ASSERT_TRUE(runUntil([&] { return notifications.count() == 1; }));
  EXPECT_FALSE(notifications.offMain());
}

TEST_F(ReachabilityTest, DestructionUnschedulesTheHandle) {
  auto monitor = Reachability::reachabilityForInternetConnection();
  monitor->startNotifier();
  EXPECT_EQ(service_->scheduledCount(), 1u);
  monitor.reset();
  RunLoop::main().runPending();
  EXPECT_EQ(service_->scheduledCount(), 0u);
}

TEST_F(ReachabilityTest, RefusedMonitorsAndRegistrationsStaySilent) {
  service_->setRefusesCreation(true);
  EXPECT_FALSE(Reachability::reachabilityForInternetConnection());
  EXPECT_FALSE(Reachability::reachabilityWithHostName("in.example.com"));
  EXPECT_FALSE(Reachability::reachabilityWithAddress(nullptr));
  service_->setRefusesCreation(false);

  for (bool refuseCallback : {true, false}) {
    SCOPED_TRACE(refuseCallback ? "callback refused" : "scheduling refused");
    service_->setRefusesCallbacks(refuseCallback);
    service_->setRefusesScheduling(!refuseCallback);
    auto monitor = Reachability::reachabilityForInternetConnection();
    NotificationCounter notifications(monitor.get());
    monitor->startNotifier();
    RunLoop::main().runPending();
    EXPECT_EQ(notifications.count(), 0);
  }
}

TEST_F(ReachabilityTest, MonitorWithoutHandleDoesNothingAndAsserts) {
  std::vector<std::string> failures;
  auto previous = setAssertionHandler([&](std::string_view description, std::string_view,
                                          std::uint32_t) { failures.emplace_back(description); });
  auto monitor = std::make_shared<Reachability>();
  NotificationCounter notifications(monitor.get());
  monitor->startNotifier();
  monitor->stopNotifier();
  RunLoop::main().runPending();
  EXPECT_EQ(notifications.count(), 0);
  EXPECT_EQ(monitor->currentReachabilityStatus(), NetworkStatus::NotReachable);
  EXPECT_FALSE(monitor->connectionRequired());
  setAssertionHandler(previous);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "currentNetworkStatus called with NULL SCNetworkReachabilityRef",
                          "connectionRequired called with NULL reachabilityRef"}));
}

}  // namespace
}  // namespace beacon
