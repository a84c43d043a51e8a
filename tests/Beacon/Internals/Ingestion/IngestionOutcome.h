// The outcome of an ingestion's send, recorded from whatever thread reports it and waited for from
// the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Ingestion/IngestionProtocol.h"

namespace testsupport {

// The completion may run on a client thread, so every field is guarded by one mutex. The handler
// captures this, so the Outcome must outlive any completion it hands out.
class Outcome {
 public:
  beacon::IngestionSendCompletion handler() {
    return [this](const std::string& id, const std::optional<beacon::HttpResponse>& response,
                  const std::optional<beacon::Bytes>& data,
                  const std::optional<beacon::Error>& error) {
      std::lock_guard lock(mutex_);
      ++calls_;
      callId_ = id;
      // A missing response is recorded as status -1 and a missing body as an empty string.
      status_ = response ? response->statusCode : -1;
      body_ = data ? std::string(data->begin(), data->end()) : "";
      error_ = error;
      // Notifies while still holding the lock, so a woken waiter sees all fields already set.
      cv_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // Returns false after ten seconds without a call. The predicate also covers a completion that
    // arrived before waiting began.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string callId() {
    std::lock_guard lock(mutex_);
    return callId_;
  }
  long status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::optional<beacon::Error> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::string callId_;
  long status_ = -1;
  std::string body_;
  std::optional<beacon::Error> error_;
};

}  // namespace testsupport
