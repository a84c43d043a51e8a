/*
 * A test sink that stores every event in a vector under a mutex. Readers get copies, so they can
 * inspect them while other threads keep writing.
 */
#include "platform/runtime/TraceMemory.h"

namespace platform {

void MemoryTraceSink::write(const TraceEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<TraceEvent> MemoryTraceSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> MemoryTraceSink::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(events_.size());
  for (const auto& e : events_)
    names.push_back(e.value("call", ""));
  return names;
}

void MemoryTraceSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace platform
