/*
 * Process-wide tracing: one sink pointer and an enabled flag live in a state object that is never
 * destroyed, guarded by its mutex. setSink installs or clears the sink and sets the flag to match,
 * and record hands each event to the sink current at that moment. The other helpers build JSON
 * events from call names, floats and property-list values, and render an event as one compact
 * line.
 */
#include "platform/runtime/Trace.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {
namespace {

struct TraceState {
  std::mutex mutex;
  std::shared_ptr<TraceSink> sink;
  std::atomic<bool> enabled{false};
};

TraceState& state() {
  // Never destroyed: calls may still be traced while the process exits.
  static auto* s = new TraceState();
  return *s;
}

}  // namespace

void Trace::setSink(std::shared_ptr<TraceSink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The flag is stored under the same lock as the sink, so it turns false when the sink is
  // cleared; isEnabled reads it without the lock, so it is only a quick hint.
  s.enabled.store(sink != nullptr);
  s.sink = std::move(sink);
}

bool Trace::isEnabled() {
  return state().enabled.load(std::memory_order_relaxed);
}

void Trace::record(const TraceEvent& event) {
  auto& s = state();
  std::shared_ptr<TraceSink> sink;
  {
    std::lock_guard lock(s.mutex);
    // The sink is copied under the lock and used outside it. A setSink during a write keeps the
    // old sink alive until that write returns, and a slow sink does not block other threads.
    sink = s.sink;
  }
  if (sink) sink->write(event);
}

TraceEvent Trace::call(std::string_view name) {
  TraceEvent event = TraceEvent::object();
  event["call"] = std::string(name);
  return event;
}

TraceEvent Trace::number(float value) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Reading the shortest float text back as a double gives the double that prints the same way.
  double shortest = value;
  std::from_chars(buffer, written.ptr, shortest);
  return shortest;
}

TraceEvent Trace::value(const plist::Value& value) {
  using Kind = plist::Value::Kind;
  switch (value.kind()) {
    case Kind::Boolean:
      return *value.asBool();
    case Kind::Integer:
      return *value.asInteger();
    case Kind::Real:
      return *value.asDouble();
    case Kind::String:
      return *value.asString();
    case Kind::Data:
      return *value.asData();
    case Kind::Date:
      // Fractional seconds survive as a double count.
      return std::chrono::duration<double>(value.asDate()->time_since_epoch()).count();
    case Kind::Array: {
      TraceEvent array = TraceEvent::array();
      for (const auto& element : *value.asArray())
        array.push_back(Trace::value(element));
      return array;
    }
    case Kind::Dictionary: {
      TraceEvent object = TraceEvent::object();
      for (const auto& [key, element] : *value.asDictionary())
        object[key] = Trace::value(element);
      return object;
    }
  }
  // Reached only for a kind that no case above returns for, and gives JSON null.
  return nullptr;
}

std::string Trace::line(const TraceEvent& event) {
  // Indent -1 gives one line with no breaks, and ensure_ascii false keeps non-ASCII UTF-8 as it is
  // instead of escaping it.
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform
