// Network reachability: change delivery and refusals with the simulated service, and the rtnetlink
// service against the kernel inside a private network namespace, where the test changes links
// and routes itself.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <mutex>
#include <vector>

#include "platform/network/Reachability.h"
#include "platform/network/ReachabilityNetlink.h"
#include "platform/network/ReachabilitySimulated.h"
#include "support/NetworkNamespace.h"
#include "support/Wait.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the flags each callback delivered, and whether it ran on the expected queue.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
  NetworkReachability::Callback callback() {
    return [this](ReachabilityFlags flags) {
      std::lock_guard lock(mutex_);
      flags_.push_back(flags);
      if (!queue_->isCurrent()) offQueue_ = true;
    };
  }
  std::vector<ReachabilityFlags> flags() {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  bool ranOffQueue() {
    std::lock_guard lock(mutex_);
    return offQueue_;
  }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::mutex mutex_;
  std::vector<ReachabilityFlags> flags_;
  bool offQueue_ = false;
};

sockaddr_in ipv4(const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

const sockaddr* asSockaddr(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

constexpr ReachabilityFlags kLocal =
    kReachabilityFlagReachable | kReachabilityFlagIsLocalAddress | kReachabilityFlagIsDirect;

TEST(SimulatedReachabilityTest, DeliversOneCallbackPerChangeOnTheScheduledQueue) {
  auto service = std::make_shared<SimulatedReachabilityService>();
  const auto zero = ipv4("0.0.0.0");
  auto handle = service->createWithAddress(asSockaddr(zero));
  ASSERT_TRUE(handle);
  auto queue = DispatchQueue::createSerial("test.reachability");
  Recorder recorder(queue);
  ASSERT_TRUE(handle->setCallback(recorder.callback()));
  ASSERT_TRUE(handle->scheduleOnQueue(queue));
  EXPECT_EQ(service->scheduledCount(), 1u);

  service->setFlags(kReachabilityFlagReachable);  // what it reported at scheduling: no change
  service->setFlags(0);
  service->setFlags(0);
  service->setFlags(kReachabilityFlagReachable | kReachabilityFlagConnectionRequired);
  queue->drain();
  EXPECT_THAT(recorder.flags(),
              ElementsAre(0u, kReachabilityFlagReachable | kReachabilityFlagConnectionRequired));
  EXPECT_FALSE(recorder.ranOffQueue());
  EXPECT_EQ(handle->flags(), kReachabilityFlagReachable | kReachabilityFlagConnectionRequired);
}

TEST(SimulatedReachabilityTest, NothingIsDeliveredAfterUnscheduling) {
  auto service = std::make_shared<SimulatedReachabilityService>();
  auto handle = service->createWithName("in.example.com");
  ASSERT_TRUE(handle);
  auto queue = DispatchQueue::createSerial("test.reachability");
  Recorder recorder(queue);
  handle->setCallback(recorder.callback());
  handle->scheduleOnQueue(queue);

  // A change queued behind a busy queue is dropped when the handle is unscheduled meanwhile.
  testsupport::Latch busy;
  queue->async([&] { busy.wait(); });
  service->setFlags(0);
  EXPECT_TRUE(handle->unschedule());
  busy.countDown();
  service->setFlags(kReachabilityFlagReachable);
  queue->drain();
  EXPECT_TRUE(recorder.flags().empty());
  EXPECT_EQ(service->scheduledCount(), 0u);
  EXPECT_FALSE(handle->unschedule());
}

TEST(SimulatedReachabilityTest, RefusesOnDemand) {
  auto service = std::make_shared<SimulatedReachabilityService>();
  const auto zero = ipv4("0.0.0.0");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(service->createWithAddress(nullptr));
  EXPECT_FALSE(service->createWithAddress(reinterpret_cast<const sockaddr*>(&local)));
  EXPECT_FALSE(service->createWithName(""));

  service->setRefusesCreation(true);
  EXPECT_FALSE(service->createWithAddress(asSockaddr(zero)));
  service->setRefusesCreation(false);

  auto handle = service->createWithAddress(asSockaddr(zero));
  service->setRefusesCallbacks(true);
  EXPECT_FALSE(handle->setCallback([](ReachabilityFlags) {}));
  service->setRefusesScheduling(true);
  EXPECT_FALSE(handle->scheduleOnQueue(DispatchQueue::main()));
  EXPECT_EQ(service->scheduledCount(), 0u);

  EXPECT_EQ(handle->flags(), kReachabilityFlagReachable);
  service->setFlagsReadable(false);
  EXPECT_FALSE(handle->flags());
}

TEST(NetlinkReachabilityTest, ReadsTheKernelsStateAndRefusesBadTargets) {
  NetlinkReachabilityService service;
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(service.createWithAddress(nullptr));
  EXPECT_FALSE(service.createWithAddress(reinterpret_cast<const sockaddr*>(&local)));
  EXPECT_FALSE(service.createWithName(""));
  // Whatever this machine's routes are, they can be read.
  const auto zero = ipv4("0.0.0.0");
  EXPECT_TRUE(service.createWithAddress(asSockaddr(zero))->flags());
  EXPECT_TRUE(service.createWithName("in.example.com")->flags());
}

// Run by the next test in a fresh network namespace: only a loopback link, down, and no routes.
TEST(NetlinkReachabilityNamespaceChild, DISABLED_FollowsLinksAndRoutes) {
  if (!testsupport::inNetworkNamespaceChild()) GTEST_SKIP() << "runs inside a network namespace";
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return testsupport::runProgram(args);
  };
  const auto probe = ip({"link", "show", "lo"});
  if (!probe.started) GTEST_SKIP() << "the ip tool is not installed";

  NetlinkReachabilityService service;
  const auto zero = ipv4("0.0.0.0");
  const auto loopback = ipv4("127.0.0.1");
  auto internet = service.createWithAddress(asSockaddr(zero));
  auto local = service.createWithAddress(asSockaddr(loopback));
  auto host = service.createWithName("in.example.com");
  EXPECT_EQ(internet->flags(), 0u);
  EXPECT_EQ(local->flags(), 0u);
  EXPECT_EQ(host->flags(), 0u);

  auto main = DispatchQueue::main();
  Recorder internetChanges(main);
  Recorder localChanges(main);
  ASSERT_TRUE(internet->setCallback(internetChanges.callback()));
  ASSERT_TRUE(local->setCallback(localChanges.callback()));
  ASSERT_TRUE(internet->scheduleOnQueue(main));
  ASSERT_TRUE(local->scheduleOnQueue(main));
  auto& loop = RunLoop::main();
  const auto timeout = std::chrono::seconds(10);

  // The loopback link comes up: its address is reachable, the internet still is not.
  ASSERT_EQ(ip({"link", "set", "lo", "up"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return !localChanges.flags().empty(); }, timeout));
  EXPECT_THAT(localChanges.flags(), ElementsAre(kLocal));
  EXPECT_EQ(internet->flags(), 0u);

  // A default route appears: the internet (and any host name) is reachable.
  ASSERT_EQ(ip({"route", "add", "default", "dev", "lo"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return !internetChanges.flags().empty(); }, timeout));
  EXPECT_THAT(internetChanges.flags(), ElementsAre(kReachabilityFlagReachable));
  EXPECT_EQ(host->flags(), kReachabilityFlagReachable);

  // The link goes down, and the default route with it.
  ASSERT_EQ(ip({"link", "set", "lo", "down"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return internetChanges.flags().size() == 2; }, timeout));
  EXPECT_EQ(internetChanges.flags().back(), 0u);
  EXPECT_EQ(host->flags(), 0u);

  // Up again with a default route that is taken away: reachable, then not.
  ASSERT_EQ(ip({"link", "set", "lo", "up"}).exitCode, 0);
  ASSERT_EQ(ip({"route", "add", "default", "dev", "lo"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return internetChanges.flags().size() == 3; }, timeout));
  ASSERT_EQ(ip({"route", "del", "default"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return internetChanges.flags().size() == 4; }, timeout));
  EXPECT_THAT(internetChanges.flags(),
              ElementsAre(kReachabilityFlagReachable, 0u, kReachabilityFlagReachable, 0u));

  // Policy routing, as VPNs set it up: the main table has no default route, a rule sends all
  // traffic to a second table that has one. The internet is reachable; without the rule, not.
  ASSERT_EQ(ip({"route", "add", "default", "dev", "lo", "table", "100"}).exitCode, 0);
  EXPECT_EQ(internet->flags(), 0u);
  ASSERT_EQ(ip({"rule", "add", "from", "all", "lookup", "100", "priority", "100"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return internetChanges.flags().size() == 5; }, timeout));
  EXPECT_EQ(internetChanges.flags().back(), kReachabilityFlagReachable);
  EXPECT_EQ(host->flags(), kReachabilityFlagReachable);
  ASSERT_EQ(ip({"rule", "del", "priority", "100"}).exitCode, 0);
  ASSERT_TRUE(loop.runUntil([&] { return internetChanges.flags().size() == 6; }, timeout));
  EXPECT_EQ(internetChanges.flags().back(), 0u);
  EXPECT_FALSE(internetChanges.ranOffQueue());
  EXPECT_FALSE(localChanges.ranOffQueue());

  EXPECT_TRUE(internet->unschedule());
  EXPECT_TRUE(local->unschedule());
}

TEST(NetlinkReachabilityNamespaceTest, FollowsLinksAndRoutes) {
  if (!testsupport::networkNamespacesAvailable()) {
    GTEST_SKIP() << "this machine refuses unprivileged network namespaces (unshare -rn); the "
                    "rtnetlink backend was not exercised against route changes";
  }
  const auto child = testsupport::runTestsInNetworkNamespace(
      "NetlinkReachabilityNamespaceChild.DISABLED_FollowsLinksAndRoutes");
  ASSERT_TRUE(child.started);
  if (child.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace platform
