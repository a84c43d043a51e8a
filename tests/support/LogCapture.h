// Captures what the SDK logs while it exists: installs a handler that keeps every message and
// lets a test wait for one. Restores the logger's defaults when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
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

  LogCapture() : state_(std::make_shared<State>()) {
    // Log jobs run on the global queue and may still be running after this capture is gone, so
    // the handler shares the state instead of pointing at the capture.
    beacon::Logger::setLogHandler([state = state_](const beacon::MessageProvider& message,
                                                   beacon::LogLevel level, std::string_view tag,
                                                   std::string_view, std::string_view function,
                                                   std::uint32_t line) {
      Entry e{level, std::string(tag), std::string(function), line, message ? message() : ""};
      std::lock_guard lock(state->mutex);
      state->entries.push_back(std::move(e));
      state->cv.notify_all();
    });
  }
  ~LogCapture() { beacon::Logger::resetToDefaults(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits until a message at the level contains the text; false after the timeout.
  bool waitFor(beacon::LogLevel level, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitForCount(level, text, 1, timeout);
  }
  // Waits until `count` messages at the level contain the text.
  bool waitForCount(beacon::LogLevel level, const std::string& text, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout,
                               [&] { return state_->countLocked(level, text) >= count; });
  }
  std::size_t count(beacon::LogLevel level, const std::string& text) {
    std::lock_guard lock(state_->mutex);
    return state_->countLocked(level, text);
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;

    std::size_t countLocked(beacon::LogLevel level, const std::string& text) const {
      std::size_t n = 0;
      for (const auto& e : entries) {
        if (e.level == level && e.text.find(text) != std::string::npos) ++n;
      }
      return n;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
