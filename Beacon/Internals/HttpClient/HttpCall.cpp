/*
 * Holds one HTTP request and its retry state. The constructor settles the body and headers once,
 * with optional gzip and a default JSON content type. The retry members count attempts and own at
 * most one timer on a shared serial queue. startRetryTimerWithStatusCode replaces any pending
 * timer, takes a delay from the intervals by attempt number with random jitter, and raises the
 * count. hasReachedMaxRetries compares that count with the number of intervals. Mutable state is
 * read and written under mutex_.
 */
#include "Beacon/Internals/HttpClient/HttpCall.h"

#include <algorithm>
#include <random>

#include "Beacon/Internals/Util/Compression.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

// Retry timers of every call fire on this queue.
std::shared_ptr<platform::DispatchQueue> retryQueue() {
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::createSerial("com.glowmark.beacon.HttpClient.retry"));
  return *queue;
}

std::uint32_t randomBelow(std::uint32_t bound) {
  // Needed because a bound of 0 would make the range's upper end wrap to the largest value.
  if (bound == 0) return 0;
  // One generator per thread, so concurrent calls share no generator state.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
}

}  // namespace

HttpCall::HttpCall(platform::Url url, std::string method, const HttpHeaders& headers,
                   std::optional<Bytes> data, std::vector<double> retryIntervals,
                   bool compressionEnabled, HttpRequestCompletionHandler completionHandler,
                   Compressor compressor, std::shared_ptr<platform::Clock> clock)
    : url_(std::move(url)),
      method_(std::move(method)),
      headers_(headers),
      data_(std::move(data)),
      retryIntervals_(std::move(retryIntervals)),
      completionHandler_(std::move(completionHandler)),
      clock_(std::move(clock)) {
  if (compressionEnabled && data_ && data_->size() >= kHttpMinimumCompressionLength) {
    // An injected compressor is used in place of the built-in one; bodies shorter than the minimum
    // length are left as they are.
    auto compressed = compressor ? compressor(*data_) : Compression::compressData(*data_);
    // Without a compressed form the body goes out as it is, and says nothing of an encoding.
    if (compressed) {
      data_ = std::move(compressed);
      headers_["Content-Encoding"] = "gzip";
    }
  }
  // A caller's own Content-Type is kept; a request without a body gets none.
  if (data_ && headers_.find("Content-Type") == headers_.end()) {
    headers_["Content-Type"] = "application/json";
  }
}

HttpCall::~HttpCall() {
  if (timerSource_) timerSource_->cancel();
}

bool HttpCall::inProgress() const {
  std::lock_guard lock(mutex_);
  return inProgress_;
}

void HttpCall::setInProgress(bool inProgress) {
  std::lock_guard lock(mutex_);
  inProgress_ = inProgress;
}

int HttpCall::retryCount() const {
  std::lock_guard lock(mutex_);
  return retryCount_;
}

std::shared_ptr<platform::DispatchTimer> HttpCall::timerSource() const {
  std::lock_guard lock(mutex_);
  return timerSource_;
}

bool HttpCall::hasReachedMaxRetries() const {
  std::lock_guard lock(mutex_);
  // With three intervals this becomes true after the third retry is scheduled; with none it is
  // true from the start.
  return retryCount_ >= static_cast<int>(retryIntervals_.size());
}

void HttpCall::resetRetry() {
  std::lock_guard lock(mutex_);
  if (timerSource_) {
    timerSource_->cancel();
    timerSource_.reset();
  }
  retryCount_ = 0;
}

void HttpCall::cancelRetryTimer() {
  std::lock_guard lock(mutex_);
  if (timerSource_) {
    timerSource_->cancel();
    timerSource_.reset();
  }
}

void HttpCall::startRetryTimerWithStatusCode(long statusCode,
                                             std::optional<std::uint32_t> retryAfter,
                                             platform::Task event) {
  std::lock_guard lock(mutex_);
  if (timerSource_) timerSource_->cancel();
  // A server's retry-after value replaces the computed delay. The count used is the one before
  // this attempt is counted.
  const std::uint32_t delay = retryAfter ? *retryAfter : delayForRetryCount(retryCount_);
  BKLOG_WARNING(kBeaconLogTag,
                "Call attempt #{} failed with status code: {}, it will be retried in {} ms.",
                retryCount_, statusCode, delay);
  ++retryCount_;
  timerSource_ = platform::DispatchTimer::create(retryQueue(), std::move(event), clock_);
  timerSource_->scheduleAfter(std::chrono::milliseconds(delay), platform::Duration::zero(),
                              std::chrono::seconds(1));
}

std::uint32_t HttpCall::delayForRetryCount(int retryCount) const {
  if (retryIntervals_.empty() || retryCount < 0) return 0;
  const std::size_t index =
      std::min<std::size_t>(static_cast<std::size_t>(retryCount), retryIntervals_.size() - 1);
  // Half the interval in whole milliseconds, and a random part of up to as much again.
  double halfMs = retryIntervals_[index] * 500.0;
  if (!(halfMs > 0)) halfMs = 0;  // negative intervals and NaN
  // The cap keeps half, and half plus a part below it, within the range of an unsigned 32-bit
  // number.
  halfMs = std::min(halfMs, 2147483647.0);
  const auto half = static_cast<std::uint32_t>(halfMs);
  return half + randomBelow(half);
}

}  // namespace beacon
