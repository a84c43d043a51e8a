// Log URLs that no request could use are refused wherever one enters: Glowmark's --log-url and
// GLOWMARK_LOG_URL (exit status 2), the sample program's --log-url, and the SDK's setter, which
// keeps the URL it had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Beacon/Beacon.h"
#include "app/Options.h"
#include "support/TempHome.h"

namespace glowmark {
namespace {

struct FinishedProgram {
  int exitCode = -1;
  std::string error;
};

// Runs `arguments` with its home in `home` and the extra environment entries; its standard
// error is kept. The programs refuse bad input before they start anything, so they end at once.
FinishedProgram runUntilExit(std::vector<std::string> arguments, const std::filesystem::path& home,
                             const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> environment = testsupport::homeEnvironment(home);
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  auto argv = testsupport::cStringArray(arguments);
  auto envp = testsupport::cStringArray(environment);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  FinishedProgram finished;
  if (rc == 0) {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(err[0], chunk, sizeof chunk)) > 0)
      finished.error.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(err[0]);
  return finished;
}

TEST(LogUrlTest, UnusableLogUrlsAreRefusedAtEveryEntry) {
  testsupport::TempDir home;
  constexpr const char* kPrevious = "http://127.0.0.1:8080";
  beacon::Beacon::resetSharedInstance();
  beacon::Beacon::setLogUrl(kPrevious);
  ASSERT_EQ(beacon::Beacon::logUrl(), kPrevious);

  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"http://127.0.0.1:8080/?x=1", "must not have a query"},
      {"http://127.0.0.1:8080?", "must not have a query"},
      {"http://127.0.0.1:8080/#part", "must not have a fragment"},
      {"file:///tmp/logs", "must use http or https, not \"file\""},
      {"ftp://127.0.0.1/", "must use http or https, not \"ftp\""},
      {"http://user:hunter2@127.0.0.1:8080", "must not carry a user name or password"},
      {"https://user@127.0.0.1", "must not carry a user name or password"},
      {"http://127.0.0.1 :8080", "is not an absolute URL"},
      {"127.0.0.1:8080/logs", "log URL"},
      {"http://", "log URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto refused = [&](const std::string& message) {
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << "the password is repeated";
    };
    std::string error;
    EXPECT_FALSE(parseOptions({"--log-url", c.url}, &error));
    refused(error);
    Options options;
    EXPECT_FALSE(applyLogUrlVariable(options, c.url, &error));
    refused(error);
    EXPECT_FALSE(options.logUrl);

    auto run = runUntilExit({GLOWMARK_EXECUTABLE, "--simulate", "--log-url", c.url}, home.path());
    EXPECT_EQ(run.exitCode, 2);
    refused(run.error);
    run = runUntilExit({GLOWMARK_EXECUTABLE, "--simulate"}, home.path(),
                       {std::string(kLogUrlVariable) + "=" + c.url});
    EXPECT_EQ(run.exitCode, 2);
    refused(run.error);
    run = runUntilExit({GLOWMARK_BEACON_SAMPLE, "--log-url", c.url, "--count", "1"}, home.path());
    EXPECT_EQ(run.exitCode, 2);
    refused(run.error);

    beacon::Beacon::setLogUrl(c.url);
    EXPECT_EQ(beacon::Beacon::logUrl(), kPrevious);
  }

  // Usable ones go through; the option wins over the variable, which an empty value leaves out.
  for (const char* url : {"https://ingest.example/base/", "http://[::1]:9000"}) {
    SCOPED_TRACE(url);
    const auto options = parseOptions({"--log-url", url});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->logUrl, url);
    beacon::Beacon::setLogUrl(url);
    EXPECT_EQ(beacon::Beacon::logUrl(), url);
  }
  auto options = parseOptions({"--log-url", "http://127.0.0.1:1"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(applyLogUrlVariable(*options, "file:///ignored"));
  EXPECT_EQ(options->logUrl, "http://127.0.0.1:1");
  Options fromVariable;
  EXPECT_TRUE(applyLogUrlVariable(fromVariable, "http://127.0.0.1:2"));
  EXPECT_EQ(fromVariable.logUrl, "http://127.0.0.1:2");
  Options unset;
  EXPECT_TRUE(applyLogUrlVariable(unset, ""));
  EXPECT_FALSE(unset.logUrl);
  beacon::Beacon::resetSharedInstance();
}

}  // namespace
}  // namespace glowmark
