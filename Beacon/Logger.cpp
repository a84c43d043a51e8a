#include "Beacon/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/runtime/Dispatch.h"
#include "platform/system/SystemLog.h"

namespace beacon {
namespace {

constexpr LogLevel kInitialLevel = LogLevel::Assert;

struct LoggerState {
  std::mutex mutex;  // serialises reads and writes of the level and the handler
  LogHandler handler = Logger::defaultLogHandler();
  // Mirrors of the state above, readable without the lock by `shouldLog`.
  std::atomic<std::uint32_t> level{static_cast<std::uint32_t>(kInitialLevel)};
  std::atomic<bool> hasHandler{true};
  std::atomic<bool> customHandler{false};
  std::atomic<bool> userDefined{false};
};

// The messages posted and not yet handled, by their order of posting, so that `flush` can wait
// for everything posted before it.
struct InFlight {
  std::mutex mutex;
  std::condition_variable handled;
  std::uint64_t nextSequence = 0;
  std::set<std::uint64_t> pending;
};

InFlight& inFlight() {
  static auto* f = new InFlight();
  return *f;
}

// The handler runs on a serial queue of its own: lines come out in the order they were logged,
// and never on the logging thread (which may hold a lock of the SDK). Never destroyed: messages
// may still be queued while the process exits.
const std::shared_ptr<platform::DispatchQueue>& loggerQueue() {
  static const auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::createSerial("com.glowmark.beacon.log"));
  return *queue;
}

LoggerState& state() {
  // Never destroyed: log jobs may still run on the global queue while the process exits.
  static auto* s = new LoggerState();
  return *s;
}

platform::SystemLogPriority priorityFor(LogLevel level) {
  switch (level) {
    case LogLevel::Verbose:
    case LogLevel::Debug:
      return platform::SystemLogPriority::Debug;
    case LogLevel::Info:
      return platform::SystemLogPriority::Info;
    case LogLevel::Warning:
      return platform::SystemLogPriority::Warning;
    case LogLevel::Error:
      return platform::SystemLogPriority::Error;
    case LogLevel::Assert:
      return platform::SystemLogPriority::Critical;
    default:
      return platform::SystemLogPriority::Notice;
  }
}

void defaultHandler(const MessageProvider& message, LogLevel level, std::string_view tag,
                    std::string_view /*file*/, std::string_view function, std::uint32_t line) {
  if (!message || static_cast<std::uint32_t>(level) < state().level.load()) return;
  if (level == LogLevel::None) return;
  const std::string text = message();
  platform::writeSystemLog(priorityFor(level),
                           Logger::formatLine(tag, Logger::levelName(level), function, line, text));
}

}  // namespace

LogLevel Logger::currentLogLevel() {
  std::lock_guard lock(state().mutex);
  return static_cast<LogLevel>(state().level.load());
}

void Logger::setCurrentLogLevel(LogLevel level) {
  {
    std::lock_guard lock(state().mutex);
    state().level.store(static_cast<std::uint32_t>(level));
  }
  state().userDefined.store(true);
}

LogHandler Logger::logHandler() {
  std::lock_guard lock(state().mutex);
  return state().handler;
}

void Logger::setLogHandler(LogHandler handler) {
  {
    std::lock_guard lock(state().mutex);
    state().hasHandler.store(static_cast<bool>(handler));
    state().customHandler.store(true);
    state().handler = std::move(handler);
  }
  state().userDefined.store(true);
}

bool Logger::isUserDefinedLogLevel() {
  return state().userDefined.load();
}

void Logger::setIsUserDefinedLogLevel(bool userDefined) {
  state().userDefined.store(userDefined);
}

bool Logger::shouldLog(LogLevel level) {
  auto& s = state();
  if (!s.hasHandler.load(std::memory_order_relaxed)) return false;
  // A handler of the caller's sees every message; the default one only those at or above the
  // level.
  if (s.customHandler.load(std::memory_order_relaxed)) return true;
  return level != LogLevel::None &&
         static_cast<std::uint32_t>(level) >= s.level.load(std::memory_order_relaxed);
}

void Logger::logMessage(MessageProvider message, LogLevel level, std::string_view tag,
                        std::string_view file, std::string_view function, std::uint32_t line) {
  std::uint64_t sequence = 0;
  {
    auto& f = inFlight();
    std::lock_guard lock(f.mutex);
    sequence = f.nextSequence++;
    f.pending.insert(sequence);
  }
  loggerQueue()->async([message = std::move(message), level, tag = std::string(tag),
                        file = std::string(file), function = std::string(function), line,
                        sequence] {
    const LogHandler handler = logHandler();
    if (handler) handler(message, level, tag, file, function, line);
    auto& f = inFlight();
    {
      std::lock_guard lock(f.mutex);
      f.pending.erase(sequence);
    }
    f.handled.notify_all();
  });
}

bool Logger::flush(std::chrono::milliseconds timeout) {
  // A handler that flushes would wait for itself.
  if (loggerQueue()->isCurrent()) return false;
  auto& f = inFlight();
  std::unique_lock lock(f.mutex);
  const std::uint64_t postedBefore = f.nextSequence;
  return f.handled.wait_for(
      lock, timeout, [&] { return f.pending.empty() || *f.pending.begin() >= postedBefore; });
}

const LogHandler& Logger::defaultLogHandler() {
  static const LogHandler handler = defaultHandler;
  return handler;
}

const char* Logger::levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Verbose:
      return "VERBOSE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Assert:
      return "ASSERT";
    case LogLevel::None:
      break;
  }
  return nullptr;
}

std::string Logger::formatLine(std::string_view tag, const char* levelName,
                               std::string_view function, std::uint32_t line,
                               std::string_view text) {
  return fmt::format("[{}] {}: {}/{} {}", tag, levelName ? levelName : "(null)", function, line,
                     text);
}

void Logger::resetToDefaults() {
  {
    std::lock_guard lock(state().mutex);
    state().level.store(static_cast<std::uint32_t>(kInitialLevel));
    state().handler = defaultLogHandler();
    state().hasHandler.store(true);
    state().customHandler.store(false);
  }
  state().userDefined.store(false);
}

}  // namespace beacon
