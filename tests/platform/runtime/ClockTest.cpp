/*
 * Checks the process-wide shared clock and the Unix-seconds conversions. A ManualClock installed
 * with setShared is what shared() returns, and it moves only on advance. resetShared puts a
 * SystemClock back, so later tests do not inherit the manual one. The conversions keep fractions
 * and negative values, clamp huge magnitudes instead of overflowing, and map NaN to the epoch.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "platform/runtime/ClockSystem.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ManualClockMovesOnlyWhenToldAndCanBeShared) {
  auto manual = std::make_shared<ManualClock>(fromUnixSeconds(1'700'000'000.25));
  Clock::setShared(manual);
  EXPECT_EQ(Clock::shared()->now(), manual->now());
  manual->advance(90s);
  // 1,700,000,000.25 seconds plus the 90 s advance gives 1,700,000,090.25, so the quarter second
  // survives both conversions.
  EXPECT_DOUBLE_EQ(toUnixSeconds(Clock::shared()->now()), 1'700'000'090.25);
  Clock::resetShared();
  EXPECT_NE(dynamic_cast<SystemClock*>(Clock::shared().get()), nullptr);
}

TEST(ClockTest, UnixSecondsConversionClampsInsteadOfOverflowing) {
  EXPECT_EQ(fromUnixSeconds(0.0), TimePoint{});
  EXPECT_DOUBLE_EQ(toUnixSeconds(fromUnixSeconds(-12.5)), -12.5);
  EXPECT_GT(fromUnixSeconds(1e300), fromUnixSeconds(1e9));
  EXPECT_LT(fromUnixSeconds(-1e300), fromUnixSeconds(-1e9));
  EXPECT_EQ(fromUnixSeconds(std::nan("")), TimePoint{});
}

}  // namespace
}  // namespace platform
