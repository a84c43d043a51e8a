// The whole SDK, from `Analytics::trackEvent` to the local collector, each figure beside a
// baseline measured in the same run:
//
//   caller       the cost of one tracked event to the calling thread, median and 99th
//                percentile, against the median of one committed SQLite insert of a stored event
//                (autocommit on an open connection);
//   store        events stored per second (from the first track to the last enqueue completion)
//                against plain SQLite with the store's connection policy (open, insert, close per
//                event, the same file layout and row);
//   delivery     events delivered per second to the collector (a separate process) against the
//                stored rate, both over the same run;
//   compression  bytes inflated against bytes on the wire, as the collector counted them;
//   memory       the peak resident memory of beacon-sample tracking 100,000 events with the back
//                end down against 20,000 (both processes started by this driver), and how many
//                of those events were accounted for, stored or refused by the full log queue;
//   exit         events lost when beacon-sample tracks 3,000 events and shuts down at once,
//                counted by the collector after the next start has sent what was stored;
//   idle         once everything is delivered, a minute with nothing pending: the context
//                switches of the SDK's threads (this process's threads but the main one, which
//                sleeps) and the open database handles in /proc/self/fd.
//
// The last lines are `name=value` pairs: caller_median_ratio, caller_p99_ratio, store_ratio,
// delivery_ratio, compression_ratio, rss_ratio, idle_wakeups, idle_handles, accounted_ratio,
// exit_lost.
//
// Usage: bench_end_to_end [events] [idle seconds] [events for the memory run]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Internals/Util/Utility.h"
#include "BeaconAnalytics/Analytics.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"
#include "bench/BenchSupport.h"
#include "platform/system/Base64.h"
#include "platform/system/Bundle.h"
#include "support/ModelFixtures.h"

extern char** environ;

namespace {

using benchsupport::fail;
using benchsupport::percentile;
using benchsupport::Scratch;
using Steady = std::chrono::steady_clock;
constexpr const char* kAppSecret = "0f0e0d0c-0b0a-4908-8706-050403020100";

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A child process with its standard output on a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) fail("cannot start " + arguments[0]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    terminate();
    if (out_) std::fclose(out_);
  }
  void terminate() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The next line of output; empty at its end.
  std::string line() {
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, out_)) return {};
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  }
  // What beacon-sample reported by its end: its peak resident memory in KiB (a parent's reading
  // of a spawned child may include the parent's own), and how many events it reported stored,
  // refused (the log queue was full) and not stored.
  struct SampleReport {
    long peakKiB = 0;
    long long stored = 0;
    long long refused = 0;
    long long notStored = 0;
  };
  SampleReport waitForReport() {
    SampleReport report;
    for (std::string text = line(); !text.empty(); text = line()) {
      if (text.rfind("peak-memory-kib ", 0) == 0) report.peakKiB = std::stol(text.substr(16));
      if (text.rfind("stored ", 0) == 0) ++report.stored;
      if (text.rfind("refused ", 0) == 0) ++report.refused;
      if (text.rfind("not-stored ", 0) == 0) ++report.notStored;
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return report;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Times each event's enqueue completion.
class StoredClock final : public beacon::ChannelDelegate {
 public:
  void channelDidCompleteEnqueueingLog(beacon::ChannelProtocol&,
                                       const std::shared_ptr<beacon::AbstractLog>& log,
                                       const std::string&) override {
    if (log->type() != "event") return;
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = Steady::now();
  }
  std::pair<long, Steady::time_point> snapshot() {
    std::lock_guard lock(mutex_);
    return {count_, last_};
  }

 private:
  std::mutex mutex_;
  long count_ = 0;
  Steady::time_point last_;
};

// The stored form of an event like the tracked ones.
std::string storedEventText(int n) {
  auto log = std::make_shared<beacon::EventLog>();
  log->setName("bench");
  log->setEventId(beacon::Utility::randomUuidString());
  log->setTimestamp(platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123)));
  log->setSid("0f4a8f3e-2d1b-4c5a-9e7f-1a2b3c4d5e6f");
  log->setDevice(testsupport::makeDevice());
  log->setTypedProperties(std::make_shared<beacon::EventProperties>(
      std::map<std::string, std::string>{{"seq", std::to_string(n)}}));
  const auto archive = beacon::Utility::archiveKeyedData(
      beacon::ArchiveValue(std::static_pointer_cast<beacon::AbstractLog>(log)));
  return platform::base64Encode(*archive);
}

// A database file laid out by the store itself, for the plain SQLite baselines.
std::filesystem::path baselineFile(const Scratch& scratch, const std::string& name) {
  const auto environment = scratch.environment(name);
  { beacon::LogDBStorage create(environment); }
  for (const auto& entry : std::filesystem::directory_iterator(environment.sdkDirectory)) {
    if (entry.path().extension() == ".sqlite") return entry.path();
  }
  fail("the store made no database file");
}

