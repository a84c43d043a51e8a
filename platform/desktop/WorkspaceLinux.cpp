#include "platform/desktop/WorkspaceLinux.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/desktop/Application.h"
#include "platform/system/Bundle.h"

extern char** environ;

namespace platform {
namespace {

// The full path of a program found on PATH, or empty.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void printAddress(const std::string& url) {
  std::printf("Open this address: %s\n", url.c_str());
  std::fflush(stdout);
}

}  // namespace

bool LinuxWorkspace::open(const std::string& url) {
  if (url.empty()) return false;
  const std::string opener = findOnPath("xdg-open");
  if (opener.empty()) {
    printAddress(url);
    return true;
  }
  // The URL is one argument of its own: no shell ever sees it.
  pid_t pid = 0;
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  if (::posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) {
    printAddress(url);
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  const bool opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Without a desktop to open it in, the person at the terminal still gets the address.
  if (!opened) printAddress(url);
  return opened;
}

void LinuxWorkspace::activate(bool) {
  Application::shared()->setActive(true);
}

void LinuxWorkspace::showAboutPanel() {
  auto bundle = Bundle::main();
  std::string name;
  if (auto value = bundle->objectForInfoDictionaryKey("CFBundleName"); value && value->asString()) {
    name = *value->asString();
  }
  if (name.empty()) name = bundle->executablePath().filename().string();
  std::printf("About %s\n  %s\n  Version %s (%s)\n", name.c_str(), name.c_str(),
              bundle->shortVersionString().c_str(), bundle->bundleVersion().c_str());
  std::fflush(stdout);
}

}  // namespace platform
