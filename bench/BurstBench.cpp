// A burst of logs through the log pipeline, each figure beside a baseline measured in the same
// run:
//
//   burst     20,000 logs enqueued at once on a channel unit with the real store (and an
//             ingestion that sends nothing): logs durably stored per second, from the first
//             enqueue to the last enqueue completion (a completion comes only after the commit
//             holding the log), against the store's one-commit-per-log `saveLog` for as many
//             logs, and against plain SQLite inserting the same rows in one transaction (what
//             this disk allows at best);
//   journal   the same burst on a file in write-ahead-log mode, for the choice of journal mode;
//   caller    the caller's cost of each enqueue during the burst, median and 99th percentile;
//   memory    the peak resident memory of the burst against the process before it.
//
// The last line is `burst_ratio=VALUE` (burst rate over the one-commit-per-log rate).
//
// Usage: bench_burst [logs in the burst] [logs saved one commit each]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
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

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == key + ":") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// Counts enqueue completions and notes the time of the last.
class CompletionClock final : public beacon::ChannelDelegate {
 public:
  void channelDidCompleteEnqueueingLog(beacon::ChannelProtocol&,
                                       const std::shared_ptr<AbstractLog>&,
                                       const std::string&) override {
    last_ = Steady::now();
    completed.fetch_add(1, std::memory_order_release);
  }
  Steady::time_point last() const { return last_; }
  std::atomic<long> completed{0};

 private:
  Steady::time_point last_;
};

std::filesystem::path databaseOf(const beacon::SdkEnvironment& environment) {
  return environment.sdkDirectory / beacon::kLogsFilename;
}

void setJournalMode(const std::filesystem::path& file, const char* mode) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open the store's file");
  const std::string pragma = std::string("PRAGMA journal_mode=") + mode;
  sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct BurstRun {
  double logsPerSecond = 0;
  std::vector<double> callerMicros;
  long beforeKiB = 0;
  long peakKiB = 0;
};

// The burst through a channel unit: every log enqueued at once, then the wait for the last
// completion.
BurstRun burst(const Scratch& scratch, const std::string& name, int count, const char* journal) {
  const auto environment = scratch.environment(name);
  auto storage = std::make_shared<beacon::LogDBStorage>(environment);
  // Room for the whole burst: eviction is not what is measured.
  storage->setMaxStorageSize(std::int64_t{1} << 30, nullptr);
  if (journal) setJournalMode(databaseOf(environment), journal);
  auto group = beacon::ChannelGroupDefault::create(nullptr, storage, environment);
  auto clock = std::make_shared<CompletionClock>();
  group->addDelegate(clock);
  auto unit = group->addChannelUnitWithConfiguration(
      beacon::ChannelUnitConfiguration::defaultConfiguration("bench", 3600),
      std::make_shared<IdleIngestion>());
  group->logsDispatchQueue()->drain();

  std::vector<std::shared_ptr<beacon::StartServiceLog>> logs;
  for (int i = 0; i < count; ++i)
    logs.push_back(makeLog(i));
  BurstRun run;
  run.callerMicros.reserve(logs.size());
  // The process before the burst: the logs the caller made are in it already.
  run.beforeKiB = statusKiB("VmRSS");
  const auto begin = Steady::now();
  for (const auto& log : logs) {
    const auto start = Steady::now();
    unit->enqueueItem(log, 1);
    run.callerMicros.push_back(secondsSince(start) * 1e6);
  }
  while (clock->completed.load(std::memory_order_acquire) < count) {
    if (secondsSince(begin) > 600) fail("the burst was not stored within ten minutes");
    group->logsDispatchQueue()->drain();
  }
  run.logsPerSecond = count / std::chrono::duration<double>(clock->last() - begin).count();
  run.peakKiB = statusKiB("VmHWM");
  if (storage->countLogs() != static_cast<std::uint64_t>(count)) fail("logs are missing");
  return run;
}

// The store's one commit per log.
double perLogCommitRate(const Scratch& scratch, int count) {
  beacon::LogDBStorage storage(scratch.environment("per-log"));
  std::vector<std::shared_ptr<beacon::StartServiceLog>> logs;
  for (int i = 0; i < count; ++i)
    logs.push_back(makeLog(i));
  const auto begin = Steady::now();
  for (const auto& log : logs) {
    if (!storage.saveLog(log, "bench", 1)) fail("saveLog failed");
  }
  return count / secondsSince(begin);
}

// Plain SQLite: the same rows (archived, Base64) in one transaction on one connection.
double oneTransactionRate(const Scratch& scratch, int count) {
  const auto environment = scratch.environment("one-transaction");
  { beacon::LogDBStorage create(environment); }
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    const auto archive = beacon::Utility::archiveKeyedData(
        beacon::ArchiveValue(std::static_pointer_cast<AbstractLog>(makeLog(i))));
    texts.push_back(platform::base64Encode(*archive));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(databaseOf(environment).c_str(), &db) != SQLITE_OK) fail("cannot open");
  const auto begin = Steady::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority) VALUES (?, ?, 1)", -1, &insert,
                     nullptr);
  for (const auto& text : texts) {
    sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit failed");
  const double rate = count / secondsSince(begin);
  sqlite3_close(db);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20'000;
    const int perLogCount = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2'000;
    beacon::Logger::setLogHandler(nullptr);
    beacon::registerCoreArchiveClasses();
    Scratch scratch("bench-burst");

    const BurstRun run = burst(scratch, "burst", count, nullptr);
    const double perLog = perLogCommitRate(scratch, perLogCount);
    const double raw = oneTransactionRate(scratch, count);
    const BurstRun wal = burst(scratch, "burst-wal", count, "WAL");

    std::printf(
        "burst of %d logs: %.0f logs/s stored durably (rollback journal), %.0f logs/s "
        "(write-ahead log)\n",
        count, run.logsPerSecond, wal.logsPerSecond);
    std::printf("one commit per log: %.0f logs/s; plain SQLite, one transaction: %.0f rows/s\n",
                perLog, raw);
    std::printf("caller cost during the burst: median %.2f us, p99 %.2f us\n",
                percentile(run.callerMicros, 0.5), percentile(run.callerMicros, 0.99));
    std::printf("memory: %ld KiB before, peak %ld KiB during the burst (%.2fx)\n", run.beforeKiB,
                run.peakKiB, static_cast<double>(run.peakKiB) / static_cast<double>(run.beforeKiB));
    std::printf("burst_raw_ratio=%.3f\n", run.logsPerSecond / raw);
    std::printf("burst_wal_ratio=%.3f\n", wal.logsPerSecond / run.logsPerSecond);
    std::printf("burst_ratio=%.1f\n", run.logsPerSecond / perLog);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_burst: %s\n", e.what());
    return 1;
  }
}
