/*
 * Implements the enabled flag of every forwarder and a process-wide buffer of trace jobs. Jobs
 * queue up until the first flush, run in order then, and afterwards run at once. A forwarder built
 * from an Info.plist key queues one job that reports whether it is enabled.
 */
#include "Beacon/Internals/DelegateForwarder/DelegateForwarder.h"

#include <algorithm>
#include <cctype>

#include "Beacon/Logger.h"
#include "platform/system/Bundle.h"

namespace beacon {
namespace {

struct TraceBuffer {
  std::mutex mutex;
  // Null once flushed: later jobs run at once.
  std::unique_ptr<std::vector<std::function<void()>>> jobs =
      std::make_unique<std::vector<std::function<void()>>>();
  bool announced = false;
};

TraceBuffer& traceBuffer() {
  // Allocated once and never destroyed, so the buffer stays usable while static objects are being
  // torn down.
  static auto* buffer = new TraceBuffer();
  return *buffer;
}

// A boolean Info.plist value; numbers count when not zero and strings when they read as yes.
bool plistBool(const platform::plist::Value& value) {
  // Tried in order: a real boolean, then a number, then a string compared case-insensitively. For
  // example "YES" gives true, while "0" and "on" give false.
  if (auto b = value.asBool()) return *b;
  if (value.isNumber()) return value.asDouble().value_or(0) != 0;
  if (const auto* text = value.asString()) {
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "yes" || lower == "true" || lower == "1";
  }
  // Any other kind of value counts as enabled, the same as an absent key.
  return true;
}

}  // namespace

bool DelegateForwarderBase::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void DelegateForwarderBase::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  // dropDelegates expects the lock, so it runs here while mutex_ is still held.
  if (!enabled) dropDelegates();
}

void DelegateForwarderBase::setEnabledFromPlistForKey(const std::string& key) {
  auto bundle = platform::Bundle::main();
  std::optional<platform::plist::Value> value;
  if (bundle) value = bundle->objectForInfoDictionaryKey(key);
  // No main bundle and no key both count as enabled.
  const bool enabled = value ? plistBool(*value) : true;
  setEnabled(enabled);
  addTraceBlock([key, enabled] {
    if (enabled) {
      BKLOG_DEBUG(kBeaconLogTag,
                  "Delegate forwarder for info.plist key '{}' enabled. It may use swizzling.", key);
    } else {
      BKLOG_DEBUG(kBeaconLogTag,
                  "Delegate forwarder for info.plist key '{}' disabled. It won't use swizzling.",
                  key);
    }
  });
}

void DelegateForwarderBase::addTraceBlock(std::function<void()> job) {
  if (!job) return;
  auto& buffer = traceBuffer();
  {
    std::lock_guard lock(buffer.mutex);
    if (buffer.jobs) {
      // Only the first job of a buffering period is preceded by the "Start buffering" message;
      // resetTraceBuffer clears the flag so it appears again.
      if (!buffer.announced) {
        buffer.announced = true;
        buffer.jobs->push_back([] { BKLOG_VERBOSE(kBeaconLogTag, "Start buffering traces."); });
      }
      buffer.jobs->push_back(std::move(job));
      return;
    }
  }
  // After the flush the job runs outside the buffer lock, on the caller's thread.
  job();
}

void DelegateForwarderBase::flushTraceBuffer() {
  auto& buffer = traceBuffer();
  std::lock_guard lock(buffer.mutex);
  if (!buffer.jobs) return;
  for (const auto& job : *buffer.jobs)
    job();
  buffer.jobs.reset();
  BKLOG_VERBOSE(kBeaconLogTag, "Stop buffering traces, flushed.");
}

void DelegateForwarderBase::resetTraceBuffer() {
  auto& buffer = traceBuffer();
  std::lock_guard lock(buffer.mutex);
  buffer.jobs = std::make_unique<std::vector<std::function<void()>>>();
  buffer.announced = false;
}

}  // namespace beacon
