#include "platform/runtime/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

std::shared_ptr<LineReader> LineReader::start(int fd, std::shared_ptr<DispatchQueue> delivery,
                                              LineHandler onLine, EndHandler onEnd) {
  auto reader =
      std::make_shared<LineReader>(fd, std::move(delivery), std::move(onLine), std::move(onEnd));
  reader->queue_->async([reader] { reader->readSome(); });
  return reader;
}

LineReader::LineReader(int fd, std::shared_ptr<DispatchQueue> delivery, LineHandler onLine,
                       EndHandler onEnd)
    : fd_(fd),
      queue_(DispatchQueue::createSerial("line-reader")),
      delivery_(std::move(delivery)),
      onLine_(std::move(onLine)),
      onEnd_(std::move(onEnd)) {}

// Reads once (blocking this queue only), hands out the complete lines, and queues the next read.
void LineReader::readSome() {
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);

  if (n <= 0) {
    if (!pending_.empty()) deliver(std::exchange(pending_, {}));
    if (onEnd_) delivery_->async(onEnd_);
    return;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    deliver(pending_.substr(start, end - start));
  }
  pending_.erase(0, start);
  queue_->async([self = shared_from_this()] { self->readSome(); });
}

void LineReader::deliver(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  delivery_->async([handler = onLine_, line = std::move(line)] {
    if (handler) handler(line);
  });
}

}  // namespace platform
