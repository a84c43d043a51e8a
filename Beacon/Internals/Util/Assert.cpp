/*
 * Keeps one process-wide assertion handler behind a mutex and reports failed checks: each failure
 * is logged first, then handed to the handler, and only without a handler does a debug build print
 * to stderr and abort.
 */
#include "Beacon/Internals/Util/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace beacon {
namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

AssertionHandler& handlerSlot() {
  static AssertionHandler handler;
  return handler;
}

}  // namespace

AssertionHandler setAssertionHandler(AssertionHandler handler) {
  std::lock_guard lock(handlerMutex());
  AssertionHandler previous = std::move(handlerSlot());
  handlerSlot() = std::move(handler);
  return previous;
}

void assertionFailed(std::string_view tag, std::string_view description, std::string_view file,
                     std::string_view function, std::uint32_t line) {
  Logger::logMessage([text = std::string(description)] { return text; }, LogLevel::Assert, tag,
                     file, function, line);
  AssertionHandler handler;
  {
    std::lock_guard lock(handlerMutex());
    // The handler is copied out under the lock and called after the lock is released, so a handler
    // may itself call setAssertionHandler without deadlocking.
    handler = handlerSlot();
  }
  if (handler) {
    handler(description, file, line);
    return;
  }
#ifndef NDEBUG
  std::fprintf(stderr, "%.*s:%u: assertion failed: %.*s\n", static_cast<int>(file.size()),
               file.data(), line, static_cast<int>(description.size()), description.data());
  std::abort();
#endif
}

}  // namespace beacon
