// Proof that nothing is lost: the sample program against the local collector, through whole
// processes, a kill -9 in the middle of their work, and a storm of refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/TempHome.h"
#include "tools/collector/Collector.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A running beacon-sample whose standard output is read line by line; its standard error (the
// SDK's log with --log-level) is kept readable too when asked for.
class Sample {
 public:
  Sample(const std::filesystem::path& home, std::vector<std::string> arguments,
         bool readLog = false) {
    arguments.insert(arguments.begin(), GLOWMARK_BEACON_SAMPLE);
    std::vector<std::string> environment = testsupport::homeEnvironment(home);
    auto argv = testsupport::cStringArray(arguments);
    auto envp = testsupport::cStringArray(environment);
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (readLog && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (readLog) {
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const int rc =
        ::posix_spawn(&pid_, GLOWMARK_BEACON_SAMPLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (readLog) ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    out_.fd = out[0];
    log_.fd = err[0];
  }
  ~Sample() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_.fd, log_.fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The next line of output; nothing at its end or after the timeout. The peak memory the
  // program reports is kept, not returned.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 120s) {
    auto line = out_.nextLine(timeout);
    if (line && line->rfind("peak-memory-kib ", 0) == 0) {
      peakRssKiB_ = std::stol(line->substr(16));
      line = out_.nextLine(timeout);
    }
    return line;
  }
  // Reads the log until a line contains the text; false at its end or after the timeout.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto line = log_.nextLine(left);
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
  }
  // The next line of output; nothing at its end or after the timeout.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The peak resident memory the program reported at its end (0 before).
  long peakRssKiB() const { return peakRssKiB_; }

 private:
  struct LineReader {
    int fd = -1;
    std::string buffer;
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (true) {
        if (const auto newline = buffer.find('\n'); newline != std::string::npos) {
          std::string line = buffer.substr(0, newline);
          buffer.erase(0, newline + 1);
          return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  };

  pid_t pid_ = -1;
  long peakRssKiB_ = 0;
  LineReader out_;
  LineReader log_;
};

// The "seq" values of the sample events the collector received, on either route, with how often
// each came.
std::map<long long, int> receivedSequences(const collector::Collector& collector) {
  std::map<long long, int> seen;
  for (const auto& log : collector.logs()) {
    if (log.value("name", "") != "sample") continue;
    if (log.value("type", "") == "event") {
      for (const auto& property : log["typedProperties"]) {
        if (property["name"] == "seq") ++seen[std::stoll(property["value"].get<std::string>())];
      }
    } else if (log.contains("data") && log["data"].contains("seq")) {
      ++seen[std::stoll(log["data"]["seq"].get<std::string>())];
    }
  }
  return seen;
}

// Runs the sample to its end: the sequence numbers it reported stored, and its last line.
std::pair<std::set<long long>, std::string> runToEnd(Sample& sample) {
  std::set<long long> stored;
  std::string last;
  while (auto line = sample.nextLine()) {
    if (line->rfind("stored ", 0) == 0) {
      stored.insert(std::stoll(line->substr(7)));
    } else {
      last = *line;
    }
  }
  return {stored, last};
}

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    collector::Collector::Options options;
    collector_ = collector::Collector::start(options, &error);
    ASSERT_TRUE(collector_) << error;
  }
  std::vector<std::string> args(long long count, long long start = 0) {
    return {"--log-url", collector_->url(),     "--count",      std::to_string(count),
            "--start",   std::to_string(start), "--flush-wait", "60"};
  }

  testsupport::TempDir home_;
  std::unique_ptr<collector::Collector> collector_;
};

TEST_F(EndToEndTest, TenThousandEventsArriveEachExactlyOnce) {
  Sample sample(home_.path(), args(10000));
  const auto [stored, last] = runToEnd(sample);
  EXPECT_EQ(sample.wait(), 0);
  EXPECT_EQ(last, "drained");
  EXPECT_EQ(stored.size(), 10000u);
  const auto seen = receivedSequences(*collector_);
  EXPECT_EQ(seen.size(), 10000u);
  EXPECT_EQ(collector_->summary().duplicates, 0u);
  for (const auto& [seq, times] : seen)
    ASSERT_EQ(times, 1) << seq;
  const auto summary = collector_->summary();
  EXPECT_EQ(summary.logsPerType.at("startService"), 1u);
  EXPECT_EQ(summary.logsPerType.at("startSession"), 1u);
  // Batches of events travel compressed.
  EXPECT_GT(summary.bytesInflated, 5 * summary.bytesOnWire);
}

// Runs the sample on one data folder, killed after each given number of acknowledgements while it
// tracks and while its batches are in flight, then once to its end: the next run sends what an
// earlier one left. Every acknowledged event must arrive; duplicates (batches in flight at a
// kill) are counted and bounded.
void killAndRestart(const std::filesystem::path& home, collector::Collector& collector,
                    const std::vector<int>& killsAfter, const std::vector<std::string>& extra,
                    const char* route) {
  const auto arguments = [&](long long count, long long start) {
    std::vector<std::string> a{
        "--log-url", collector.url(),       "--count",      std::to_string(count),
        "--start",   std::to_string(start), "--flush-wait", "60"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::set<long long> acknowledged;
  long long next = 0;
  std::size_t runs = 0;
  for (int killAfter : killsAfter) {
    Sample sample(home, arguments(1000, next));
    for (int seen = 0; seen < killAfter;) {
      const auto line = sample.nextLine();
      ASSERT_TRUE(line) << "the sample stopped early: run " << runs << " after " << seen;
      if (line->rfind("stored ", 0) == 0) {
        acknowledged.insert(std::stoll(line->substr(7)));
        ++seen;
      }
    }
    sample.kill();
    next += 1000;
    ++runs;
  }
  Sample last(home, arguments(10, next));
  const auto [stored, end] = runToEnd(last);
  EXPECT_EQ(last.wait(), 0);
  EXPECT_EQ(end, "drained");
  acknowledged.insert(stored.begin(), stored.end());

  const auto seen = receivedSequences(collector);
  std::size_t lost = 0;
  for (long long seq : acknowledged)
    lost += seen.count(seq) == 0;
  EXPECT_EQ(lost, 0u) << "acknowledged events that never arrived";
  // A resend comes only from a batch in flight at a kill: at most three batches of 50 each.
  const auto duplicates = collector.summary().duplicates;
  EXPECT_LE(duplicates, runs * 3 * 50);
  testing::Test::RecordProperty(std::string("duplicates_after_kills_") + route,
                                std::to_string(duplicates));
  std::cout << "[ kills    ] " << route << ": " << runs << " kill(s), " << acknowledged.size()
            << " acknowledged event(s), " << duplicates << " duplicate(s) from batches in flight"
            << std::endl;
}

TEST_F(EndToEndTest, EveryAcknowledgedEventSurvivesKillsInTheMiddleOfTheWork) {
  killAndRestart(home_.path(), *collector_, {150, 420, 75}, {}, "beacon");
}

TEST_F(EndToEndTest, EveryAcknowledgedEventSurvivesKillsOnTheRelayRoute) {
  // The events go through a transmission target, as Compact Schema logs on the Relay route.
  killAndRestart(
      home_.path(), *collector_, {120, 300},
      {"--target", "4f2a9c1be3d84a7f9b6c0d1e2f3a4b5c-0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9-7777"},
      "relay");
  const auto summary = collector_->summary();
  EXPECT_EQ(summary.logsPerType.count("event"), 0u) << "events took the Beacon route";
  EXPECT_GT(summary.logsPerType.at("sample"), 0u);
}

TEST_F(EndToEndTest, AStormOfRefusalsWithRetryAfterLosesAndRepeatsNothing) {
  // Three refusals: whichever calls they fall on, none runs out of its retries.
  collector_->script(*collector::parseScript("503:200x2,429:100"));
  Sample sample(home_.path(), args(300));
  const auto [stored, last] = runToEnd(sample);
  EXPECT_EQ(sample.wait(), 0);
  EXPECT_EQ(last, "drained");
  const auto seen = receivedSequences(*collector_);
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(collector_->summary().duplicates, 0u);
  EXPECT_EQ(collector_->summary().refusedRequests, 3u);
}

TEST_F(EndToEndTest, AFinalRefusalShutsItsGroupDownUntilTheNextStart) {
  // The first full batch of events leaves at once, before the start-service log's unit flushes:
  // the refusal falls on the analytics group.
  collector_->script({{400, std::nullopt}});
  auto arguments = args(200);
  arguments.back() = "5";  // the flush wait: the start-service log is not going to leave
  Sample sample(home_.path(), arguments);
  const auto [stored, last] = runToEnd(sample);
  EXPECT_EQ(stored.size(), 200u);
  // The unit deleted what it had stored and discarded every later event; the HTTP client is
  // disabled too, so the other group's log waits in the store for the next start. Only batches
  // already on the wire beside the refused one (at most two) may have arrived.
  EXPECT_EQ(sample.wait(), 1);
  EXPECT_EQ(last, "pending 1");
  auto summary = collector_->summary();
  EXPECT_LE(collector_->requestCount(), 3u);
  EXPECT_EQ(summary.refusedLogsPerType.count("event"), 1u) << summary.toText();
  EXPECT_LE(summary.logs, 100u);
  const std::size_t arrivedBefore = receivedSequences(*collector_).size();

  // The next start enables everything again: the start-service logs of both runs and the new
  // events arrive, none of the events refused or discarded before.
  Sample next(home_.path(), args(10, 1000));
  const auto [nextStored, nextLast] = runToEnd(next);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(nextLast, "drained");
  const auto seen = receivedSequences(*collector_);
  EXPECT_EQ(seen.size(), arrivedBefore + 10);
  EXPECT_EQ(seen.count(1000), 1u);
  EXPECT_EQ(seen.count(1009), 1u);
  summary = collector_->summary();
  EXPECT_EQ(summary.logsPerType.at("startService"), 2u) << summary.toText();
}

// A loopback port held until destroyed: bound and not listening, it refuses connections.
class RefusingPort {
 public:
  // Listening, the port takes connections (the kernel completes them) and never answers a
  // request.
  explicit RefusingPort(bool listening = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd_, 64) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(EndToEndTest, AFullStoreEvictsTheOldestAndKeepsWorkingInBoundedMemory) {
  // A flood with nowhere to go: the back end refuses every connection and the store holds about
  // 64 KiB (a few dozen logs). Runs of 1,800 and of 180 events compare their peak memory; they
  // track at a rate the full store keeps up with, so that what is measured is the pipeline and
  // the store, not a backlog of saves waiting in memory.
  RefusingPort refusing;
  const auto flood = [&](const std::filesystem::path& home, long long count) {
    Sample sample(home, {"--log-url", refusing.url(), "--count", std::to_string(count), "--rate",
                         "300", "--storage-size", "65536", "--flush-wait", "1"});
    const auto [stored, last] = runToEnd(sample);
    EXPECT_EQ(sample.wait(), 1);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(count)) << "every event was stored";
    EXPECT_EQ(last.rfind("pending ", 0), 0u) << last;
    return std::make_pair(std::stoull(last.substr(std::min(last.size(), std::size_t{8}))),
                          sample.peakRssKiB());
  };
  testsupport::TempDir smallHome;
  const auto [smallPending, smallPeak] = flood(smallHome.path(), 180);
  const auto [pending, peak] = flood(home_.path(), 1800);
  EXPECT_GT(pending, 0u);
  EXPECT_LT(pending, 1800u) << "the store did not evict";
  ASSERT_GT(smallPeak, 0) << "the sample reported no peak memory";
  EXPECT_LE(peak, smallPeak * 6 / 5) << "peak memory grew with the flood";
  std::cout << "[ flood    ] " << pending << " log(s) kept of 1,800 events; peak memory " << peak
            << " KiB (" << smallPeak << " KiB for 180 events)" << std::endl;

  // The next start with the back end up sends what the store kept: the newest events, without
  // gaps, and every kept log.
  Sample next(home_.path(), args(0, 0));
  const auto [nothing, end] = runToEnd(next);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(end, "drained");
  const auto seen = receivedSequences(*collector_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.rbegin()->first, 1799);
  EXPECT_EQ(seen.rbegin()->first - seen.begin()->first + 1, static_cast<long long>(seen.size()));
  EXPECT_GE(collector_->summary().logs, pending);
  EXPECT_EQ(collector_->summary().duplicates, 0u);
}

TEST_F(EndToEndTest, AnExitRightAfterTrackingLosesNothing) {
  // 3,000 events tracked and the program ends at once: with a server that answers, and with one
  // that takes the sends and never answers (the shutdown then cancels them at its deadline).
  const RefusingPort silent(/*listening=*/true);
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {{"answering", collector_->url()}, {"silent", silent.url()}};
  long long start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    Sample sample(home.path(),
                  {"--log-url", c.url, "--count", "3000", "--start", std::to_string(start),
                   "--flush-wait", "0", "--shutdown-deadline", "500"});
    std::set<long long> stored;
    std::string shutdown;
    while (auto line = sample.nextLine()) {
      if (line->rfind("stored ", 0) == 0) stored.insert(std::stoll(line->substr(7)));
      if (line->rfind("shutdown ", 0) == 0) shutdown = *line;
    }
    const auto began = std::chrono::steady_clock::now();
    sample.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the exit hung";
    EXPECT_EQ(stored.size(), 3000u) << "every tracked event was stored before the exit";
    if (std::string(c.name) == "silent") {
      EXPECT_EQ(shutdown, "shutdown cancelled");
    }

    // The next start delivers every one of them.
    Sample next(home.path(), args(0, 0));
    const auto [nothing, end] = runToEnd(next);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(end, "drained");
    const auto seen = receivedSequences(*collector_);
    for (long long seq = start; seq < start + 3000; ++seq)
      ASSERT_TRUE(seen.count(seq)) << "lost: " << seq;
    start += 3000;
  }
}

TEST_F(EndToEndTest, AFloodFarAboveTheQueueCapIsStoredOrRefusedExactly) {
  // The back end refuses connections; the log queue takes at most 200 logs; the caller tracks
  // 20,000 as fast as it can. Each event is reported exactly once: stored or refused.
  RefusingPort refusing;
  Sample sample(home_.path(), {"--log-url", refusing.url(), "--count", "20000", "--queue-max-logs",
                               "200", "--flush-wait", "0"});
  std::set<long long> stored;
  std::set<long long> refused;
  std::size_t lines = 0;
  while (auto line = sample.nextLine()) {
    if (line->rfind("stored ", 0) == 0) {
      stored.insert(std::stoll(line->substr(7)));
      ++lines;
    } else if (line->rfind("refused ", 0) == 0) {
      refused.insert(std::stoll(line->substr(8)));
      ++lines;
    }
  }
  sample.wait();
  EXPECT_EQ(lines, 20000u) << "an event was reported twice, or not at all";
  EXPECT_EQ(stored.size() + refused.size(), 20000u);
  for (const auto seq : refused)
    ASSERT_FALSE(stored.count(seq)) << seq;
  EXPECT_GT(refused.size(), 0u) << "the flood never reached the cap";
}

// Run by the tests after them inside a fresh network namespace, where the test owns the one link
// (the loopback) and the routes: the collector listens on 127.0.0.1 and the sample's network
// monitor follows the link and the default route.
class NetworkNamespaceChild : public EndToEndTest {
 protected:
  void SetUp() override {
    if (!testsupport::inNetworkNamespaceChild()) GTEST_SKIP() << "runs inside a network namespace";
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    EndToEndTest::SetUp();
  }
  static bool ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    const auto run = testsupport::runProgram(arguments);
    return run.started && run.exitCode == 0;
  }
  // The network as the sample sees it: the link up with a default route, or the link down (the
  // default route goes with it).
  static bool networkUp() {
    return ip({"link", "set", "lo", "up"}) && ip({"route", "replace", "default", "dev", "lo"});
  }
  static bool networkDown() { return ip({"link", "set", "lo", "down"}); }

  void expectEachArrivedOnce(long long count) {
    const auto seen = receivedSequences(*collector_);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (const auto& [seq, times] : seen)
      EXPECT_EQ(times, 1) << seq;
    EXPECT_EQ(collector_->summary().duplicates, 0u);
  }
};

TEST_F(NetworkNamespaceChild, DISABLED_EventsTrackedOfflineArriveWhenTheLinkComesBack) {
  ASSERT_TRUE(networkDown());
  Sample sample(home_.path(), args(200));
  std::set<long long> stored;
  while (stored.size() < 200) {
    const auto line = sample.nextLine();
    ASSERT_TRUE(line) << "the sample stopped after " << stored.size() << " event(s)";
    if (line->rfind("stored ", 0) == 0) stored.insert(std::stoll(line->substr(7)));
  }
  // Every event is stored and nothing went out.
  EXPECT_EQ(collector_->requestCount(), 0u);

  ASSERT_TRUE(networkUp());
  const auto [more, last] = runToEnd(sample);
  EXPECT_EQ(sample.wait(), 0);
  EXPECT_EQ(last, "drained");
  expectEachArrivedOnce(200);
}

TEST_F(NetworkNamespaceChild, DISABLED_AStormLongerThanTheRetriesEndsWhenTheNetworkComesBack) {
  ASSERT_TRUE(networkUp());
  collector_->script(*collector::parseScript("503:20x1000"));
  auto arguments = args(200);
  arguments.insert(arguments.end(), {"--log-level", "info"});
  Sample sample(home_.path(), arguments, true);
  // A call out of retries pauses the client; its batch failed, and its logs stay stored.
  ASSERT_TRUE(sample.waitForLog("Pause HTTP client."));
  collector_->script({});
  const auto refused = collector_->summary().refusedRequests;

  // The network goes and comes back: the same process sends everything, the failed batch too.
  ASSERT_TRUE(networkDown());
  ASSERT_TRUE(networkUp());
  const auto [stored, last] = runToEnd(sample);
  EXPECT_EQ(sample.wait(), 0);
  EXPECT_EQ(last, "drained");
  expectEachArrivedOnce(200);
  std::cout << "[ storm    ] " << refused << " refusal(s) before the client paused" << std::endl;
}

TEST(EndToEndNetworkTest, OfflineAndStormLongerThanTheRetries) {
  if (!testsupport::networkNamespacesAvailable()) {
    GTEST_SKIP() << "this machine refuses unprivileged network namespaces (unshare -rn): the "
                    "offline and network-return runs were not made";
  }
  for (const char* name : {"DISABLED_EventsTrackedOfflineArriveWhenTheLinkComesBack",
                           "DISABLED_AStormLongerThanTheRetriesEndsWhenTheNetworkComesBack"}) {
    SCOPED_TRACE(name);
    const auto child =
        testsupport::runTestsInNetworkNamespace(std::string("NetworkNamespaceChild.") + name);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    if (const auto at = child.output.find("[ storm    ]"); at != std::string::npos)
      std::cout << child.output.substr(at, child.output.find('\n', at) - at) << std::endl;
  }
}

TEST(CollectorTest, ScriptsParse) {
  struct Case {
    const char* text;
    bool valid;
    std::size_t answers;
  } cases[] = {{"503x3,200", true, 4}, {"503:250x2", true, 2}, {"", true, 0},
               {"99", false, 0},       {"503x0", false, 0},    {"abc", false, 0},
               {"503:-1", false, 0}};
  for (const auto& c : cases) {
    const auto parsed = collector::parseScript(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.answers) << c.text;
    }
  }
}

