// One request of the HTTP client and its retry state, from submission until its final outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "platform/runtime/Dispatch.h"

namespace beacon {

// Bodies of at least this many bytes are compressed when the caller allows it.
inline constexpr std::size_t kHttpMinimumCompressionLength = 1400;
// A server's wish for the delay before the next attempt, in milliseconds.
inline constexpr const char* kRetryAfterHeader = "x-bk-retry-after-ms";

class HttpCall {
 public:
  // Compresses a body; nothing on failure.
  using Compressor = std::function<std::optional<Bytes>(std::span<const std::uint8_t>)>;

  // Completes the headers: "Content-Encoding" "gzip" when the body was compressed, and
  // "Content-Type" "application/json" for a body without a content type. A body that cannot be
  // compressed is sent as it is. The compressor is the gzip one unless given; retries wait on
  // the given clock, the process-wide one unless given.
  HttpCall(platform::Url url, std::string method, const HttpHeaders& headers,
           std::optional<Bytes> data, std::vector<double> retryIntervals, bool compressionEnabled,
           HttpRequestCompletionHandler completionHandler, Compressor compressor = nullptr,
           std::shared_ptr<platform::Clock> clock = nullptr);
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  const platform::Url& url() const { return url_; }
  const std::string& method() const { return method_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::optional<Bytes>& data() const { return data_; }
  const std::vector<double>& retryIntervals() const { return retryIntervals_; }
  const HttpRequestCompletionHandler& completionHandler() const { return completionHandler_; }

  bool inProgress() const;
  void setInProgress(bool inProgress);
  int retryCount() const;
  // The pending retry timer, if any.
  std::shared_ptr<platform::DispatchTimer> timerSource() const;

  // True once as many retries were scheduled as the schedule has intervals.
  bool hasReachedMaxRetries() const;
  // Cancels a pending retry and starts counting retries from 0 again.
  void resetRetry();
  // Cancels a pending retry and keeps the count: the call is being started another way.
  void cancelRetryTimer();
  // Arms a one-shot timer that runs `event` after the server's delay (milliseconds) when given,
  // else after `delayForRetryCount` of the current count, and counts one more retry.
  void startRetryTimerWithStatusCode(long statusCode, std::optional<std::uint32_t> retryAfter,
                                     platform::Task event);
  // Milliseconds before retry number `retryCount` (0-based): half the interval plus a random part
  // of up to the other half.
  std::uint32_t delayForRetryCount(int retryCount) const;

 private:
  const platform::Url url_;
  const std::string method_;
  HttpHeaders headers_;
  std::optional<Bytes> data_;
  const std::vector<double> retryIntervals_;
  const HttpRequestCompletionHandler completionHandler_;
  const std::shared_ptr<platform::Clock> clock_;

  // Guards the three fields below; a leaf: nothing that takes another lock is called under it.
  mutable std::mutex mutex_;
  bool inProgress_ = false;
  int retryCount_ = 0;
  std::shared_ptr<platform::DispatchTimer> timerSource_;
};

}  // namespace beacon
