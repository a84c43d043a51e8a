// Cost of the dispatch layer's basic operations: submitting to a serial queue, a synchronous
// round trip to another thread, and a timed task.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/runtime/Dispatch.h"

namespace {

// Submits a batch of empty tasks and waits for the queue to run them.
void BM_SerialAsyncThenDrain(benchmark::State& state) {
  auto queue = platform::DispatchQueue::createSerial("bench.async");
  const auto batch = state.range(0);
  std::atomic<std::int64_t> ran{0};
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i)
      queue->async([&] { ran.fetch_add(1); });
    queue->drain();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(BM_SerialAsyncThenDrain)->Arg(1)->Arg(64)->Arg(1024);

// One synchronous call onto a queue served by another thread.
void BM_SerialSyncRoundTrip(benchmark::State& state) {
  auto queue = platform::DispatchQueue::createSerial("bench.sync");
  int value = 0;
  for (auto _ : state)
    queue->sync([&] { ++value; });
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialSyncRoundTrip);

// A synchronous call that runs inline because the caller is already on the queue.
void BM_SerialSyncInline(benchmark::State& state) {
  auto queue = platform::DispatchQueue::createSerial("bench.inline");
  queue->sync([&] {
    int value = 0;
    for (auto _ : state)
      queue->sync([&] { ++value; });
    benchmark::DoNotOptimize(value);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialSyncInline);

// Fan-out onto the global concurrent queue.
void BM_GlobalAsync(benchmark::State& state) {
  auto global = platform::DispatchQueue::global();
  const auto batch = state.range(0);
  for (auto _ : state) {
    std::atomic<std::int64_t> left{batch};
    for (std::int64_t i = 0; i < batch; ++i)
      global->async([&] { left.fetch_sub(1); });
    while (left.load() > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_GlobalAsync)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
