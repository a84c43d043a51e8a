// A move offer over temporary folders: a bundle to move, the user's applications folder, the
// package-managed folders, a downloads folder, a fixture /proc and /sys, scripted alerts, and fake
// pkexec and udisksctl on PATH that record their arguments.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "move/AppMover.h"
#include "platform/desktop/AlertSimulated.h"
#include "platform/desktop/WorkspaceSimulated.h"
#include "platform/system/Paths.h"
#include "platform/system/ProcessInfoSimulated.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"
#include "support/Wait.h"

namespace glowmark::movetest {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text, fs::perms perms = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (perms != fs::perms{}) fs::permissions(path, perms);
}

inline std::string readText(const fs::path& path) {
  return platform::readFile(path).value_or("<missing>");
}

// A bundle folder with an Info.plist naming the executable "glowmark", and that executable: a
// script that runs `script` (by default it does nothing).
inline void makeBundle(const fs::path& bundle, const std::string& script = "exit 0\n") {
  writeText(bundle / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>glowmark</string>"
            "<key>CFBundleIdentifier</key><string>com.glowmark.Glowmark</string>"
            "</dict></plist>\n");
  writeText(bundle / "Contents/MacOS/glowmark", "#!/bin/sh\n" + script, fs::perms::owner_all);
  writeText(bundle / "Contents/Resources/IconMenu.svg", "<svg/>");
}

using testsupport::waitForFolderChange;

inline bool waitForFile(const fs::path& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return waitForFolderChange(
      path.parent_path(), [&] { return fs::exists(path); }, timeout);
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    home = root / "home";
    userApps = home / "Applications";
    packageFolders = {root / "usr", root / "opt"};
    downloads = home / "Downloads";
    bin = root / "bin";
    for (const auto& folder : packageFolders)
      fs::create_directories(folder);
    fs::create_directories(downloads);
    // Fake pkexec for `pkexec /bin/sh -c SCRIPT NAME SOURCE DESTINATION`: records the call
    // without the script, answers FAKE_PKEXEC_STATUS without running anything when that is set
    // (126: authentication dismissed, 127: refused), else runs the command as it is. With
    // FAKE_PKEXEC_FAIL ("cmd" or "cmd:N", space-separated) the command `cmd` (only its Nth call)
    // fails with status 126 instead of running.
    const fs::path fakeBin = root / "failing-bin";
    writeText(bin / "pkexec",
              "#!/bin/sh\nprintf '%s %s %s %s %s\\n' \"$1\" \"$2\" \"$4\" \"$5\" \"$6\" >> \"" +
                  (root / "pkexec.log").string() +
                  "\"\n"
                  "if [ -n \"$FAKE_PKEXEC_STATUS\" ]; then exit \"$FAKE_PKEXEC_STATUS\"; fi\n"
                  "fakebin='" +
                  fakeBin.string() +
                  "'\n"
                  "rm -rf \"$fakebin\"; mkdir -p \"$fakebin\"\n"
                  "for entry in $FAKE_PKEXEC_FAIL; do\n"
                  "  cmd=${entry%%:*}; n=${entry#*:}; [ \"$n\" = \"$entry\" ] && n=0\n"
                  "  real=$(command -v \"$cmd\")\n"
                  "  printf '#!/bin/sh\\nc=$(($(cat \"$0.count\" 2>/dev/null || echo 0)+1)); "
                  "echo $c > \"$0.count\"\\n"
                  "if [ %s = 0 ] || [ $c = %s ]; then exit 126; fi\\nexec %s \"$@\"\\n' "
                  "\"$n\" \"$n\" \"$real\" > \"$fakebin/$cmd\"\n"
                  "  chmod +x \"$fakebin/$cmd\"\n"
                  "done\n"
                  "PATH=\"$fakebin:$PATH\" exec \"$@\"\n",
              fs::perms::owner_all);
    writeText(bin / "udisksctl",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (root / "udisksctl.log").string() + "\"\n",
              fs::perms::owner_all);
    path.emplace("PATH", bin.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));

    writeMountInfo("");
    defaults = std::make_shared<platform::UserDefaults>(
        std::make_shared<platform::InMemoryUserDefaultsBackend>());
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();
    workspace = std::make_shared<platform::SimulatedWorkspace>();
    application = std::make_shared<platform::Application>();
    processInfo = std::make_shared<platform::SimulatedProcessInfo>();
  }

  // The mount table the offer reads: "/" on ext4, then `extra` lines.
  void writeMountInfo(const std::string& extra) {
    writeText(root / "proc/self/mountinfo", "1 0 8:1 / / rw,relatime - ext4 /dev/vda rw\n" + extra);
  }

  // The services of an offer for the bundle at `bundle`.
  MoveServices services(const fs::path& bundle) {
    return services(platform::Bundle::atPath(bundle));
  }

  MoveServices services(std::shared_ptr<platform::Bundle> bundle) {
    MoveServices s;
    s.mainBundle = std::move(bundle);
    s.stringsBundle = s.mainBundle;
    s.defaults = defaults;
    s.alerts = alerts;
    s.workspace = workspace;
    s.application = application;
    s.processInfo = processInfo;
    s.folders.userApplications = userApps;
    s.folders.packageFolders = packageFolders;
    s.folders.downloads = {downloads};
    s.system.procRoot = root / "proc";
    s.system.sysRoot = root / "sys";
    s.system.isWritable = [this](const fs::path& p) { return !unwritable.count(p); };
    s.system.detachDelaySeconds = 0;
    s.system.relaunch = [this](const fs::path& destination) {
      relaunched.push_back(destination);
      // The old copy is cleaned up before the relaunch.
      oldCopyExistedAtRelaunch = fs::exists(movedFrom);
    };
    s.log = [this](const std::string& line) { logLines.push_back(line); };
    movedFrom = s.mainBundle->bundlePath();
    return s;
  }

  MoveOutcome offer(const fs::path& bundle) { return runMoveOffer(services(bundle)); }

  void answerMove() { alerts->enqueueAnswer({platform::kAlertFirstButtonReturn}); }

  std::vector<platform::Alert> shown() const { return alerts->shownAlerts(); }

  testsupport::TempDir dir;
  fs::path root, home, userApps, downloads, bin;
  std::vector<fs::path> packageFolders;
  std::optional<testsupport::ScopedEnv> path;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::SimulatedAlertPresenter> alerts;
  std::shared_ptr<platform::SimulatedWorkspace> workspace;
  std::shared_ptr<platform::Application> application;
  std::shared_ptr<platform::SimulatedProcessInfo> processInfo;
  std::set<fs::path> unwritable;
  std::vector<fs::path> relaunched;
  bool oldCopyExistedAtRelaunch = false;
  fs::path movedFrom;
  std::vector<std::string> logLines;
};

}  // namespace glowmark::movetest
