// Reads lines from a file descriptor (standard input, a pipe) without blocking the main thread:
// the reading happens on a serial queue of its own, and every line is handed to a queue of the
// caller's choice.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/Dispatch.h"

namespace platform {

struct LineReaderOptions {
  // A line of more bytes than this (its line break not counted) is discarded as it arrives, with
  // a Warning diagnostic, and reading goes on with the next line.
  std::size_t maxLineLength = 64 * 1024;
  // Reading pauses while this many lines wait for their handler, and resumes once half of them
  // have been handled: a flood of input waits in the pipe, not in memory. At most one read's
  // worth of lines (4 KiB) more can be waiting.
  std::size_t maxWaitingLines = 1024;
};

class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using EndHandler = std::function<void()>;

  // Starts reading `fd` (not closed by the reader). Each line, without its line break (a
  // carriage return before it is dropped too), goes to `onLine` on `delivery`; at the end of
  // input or on a read error, a last unterminated line is delivered and then `onEnd` runs on
  // `delivery`. Reading continues until then; the reader keeps itself alive meanwhile.
  static std::shared_ptr<LineReader> start(int fd, std::shared_ptr<DispatchQueue> delivery,
                                           LineHandler onLine, EndHandler onEnd = {},
                                           LineReaderOptions options = {});

  LineReader(int fd, std::shared_ptr<DispatchQueue> delivery, LineHandler onLine, EndHandler onEnd,
             LineReaderOptions options = {});

  // Whether reading is paused because too many lines wait for their handler.
  bool readingPaused() const;

 private:
  void readSome();
  // Takes the bytes just read: completes lines, extends the unfinished one or discards it.
  void take(const char* bytes, std::size_t count);
  void deliver(std::string line);
  void reportDiscarded() const;
  // Runs on `delivery` after each handled line.
  void lineHandled();

  int fd_;
  LineReaderOptions options_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<DispatchQueue> delivery_;
  LineHandler onLine_;
  EndHandler onEnd_;

  // Touched on queue_ only.
  std::string pending_;      // the unfinished line, never longer than maxLineLength
  bool discarding_ = false;  // the unfinished line is too long and being skipped
  std::size_t discardedBytes_ = 0;

  mutable std::mutex mutex_;  // guards waiting_ and paused_
  std::size_t waiting_ = 0;   // lines handed to `delivery` and not yet handled
  bool paused_ = false;       // no read is queued until waiting_ drops
};

}  // namespace platform
