#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/DesktopTestSupport.h"
#include "platform/desktop/WorkspaceDesktop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A fake handler for https and mailto links, installed as a desktop entry in a data folder of the
// test's own: it writes "handler <url>" into a named pipe. A fake xdg-open writes "xdg-open <url>"
// there. XDG_DATA_DIRS is set before anything reads it (GLib reads it once per process).
struct FakeUrlHandlers {
  testsupport::TempDir folder;
  std::filesystem::path fifo = folder.path() / "opened";
  std::filesystem::path bin = folder.path() / "bin";

  FakeUrlHandlers() {
    const auto applications = folder.path() / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(bin);
    ::mkfifo(fifo.c_str(), 0600);
    writeScript(folder.path() / "handler.sh", "handler");
    writeScript(bin / "xdg-open", "xdg-open");
    std::ofstream(applications / "glowmark-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Opener\nExec="
        << (folder.path() / "handler.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(applications / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=glowmark-test-opener.desktop\n"
           "x-scheme-handler/mailto=glowmark-test-opener.desktop\n";
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string rest = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    ::setenv("XDG_DATA_DIRS", (folder.path().string() + ":" + rest).c_str(), 1);
  }

  static void writeScript(const std::filesystem::path& path, const std::string& who) {
    std::ofstream(path) << "#!/bin/sh\nprintf '%s %s\\n' '" << who
                        << "' \"$1\" > \"$(dirname \"$0\")" << (who == "xdg-open" ? "/.." : "")
                        << "/opened\"\n";
    ::chmod(path.c_str(), 0755);
  }
};

FakeUrlHandlers& fakeUrlHandlers() {
  static FakeUrlHandlers* handlers = new FakeUrlHandlers;
  return *handlers;
}
// Installed before any test runs, so before GLib first reads the data folders.
const FakeUrlHandlers& kInstalledUrlHandlers = fakeUrlHandlers();

// The pipe's read end, opened read-write for the whole run: a handler's open never waits for a
// reader, and the test never sees an end of file between two handlers.
class OpenedUrls {
 public:
  OpenedUrls() : fd_(::open(fakeUrlHandlers().fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~OpenedUrls() { ::close(fd_); }
  // The next line a handler wrote, waiting up to the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    return desktoptest::readLineFrom(fd_, timeout);
  }

 private:
  int fd_;
};

TEST(DesktopWorkspaceTest, UrlsGoToTheDesktopsHandlerAndElseToXdgOpen) {
  struct {
    const char* url;
    const char* recorded;
  } cases[] = {
      {"https://glowmark.app/?ref=appmenu", "handler https://glowmark.app/?ref=appmenu"},
      {"mailto:feedback@glowmark.app?subject=Glowmark%20Feedback",
       "handler mailto:feedback@glowmark.app?subject=Glowmark%20Feedback"},
      // No desktop handler knows this scheme: xdg-open gets it.
      {"glowmark-unknown:thing", "xdg-open glowmark-unknown:thing"},
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (fakeUrlHandlers().bin.string() + ":" + path).c_str(), 1);
  OpenedUrls opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DesktopWorkspace workspace;
    EXPECT_TRUE(workspace.openURL(c.url));
    // GIO starts the handler and returns; the handler's line arrives when it has run.
    const auto line = opened.next();
    EXPECT_EQ(line.value_or("nothing"), c.recorded);
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace platform
