// Throughput of the persistent log queue against plain SQLite code doing the same SQL work:
//
//   save         one log per call through LogDBStorage::saveLog, against a plain connection that
//                applies the page cap, reads it back, and runs the same INSERT;
//   load+delete  a prefilled queue drained in batches of 50 through loadLogsWithGroupId and
//                deleteLogsWithBatchId, against plain connections running the same SELECT (51 rows,
//                each one decoded) and the same DELETE ... IN (...).
//
// Both variants archive and Base64-encode (or decode and unarchive) every log, use one
// connection per operation with the same open flags and pragmas, and work on database files
// created by LogDBStorage itself, so schema, index, auto-vacuum mode and journal mode match; what
// differs is only the storage layer. Within each repetition the two variants take turns, a few
// saves or one batch at a time (the order flipping every turn), so that both see the same disk
// and machine load; the median over repetitions is reported, since fsync latency on a busy 2-core
// machine swings widely. The CPU time of the calling thread is reported too: it shows the storage
// layer's own cost apart from the wait for the disk.
//
// Usage: bench_log_storage [logs saved per run] [logs drained per run] [repetitions]
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "bench/BenchSupport.h"
#include "platform/system/Base64.h"
#include "support/ModelFixtures.h"

namespace {

using beacon::AbstractLog;
using beacon::LogDBStorage;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroupId = "glowmark.core";
constexpr std::uint64_t kFlags = 1;  // priority 1
constexpr std::uint64_t kBatchSize = 50;
constexpr int kDefaultSaves = 300;
constexpr int kDefaultDrains = 2000;
constexpr int kDefaultRepetitions = 9;
// fsync latency decides the run time; on a slow disk fewer repetitions are made (never fewer
// than kMinimumRepetitions) so that one run stays around a minute.
constexpr int kMinimumRepetitions = 3;
constexpr double kTimeBudgetSeconds = 40;

using benchsupport::fail;

// --- The log ---------------------------------------------------------------------------------

std::shared_ptr<AbstractLog> makeLog() {
  auto log = std::make_shared<beacon::StartServiceLog>();
  log->setTimestamp(platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123)));
  log->setSid("0f4a8f3e-2d1b-4c5a-9e7f-1a2b3c4d5e6f");
  log->setDevice(testsupport::makeDevice());
  log->setServices(std::vector<std::string>{"Analytics", "Diagnostics"});
  return log;
}

// --- Files -----------------------------------------------------------------------------------

// Points the SDK directory (and so "Logs.sqlite") into `dataHome`.
void useDataHome(const std::filesystem::path& dataHome) {
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  beacon::Utility::resetBeaconDirectory();
}

// Deletes the log database in `dataHome` and lets LogDBStorage create it afresh.
std::unique_ptr<LogDBStorage> freshStorage(const std::filesystem::path& dataHome) {
  useDataHome(dataHome);
  const auto file = beacon::Utility::beaconDirectoryURL() / beacon::kLogsFilename;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + "-journal", ec);
  auto storage = std::make_unique<LogDBStorage>();
  if (storage->pageSize() == 0) fail("the log database could not be created");
  return storage;
}

// --- Plain SQLite --------------------------------------------------------------------------

// Where the plain variant finds its database and how it caps it.
struct PlainDatabase {
  std::string uri;
  std::int64_t pageSize = 0;
  std::int64_t maxPageCount = 0;
  std::string capPragma;
};

// The file and cap of a database that LogDBStorage laid out.
PlainDatabase plainView(const LogDBStorage& storage) {
  PlainDatabase database;
  database.uri = beacon::DBStorage::fileURLString(storage.dbFileURL());
  database.pageSize = storage.pageSize();
  database.maxPageCount = storage.maxSizeInBytes() / database.pageSize;
  database.capPragma = "PRAGMA max_page_count = " + std::to_string(database.maxPageCount);
  return database;
}

// A fresh database in `dataHome`, laid out by LogDBStorage, then left to plain calls.
PlainDatabase freshPlainDatabase(const std::filesystem::path& dataHome) {
  return plainView(*freshStorage(dataHome));
}

