/*
 * Provides the process-wide workspace slot, with `LinuxWorkspace` as the one it builds by default,
 * and two ways to open a URL. The Linux one looks for xdg-open on PATH, runs it with the URL as
 * its only argument and waits for it to exit; without xdg-open it prints the URL. The simulated
 * one records each URL under its mutex and returns a settable answer.
 */
#include "platform/Workspace.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/Once.h"

// Passed to `posix_spawn`, so xdg-open inherits this process's environment.
extern char** environ;

namespace platform {
namespace {

SharedInstance<Workspace>& slot() {
  static SharedInstance<Workspace> s;
  return s;
}

// The full path of a program found on PATH, or empty.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries are skipped: for "/usr/bin::/bin" only /usr/bin/xdg-open and
    // /bin/xdg-open are tried, in that order.
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    // The first candidate that is executable wins.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

std::shared_ptr<Workspace> Workspace::shared() {
  return slot().get([] { return std::make_shared<LinuxWorkspace>(); });
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
  slot().set(std::move(workspace));
}

void Workspace::resetShared() {
  slot().reset();
}

bool LinuxWorkspace::openURL(const std::string& url) {
  if (url.empty()) return false;
  const std::string opener = findOnPath("xdg-open");
  if (opener.empty()) {
    std::printf("Open this address: %s\n", url.c_str());
    std::fflush(stdout);
    // Printing the address counts as success.
    return true;
  }
  // The URL is one argument of its own: no shell ever sees it.
  pid_t pid = 0;
  // `argv` needs mutable `char*`, hence these local copies.
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  if (::posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Blocks until xdg-open exits; success needs a normal exit with status 0, so death by a signal
  // answers false.
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SimulatedWorkspace::openURL(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return result_;
}

std::vector<std::string> SimulatedWorkspace::openedURLs() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimulatedWorkspace::setOpenResult(bool result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

}  // namespace platform
