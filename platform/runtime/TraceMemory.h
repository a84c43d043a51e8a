// A trace sink that keeps the trace in memory, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Trace.h"

namespace platform {

// Keeps the events in memory, for tests.
class MemoryTraceSink final : public TraceSink {
 public:
  void write(const TraceEvent& event) override;
  std::vector<TraceEvent> events() const;
  // The "call" names, in order.
  std::vector<std::string> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
};

}  // namespace platform
