// The trace: a record of the platform calls the application makes, one JSON object per call, in
// the order they were made. Each object starts with the call's name under "call", followed by its
// arguments. Nothing is recorded (and nothing is built) while no sink is installed.
//
// The application's stand-ins (displays, status bar, workspace, login item, updater, timers, the
// application itself) record their own calls; callers of shared facilities that do not (user
// defaults, notification centre) record theirs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/PropertyList.h"

namespace platform {

using TraceEvent = nlohmann::ordered_json;

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Called from whichever thread made the call; implementations serialise writes themselves.
  virtual void write(const TraceEvent& event) = 0;
};

class Trace {
 public:
  // Installs the sink that receives every event from now on; null stops tracing.
  static void setSink(std::shared_ptr<TraceSink> sink);
  static bool isEnabled();
  static void record(const TraceEvent& event);

  // An event for the call `name`, to which the caller adds the arguments.
  static TraceEvent call(std::string_view name);
  // A single-precision value written in its shortest decimal form (1.6f as 1.6, not as the
  // nearest double 1.60000002384).
  static TraceEvent number(float value);
  // A property-list value as JSON (data as an array of bytes, dates as seconds since 1970).
  static TraceEvent value(const plist::Value& value);
  // One line of the trace: the event as compact JSON. Text that is not valid UTF-8 is replaced
  // rather than refused.
  static std::string line(const TraceEvent& event);
};

}  // namespace platform
