// Wire-date formatting runs for every log: compare it with the C library's locale-aware route
// (gmtime_r + strftime + milliseconds) as the baseline.
#include <benchmark/benchmark.h>

#include <ctime>

#include "Beacon/Internals/Util/Utility.h"

namespace {

// Each index gives a different instant, 1'700'000'000'123 ms plus 7'919 ms per step, so the
// millisecond part changes between iterations: i = 1 gives 1'700'000'008'042, whose millisecond
// part is 042.
platform::TimePoint sampleTime(std::int64_t i) {
  return platform::TimePoint(std::chrono::milliseconds(1'700'000'000'123 + i * 7'919));
}

void BM_DateToISO8601(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(beacon::Utility::dateToISO8601(sampleTime(i++)));
  // Reporting one item per iteration makes the results show dates per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateToISO8601);

// The baseline splits the instant into whole seconds and a millisecond remainder, formats the
// seconds with gmtime_r and strftime, and appends the milliseconds with snprintf.
void BM_DateBaselineStrftime(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sampleTime(i++).time_since_epoch())
            .count();
    // The sample instants are positive, so ms % 1000 is always in 0..999.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime returns the length without the terminator, so the suffix is written at buf + n; 19
    // date characters plus ".mmmZ" and the terminator fit in 32 bytes for four-digit years.
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
    benchmark::DoNotOptimize(std::string(buf));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateBaselineStrftime);

void BM_DateFromISO8601(benchmark::State& state) {
  // The text is built once, outside the loop, so only the parsing is timed.
  const std::string text = beacon::Utility::dateToISO8601(sampleTime(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(beacon::Utility::dateFromISO8601(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateFromISO8601);

}  // namespace

BENCHMARK_MAIN();
