// An HTTP client for ingestion tests that sends nothing: it records each request and keeps its
// completion for the test to call.
#pragma once

#include <mutex>
#include <vector>

#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"

namespace testsupport {

// Implements the client protocol by storing every call in order and never running its completion.
// Pause, resume and setEnabled do nothing, so each stored request stays pending until the test
// answers it.
class FakeHttpClient final : public beacon::HttpClientProtocol {
 public:
  // One captured call. The completion is moved in so that a test can later answer it with any
  // data, response or error.
  struct Request {
    platform::Url url;
    std::string method;
    beacon::HttpHeaders headers;
    std::optional<beacon::Bytes> data;
    std::vector<double> retryIntervals;
    bool compressionEnabled = false;
    beacon::HttpRequestCompletionHandler completion;
  };

  using beacon::HttpClientProtocol::sendAsync;
  void sendAsync(const platform::Url& url, const std::string& method,
                 const beacon::HttpHeaders& headers, const std::optional<beacon::Bytes>& data,
                 const std::vector<double>& retryIntervals, bool compressionEnabled,
                 beacon::HttpRequestCompletionHandler completion) override {
    // The lock guards only the append. The caller's completion is never run here, so nothing
    // reaches the caller during the send.
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {url, method, headers, data, retryIntervals, compressionEnabled, std::move(completion)});
  }
  void pause() override {}
  void resume() override {}
  void setEnabled(bool) override {}
  std::shared_ptr<beacon::HttpClientDelegate> delegate() const override {
    std::lock_guard lock(mutex_);
    // Only a weak reference is kept, so this returns null once the delegate has been destroyed.
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<beacon::HttpClientDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  // Returns a copy taken under the lock, so a test can read it while other threads keep sending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::weak_ptr<beacon::HttpClientDelegate> delegate_;
};

}  // namespace testsupport
