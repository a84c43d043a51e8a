// Captures what the SDK logs while it exists: installs a handler that keeps every message and
// lets a test wait for one. Restores the logger's defaults when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/Logger.h"

namespace testsupport {

class LogCapture {
 public:
  struct Entry {
    beacon::LogLevel level;
    std::string tag;
    std::string function;
    std::uint32_t line;
    std::string text;
  };

  LogCapture() {
    beacon::Logger::setLogHandler(
        [this](const beacon::MessageProvider& message, beacon::LogLevel level, std::string_view tag,
               std::string_view, std::string_view function, std::uint32_t line) {
          Entry e{level, std::string(tag), std::string(function), line, message ? message() : ""};
          std::lock_guard lock(mutex_);
          entries_.push_back(std::move(e));
          cv_.notify_all();
        });
  }
  ~LogCapture() { beacon::Logger::resetToDefaults(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits until a message at the level contains the text; false after the timeout.
  bool waitFor(beacon::LogLevel level, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(level, text) > 0; });
  }
  // Waits until `count` messages at the level contain the text.
  bool waitForCount(beacon::LogLevel level, const std::string& text, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(level, text) >= count; });
  }
  std::size_t count(beacon::LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    return countLocked(level, text);
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::size_t countLocked(beacon::LogLevel level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : entries_) {
      if (e.level == level && e.text.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace testsupport
