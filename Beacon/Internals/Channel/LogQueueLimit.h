// The cap on what waits in memory for the store: the logs handed to `enqueueItem` and not yet
// stored (or failed), in logs and in bytes, shared by the units of one log queue. A log is taken
// with a ticket that gives its room back when the last copy of the ticket is gone; a log that
// finds the queue full is refused at once, so a caller tracking faster than the store commits
// never grows memory without bound and is never blocked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace beacon {

struct LogQueueLimits {
  // A burst of 20,000 logs enqueued at once fits without help from the store; a flood beyond it
  // holds about 20 MB of typical events in memory (about 1 KB each, measured with beacon-sample).
  static constexpr std::uint64_t kDefaultMaxLogs = 20'000;
  static constexpr std::uint64_t kDefaultMaxBytes = 32ull * 1024 * 1024;

  std::uint64_t maxLogs = kDefaultMaxLogs;
  std::uint64_t maxBytes = kDefaultMaxBytes;
};

class LogQueueLimit : public std::enable_shared_from_this<LogQueueLimit> {
 public:
  // Holds a log's room in the queue until destroyed.
  class Ticket {
   public:
    Ticket(std::shared_ptr<LogQueueLimit> limit, std::uint64_t bytes)
        : limit_(std::move(limit)), bytes_(bytes) {}
    ~Ticket() { limit_->release(bytes_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<LogQueueLimit> limit_;
    std::uint64_t bytes_;
  };

  static std::shared_ptr<LogQueueLimit> create(LogQueueLimits limits = {});

  // A ticket for a log of about `bytes`, or none when the queue is full: the refusal is counted,
  // and a warning with the count is logged at most once a second. Any thread; never blocks.
  std::shared_ptr<Ticket> admit(std::uint64_t bytes);

  LogQueueLimits limits() const;
  // Zero for either cap means the default.
  void setLimits(LogQueueLimits limits);

  std::uint64_t queuedLogs() const { return logs_.load(std::memory_order_relaxed); }
  std::uint64_t queuedBytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::uint64_t refusedLogs() const { return refused_.load(std::memory_order_relaxed); }
  // The most logs that waited at once.
  std::uint64_t peakLogs() const { return peakLogs_.load(std::memory_order_relaxed); }

 private:
  explicit LogQueueLimit(LogQueueLimits limits);
  void release(std::uint64_t bytes);
  void warnRefused();

  std::atomic<std::uint64_t> maxLogs_;
  std::atomic<std::uint64_t> maxBytes_;
  std::atomic<std::uint64_t> logs_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> peakLogs_{0};
  // Guards the warning's schedule.
  std::mutex warningMutex_;
  std::chrono::steady_clock::time_point lastWarning_{};
  std::uint64_t refusedAtLastWarning_ = 0;
};

}  // namespace beacon
