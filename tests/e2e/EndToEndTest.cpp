// Proof that nothing is lost: the sample program against the local collector, through whole
// processes, a kill -9 in the middle of their work, and a storm of refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TempHome.h"
#include "tools/collector/Collector.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A running beacon-sample whose standard output is read line by line.
class Sample {
 public:
  Sample(const std::filesystem::path& home, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GLOWMARK_BEACON_SAMPLE);
    std::vector<std::string> environment = testsupport::homeEnvironment(home);
    auto argv = testsupport::cStringArray(arguments);
    auto envp = testsupport::cStringArray(environment);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc =
        ::posix_spawn(&pid_, GLOWMARK_BEACON_SAMPLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    fd_ = out[0];
  }
  ~Sample() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of output; nothing at its end or after the timeout.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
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

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// The "seq" values of the sample events the collector received, with how often each came.
std::map<long long, int> receivedSequences(const collector::Collector& collector) {
  std::map<long long, int> seen;
  for (const auto& log : collector.logs()) {
    if (log.value("type", "") != "event" || log.value("name", "") != "sample") continue;
    for (const auto& property : log["typedProperties"]) {
      if (property["name"] == "seq") ++seen[std::stoll(property["value"].get<std::string>())];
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

TEST_F(EndToEndTest, EveryAcknowledgedEventSurvivesKillsInTheMiddleOfTheWork) {
  // Each run is killed after a different number of acknowledgements, while it tracks and while
  // its batches are in flight; the next run on the same data folder sends what is left.
  std::set<long long> acknowledged;
  long long next = 0;
  std::size_t runs = 0;
  for (int killAfter : {150, 420, 75}) {
    Sample sample(home_.path(), args(1000, next));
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
  Sample last(home_.path(), args(10, next));
  const auto [stored, end] = runToEnd(last);
  EXPECT_EQ(last.wait(), 0);
  EXPECT_EQ(end, "drained");
  acknowledged.insert(stored.begin(), stored.end());

  const auto seen = receivedSequences(*collector_);
  std::size_t lost = 0;
  for (long long seq : acknowledged)
    lost += seen.count(seq) == 0;
  EXPECT_EQ(lost, 0u) << "acknowledged events that never arrived";
  // A resend comes only from a batch in flight at a kill: at most three batches of 50 each.
  const auto duplicates = collector_->summary().duplicates;
  EXPECT_LE(duplicates, runs * 3 * 50);
  RecordProperty("duplicates_after_kills", std::to_string(duplicates));
  std::cout << "[ kills    ] " << runs << " kill(s), " << acknowledged.size()
            << " acknowledged event(s), " << duplicates << " duplicate(s) from batches in flight"
            << std::endl;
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
}

}  // namespace
}  // namespace e2e
