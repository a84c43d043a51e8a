#include <gtest/gtest.h>

#include <cstdlib>

#include "move/MoveTestSupport.h"
#include "move/Trash.h"

namespace glowmark::movetest {
namespace {

using Lines = std::vector<std::string>;

TEST_F(MoveTest, AsksOnlyOutsideApplicationsFoldersOrWhenNested) {
  struct {
    const char* bundle;  // relative to the test's root
    bool asked;
  } cases[] = {
      {"opt/Glowmark.app", false},
      {"opt/Tools/Glowmark.app", false},
      {"home/Applications/Glowmark.app", false},
      {"media/Applications/Glowmark.app", false},
      {"home/Downloads/Glowmark.app", true},
      {"optimal/Glowmark.app", true},
      {"opt/Host.app/Contents/Helpers/Glowmark.app", true},
      {"home/Applications/Host.app/Contents/Glowmark.app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    auto before = shown().size();
    makeBundle(root / c.bundle);
    // Nobody answers: the alert is declined as Escape would.
    const MoveOutcome outcome = offer(root / c.bundle);
    EXPECT_EQ(outcome, c.asked ? MoveOutcome::Declined : MoveOutcome::NotAsked);
    EXPECT_EQ(shown().size() - before, c.asked ? 1u : 0u);
  }
  EXPECT_TRUE(logLines.empty());
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(MoveTest, TheAlertNamesTheChosenFolderAndWhyToMove) {
  struct {
    const char* name;
    bool userFolderHoldsAnApp;
    const char* bundle;
    bool installFolderWritable;
    const char* message;
    const char* informative;
  } cases[] = {
      {"user folder, from Downloads", true, "home/Downloads/Glowmark.app", true,
       "Move to Applications folder in your Home folder?",
       "Please move this app to the Applications folder to make it work properly. This will keep "
       "your Downloads folder uncluttered."},
      {"local folder, elsewhere", false, "src/Glowmark.app", true, "Move to Applications folder?",
       "Please move this app to the Applications folder to make it work properly."},
      {"local folder needs a password, even from Downloads", false, "home/Downloads/Glowmark.app",
       false, "Move to Applications folder?",
       "Please move this app to the Applications folder to make it work properly. Note that this "
       "will require an administrator password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(userApps);
    fs::create_directories(userApps);
    // Only a folder holding at least one bundle is the user's applications folder.
    writeText(userApps / "notes.txt", "not a bundle");
    if (c.userFolderHoldsAnApp) makeBundle(userApps / "Other.app");
    unwritable.clear();
    if (!c.installFolderWritable) unwritable.insert(localApps);
    makeBundle(root / c.bundle);
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();

    EXPECT_EQ(offer(root / c.bundle), MoveOutcome::Declined);
    const auto alertsShown = shown();
    ASSERT_EQ(alertsShown.size(), 1u);
    const auto& alert = alertsShown[0];
    EXPECT_EQ(alert.messageText, c.message);
    EXPECT_EQ(alert.informativeText, c.informative);
    ASSERT_EQ(alert.buttons().size(), 2u);
    EXPECT_EQ(alert.buttons()[0].title, "Move to Applications Folder");
    EXPECT_EQ(alert.buttons()[1].title, "Do Not Move");
    EXPECT_EQ(alert.buttons()[1].keyEquivalent, "\x1b");
    EXPECT_TRUE(alert.showsSuppressionButton);
    EXPECT_EQ(alert.suppressionButton.controlSize, platform::kControlSizeSmall);
    EXPECT_EQ(alert.suppressionButton.fontSize, platform::kSmallSystemFontSize);
  }
  // The application was brought to the front to ask.
  EXPECT_TRUE(workspace->isApplicationActive());
}

TEST_F(MoveTest, TextsComeFromTheMoveApplicationTable) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  writeText(bundle / "Contents/Resources/de.lproj/MoveApplication.strings",
            "\"Move to Applications folder?\" = \"In den Programme-Ordner bewegen?\";\n"
            "\"Do Not Move\" = \"Nicht bewegen\";\n");
  testsupport::ScopedEnv language("LANGUAGE", "de");
  testsupport::ScopedEnv lcAll("LC_ALL", std::nullopt);
  offer(bundle);
  const auto alertsShown = shown();
  ASSERT_EQ(alertsShown.size(), 1u);
  EXPECT_EQ(alertsShown[0].messageText, "In den Programme-Ordner bewegen?");
  EXPECT_EQ(alertsShown[0].buttons()[1].title, "Nicht bewegen");
  // Untranslated texts stay English.
  EXPECT_EQ(alertsShown[0].buttons()[0].title, "Move to Applications Folder");
}

TEST_F(MoveTest, DecliningWithTheBoxTickedSuppressesTheOfferForGood) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);

  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOff});
  EXPECT_EQ(offer(bundle), MoveOutcome::Declined);
  EXPECT_FALSE(defaults->objectForKey(kMoveAlertSuppressKey));

  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOn});
  EXPECT_EQ(offer(bundle), MoveOutcome::Declined);
  EXPECT_TRUE(defaults->boolForKey(kMoveAlertSuppressKey));

  EXPECT_EQ(offer(bundle), MoveOutcome::NotAsked);
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(MoveTest, NobodyToAskMeansNoOffer) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  auto s = services(bundle);
  s.alerts = nullptr;
  EXPECT_EQ(runMoveOffer(s), MoveOutcome::NotAsked);
}

