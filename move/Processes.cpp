/*
 * Starts other programs with posix_spawn once findProgram has located them on PATH. One private
 * spawn serves all three entries: runAndWait blocks until the child ends, startProgram returns at
 * once, and startDetached also gives the child a new session, default signal handling and
 * /dev/null streams. Each child gets this process's environment.
 */
#include "move/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace glowmark {
namespace {

// argv points into a local copy of the arguments, because posix_spawn takes non-const char
// pointers; the copy outlives the call, and the list ends with the required null. argv[0] stays as
// the caller wrote it, not the path found.
std::optional<pid_t> spawn(const std::vector<std::string>& arguments, bool detached = false) {
  if (arguments.empty()) return std::nullopt;
  const auto program = findProgram(arguments[0]);
  if (program.empty()) return std::nullopt;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (!detached) {
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return std::nullopt;
    }
    return pid;
  }
  // A session of its own, no terminal, default signal handling and nothing blocked: neither the
  // hangup of this process's terminal nor its signal mask reach the program.
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_init(&actions);
  // An ignored signal stays ignored across exec, so SIGHUP, SIGINT, SIGTERM and SIGPIPE are listed
  // for reset to their default actions; the empty set clears any blocked signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
    sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The attributes and file actions are destroyed whether or not the spawn succeeded, before the
  // result is checked.
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::filesystem::path findProgram(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::filesystem::path(program)
                                                : std::filesystem::path();
  }
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream dirs(path);
  std::string dir;
  // Directories are tried in PATH order and the first executable match wins; empty entries are
  // skipped, so the current folder is never searched.
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::optional<ProgramExit> runAndWait(const std::vector<std::string>& arguments) {
  const auto pid = spawn(arguments);
  if (!pid) return std::nullopt;
  int status = 0;
  pid_t waited = 0;
  // waitpid is retried when a signal interrupts it, so a handled signal does not lose the child's
  // status.
  do {
    waited = ::waitpid(*pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::nullopt;
  ProgramExit exit;
  exit.exitedNormally = WIFEXITED(status);
  // A child killed by a signal reports exitedNormally false and status 0.
  exit.status = exit.exitedNormally ? WEXITSTATUS(status) : 0;
  return exit;
}

bool startProgram(const std::vector<std::string>& arguments) {
  return spawn(arguments).has_value();
}

bool startDetached(const std::vector<std::string>& arguments) {
  return spawn(arguments, true).has_value();
}

}  // namespace glowmark