void insertRow(sqlite3* db, const std::string& text) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority) VALUES (?, ?, 1)", -1, &insert,
                     nullptr);
  sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) fail("baseline insert failed");
  sqlite3_finalize(insert);
}

// Committed inserts on one open connection: microseconds each.
std::vector<double> committedInserts(const Scratch& scratch, int count) {
  const auto file = baselineFile(scratch, "insert-baseline");
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open the baseline file");
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const std::string text = storedEventText(i);
    const auto start = Steady::now();
    insertRow(db, text);
    micros.push_back(secondsSince(start) * 1e6);
  }
  sqlite3_close(db);
  return micros;
}

// Rows per second, each stored as the store does: open, insert, close.
double perRowConnectionRate(const Scratch& scratch, int count) {
  const auto file = baselineFile(scratch, "store-baseline");
  const auto start = Steady::now();
  for (int i = 0; i < count; ++i) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      fail("cannot open the baseline file");
    }
    insertRow(db, storedEventText(i));
    sqlite3_close(db);
  }
  return count / secondsSince(start);
}

nlohmann::json collectorSummary(const std::string& url) {
  httplib::Client client(url);
  const auto result = client.Get("/summary");
  if (!result || result->status != 200) fail("the collector did not answer");
  return nlohmann::json::parse(result->body);
}

// Context switches of every thread of this process but the calling one.
long otherThreadsSwitches() {
  long total = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return total;
}

int openDatabaseHandles() {
  int handles = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(".sqlite") != std::string::npos) ++handles;
  }
  return handles;
}

// beacon-sample in a home of its own.
Child::SampleReport runSample(const Scratch& scratch, const std::string& name,
                              std::vector<std::string> arguments) {
  const auto home = scratch.path() / name;
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  arguments.insert(arguments.begin(), GLOWMARK_BEACON_SAMPLE);
  Child sample(arguments);
  return sample.waitForReport();
}