// Opens a connection with the page cap applied (the cap belongs to the connection).
sqlite3* openCapped(const PlainDatabase& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.uri.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    fail("sqlite3_open_v2 failed");
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, database.capPragma.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  while (sqlite3_step(statement) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
  return db;
}

bool plainSave(const PlainDatabase& database, const std::shared_ptr<AbstractLog>& log,
               const std::string& groupId, std::uint64_t flags) {
  const auto archive = beacon::Utility::archiveKeyedData(beacon::ArchiveValue(log));
  if (!archive) return false;
  const std::string text = platform::base64Encode(*archive);
  const auto priority = static_cast<std::int64_t>(flags & 0xFF);

  sqlite3* db = openCapped(database);
  sqlite3_stmt* statement = nullptr;
  std::int64_t maxPages = 0;
  sqlite3_prepare_v2(db, "PRAGMA max_page_count;", -1, &statement, nullptr);
  if (sqlite3_step(statement) == SQLITE_ROW) maxPages = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  bool saved = false;
  if (static_cast<std::int64_t>(text.size()) < maxPages * database.pageSize) {
    sqlite3_prepare_v2(db, R"(INSERT INTO "logs" ("groupId", "log", "priority") VALUES (?, ?, ?))",
                       -1, &statement, nullptr);
    sqlite3_bind_text64(statement, 1, groupId.data(), groupId.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(statement, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(statement, 3, priority);
    saved = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return saved;
}

struct PlainBatch {
  std::vector<std::int64_t> ids;
  std::vector<std::shared_ptr<AbstractLog>> logs;
};

// The next `limit` logs of the group (one more row is read and decoded to learn whether more
// remain, as the store does).
bool plainLoad(const PlainDatabase& database, const std::string& groupId, std::uint64_t limit,
               PlainBatch& batch) {
  batch.ids.clear();
  batch.logs.clear();
  const std::string query =
      R"(SELECT * FROM "logs" WHERE "groupId" = ? ORDER BY "priority" DESC, "id" ASC LIMIT )" +
      std::to_string(limit + 1);
  sqlite3* db = openCapped(database);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  sqlite3_bind_text64(statement, 1, groupId.data(), groupId.size(), SQLITE_STATIC, SQLITE_UTF8);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(statement, 0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement, 2));
    std::shared_ptr<AbstractLog> log;
    if (text) {
      if (auto value =
              beacon::Utility::unarchiveKeyedData(platform::base64Decode({text, length}))) {
        log = std::const_pointer_cast<AbstractLog>(value->object<AbstractLog>());
      }
    }
    if (!log) fail("a stored log could not be decoded");
    batch.ids.push_back(id);
    batch.logs.push_back(std::move(log));
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  const bool more = batch.ids.size() > limit;
  if (more) {
    batch.ids.resize(limit);
    batch.logs.resize(limit);
  }
  return more;
}

void plainDelete(const PlainDatabase& database, const std::vector<std::int64_t>& ids) {
  std::string query = R"(DELETE FROM "logs" WHERE "id" IN ()";
  for (std::size_t i = 0; i < ids.size(); ++i)
    query += i == 0 ? "?" : ",?";
  query += ")";
  sqlite3* db = openCapped(database);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  for (std::size_t i = 0; i < ids.size(); ++i)
    sqlite3_bind_int64(statement, static_cast<int>(i + 1), ids[i]);
  if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
}

std::int64_t plainCount(const PlainDatabase& database) {
  sqlite3* db = openCapped(database);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, R"(SELECT COUNT(*) FROM "logs")", -1, &statement, nullptr);
  const std::int64_t count =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return count;
}

// Every stored row as text, in id order (not timed): both variants must store the same rows.
std::vector<std::string> plainRows(const PlainDatabase& database) {
  sqlite3* db = openCapped(database);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, R"(SELECT "id", "groupId", "log", "priority" FROM "logs" ORDER BY "id")",
                     -1, &statement, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 4; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row += text ? text : "NULL";
      row += '|';
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return rows;
}

// Fills the queue in one transaction (not timed; the same rows for both variants).
void prefill(const PlainDatabase& database, const std::shared_ptr<AbstractLog>& log, int count) {
  const auto archive = beacon::Utility::archiveKeyedData(beacon::ArchiveValue(log));
  if (!archive) fail("the log could not be archived");
  const std::string text = platform::base64Encode(*archive);
  const std::string groupId = kGroupId;
  sqlite3* db = openCapped(database);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, R"(INSERT INTO "logs" ("groupId", "log", "priority") VALUES (?, ?, ?))",
                     -1, &statement, nullptr);
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_text64(statement, 1, groupId.data(), groupId.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(statement, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(statement, 3, static_cast<std::int64_t>(kFlags & 0xFF));
    if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close_v2(db);
}

// --- Timed runs ------------------------------------------------------------------------------

// Wall-clock and CPU time spent in one variant. Every storage call runs synchronously on the
// calling thread, so the thread's CPU clock holds the storage layer's own cost, apart from the
// time spent waiting for the disk.
struct Tally {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Work>
void timed(Tally& tally, Work&& work) {
  const double cpuStart = threadCpuSeconds();
  const auto start = Clock::now();
  work();
  tally.wallSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  tally.cpuSeconds += threadCpuSeconds() - cpuStart;
}

// One repetition's figures for both variants.
struct Round {
  Tally store;
  Tally plain;
};

// Runs the two variants' steps alternately (the order flips every step) so that both see the
// same disk and machine load; `storeStep` and `plainStep` answer false once they are done.
template <class StoreStep, class PlainStep>
Round alternate(StoreStep&& storeStep, PlainStep&& plainStep) {
  Round round;
  bool storeRunning = true;
  bool plainRunning = true;
  for (int step = 0; storeRunning || plainRunning; ++step) {
    const auto runStore = [&] {
      if (storeRunning) timed(round.store, [&] { storeRunning = storeStep(); });
    };
    const auto runPlain = [&] {
      if (plainRunning) timed(round.plain, [&] { plainRunning = plainStep(); });
    };
    if (step % 2 == 0) {
      runStore();
      runPlain();
    } else {
      runPlain();
      runStore();
    }
  }
  return round;
}

// Logs saved one call at a time into fresh databases, in alternating chunks.
Round saveRound(const std::filesystem::path& storeHome, const std::filesystem::path& plainHome,
                const std::shared_ptr<AbstractLog>& log, int count) {
  constexpr int kChunk = 10;
  auto storage = freshStorage(storeHome);
  const PlainDatabase plain = freshPlainDatabase(plainHome);
  const std::string groupId = kGroupId;
  int storeSaved = 0;
  int plainSaved = 0;
  const Round round = alternate(
      [&] {
        for (int i = 0; i < kChunk && storeSaved < count; ++i, ++storeSaved) {
          if (!storage->saveLog(log, groupId, kFlags)) fail("the store refused a log");
        }
        return storeSaved < count;
      },
      [&] {
        for (int i = 0; i < kChunk && plainSaved < count; ++i, ++plainSaved) {
          if (!plainSave(plain, log, groupId, kFlags)) fail("the plain variant refused a log");
        }
        return plainSaved < count;
      });
  if (storage->countLogs() != static_cast<std::uint64_t>(count)) fail("the store lost logs");
  if (plainCount(plain) != count) fail("the plain variant lost logs");
  if (plainRows(plainView(*storage)) != plainRows(plain))
    fail("the two variants stored different rows");
  return round;
}

// Prefilled databases drained in batches of 50 (load, then delete the batch), one batch of each
// variant in turn; the final empty load is part of the drain.
Round drainRound(const std::filesystem::path& storeHome, const std::filesystem::path& plainHome,
                 const std::shared_ptr<AbstractLog>& log, int count) {
  auto storage = freshStorage(storeHome);
  prefill(plainView(*storage), log, count);
  const PlainDatabase plain = freshPlainDatabase(plainHome);
  prefill(plain, log, count);
  const std::string groupId = kGroupId;
  std::size_t storeDrained = 0;
  std::size_t plainDrained = 0;
  PlainBatch batch;
  const Round round = alternate(
      [&] {
        std::size_t loaded = 0;
        std::optional<std::string> batchId;
        storage->loadLogsWithGroupId(
            groupId, kBatchSize, std::nullopt,
            [&](std::vector<std::shared_ptr<AbstractLog>> logs, std::optional<std::string> id) {
              loaded = logs.size();
              batchId = std::move(id);
            });
        if (!batchId) return false;
        storage->deleteLogsWithBatchId(*batchId, groupId);
        storeDrained += loaded;
        return true;
      },
      [&] {
        plainLoad(plain, groupId, kBatchSize, batch);
        if (batch.ids.empty()) return false;
        plainDelete(plain, batch.ids);
        plainDrained += batch.logs.size();
        return true;
      });
  if (storeDrained != static_cast<std::size_t>(count) || storage->countLogs() != 0)
    fail("the store did not drain every log");
  if (plainDrained != static_cast<std::size_t>(count) || plainCount(plain) != 0)
    fail("the plain variant did not drain every log");
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* name, const std::vector<Round>& rounds, int logs) {
  std::vector<double> storeRates, plainRates, pairedRatios, storeCpu, plainCpu;
  for (const auto& round : rounds) {
    storeRates.push_back(logs / round.store.wallSeconds);
    plainRates.push_back(logs / round.plain.wallSeconds);
    pairedRatios.push_back(storeRates.back() / plainRates.back());
    storeCpu.push_back(round.store.cpuSeconds / logs * 1e6);
    plainCpu.push_back(round.plain.cpuSeconds / logs * 1e6);
  }
  const double storeRate = median(storeRates);
  const double plainRate = median(plainRates);
  std::printf("%s: store %.0f logs/s, baseline %.0f logs/s, ratio %.3f\n", name, storeRate,
              plainRate, storeRate / plainRate);
  std::printf("    median of %zu runs of %d logs; per-run ratio median %.3f (%.3f..%.3f)\n",
              rounds.size(), logs, median(pairedRatios),
              *std::min_element(pairedRatios.begin(), pairedRatios.end()),
              *std::max_element(pairedRatios.begin(), pairedRatios.end()));
  const double storeCpuPerLog = median(storeCpu);
  const double plainCpuPerLog = median(plainCpu);
  std::printf(
      "    CPU on the calling thread: store %.1f us/log, baseline %.1f us/log, ratio %.3f\n",
      storeCpuPerLog, plainCpuPerLog, plainCpuPerLog / storeCpuPerLog);
}

int positiveArgument(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  const int value = std::atoi(argv[index]);
  if (value <= 0) fail(std::string("not a positive count: ") + argv[index]);
  return value;
}

int run(int argc, char** argv) {
  const int saves = positiveArgument(argc, argv, 1, kDefaultSaves);
  const int drains = positiveArgument(argc, argv, 2, kDefaultDrains);
  const int repetitions = positiveArgument(argc, argv, 3, kDefaultRepetitions);

  // Before anything reads HOME or the XDG folders.
  const benchsupport::Scratch home("log-storage-bench");
  const auto storeHome = home.path() / "store";
  const auto plainHome = home.path() / "baseline";

  // Logging is off in both variants so that it does not weigh on either.
  beacon::Logger::setCurrentLogLevel(beacon::LogLevel::None);
  beacon::registerCoreArchiveClasses();
  const auto log = makeLog();

  const auto archive = beacon::Utility::archiveKeyedData(beacon::ArchiveValue(log));
  if (!archive) fail("the log could not be archived");
  std::printf(
      "log storage, SQLite %s: one connection per operation, rollback journal; "
      "log archive %zu bytes, %zu characters stored\n",
      sqlite3_libversion(), archive->size(), platform::base64Encode(*archive).size());
  std::vector<Round> saveRounds, drainRounds;
  const auto start = Clock::now();
  for (int r = 0; r < repetitions; ++r) {
    if (r >= kMinimumRepetitions &&
        std::chrono::duration<double>(Clock::now() - start).count() > kTimeBudgetSeconds) {
      break;
    }
    saveRounds.push_back(saveRound(storeHome, plainHome, log, saves));
    drainRounds.push_back(drainRound(storeHome, plainHome, log, drains));
  }
  report("save", saveRounds, saves);
  report("load+delete (batches of 50)", drainRounds, drains);
  std::printf(
      "(rates: higher is better; ratio = store / baseline, CPU ratio = baseline / store)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_log_storage: %s\n", e.what());
    return 1;
  }
}
