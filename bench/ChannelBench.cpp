// The channel pipeline's costs, each beside a baseline measured in the same run:
//
//   enqueue    the caller's cost of one `enqueueItem` (two delegates attached), median and 99th
//              percentile, against one committed SQLite insert of the same log on one open
//              connection: the caller must never wait for storage or the network;
//   pipeline   enqueue-to-stored throughput on the log queue with the real store, against the
//              store's own `saveLog` rate for the same number of logs;
//   flush      stored logs delivered to a loopback server per second, batches of 50, 3 in flight.
//
// The last lines are `name=value` pairs: enqueue_median_ratio, enqueue_p99_ratio (both against
// the insert's median), pipeline_store_ratio (pipeline time over saveLog time).
//
// Usage: bench_channel [logs per run] [repetitions]
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "bench/BenchSupport.h"
#include "platform/system/Base64.h"

namespace {

using beacon::AbstractLog;
using benchsupport::fail;
using benchsupport::IdleIngestion;
using benchsupport::makeLog;
using benchsupport::percentile;
using benchsupport::Scratch;
using Steady = std::chrono::steady_clock;

// Counts what it hears, as a service would.
class CountingDelegate final : public beacon::ChannelDelegate {
 public:
  void channelPrepareLog(beacon::ChannelProtocol&, const std::shared_ptr<AbstractLog>&) override {
    prepared.fetch_add(1, std::memory_order_relaxed);
  }
  void channelDidCompleteEnqueueingLog(beacon::ChannelProtocol&,
                                       const std::shared_ptr<AbstractLog>&,
                                       const std::string&) override {
    completed.fetch_add(1, std::memory_order_relaxed);
  }
  void channelDidSucceedSendingLog(beacon::ChannelProtocol&,
                                   const std::shared_ptr<AbstractLog>&) override {
    succeeded.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> prepared{0};
  std::atomic<long> completed{0};
  std::atomic<long> succeeded{0};
};

// One committed insert of the log on one open connection, per call.
std::vector<double> insertBaseline(const Scratch& scratch, int count) {
  const auto environment = scratch.environment("baseline");
  { beacon::LogDBStorage create(environment); }
  sqlite3* db = nullptr;
  const auto file = environment.sdkDirectory / beacon::kLogsFilename;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open the baseline file");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority) VALUES (?, ?, 1)", -1, &insert,
                     nullptr);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto log = makeLog(i);
    const auto start = Steady::now();
    const auto archive = beacon::Utility::archiveKeyedData(
        beacon::ArchiveValue(std::static_pointer_cast<AbstractLog>(log)));
    const std::string text = platform::base64Encode(*archive);
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("baseline insert failed");
    sqlite3_reset(insert);
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return micros;
}

// A group with two counting delegates and one unit that stores every log and sends none (a long
// flush interval, an ingestion that holds what it is given).
struct StoringPipeline {
  StoringPipeline(const Scratch& scratch, const std::string& name) {
    const auto environment = scratch.environment(name);
    group = beacon::ChannelGroupDefault::create(
        nullptr, std::make_shared<beacon::LogDBStorage>(environment), environment);
    group->addDelegate(first);
    group->addDelegate(second);
    unit = group->addChannelUnitWithConfiguration(
        beacon::ChannelUnitConfiguration::defaultConfiguration("bench", 3600),
        std::make_shared<IdleIngestion>());
    group->logsDispatchQueue()->drain();
  }
  std::shared_ptr<beacon::ChannelGroupDefault> group;
  std::shared_ptr<beacon::ChannelUnitProtocol> unit;
  std::shared_ptr<CountingDelegate> first = std::make_shared<CountingDelegate>();
  std::shared_ptr<CountingDelegate> second = std::make_shared<CountingDelegate>();
};

// The caller's cost of each enqueue, and the time the log queue took to store them against the
// time `saveLog` took for as many logs. The two take turns in chunks of 50 logs (the order
// flipping every turn) so that both see the same disk and machine load; fsync latency on a busy
// 2-core machine swings widely.
struct EnqueueRun {
  double storedSeconds = 0;
  double saveLogSeconds = 0;
};

EnqueueRun enqueueRun(const Scratch& scratch, int count) {
  StoringPipeline setup(scratch, "pipeline");
  auto& group = setup.group;
  auto& unit = setup.unit;
  auto& first = setup.first;
  auto& second = setup.second;
  beacon::LogDBStorage storage(scratch.environment("store"));

  std::vector<std::shared_ptr<beacon::StartServiceLog>> logs, saved;
  for (int i = 0; i < count; ++i) {
    logs.push_back(makeLog(i));
    saved.push_back(makeLog(i));
  }
  constexpr int kChunk = 50;
  EnqueueRun run;
  for (int start = 0, turn = 0; start < count; start += kChunk, ++turn) {
    const int end = std::min(count, start + kChunk);
    auto pipeline = [&] {
      const auto begin = Steady::now();
      for (int i = start; i < end; ++i)
        unit->enqueueItem(logs[static_cast<std::size_t>(i)], 1);
      // The saves, then the commit that holds them.
      group->logsDispatchQueue()->drain();
      group->logsDispatchQueue()->drain();
      run.storedSeconds += std::chrono::duration<double>(Steady::now() - begin).count();
    };
    auto direct = [&] {
      const auto begin = Steady::now();
      for (int i = start; i < end; ++i) {
        if (!storage.saveLog(saved[static_cast<std::size_t>(i)], "bench", 1))
          fail("saveLog failed");
      }
      run.saveLogSeconds += std::chrono::duration<double>(Steady::now() - begin).count();
    };
    if (turn % 2 == 0) {
      pipeline();
      direct();
    } else {
      direct();
      pipeline();
    }
  }
  if (group->storage()->countLogs() != static_cast<std::uint64_t>(count)) {
    fail("the pipeline did not store every log");
  }
  if (first->prepared.load() != count || second->completed.load() != count) {
    fail("the delegates did not hear of every log");
  }
  return run;
}

// The caller's cost of each of `count` enqueues made one after the other, as a burst of tracked
// events would be, while the log queue stores them behind the caller's back.
std::vector<double> callerCost(const Scratch& scratch, int count) {
  StoringPipeline setup(scratch, "caller");
  auto& group = setup.group;
  auto& unit = setup.unit;
  auto& first = setup.first;
  std::vector<std::shared_ptr<beacon::StartServiceLog>> logs;
  for (int i = 0; i < count; ++i)
    logs.push_back(makeLog(i));
  std::vector<double> micros;
  for (const auto& log : logs) {
    const auto start = Steady::now();
    unit->enqueueItem(log, 1);
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  group->logsDispatchQueue()->drain();
  if (first->prepared.load() != count) fail("the delegates did not hear of every log");
  return micros;
}

// Stored logs delivered to a loopback server: logs per second.
double flushRate(const Scratch& scratch, int count) {
  const auto environment = scratch.environment("flush");
  {
    beacon::LogDBStorage storage(environment);
    for (int i = 0; i < count; ++i)
      storage.saveLog(makeLog(i), "bench", 1);
  }
  httplib::Server server;
  std::atomic<long> requests{0};
  server.Post("/logs", [&](const httplib::Request&, httplib::Response& response) {
    requests.fetch_add(1);
    response.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Bound and listening: connections wait in the backlog until the loop accepts them.

  auto client = beacon::HttpClient::create(environment);
  auto group =
      beacon::ChannelGroupDefault::create(client, "00000000-0000-4000-8000-000000000001",
                                          "http://127.0.0.1:" + std::to_string(port), environment);
  group->setAppSecret("0123456789abcdef0123456789abcdef");
  auto counter = std::make_shared<CountingDelegate>();
  group->addDelegate(counter);
  const auto begin = Steady::now();
  group->addChannelUnitWithConfiguration(
      beacon::ChannelUnitConfiguration::defaultConfiguration("bench"));
  while (counter->succeeded.load() < count) {
    if (Steady::now() - begin > std::chrono::seconds(120)) fail("the flush did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  group->logsDispatchQueue()->drain();
  server.stop();
  serving.join();
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 500;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    beacon::Logger::setLogHandler(nullptr);
    beacon::registerCoreArchiveClasses();
    Scratch scratch("bench-channel");

    std::vector<double> insertMedians, enqueueMedians, enqueueP99s, ratios;
    for (int r = 0; r < repetitions; ++r) {
      const auto baseline = insertBaseline(scratch, count);
      const auto caller = callerCost(scratch, count);
      const auto run = enqueueRun(scratch, count);
      const double store = run.saveLogSeconds;
      insertMedians.push_back(percentile(baseline, 0.5));
      enqueueMedians.push_back(percentile(caller, 0.5));
      enqueueP99s.push_back(percentile(caller, 0.99));
      ratios.push_back(run.storedSeconds / store);
      std::printf(
          "run %d: insert median %.1f us, enqueue median %.2f us p99 %.2f us, "
          "pipeline %.3f s vs saveLog %.3f s for %d logs\n",
          r + 1, insertMedians.back(), enqueueMedians.back(), enqueueP99s.back(), run.storedSeconds,
          store, count);
    }
    const double insert = percentile(insertMedians, 0.5);
    const double median = percentile(enqueueMedians, 0.5);
    const double p99 = percentile(enqueueP99s, 0.5);
    const double pipeline = percentile(ratios, 0.5);
    const double rate = flushRate(scratch, 2000);
    std::printf("committed insert median: %.1f us\n", insert);
    std::printf("enqueueItem caller cost: median %.2f us, p99 %.2f us\n", median, p99);
    std::printf("flush: %.0f logs/s delivered to a loopback server (batches of 50, 3 in flight)\n",
                rate);
    std::printf("enqueue_median_ratio=%.4f\n", median / insert);
    std::printf("enqueue_p99_ratio=%.4f\n", p99 / insert);
    std::printf("pipeline_store_ratio=%.3f\n", pipeline);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_channel: %s\n", e.what());
    return 1;
  }
}
