/*
 * Reads a descriptor on a private serial queue and passes each line to the caller's delivery
 * queue, with back-pressure. `start` queues the first `readSome`, which reads up to 4096 bytes,
 * lets `take` split them into lines and queues the next read. `deliver` counts each line in
 * `waiting_` and posts it; `lineHandled` lowers the count and may queue a paused read again.
 * `pending_` and the discard state are touched only on the reader's queue, while `waiting_` and
 * `paused_` are shared with the delivery queue under `mutex_`.
 */
#include "platform/runtime/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/runtime/Diagnostics.h"

namespace platform {

std::shared_ptr<LineReader> LineReader::start(int fd, std::shared_ptr<DispatchQueue> delivery,
                                              LineHandler onLine, EndHandler onEnd,
                                              LineReaderOptions options) {
  auto reader = std::make_shared<LineReader>(fd, std::move(delivery), std::move(onLine),
                                             std::move(onEnd), options);
  // The task holds `reader`, so it stays alive while a read is queued, and the first read runs off
  // the caller's thread.
  reader->queue_->async([reader] { reader->readSome(); });
  return reader;
}

LineReader::LineReader(int fd, std::shared_ptr<DispatchQueue> delivery, LineHandler onLine,
                       EndHandler onEnd, LineReaderOptions options)
    : fd_(fd),
      options_(options),
      queue_(DispatchQueue::createSerial("line-reader")),
      delivery_(std::move(delivery)),
      onLine_(std::move(onLine)),
      onEnd_(std::move(onEnd)) {
  // With a zero limit every read would pause, even one that delivered no line, and with no line
  // waiting no `lineHandled` would ever resume it.
  if (options_.maxWaitingLines == 0) options_.maxWaitingLines = 1;
}

bool LineReader::readingPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

// Reads once (blocking this queue only), hands out the complete lines, and queues the next read
// unless too many lines wait.
void LineReader::readSome() {
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);

  // End of input (0) or a read error: the unfinished line is delivered, or its discard reported.
  // No further read is queued, so the reader's own tasks stop holding it.
  if (n <= 0) {
    if (discarding_) {
      reportDiscarded();
    } else if (!pending_.empty()) {
      deliver(std::exchange(pending_, {}));
    }
    if (onEnd_) delivery_->async(onEnd_);
    return;
  }
  take(buffer, static_cast<std::size_t>(n));
  {
    std::lock_guard lock(mutex_);
    // With the default 1024, a read that brings `waiting_` to 1030 pauses; `lineHandled` resumes
    // once it drops to 512.
    if (waiting_ >= options_.maxWaitingLines) {
      paused_ = true;
      return;
    }
  }
  queue_->async([self = shared_from_this()] { self->readSome(); });
}

// Only the new bytes are scanned, so a long line costs time in proportion to its length.
void LineReader::take(const char* bytes, std::size_t count) {
  std::size_t start = 0;
  // For "ab\n" with count 3, "ab" is delivered and start becomes 3. One more pass with length 0
  // finds no newline and returns.
  while (start <= count) {
    const void* found = std::memchr(bytes + start, '\n', count - start);
    const std::size_t end = found != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
                                : count;
    const std::size_t length = end - start;
    if (discarding_) {
      discardedBytes_ += length;
    } else if (pending_.size() + length > options_.maxLineLength) {
      discarding_ = true;
      discardedBytes_ = pending_.size() + length;
      std::string().swap(pending_);
    } else {
      pending_.append(bytes + start, length);
    }
    if (found == nullptr) return;
    if (discarding_) {
      reportDiscarded();
      discarding_ = false;
      discardedBytes_ = 0;
    } else {
      deliver(std::exchange(pending_, {}));
    }
    start = end + 1;
  }
}

void LineReader::reportDiscarded() const {
  reportDiagnostic(DiagnosticLevel::Warning, "input line of " + std::to_string(discardedBytes_) +
                                                 " bytes is longer than the limit of " +
                                                 std::to_string(options_.maxLineLength) +
                                                 " bytes; discarded");
}

void LineReader::deliver(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  {
    std::lock_guard lock(mutex_);
    // Counted before posting, so the check in `readSome` after `take` sees every line from this
    // read.
    ++waiting_;
  }
  delivery_->async([self = shared_from_this(), line = std::move(line)] {
    if (self->onLine_) self->onLine_(line);
    self->lineHandled();
  });
}

void LineReader::lineHandled() {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    --waiting_;
    if (paused_ && waiting_ <= options_.maxWaitingLines / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) queue_->async([self = shared_from_this()] { self->readSome(); });
}

}  // namespace platform
