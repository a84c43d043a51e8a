// Cost of the log model on the send path: a container of 50 event logs with 5 typed properties
// each serialised to JSON, and one such log archived and unarchived (what the log store does for
// every log). "per_log" is the time per log.
#include <benchmark/benchmark.h>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/LogContainer.h"
#include "Beacon/Internals/Util/Utility.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "BeaconAnalytics/Model/ArchiveClasses.h"
#include "support/ModelFixtures.h"

namespace {

using namespace beacon;

// Builds one event log with the five typed properties. `i` shifts the timestamp by i milliseconds
// and sets the id's last group (i = 3 gives "...-100000000003"), so the logs in a batch differ
// while their sizes stay alike.
std::shared_ptr<EventLog> makeEvent(int i, const std::shared_ptr<Device>& device) {
  auto log = std::make_shared<EventLog>();
  log->setTimestamp(platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123 + i)));
  log->setSid("0f4a8f3e-2d1b-4c5a-9e7f-1a2b3c4d5e6f");
  log->setDevice(device);
  log->setName("display.toggled");
  log->setEventId("3b9c1f0e-8a7d-4e6b-b5c4-" + std::to_string(100000000000 + i));
  auto typed = std::make_shared<EventProperties>();
  typed->setString("Virtual XDR Display", "display")
      .setBool(true, "enabled")
      .setInt64(i, "index")
      .setDouble(1.6, "gain")
      .setDate(platform::TimePoint(std::chrono::milliseconds(1'797'082'341'000)), "since");
  log->setTypedProperties(typed);
  return log;
}

constexpr int kLogs = 50;

// Serialises the same 50-log container on every iteration; all logs share one device object.
void BM_ContainerToJson(benchmark::State& state) {
  auto device = testsupport::makeDevice();
  std::vector<std::shared_ptr<AbstractLog>> logs;
  for (int i = 0; i < kLogs; ++i)
    logs.push_back(makeEvent(i, device));
  const LogContainer container("batch", logs);
  // Keeps the size of the last serialisation, which is reported as json_bytes.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = container.serializeLog();
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  // The rate flag multiplies 50 by the iteration count and divides by the elapsed time; kInvert
  // turns that into time per log. For example, 100 us per iteration gives 2 us per log.
  state.counters["per_log"] = benchmark::Counter(
      kLogs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ContainerToJson);

void BM_ArchiveAndUnarchiveOneLog(benchmark::State& state) {
  // Registers both sets of archive classes outside the timed loop, so the loop times only the
  // archive and unarchive round trip.
  registerCoreArchiveClasses();
  registerAnalyticsArchiveClasses();
  const auto log = makeEvent(1, testsupport::makeDevice());
  for (auto _ : state) {
    auto bytes = KeyedArchive::archive(ArchiveValue(log));
    auto back = KeyedArchive::unarchive(*bytes);
    benchmark::DoNotOptimize(back);
  }
  // With a count of 1, per_log is the time of one round trip.
  state.counters["per_log"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArchiveAndUnarchiveOneLog);

}  // namespace

BENCHMARK_MAIN();
