/*
 * Sends each log line either to syslog(3) or to a sink installed in its place. The sink lives in
 * one process-wide slot guarded by one mutex, and writers copy it out before calling it.
 */
#include "platform/system/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace platform {
namespace {

// These are function-local statics, so the mutex and slot are built on first call whatever the
// order of static initialization.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

SystemLogSink& sinkSlot() {
  static SystemLogSink sink;
  return sink;
}

int syslogPriority(SystemLogPriority priority) {
  switch (priority) {
    case SystemLogPriority::Debug:
      return LOG_DEBUG;
    case SystemLogPriority::Info:
      return LOG_INFO;
    case SystemLogPriority::Notice:
      return LOG_NOTICE;
    case SystemLogPriority::Warning:
      return LOG_WARNING;
    case SystemLogPriority::Error:
      return LOG_ERR;
    case SystemLogPriority::Critical:
      return LOG_CRIT;
  }
  // Reached only for a value outside the enumerators.
  return LOG_NOTICE;
}

}  // namespace

void writeSystemLog(SystemLogPriority priority, std::string_view line) {
  // The sink is called through a copy made outside the lock, so a sink may log or swap sinks
  // itself without deadlock, and a sink replaced meanwhile still finishes its call.
  SystemLogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    sink(priority, line);
    return;
  }
  // The text is passed as an argument, never as the format.
  const std::string text(line);
  ::syslog(LOG_USER | syslogPriority(priority), "%s", text.c_str());
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
  std::lock_guard lock(sinkMutex());
  SystemLogSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

}  // namespace platform
