// Scoped changes for platform tests: an environment variable set (or cleared) for a test, and a
// capture of the platform layer's diagnostics.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/Diagnostics.h"

namespace testsupport {

// Sets or clears one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Keeps every diagnostic reported while it exists.
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    previous_ =
        platform::setDiagnosticSink([this](platform::DiagnosticLevel level, std::string_view text) {
          std::lock_guard lock(mutex_);
          entries_.emplace_back(level, std::string(text));
        });
  }
  ~DiagnosticCapture() { platform::setDiagnosticSink(std::move(previous_)); }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // Whether a message of that level contains the text.
  bool has(platform::DiagnosticLevel level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, text] : entries_) {
      if (l == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // How many messages of that level contain the text.
  std::size_t count(platform::DiagnosticLevel level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [l, text] : entries_) {
      if (l == level && text.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // The first message of that level, or "" when there is none.
  std::string first(platform::DiagnosticLevel level) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, text] : entries_) {
      if (l == level) return text;
    }
    return "";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<platform::DiagnosticLevel, std::string>> entries_;
  platform::DiagnosticSink previous_;
};

}  // namespace testsupport
