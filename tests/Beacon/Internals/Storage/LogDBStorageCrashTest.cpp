// A writer process is killed (SIGKILL) while it saves logs; every log whose save had returned
// true must be loadable afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/StorageFixture.h"

extern char** environ;

namespace {

struct WriterRun {
  std::vector<std::string> lines;
  int status = 0;
};

// Runs the writer with the arguments. With `killAfter`, kills it (SIGKILL) once that many lines
// arrived; every line written before the kill is still collected.
WriterRun runWriter(std::vector<std::string> args, std::optional<std::size_t> killAfter) {
  WriterRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string path = GLOWMARK_STORAGE_CRASH_WRITER;
  std::vector<char*> argv = {path.data()};
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }

  std::string pending;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const bool overdue = std::chrono::steady_clock::now() > deadline;
    if (!killed && ((killAfter && run.lines.size() >= *killAfter) || overdue)) {
      ::kill(pid, SIGKILL);
      killed = true;
      if (overdue) ADD_FAILURE() << "the writer wrote only " << run.lines.size() << " lines";
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // end of file: the writer is gone and everything it wrote was read
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      run.lines.push_back(pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
  ::close(fds[0]);
  if (::waitpid(pid, &run.status, 0) != pid) ADD_FAILURE() << "waitpid failed";
  return run;
}

class LogDBStorageCrashTest : public testsupport::StorageFixture {};

TEST_F(LogDBStorageCrashTest, LogsSavedBeforeAKillSurviveIt) {
  std::set<std::string> confirmed;
  // Several kills at different moments, each writer resuming on the file the last one left.
  const std::size_t killAfter[] = {40, 113, 7, 250};
  long first = 0;
  for (const auto count : killAfter) {
    SCOPED_TRACE(count);
    const WriterRun run = runWriter({"save", std::to_string(first)}, count);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "status " << run.status;
    EXPECT_GE(run.lines.size(), count);
    confirmed.insert(run.lines.begin(), run.lines.end());
    first += 100'000;
  }

  WriterRun dump = runWriter({"dump"}, std::nullopt);
  ASSERT_TRUE(WIFEXITED(dump.status) && WEXITSTATUS(dump.status) == 0) << dump.status;
  ASSERT_FALSE(dump.lines.empty());
  EXPECT_EQ("integrity: ok", dump.lines.back());
  dump.lines.pop_back();
  const std::set<std::string> loaded(dump.lines.begin(), dump.lines.end());
  for (const auto& number : confirmed)
    EXPECT_TRUE(loaded.count(number)) << "lost log " << number;
}

}  // namespace
