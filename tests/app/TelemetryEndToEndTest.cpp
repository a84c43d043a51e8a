// The whole program with telemetry: started with the log URL of the local collector (which
// refuses requests without the right headers, query, body or app secret), it delivers its
// start-service log naming "Analytics" and the first session's start-session log, and its log
// output shows the app secret only masked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TempHome.h"
#include "tools/collector/Collector.h"

extern char** environ;

namespace glowmark {
namespace {

constexpr const char* kSecret = "5c0d9e2a-7b41-4f3e-9a26-0d8e4b17c3f5";

// Waits for the child to end, at most `timeout`; false (and the child killed) when it did not.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    ended = ::poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
    ::close(pidfd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  return ::waitpid(pid, status, 0) == pid && ended;
}

TEST(TelemetryEndToEndTest, TheApplicationDeliversItsStartLogsAndMasksItsSecret) {
  collector::Collector::Options options;
  options.appSecret = kSecret;
  std::string error;
  const auto collector = collector::Collector::start(options, &error);
  ASSERT_TRUE(collector) << error;
  testsupport::TempDir home;
  const std::string stderrPath = (home.path() / "stderr.txt").string();

  std::vector<std::string> environment = testsupport::homeEnvironment(home.path());
  std::vector<std::string> arguments = {GLOWMARK_EXECUTABLE, "--simulate",     "--no-move-prompt",
                                        "--log-url",         collector->url(), "--telemetry-log"};
  auto argv = testsupport::cStringArray(arguments);
  auto envp = testsupport::cStringArray(environment);

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, GLOWMARK_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);

  // Each of the two units (the SDK's and the service's) sends its first batch 6 s after its first
  // log, by the real clock.
  const bool delivered = collector->waitForLogs(2, std::chrono::seconds(40));
  ASSERT_EQ(::write(input[1], "quit\n", 5), 5);
  ::close(input[1]);
  int status = 0;
  EXPECT_TRUE(waitForExit(pid, std::chrono::seconds(20), &status)) << "glowmark did not quit";
  ASSERT_TRUE(delivered) << "the start logs did not arrive";

  const auto summary = collector->summary();
  EXPECT_EQ(summary.refusedRequests, 0u) << summary.toText();
  std::vector<std::string> types;
  nlohmann::json startService;
  for (const auto& log : collector->logs()) {
    types.push_back(log["type"]);
    if (log["type"] == "startService") startService = log;
    if (log["type"] == "startSession") {
      EXPECT_TRUE(log.contains("sid"));
    }
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"startService", "startSession"}));
  EXPECT_EQ(startService["services"], nlohmann::json::array({"Analytics"}));

  std::ifstream in(stderrPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string output = text.str();
  EXPECT_NE(output.find("App-Secret = " + std::string(28, '*') + "4b17c3f5"), std::string::npos)
      << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << "the secret in clear";
}

// SIGTERM while a telemetry send hangs: the displays are restored first, and the process still
// ends within the telemetry's two-second deadline (its logs stay stored for the next start).
TEST(TelemetryEndToEndTest, SigtermWhileASendHangsEndsWithinTheDeadlineWithDisplaysRestored) {
  // A server that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  testsupport::TempDir home;
  const std::string tracePath = (home.path() / "trace.jsonl").string();
  std::vector<std::string> environment = testsupport::homeEnvironment(home.path());
  std::vector<std::string> arguments = {
      GLOWMARK_EXECUTABLE, "--simulate", "--no-move-prompt", "--log-url", url,
      "--trace",           tracePath};
  auto argv = testsupport::cStringArray(arguments);
  auto envp = testsupport::cStringArray(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, GLOWMARK_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  // The first batch goes out 6 s after the first log; once its connection is taken, the send
  // hangs.
  pollfd incoming{listener, POLLIN, 0};
  const bool connected = ::poll(&incoming, 1, 40'000) == 1;
  const int connection = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ASSERT_GE(connection, 0) << "no send reached the server";

  ::kill(pid, SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  const bool ended = waitForExit(pid, std::chrono::seconds(10), &status);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::close(connection);
  ::close(listener);
  ASSERT_TRUE(ended) << "glowmark did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The deadline is 2 s; the rest is margin for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  std::ifstream trace(tracePath);
  std::string line;
  std::string lastCall;
  while (std::getline(trace, line)) {
    const auto call = nlohmann::json::parse(line, nullptr, false);
    if (call.is_object() && call.contains("call")) lastCall = call["call"].get<std::string>();
  }
  EXPECT_EQ(lastCall, "restoreColorSyncSettings");
}

}  // namespace
}  // namespace glowmark
