/*
 * Tests the app-delegate forwarder in three ways. Whether it is enabled is read from a key in the
 * main bundle's info dictionary. Trace blocks added before the first flush of the trace buffer are
 * held, then run in the order they were added. A generic forwarder fans a call out to its
 * delegates and chains the values they answer. useInfo installs an in-memory bundle and then
 * resets the shared forwarder, so the next sharedInstance call is built from that dictionary.
 */
#include <gtest/gtest.h>

#include "Beacon/Internals/DelegateForwarder/AppDelegateForwarder.h"
#include "platform/system/Bundle.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

class DelegateForwarderTest : public testsupport::SdkFixture {
 protected:
  // Resetting after setMain makes the next sharedInstance build a new forwarder from this
  // dictionary instead of reusing one built for an earlier case.
  static void useInfo(platform::plist::Dictionary info) {
    platform::Bundle::setMain(platform::Bundle::inMemory(std::move(info)));
    AppDelegateForwarder::resetSharedInstance();
  }
};

TEST_F(DelegateForwarderTest, EnabledFlagComesFromTheInfoPlistKey) {
  // An absent key leaves the forwarder enabled. The string "NO" counts as false, just as the
  // boolean false does.
  struct Case {
    const char* what;
    std::optional<platform::plist::Value> value;
    bool enabled;
  } cases[] = {
      {"absent", std::nullopt, true},
      {"true", platform::plist::Value(true), true},
      {"false", platform::plist::Value(false), false},
      {"string NO", platform::plist::Value("NO"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::plist::Dictionary info;
    // Only cases with a value put the key in the dictionary, so the "absent" case checks the
    // default.
    if (c.value) info.emplace(kAppDelegateForwarderEnabledKey, *c.value);
    useInfo(info);
    EXPECT_EQ(AppDelegateForwarder::sharedInstance()->isEnabled(), c.enabled);
  }
}

TEST_F(DelegateForwarderTest, TraceJobsWaitForTheFirstFlushThenRunAtOnce) {
  LogCapture logs;
  std::vector<int> order;
  // Neither block runs yet: before the first flush, blocks are only queued.
  DelegateForwarderBase::addTraceBlock([&] { order.push_back(1); });
  DelegateForwarderBase::addTraceBlock([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());

  DelegateForwarderBase::flushTraceBuffer();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // After the first flush a new block runs at once, so the second flush finds nothing to run.
  DelegateForwarderBase::addTraceBlock([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  DelegateForwarderBase::flushTraceBuffer();  // does nothing
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Flushing the logger first makes sure the verbose messages have reached the capture; each
  // appears exactly once, so the second flush logged nothing.
  ASSERT_TRUE(Logger::flush());
  EXPECT_EQ(logs.count(LogLevel::Verbose, "Start buffering traces."), 1u);
  EXPECT_EQ(logs.count(LogLevel::Verbose, "Stop buffering traces, flushed."), 1u);
}

TEST_F(DelegateForwarderTest, TheEnabledMessageIsBufferedAfterTheStartMessage) {
  LogCapture logs;
  useInfo({{kAppDelegateForwarderEnabledKey, platform::plist::Value(false)}});
  AppDelegateForwarder::sharedInstance();
  // No entry at all before the flush: the disabled message is still held in the trace buffer.
  EXPECT_EQ(logs.entries().size(), 0u);
  DelegateForwarderBase::flushTraceBuffer();
  ASSERT_TRUE(logs.waitFor(LogLevel::Verbose, "Stop buffering traces, flushed."));
  ASSERT_TRUE(
      logs.waitFor(LogLevel::Debug,
                   "Delegate forwarder for info.plist key 'BeaconAppDelegateForwarderEnabled' "
                   "disabled. It won't use swizzling."));
}

// A delegate of some callback that answers a value.
class Answering {
 public:
  virtual ~Answering() = default;
  // The base answers nullopt, meaning "no answer", so the forwarded value passes it unchanged.
  virtual std::optional<int> adjust(int /*value*/) { return std::nullopt; }
  virtual void ping() {}
};
class Doubler : public Answering {
 public:
  std::optional<int> adjust(int value) override { return value * 2; }
  void ping() override { ++pings; }
  int pings = 0;
};

TEST_F(DelegateForwarderTest, ForwardingFansOutAndChainsReturnedValues) {
  DelegateForwarder<Answering> forwarder;
  auto a = std::make_shared<Doubler>();
  auto b = std::make_shared<Doubler>();
  auto silent = std::make_shared<Answering>();
  forwarder.addDelegate(a);
  forwarder.addDelegate(b);
  forwarder.addDelegate(silent);
  auto adjust = [](Answering& d, const int& v) { return d.adjust(v); };
  // Each answer feeds the next delegate: 3 doubled by one Doubler is 6, doubled by the other is
  // 12, and the silent delegate's nullopt leaves 12.
  EXPECT_EQ(forwarder.forwardReturningValue<int>(3, adjust), 12);
  forwarder.forward([](Answering& d) { d.ping(); });
  EXPECT_EQ(a->pings + b->pings, 2);

  // Without delegates that answer, the value comes back unchanged; disabling drops delegates.
  forwarder.setEnabled(false);
  // Disabling removes every delegate already added.
  EXPECT_EQ(forwarder.delegateCount(), 0u);
  forwarder.addDelegate(a);  // ignored while disabled
  // With no delegate left, 3 comes back as it went in.
  EXPECT_EQ(forwarder.forwardReturningValue<int>(3, adjust), 3);
}

}  // namespace
}  // namespace beacon