// beacon-sample flooding a port that refuses connections, with room for every event in the store.
Child::SampleReport sampleFlood(const Scratch& scratch, long long count) {
  return runSample(scratch, "flood-" + std::to_string(count),
                   {"--log-url", "http://127.0.0.1:9", "--count", std::to_string(count),
                    "--storage-size", std::to_string(1LL << 30), "--flush-wait", "0"});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // 9,999 events and the session's start log make whole batches of 50: the last one leaves at
    // once instead of after the flush interval.
    const int events = argc > 1 ? std::atoi(argv[1]) : 9'999;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const long long memoryEvents = argc > 3 ? std::atoll(argv[3]) : 100'000;
    Scratch scratch("bench-end-to-end");
    beacon::registerKnownArchiveClasses();

    // Baselines.
    const double insertMedian = percentile(committedInserts(scratch, 300), 0.5);
    const double rawRate = perRowConnectionRate(scratch, 1000);

    // The collector in its own process.
    Child collector({GLOWMARK_COLLECTOR, "--port", "0", "--db",
                     (scratch.path() / "collector.sqlite").string(), "--quiet"});
    const std::string banner = collector.line();
    const auto at = banner.find("http://");
    if (at == std::string::npos) fail("the collector did not start: " + banner);
    const std::string url = banner.substr(at);

    platform::Bundle::setMain(platform::Bundle::inMemory(
        platform::plist::Dictionary{{"CFBundleIdentifier", "com.glowmark.bench"},
                                    {"CFBundleShortVersionString", "1.0.0"},
                                    {"CFBundleVersion", "1"}}));
    beacon::Beacon::setLogUrl(url);
    beacon::Beacon::start(kAppSecret, {beacon::Analytics::serviceClass()});
    const auto group = beacon::Beacon::sharedInstance()->channelGroup();
    auto stored = std::make_shared<StoredClock>();
    group->addDelegate(stored);

    // Caller cost, and the clock for the rates.
    std::vector<double> callerMicros;
    callerMicros.reserve(static_cast<std::size_t>(events));
    const auto began = Steady::now();
    for (int i = 0; i < events; ++i) {
      const std::map<std::string, std::string> properties{{"seq", std::to_string(i)}};
      const auto start = Steady::now();
      beacon::Analytics::trackEvent("sample", properties);
      callerMicros.push_back(secondsSince(start) * 1e6);
    }
    Steady::time_point storedAt;
    while (true) {
      const auto [count, last] = stored->snapshot();
      if (count >= events) {
        storedAt = last;
        break;
      }
      if (secondsSince(began) > 600) fail("the events were not stored within ten minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double storeRate = events / std::chrono::duration<double>(storedAt - began).count();

    nlohmann::json summary;
    double deliveredSeconds = 0;
    while (true) {
      summary = collectorSummary(url);
      const long delivered = summary["logsPerType"].contains("event")
                                 ? summary["logsPerType"]["event"].get<long>()
                                 : 0;
      if (delivered >= events) {
        deliveredSeconds = secondsSince(began);
        break;
      }
      if (secondsSince(began) > 900) fail("the events were not delivered within fifteen minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double deliveryRate = events / deliveredSeconds;
    const double compression = summary["bytesInflated"].get<double>() /
                               std::max(1.0, summary["bytesOnWire"].get<double>());

    // Idle: wait for the store to be empty, then a minute with nothing pending.
    while (true) {
      std::uint64_t pending = 0;
      group->logsDispatchQueue()->sync([&] { pending = group->storage()->countLogs(); });
      if (pending == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long switchesBefore = otherThreadsSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long idleWakeups = otherThreadsSwitches() - switchesBefore;
    const int idleHandles = openDatabaseHandles();

    // Memory with the back end down, in fresh processes; every event is stored or refused.
    const auto small = sampleFlood(scratch, memoryEvents / 5);
    const auto large = sampleFlood(scratch, memoryEvents);
    const long smallPeak = small.peakKiB;
    const long largePeak = large.peakKiB;
    const double accounted =
        static_cast<double>(small.stored + small.refused + large.stored + large.refused) /
        static_cast<double>(memoryEvents / 5 + memoryEvents);

    // An exit right after tracking: the next start delivers what the first stored, and the
    // collector counts the events that arrived.
    const long beforeExit = collectorSummary(url)["logsPerType"].value("event", 0L);
    const long duplicatesBefore = collectorSummary(url)["duplicates"].get<long>();
    const auto exited =
        runSample(scratch, "exit",
                  {"--log-url", url, "--count", "3000", "--start", "1000000", "--flush-wait", "0"});
    runSample(scratch, "exit", {"--log-url", url, "--count", "0", "--flush-wait", "60"});
    const auto afterExit = collectorSummary(url);
    const long arrived = afterExit["logsPerType"].value("event", 0L) - beforeExit -
                         (afterExit["duplicates"].get<long>() - duplicatesBefore);
    const long exitLost = 3000 - std::min<long>(3000, arrived);

    const double callerMedian = percentile(callerMicros, 0.5);
    const double callerP99 = percentile(callerMicros, 0.99);
    std::printf("committed insert median: %.1f us; plain per-event connection: %.0f rows/s\n",
                insertMedian, rawRate);
    std::printf("trackEvent caller cost: median %.2f us, p99 %.2f us (%d events)\n", callerMedian,
                callerP99, events);
    std::printf("stored: %.0f events/s; delivered: %.0f events/s (%.1f s to the last)\n", storeRate,
                deliveryRate, deliveredSeconds);
    std::printf("on the wire: %.0f bytes for %.0f inflated\n", summary["bytesOnWire"].get<double>(),
                summary["bytesInflated"].get<double>());
    std::printf("peak memory, back end down: %ld KiB for %lld events, %ld KiB for %lld\n",
                largePeak, memoryEvents, smallPeak, memoryEvents / 5);
    std::printf("floods: %lld stored + %lld refused of %lld; %lld stored + %lld refused of %lld\n",
                large.stored, large.refused, memoryEvents, small.stored, small.refused,
                memoryEvents / 5);
    std::printf("exit right after tracking 3000 events: %lld stored before the exit, %ld arrived\n",
                exited.stored, arrived);
    std::printf("idle %d s: %ld context switches of the SDK's threads, %d database handles open\n",
                idleSeconds, idleWakeups, idleHandles);
    std::printf("caller_median_ratio=%.4f\n", callerMedian / insertMedian);
    std::printf("caller_p99_ratio=%.4f\n", callerP99 / insertMedian);
    std::printf("store_ratio=%.3f\n", storeRate / rawRate);
    std::printf("delivery_ratio=%.3f\n", deliveryRate / storeRate);
    std::printf("compression_ratio=%.2f\n", compression);
    std::printf("rss_ratio=%.3f\n",
                static_cast<double>(largePeak) / static_cast<double>(smallPeak));
    std::printf("idle_wakeups=%ld\n", idleWakeups);
    std::printf("idle_handles=%d\n", idleHandles);
    std::printf("accounted_ratio=%.4f\n", accounted);
    std::printf("exit_lost=%ld\n", exitLost);
    std::fflush(stdout);
    // The SDK's threads are still running; leave without tearing them down.
    collector.terminate();
    scratch.~Scratch();
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_end_to_end: %s\n", e.what());
    return 1;
  }
}