TEST_F(EndToEndTest, TheCollectorRefusesBadRequestsWithAReason) {
  httplib::Client client(collector_->url());
  const httplib::Headers beacon = {{"Install-ID", "id"}, {"App-Secret", "secret"}};
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string contentType;
    std::string reason;
  } cases[] = {
      {"no api version", "/logs", beacon, "{}", "application/json", "api-version"},
      {"no secret",
       "/logs?api-version=1.0.0",
       {{"Install-ID", "id"}},
       "{}",
       "application/json",
       "App-Secret"},
      {"not JSON", "/logs?api-version=1.0.0", beacon, "{not json", "application/json",
       "no log container"},
      {"a log without a device", "/logs?api-version=1.0.0", beacon,
       R"({"logs":[{"type":"event","timestamp":"x"}]})", "application/json", "device"},
      {"relay without apikey",
       "/Relay/1.0",
       {{"Upload-Time", "1"}},
       "{}",
       "application/x-json-stream",
       "apikey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = client.Post(c.path, c.headers, c.body, c.contentType);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_NE(result->body.find(c.reason), std::string::npos) << result->body;
  }
  EXPECT_EQ(collector_->summary().logs, 0u);
  EXPECT_EQ(collector_->summary().refusedRequests, std::size(cases));

  // A collector told the application's secret refuses any other.
  collector::Collector::Options options;
  options.appSecret = "right";
  const auto strict = collector::Collector::start(options);
  ASSERT_TRUE(strict);
  const auto result =
      httplib::Client(strict->url())
          .Post("/logs?api-version=1.0.0", beacon,
                R"({"logs":[{"type":"event","timestamp":"x","device":{}}]})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_NE(result->body.find("App-Secret is not this application's"), std::string::npos);
}

}  // namespace
}  // namespace e2e
