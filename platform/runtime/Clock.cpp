#include "platform/runtime/Clock.h"

#include <cmath>

#include "platform/runtime/ClockSystem.h"

namespace platform {
namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Clock>& clockSlot() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::shared() {
  std::lock_guard lock(clockMutex());
  return clockSlot();
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
  std::shared_ptr<Clock> previous;
  {
    std::lock_guard lock(clockMutex());
    previous = std::move(clockSlot());
    clockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
  }
  // A replaced manual clock may cancel its waiting tasks as it goes; not under the lock.
  previous.reset();
}

void Clock::resetShared() {
  setShared(nullptr);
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
