/*
 * Counts the logs and bytes waiting for the store and checks them against two atomic caps. `admit`
 * reserves room first with `fetch_add`, gives it back through `release` when either cap is
 * exceeded, and otherwise returns a Ticket. The Ticket keeps the limit alive and calls `release`
 * when it is destroyed. Refusals are counted, and `warnRefused` reports them under its own mutex
 * at most once a second. `setLimits` may change the caps at any time, and the next `admit` uses
 * the new ones.
 */
#include "Beacon/Internals/Channel/LogQueueLimit.h"

#include "Beacon/Logger.h"

namespace beacon {

// The constructor is private and `admit` calls `shared_from_this`, so every instance must be owned
// by a shared_ptr; `make_shared` cannot reach the private constructor, hence the plain `new`.
std::shared_ptr<LogQueueLimit> LogQueueLimit::create(LogQueueLimits limits) {
  return std::shared_ptr<LogQueueLimit>(new LogQueueLimit(limits));
}

// A zero cap means the default: limits of {0, 1024} give 20,000 logs and 1024 bytes.
LogQueueLimit::LogQueueLimit(LogQueueLimits limits)
    : maxLogs_(limits.maxLogs ? limits.maxLogs : LogQueueLimits::kDefaultMaxLogs),
      maxBytes_(limits.maxBytes ? limits.maxBytes : LogQueueLimits::kDefaultMaxBytes) {}

LogQueueLimits LogQueueLimit::limits() const {
  return LogQueueLimits{maxLogs_.load(), maxBytes_.load()};
}

void LogQueueLimit::setLimits(LogQueueLimits limits) {
  maxLogs_ = limits.maxLogs ? limits.maxLogs : LogQueueLimits::kDefaultMaxLogs;
  maxBytes_ = limits.maxBytes ? limits.maxBytes : LogQueueLimits::kDefaultMaxBytes;
}

std::shared_ptr<LogQueueLimit::Ticket> LogQueueLimit::admit(std::uint64_t bytes) {
  // Room is taken first and given back when it was not there, so that racing callers never
  // together exceed the cap.
  const std::uint64_t logs = logs_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t total = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  // Both totals already include this log. With maxLogs 3 and two logs waiting, `logs` is 3 and the
  // log is admitted; a fourth sees 4, and both of its reservations are undone by `release`.
  if (logs > maxLogs_.load(std::memory_order_relaxed) ||
      total > maxBytes_.load(std::memory_order_relaxed)) {
    release(bytes);
    refused_.fetch_add(1, std::memory_order_relaxed);
    warnRefused();
    return nullptr;
  }
  // The peak only rises. On failure `compare_exchange_weak` reloads `peak`, so the loop ends once
  // this or another thread has stored a value at least as high.
  std::uint64_t peak = peakLogs_.load(std::memory_order_relaxed);
  while (logs > peak && !peakLogs_.compare_exchange_weak(peak, logs, std::memory_order_relaxed)) {
  }
  return std::make_shared<Ticket>(shared_from_this(), bytes);
}

void LogQueueLimit::release(std::uint64_t bytes) {
  logs_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void LogQueueLimit::warnRefused() {
  std::uint64_t newlyRefused = 0;
  {
    std::lock_guard lock(warningMutex_);
    const auto now = std::chrono::steady_clock::now();
    // A default `lastWarning_` means no warning has been logged yet, so the first refusal always
    // warns. Refusals within a second of the last warning return quietly, and their count is
    // carried into the next warning's difference.
    if (lastWarning_ != std::chrono::steady_clock::time_point{} &&
        now - lastWarning_ < std::chrono::seconds(1))
      return;
    lastWarning_ = now;
    const std::uint64_t refused = refused_.load(std::memory_order_relaxed);
    newlyRefused = refused - refusedAtLastWarning_;
    refusedAtLastWarning_ = refused;
  }
  // Logging happens after the mutex is released; the total is read again here, so it may include
  // refusals made after `newlyRefused` was computed.
  const LogQueueLimits caps = limits();
  BKLOG_WARNING(kBeaconLogTag,
                "The log queue is full (at most {} logs or {} bytes wait for the store); {} "
                "log(s) refused since the last warning, {} in all.",
                caps.maxLogs, caps.maxBytes, newlyRefused, refused_.load());
}

}  // namespace beacon
