// Reads lines from a file descriptor (standard input, a pipe) without blocking the main thread:
// the reading happens on a serial queue of its own, and every line is handed to a queue of the
// caller's choice.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/Dispatch.h"

namespace platform {

class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using EndHandler = std::function<void()>;

  // Starts reading `fd` (not closed by the reader). Each line, without its line break (a
  // carriage return before it is dropped too), goes to `onLine` on `delivery`; at the end of
  // input or on a read error, a last unterminated line is delivered and then `onEnd` runs on
  // `delivery`. Reading continues until then; the reader keeps itself alive meanwhile.
  static std::shared_ptr<LineReader> start(int fd, std::shared_ptr<DispatchQueue> delivery,
                                           LineHandler onLine, EndHandler onEnd = {});

  LineReader(int fd, std::shared_ptr<DispatchQueue> delivery, LineHandler onLine, EndHandler onEnd);

 private:
  void readSome();
  void deliver(std::string line);

  int fd_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<DispatchQueue> delivery_;
  LineHandler onLine_;
  EndHandler onEnd_;
  std::string pending_;  // touched on queue_ only
};

}  // namespace platform
