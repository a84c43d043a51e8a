// Running tests inside a private network namespace (`unshare -rn`): a fresh namespace has only a
// loopback link that is down and no routes, nothing in it can reach another machine, and its
// routes can be changed without privileges. A parent test runs DISABLED_ tests of this same
// program there and checks their result.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempHome.h"

extern char** environ;

namespace testsupport {

inline constexpr const char* kInNetworkNamespaceVariable = "GLOWMARK_IN_NETWORK_NAMESPACE";

struct ChildRun {
  bool started = false;
  int exitCode = -1;
  std::string output;
};

// Runs a program (looked up in PATH, then in /usr/sbin and /sbin) and waits for it; its standard
// output and error go to `outputFile` when given, else are discarded.
inline ChildRun runProgram(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnvironment = {},
                           const std::filesystem::path& outputFile = {}) {
  ChildRun run;
  if (argv.empty()) return run;
  std::vector<std::string> candidates{argv[0]};
  if (argv[0].find('/') == std::string::npos) {
    candidates.push_back("/usr/sbin/" + argv[0]);
    candidates.push_back("/sbin/" + argv[0]);
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    environment.emplace_back(*e);
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = outputFile.empty() ? "/dev/null" : outputFile.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  for (const auto& program : candidates) {
    std::vector<std::string> args = argv;
    args[0] = program;
    std::vector<char*> argp;
    for (auto& a : args)
      argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) {
      continue;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.started = true;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    break;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (run.started && !outputFile.empty()) {
    std::ifstream in(outputFile);
    std::stringstream buffer;
    buffer << in.rdbuf();
    run.output = buffer.str();
  }
  return run;
}

// True inside a child started by `runTestsInNetworkNamespace`.
inline bool inNetworkNamespaceChild() {
  return std::getenv(kInNetworkNamespaceVariable) != nullptr;
}

// Whether this machine lets an unprivileged process make a network namespace.
inline bool networkNamespacesAvailable() {
  const ChildRun probe = runProgram({"unshare", "-rn", "true"});
  return probe.started && probe.exitCode == 0;
}

// Runs the tests matching the filter (DISABLED_ ones included) of this program under `unshare`
// with the given flags, the variable set so that they know where they run, and answers their
// exit code and output.
inline ChildRun runTestsUnshared(const std::string& flags, const std::string& variable,
                                 const std::string& filter) {
  TempDir scratch;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return runProgram(
      {"unshare", flags, self, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"},
      {variable + "=1"}, scratch.path() / "output");
}

// In a fresh network namespace.
inline ChildRun runTestsInNetworkNamespace(const std::string& filter) {
  return runTestsUnshared("-rn", kInNetworkNamespaceVariable, filter);
}

// In a private mount namespace (`unshare -rm`), where a test may mount a small tmpfs to see what
// happens when a disk fills up.
inline constexpr const char* kInMountNamespaceVariable = "GLOWMARK_IN_MOUNT_NAMESPACE";

inline bool inMountNamespaceChild() {
  return std::getenv(kInMountNamespaceVariable) != nullptr;
}

inline ChildRun runTestsInMountNamespace(const std::string& filter) {
  return runTestsUnshared("-rm", kInMountNamespaceVariable, filter);
}

}  // namespace testsupport
