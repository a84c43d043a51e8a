/*
 * Sends platform diagnostics to an installed sink or, when none is set, to standard error as one
 * line made of a prefix, the level name and the message. The sink lives in a static slot behind
 * its own mutex.
 */
#include "platform/runtime/Diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

DiagnosticSink& sinkSlot() {
  static DiagnosticSink sink;
  return sink;
}

const char* levelName(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Info:
      return "info";
    case DiagnosticLevel::Warning:
      return "warning";
    case DiagnosticLevel::Error:
      return "error";
  }
  // Reached only for a value outside the three levels.
  return "?";
}

}  // namespace

void reportDiagnostic(DiagnosticLevel level, std::string_view message) {
  // Copied under the lock and called after it, so a sink may report or replace the sink without
  // deadlock.
  DiagnosticSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  std::string line = "glowmark: ";
  line += levelName(level);
  line += ": ";
  line += message;
  line += '\n';
  // Written with a single call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(sinkMutex());
  DiagnosticSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

}  // namespace platform