TEST_F(MoveTest, MovingCopiesThenRemovesTheOldCopyThenRelaunches) {
  makeBundle(userApps / "Other.app");
  const fs::path bundle = downloads / "Glowmark.app";
  makeBundle(bundle);
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  const fs::path destination = userApps / "Glowmark.app";
  EXPECT_EQ(relaunched, std::vector<fs::path>{destination});
  EXPECT_FALSE(oldCopyExistedAtRelaunch);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(logLines, Lines{"INFO -- Moving myself to the Applications folder"});
  // The copy keeps the executable's mode.
  const auto perms = fs::status(destination / "Contents/MacOS/glowmark").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(readText(destination / "Contents/Resources/IconMenu.svg"), "<svg/>");
}

TEST_F(MoveTest, AnOldCopyAtTheDestinationGoesToTheTrash) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  const fs::path destination = localApps / "Glowmark.app";
  makeBundle(destination);
  writeText(destination / "old-version", "1");
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_FALSE(fs::exists(destination / "old-version"));
  EXPECT_TRUE(fs::exists(destination / "Contents/MacOS/glowmark"));
  const fs::path trash = platform::xdgDataHome() / "Trash";
  bool trashed = false;
  for (const auto& entry : fs::directory_iterator(trash / "files")) {
    if (fs::exists(entry.path() / "old-version")) {
      trashed = true;
      const auto info =
          readText(trash / "info" / (entry.path().filename().string() + ".trashinfo"));
      EXPECT_NE(info.find("Path=" + encodeTrashInfoPath(destination.string()) + "\n"),
                std::string::npos)
          << info;
    }
  }
  EXPECT_TRUE(trashed);
}

TEST_F(MoveTest, ACopyRunningAtTheDestinationIsStartedInstead) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  const fs::path destination = localApps / "Glowmark.app";
  const fs::path marker = root / "handed-over";
  makeBundle(destination, "echo started > '" + marker.string() + "'\n");
  processInfo->update([&](auto& facts) {
    facts.runningProcesses.push_back(
        {777, "glowmark", destination / "Contents/MacOS/glowmark", {"glowmark"}});
  });
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::HandedOver);
  EXPECT_EQ(logLines, (Lines{"INFO -- Moving myself to the Applications folder",
                             "INFO -- Switching to an already running version"}));
  EXPECT_TRUE(waitForFile(marker));
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(MoveTest, AFolderThatIsNotWritableIsWrittenThroughPkexec) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  const fs::path destination = localApps / "Glowmark.app";
  unwritable.insert(localApps);
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_EQ(readText(root / "pkexec.log"), "/bin/rm -rf " + destination.string() + "\n" +
                                               "/bin/cp -pR " + bundle.string() + " " +
                                               destination.string() + "\n");
  EXPECT_TRUE(fs::exists(destination / "Contents/MacOS/glowmark"));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(MoveTest, PkexecRefusalsEndTheMove) {
  struct {
    const char* status;
    MoveOutcome outcome;
    Lines log;
    std::size_t alerts;
  } cases[] = {
      {"126",
       MoveOutcome::Cancelled,
       {"INFO -- Moving myself to the Applications folder",
        "INFO -- Not moving because user canceled authorization"},
       1},
      {"127",
       MoveOutcome::Failed,
       {"INFO -- Moving myself to the Applications folder",
        "ERROR -- Could not copy myself to /Applications with authorization"},
       2},
  };
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  unwritable.insert(localApps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::ScopedEnv status("FAKE_PKEXEC_STATUS", c.status);
    logLines.clear();
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();
    answerMove();
    EXPECT_EQ(offer(bundle), c.outcome);
    EXPECT_EQ(logLines, c.log);
    const auto alertsShown = shown();
    ASSERT_EQ(alertsShown.size(), c.alerts);
    if (c.alerts == 2) {
      EXPECT_EQ(alertsShown[1].messageText, "Could not move to Applications folder");
    }
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(localApps / "Glowmark.app"));
    EXPECT_TRUE(relaunched.empty());
  }
}

