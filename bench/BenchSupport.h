// What the pipeline benchmarks share: a private home for the SDK, a log like the ones the
// pipeline carries, an ingestion that sends nothing, percentiles.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Beacon/Internals/Ingestion/IngestionProtocol.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/SdkEnvironment.h"
#include "support/ModelFixtures.h"

namespace benchsupport {

[[noreturn]] inline void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// The value below which the fraction `p` of the values lie (0 for none).
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A start-service log with a complete device record, numbered.
inline std::shared_ptr<beacon::StartServiceLog> makeLog(int n) {
  auto log = std::make_shared<beacon::StartServiceLog>();
  log->setTimestamp(platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123)));
  log->setSid("0f4a8f3e-2d1b-4c5a-9e7f-1a2b3c4d5e6f");
  log->setDevice(testsupport::makeDevice());
  log->setServices(std::vector<std::string>{"Analytics", "log-" + std::to_string(n)});
  return log;
}

// A private home: HOME and the XDG folders in a scratch folder, removed at exit.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A fresh SDK directory for one measurement.
  beacon::SdkEnvironment environment(const std::string& name) const {
    beacon::SdkEnvironment environment = beacon::SdkEnvironment::fromShared();
    environment.sdkDirectory = path_ / name;
    std::error_code ec;
    std::filesystem::remove_all(environment.sdkDirectory, ec);
    return environment;
  }

 private:
  std::filesystem::path path_;
};

// Ready and enabled, sends nothing: batches are held as if the network were slow.
class IdleIngestion final : public beacon::IngestionProtocol {
 public:
  void sendAsync(const std::shared_ptr<beacon::LogContainer>&,
                 beacon::IngestionSendCompletion) override {}
  void sendAsync(const std::shared_ptr<beacon::LogContainer>&, const std::optional<std::string>&,
                 beacon::IngestionSendCompletion) override {}
  bool isReadyToSend() override { return true; }
  bool isEnabled() override { return true; }
  void setEnabled(bool, bool) override {}
};

}  // namespace benchsupport
