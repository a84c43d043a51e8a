// One source of wall-clock time for the whole process, so that tests can move time (session
// time-outs, key expiry, waits that survive a restart) without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace platform {

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;
using Duration = WallClock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // The process-wide clock; the system clock unless a test installed another.
  static std::shared_ptr<Clock> shared();
  static void setShared(std::shared_ptr<Clock> clock);
  // Back to the system clock.
  static void resetShared();
};

// The operating system's wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return WallClock::now(); }
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = WallClock::now()) : now_(start) {}
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(Duration d);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// Seconds since 1970 as a double, and back; the form most stored dates take.
double toUnixSeconds(TimePoint t);
TimePoint fromUnixSeconds(double seconds);

}  // namespace platform
