// The operating system's wall clock.
#pragma once

#include <memory>

#include "platform/runtime/Clock.h"

namespace platform {

// The operating system's wall clock. Scheduled tasks wait on one timer thread (Asio system
// timers, which follow wall-clock changes) and are then posted to their queues.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return WallClock::now(); }
  std::shared_ptr<ScheduledTask> schedule(std::shared_ptr<DispatchQueue> queue, TimePoint when,
                                          Task task) override;
};

}  // namespace platform
