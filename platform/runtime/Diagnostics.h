// Diagnostics of the platform layer itself (a damaged file moved aside, an exception escaping a
// task). They go to standard error unless a sink is installed, which tests use to observe them.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

enum class DiagnosticLevel { Info, Warning, Error };

using DiagnosticSink = std::function<void(DiagnosticLevel, std::string_view)>;

void reportDiagnostic(DiagnosticLevel level, std::string_view message);

// Installs a sink; an empty function restores standard error. Returns the previous sink.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

}  // namespace platform