TEST_F(MoveTest, AFailedCopyIsLoggedAndShownAndTheApplicationStays) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  fs::remove_all(localApps);
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Failed);
  const fs::path destination = localApps / "Glowmark.app";
  ASSERT_EQ(logLines.size(), 3u);
  EXPECT_TRUE(logLines[1].starts_with("ERROR -- Could not copy '" + bundle.string() + "' to '" +
                                      destination.string() + "' ("))
      << logLines[1];
  EXPECT_EQ(logLines[2], "ERROR -- Could not copy myself to " + destination.string());
  const auto alertsShown = shown();
  ASSERT_EQ(alertsShown.size(), 2u);
  EXPECT_EQ(alertsShown[1].messageText, "Could not move to Applications folder");
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(MoveTest, AMountedImageIsLeftInPlaceAndDetachedAfterTheRelaunch) {
  const fs::path image = root / "media/Glowmark 1.0";
  const fs::path bundle = image / "Glowmark.app";
  makeBundle(bundle);
  // The image's partition is mounted with a space in its mount point.
  writeMountInfo("40 1 7:7 / " + (root / "media/Glowmark\\0401.0").string() +
                 " ro,relatime shared:5 - iso9660 /dev/loop7p1 ro\n");
  writeText(root / "sys/block/loop7/loop/backing_file", "/home/user/Glowmark.iso\n");
  EXPECT_EQ(diskImageDeviceOf(bundle, services(bundle).system), "/dev/loop7p1");
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_TRUE(fs::exists(bundle)) << "an image is detached, not emptied";
  EXPECT_TRUE(fs::exists(localApps / "Glowmark.app"));
  EXPECT_EQ(relaunched.size(), 1u);
  const fs::path record = root / "udisksctl.log";
  const std::string expected =
      "unmount --no-user-interaction -b /dev/loop7p1\n"
      "loop-delete --no-user-interaction -b /dev/loop7\n";
  EXPECT_TRUE(waitForFolderChange(root, [&] { return readText(record) == expected; }))
      << readText(record);
}

TEST_F(MoveTest, ANestedBundleIsCopiedButItsHostIsLeftAlone) {
  const fs::path host = root / "media/Host.app";
  const fs::path bundle = host / "Contents/Helpers/Glowmark.app";
  makeBundle(bundle);
  answerMove();
  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(localApps / "Glowmark.app/Contents/MacOS/glowmark"));
  EXPECT_EQ(logLines, Lines{"INFO -- Moving myself to the Applications folder"});
}

TEST(MoveFunctionsTest, ShellQuoteSurvivesTheShell) {
  const char* cases[] = {"plain", "", "it's", "''", "a b\"c$d`e\\f", "new\nline", "'lead"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const std::string quoted = shellQuote(text);
    EXPECT_EQ(quoted.front(), '\'');
    EXPECT_EQ(quoted.back(), '\'');
    testsupport::TempDir out;
    const auto file = out.path() / "out";
    const std::string script = "printf %s " + quoted + " > " + shellQuote(file.string());
    ASSERT_EQ(std::system(("/bin/sh -c " + shellQuote(script)).c_str()), 0);
    EXPECT_EQ(readText(file), text);
  }
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(MoveFunctionsTest, ScriptsQuoteEveryPath) {
  EXPECT_EQ(relaunchScript(42, "/opt/It's.app/Contents/MacOS/glowmark"),
            "(while kill -0 42 >/dev/null 2>&1; do /bin/sleep 0.1; done; "
            "'/opt/It'\\''s.app/Contents/MacOS/glowmark') >/dev/null 2>&1 &");
  EXPECT_EQ(detachScript("/dev/loop1p1", "/dev/loop1", 5, false),
            "(/bin/sleep 5 && umount '/dev/loop1p1' && losetup -d '/dev/loop1') >/dev/null "
            "2>&1 &");
}

}  // namespace
}  // namespace glowmark::movetest
