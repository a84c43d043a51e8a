// A call's body and headers as built, its retry delays and its retry timer.
#include <gtest/gtest.h>

#include "Beacon/Internals/HttpClient/HttpCall.h"
#include "Beacon/Internals/Util/Compression.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

platform::Url someUrl() {
  return platform::Url::parse("http://127.0.0.1:9/logs").value();
}

// A repeating lowercase alphabet, which compresses well, so a gzip body is smaller than the
// original.
Bytes bodyOf(std::size_t size) {
  Bytes body(size);
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<std::uint8_t>('a' + i % 26);
  return body;
}

class HttpCallTest : public testsupport::SdkFixture {};

TEST_F(HttpCallTest, CompressesFromTheThresholdAndCompletesTheHeaders) {
  struct Case {
    const char* what;
    std::optional<std::size_t> bodySize;
    bool compression;
    HttpHeaders given;
    bool gzip;
    std::optional<std::string> contentType;
  } cases[] = {
      {"just below the threshold", 1399, true, {}, false, "application/json"},
      {"at the threshold", 1400, true, {}, true, "application/json"},
      {"compression not allowed", 1400, false, {}, false, "application/json"},
      {"a content type of the caller's",
       5000,
       true,
       {{"Content-Type", "text/plain"}},
       true,
       "text/plain"},
      {"an empty body", 0, true, {}, false, "application/json"},
      {"no body", std::nullopt, true, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Bytes> body;
    if (c.bodySize) body = bodyOf(*c.bodySize);
    // One retry interval of 1 s; compression is allowed per case.
    HttpCall call(someUrl(), "POST", c.given, body, {1}, c.compression, nullptr);

    auto header = [&](const char* name) -> std::optional<std::string> {
      auto it = call.headers().find(name);
      return it == call.headers().end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(header("Content-Type"), c.contentType);
    if (c.gzip) {
      EXPECT_EQ(header("Content-Encoding"), "gzip");
      // The sent bytes are exactly what Compression::compressData produces for the body.
      EXPECT_EQ(call.data(), Compression::compressData(*body));
    } else {
      EXPECT_FALSE(header("Content-Encoding"));
      EXPECT_EQ(call.data(), body);
    }
  }
}

TEST_F(HttpCallTest, ABodyThatCannotBeCompressedGoesOutAsItIs) {
  const Bytes body = bodyOf(4000);
  HttpCall call(someUrl(), "POST", {}, body, {1}, true, nullptr,
                [](std::span<const std::uint8_t>) { return std::optional<Bytes>(); });
  EXPECT_EQ(call.data(), body);
  EXPECT_EQ(call.headers().count("Content-Encoding"), 0u);
  EXPECT_EQ(call.headers().at("Content-Type"), "application/json");
}

TEST_F(HttpCallTest, DelaysAreHalfTheIntervalPlusUpToAsMuchAgain) {
  struct Case {
    double interval;
    std::uint32_t min;
    std::uint32_t max;
  } cases[] = {
      {10, 5000, 9999}, {300, 150000, 299999}, {1200, 600000, 1199999}, {0.001, 0, 0}, {-5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    HttpCall call(someUrl(), "GET", {}, std::nullopt, {c.interval}, true, nullptr);
    std::uint32_t lowest = UINT32_MAX;
    std::uint32_t highest = 0;
    // 400 draws are enough for the extremes to approach the range's ends.
    for (int i = 0; i < 400; ++i) {
      const std::uint32_t delay = call.delayForRetryCount(0);
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
    EXPECT_GE(lowest, c.min);
    EXPECT_LE(highest, c.max);
    // The random part spreads the delays over the range.
    if (c.max > c.min) {
      EXPECT_GT(highest - lowest, (c.max - c.min) / 2);
    }
  }
  // Each retry takes the interval of its own position in the schedule.
  HttpCall call(someUrl(), "GET", {}, std::nullopt, defaultRetryIntervals(), true, nullptr);
  // Retry count 2 uses the third interval of the default schedule; the bound is that of a 1200 s
  // interval, as in the table above.
  EXPECT_GE(call.delayForRetryCount(2), 600000u);
}

TEST_F(HttpCallTest, RetryTimerRunsTheEventAndCountsTheRetry) {
  LogCapture logs;
  HttpCall call(someUrl(), "POST", {}, std::nullopt, {0.02}, true, nullptr);
  EXPECT_FALSE(call.hasReachedMaxRetries());
  testsupport::Latch fired;
  // The 40 ms given with the status replaces the 20 ms interval. One interval means this first
  // retry already reaches the maximum.
  call.startRetryTimerWithStatusCode(503, 40, [&] { fired.countDown(); });
  EXPECT_EQ(call.retryCount(), 1);
  EXPECT_TRUE(call.hasReachedMaxRetries());
  // The retry waits on the clock: nothing is due a millisecond early, the event runs on time.
  clock_->advance(std::chrono::milliseconds(39));
  EXPECT_EQ(clock_->pendingCount(), 1u);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired.wait());
  // The log names the attempt before the increment, hence #0.
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Call attempt #0 failed with status code: 503, it will be retried in "
                           "40 ms."));
}

TEST_F(HttpCallTest, ResetRetryCancelsThePendingTimer) {
  // Intervals of 600 s keep the timer from firing during the test; the failing callback catches it
  // if it did.
  HttpCall call(someUrl(), "POST", {}, std::nullopt, {600, 600}, true, nullptr);
  call.startRetryTimerWithStatusCode(500, std::nullopt, [] { ADD_FAILURE() << "fired"; });
  auto timer = call.timerSource();
  ASSERT_TRUE(timer);
  EXPECT_EQ(call.retryCount(), 1);
  call.resetRetry();
  // Reset cancels the timer, drops the call's handle to it and returns the retry count to 0.
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_FALSE(call.timerSource());
  EXPECT_EQ(call.retryCount(), 0);
}

}  // namespace
}  // namespace beacon
