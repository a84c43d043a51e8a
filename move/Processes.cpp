#include "move/Processes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace glowmark {
namespace {

std::optional<pid_t> spawn(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const auto program = findProgram(arguments[0]);
  if (program.empty()) return std::nullopt;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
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
  do {
    waited = ::waitpid(*pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::nullopt;
  ProgramExit exit;
  exit.exitedNormally = WIFEXITED(status);
  exit.status = exit.exitedNormally ? WEXITSTATUS(status) : 0;
  return exit;
}

bool startProgram(const std::vector<std::string>& arguments) {
  return spawn(arguments).has_value();
}

}  // namespace glowmark
