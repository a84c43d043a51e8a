// The system log: syslog(3). Tests install a sink to read what would have been written.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

enum class SystemLogPriority { Debug, Info, Notice, Warning, Error, Critical };

using SystemLogSink = std::function<void(SystemLogPriority, std::string_view)>;

// Writes one line to the system log (or to the installed sink). Thread-safe.
void writeSystemLog(SystemLogPriority priority, std::string_view line);

// Installs a sink in place of syslog(3); an empty function restores it. Returns the previous one.
SystemLogSink setSystemLogSink(SystemLogSink sink);

}  // namespace platform
