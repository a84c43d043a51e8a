// A writer process is killed (SIGKILL) while it saves logs, alone or beside a second writer on
// the same store; every log whose save had returned true must be loadable afterwards.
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

// Runs the writers at once, each with its arguments. With `killAfter`, kills each (SIGKILL) once
// that many lines of its own arrived; every line written before the kill is still collected.
std::vector<WriterRun> runWriters(std::vector<std::vector<std::string>> argsList,
                                  std::optional<std::size_t> killAfter) {
  struct Writer {
    pid_t pid = 0;
    int fd = -1;
    std::string pending;
    bool killed = false;
  };
  std::vector<WriterRun> runs(argsList.size());
  std::vector<Writer> writers(argsList.size());
  std::string path = GLOWMARK_STORAGE_CRASH_WRITER;
  for (std::size_t i = 0; i < argsList.size(); ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      continue;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv = {path.data()};
    for (auto& arg : argsList[i])
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&writers[i].pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      writers[i].pid = 0;
      ADD_FAILURE() << "cannot start " << path;
      continue;
    }
    writers[i].fd = fds[0];
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const bool overdue = std::chrono::steady_clock::now() > deadline;
    std::vector<pollfd> pfds;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      Writer& w = writers[i];
      if (w.fd < 0) continue;
      if (!w.killed && ((killAfter && runs[i].lines.size() >= *killAfter) || overdue)) {
        ::kill(w.pid, SIGKILL);
        w.killed = true;
        if (overdue) ADD_FAILURE() << "writer " << i << " wrote only " << runs[i].lines.size();
      }
      pfds.push_back({w.fd, POLLIN, 0});
      owners.push_back(i);
    }
    if (pfds.empty()) break;
    if (::poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      Writer& w = writers[owners[k]];
      char buffer[4096];
      const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
      if (n <= 0) {  // end of file: the writer is gone and everything it wrote was read
        ::close(w.fd);
        w.fd = -1;
        continue;
      }
      w.pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = w.pending.find('\n')) != std::string::npos;) {
        runs[owners[k]].lines.push_back(w.pending.substr(0, eol));
        w.pending.erase(0, eol + 1);
      }
    }
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (writers[i].pid != 0 && ::waitpid(writers[i].pid, &runs[i].status, 0) != writers[i].pid)
      ADD_FAILURE() << "waitpid failed";
  }
  return runs;
}

WriterRun runWriter(std::vector<std::string> args, std::optional<std::size_t> killAfter) {
  return runWriters({std::move(args)}, killAfter).front();
}

// Every stored log's number, read back through the writer, after SQLite's integrity check
// passed.
std::set<std::string> dumpStore() {
  WriterRun dump = runWriter({"dump"}, std::nullopt);
  EXPECT_TRUE(WIFEXITED(dump.status) && WEXITSTATUS(dump.status) == 0) << dump.status;
  if (dump.lines.empty()) {
    ADD_FAILURE() << "the dump wrote nothing";
    return {};
  }
  EXPECT_EQ("integrity: ok", dump.lines.back());
  dump.lines.pop_back();
  return std::set<std::string>(dump.lines.begin(), dump.lines.end());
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

  const std::set<std::string> loaded = dumpStore();
  for (const auto& number : confirmed)
    EXPECT_TRUE(loaded.count(number)) << "lost log " << number;
}

TEST_F(LogDBStorageCrashTest, TwoProcessesShareTheStoreAndEveryConfirmedLogIsKept) {
  // Two processes of the same application on one SDK directory, from the very first start: each
  // waits for the other's locks, so no save fails (a failed save ends a writer with status 1
  // before its kill), and every confirmed log of either is stored.
  const auto runs = runWriters({{"save", "0"}, {"save", "500000"}}, 400);
  std::set<std::string> confirmed;
  for (const auto& run : runs) {
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "status " << run.status << " after " << run.lines.size() << " logs";
    EXPECT_GE(run.lines.size(), 400u);
    confirmed.insert(run.lines.begin(), run.lines.end());
  }
  const std::set<std::string> loaded = dumpStore();
  for (const auto& number : confirmed)
    EXPECT_TRUE(loaded.count(number)) << "lost log " << number;
}

}  // namespace
