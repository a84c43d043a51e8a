/*
 * Tests for the offer to move the running bundle into the user's Applications folder: which
 * bundles are asked, the alert's texts and buttons, suppression, and what answering "Move" does in
 * each situation. The situations are a plain copy, an older copy going to the trash, handing over
 * to a copy already running, a privileged copy through pkexec, a failed copy, a mounted image and
 * a nested bundle. Each MoveTest case builds bundles under the test's root with makeBundle and
 * queues answers on the simulated alert presenter. It then checks the outcome of offer together
 * with shown(), logLines and relaunched. The MoveFunctionsTest cases check the shell quoting and
 * the relaunch and detach scripts by their exact text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "move/MoveTestSupport.h"
#include "move/Trash.h"

namespace glowmark::movetest {
namespace {

using Lines = std::vector<std::string>;

// Bundles under opt, /usr/local or any Applications folder count as installed and are not asked;
// Downloads is asked. "optimal" is asked, so a folder whose name merely starts with "opt" does not
// count as opt. A bundle nested in another bundle is not asked under opt but is asked inside
// home/Applications.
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
      {"usr/local/Glowmark.app", false},
      {"opt/Host.app/Contents/Helpers/Glowmark.app", false},
      {"home/Applications/Host.app/Contents/Glowmark.app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    // shown() is compared as a difference, so each case counts only the alerts it added to the
    // running total.
    auto before = shown().size();
    makeBundle(root / c.bundle);
    // Nobody answers: the alert is declined as Escape would.
    const MoveOutcome outcome = offer(root / c.bundle);
    // No answer is queued, so every case that is asked must come back Declined, never as a move.
    EXPECT_EQ(outcome, c.asked ? MoveOutcome::Declined : MoveOutcome::NotAsked);
    EXPECT_EQ(shown().size() - before, c.asked ? 1u : 0u);
  }
  // Neither skipping nor declining the offer may log or relaunch anything, checked once after all
  // cases.
  EXPECT_TRUE(logLines.empty());
  EXPECT_TRUE(relaunched.empty());
}

// The bundle as the program finds its own: only a `.app` folder whose Info.plist names the
// executable that runs is offered the move, and whatever is not is left untouched even when the
// user would answer "Move".
TEST_F(MoveTest, OnlyARealBundleIsOffered) {
  // This Info.plist names "other" as the executable, so the glowmark inside that bundle is not the
  // one the plist names.
  const std::string otherExecutablePlist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleExecutable</key><string>other</string></dict></plist>\n";
  // movable and asked differ for /usr/local and /opt: those bundles pass isMovableBundle but are
  // not asked, since they already sit in an installed place.
  struct {
    const char* name;
    const char* executable;  // relative to the test's root
    const char* bundleEnv;   // GLOWMARK_BUNDLE_PATH, relative to the root; null: unset
    bool movable;
    bool asked;
  } cases[] = {
      {"a bundle in Downloads", "home/Downloads/Glowmark.app/Contents/MacOS/glowmark", nullptr,
       true, true},
      {"a bin folder among other files", "tools/bin/glowmark", nullptr, false, false},
      {"a folder named .app without the bundle layout", "loose/Glowmark.app/glowmark", nullptr,
       false, false},
      {"a bundle whose Info.plist names another executable",
       "named/Glowmark.app/Contents/MacOS/glowmark", nullptr, false, false},
      {"a bundle without Info.plist", "bare/Glowmark.app/Contents/MacOS/glowmark", nullptr, false,
       false},
      {"a bundle named by the environment, the executable elsewhere", "build/app/glowmark",
       "src/Glowmark.app", false, false},
      {"a bundle under /usr/local", "usr/local/Glowmark.app/Contents/MacOS/glowmark", nullptr, true,
       false},
      {"a bundle under /opt", "opt/Glowmark.app/Contents/MacOS/glowmark", nullptr, true, false},
  };
  // Other.app makes the user Applications folder exist, so the closing check that neither "bin"
  // nor "Glowmark.app" appears there shows nothing was copied in.
  makeBundle(userApps / "Other.app");
  makeBundle(root / "home/Downloads/Glowmark.app");
  writeText(root / "tools/bin/glowmark", "#!/bin/sh\n", fs::perms::owner_all);
  writeText(root / "tools/bin/notes.txt", "keep me");
  writeText(root / "loose/Glowmark.app/glowmark", "#!/bin/sh\n", fs::perms::owner_all);
  makeBundle(root / "named/Glowmark.app");
  writeText(root / "named/Glowmark.app/Contents/Info.plist", otherExecutablePlist);
  makeBundle(root / "bare/Glowmark.app");
  // Removing the plist that makeBundle wrote leaves the "bare" case: the bundle layout with no
  // Info.plist.
  fs::remove(root / "bare/Glowmark.app/Contents/Info.plist");
  makeBundle(root / "src/Glowmark.app");
  writeText(root / "build/app/glowmark", "#!/bin/sh\n", fs::perms::owner_all);
  makeBundle(root / "usr/local/Glowmark.app");
  makeBundle(root / "opt/Glowmark.app");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for this case only; a null bundleEnv leaves the variable unset, as the struct's comment
    // says.
    testsupport::ScopedEnv bundleEnv(
        "GLOWMARK_BUNDLE_PATH",
        c.bundleEnv ? std::optional<std::string>((root / c.bundleEnv).string()) : std::nullopt);
    const auto bundle = platform::Bundle::forExecutable(root / c.executable);
    // A "Do Not Move" answer for the one that is asked, so that nothing moves.
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();
    // Cases that must not be asked queue a "Move" answer, so an offer shown by mistake would move
    // the files and fail the existence check below.
    if (c.asked) {
      alerts->enqueueAnswer({platform::kAlertSecondButtonReturn});
    } else {
      answerMove();
    }
    EXPECT_EQ(isMovableBundle(*bundle), c.movable);
    EXPECT_EQ(runMoveOffer(services(bundle)),
              c.asked ? MoveOutcome::Declined : MoveOutcome::NotAsked);
    EXPECT_EQ(shown().size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(fs::exists(root / c.executable));
  }
  EXPECT_EQ(readText(root / "tools/bin/notes.txt"), "keep me");
  for (const char* name : {"bin", "Glowmark.app"}) {
    EXPECT_FALSE(fs::exists(userApps / name)) << name;
  }
  EXPECT_TRUE(logLines.empty());
  EXPECT_TRUE(relaunched.empty());
}

// The informative text adds the Downloads sentence only when the source is in Downloads and no
// password is needed. The password note replaces it when home/Applications is unwritable, or, if
// that folder is still to be made, when home is.
TEST_F(MoveTest, TheAlertNamesTheHomeFolderAndWhyToMove) {
  struct {
    const char* name;
    bool userFolderExists;
    const char* bundle;
    const char* unwritable;  // relative to the test's root; null: everything is writable
    const char* informative;
  } cases[] = {
      {"from Downloads", true, "home/Downloads/Glowmark.app", nullptr,
       "Please move this app to the Applications folder to make it work properly. This will keep "
       "your Downloads folder uncluttered."},
      {"from elsewhere, the folder still to be made", false, "src/Glowmark.app", nullptr,
       "Please move this app to the Applications folder to make it work properly."},
      {"the folder needs a password, even from Downloads", true, "home/Downloads/Glowmark.app",
       "home/Applications",
       "Please move this app to the Applications folder to make it work properly. Note that this "
       "will require an administrator password."},
      {"the folder to be made needs a password", false, "src/Glowmark.app", "home",
       "Please move this app to the Applications folder to make it work properly. Note that this "
       "will require an administrator password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no user Applications folder; notes.txt makes one that exists but holds
    // no bundle.
    fs::remove_all(userApps);
    if (c.userFolderExists) writeText(userApps / "notes.txt", "not a bundle");
    unwritable.clear();
    if (c.unwritable) unwritable.insert(root / c.unwritable);
    makeBundle(root / c.bundle);
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();

    EXPECT_EQ(offer(root / c.bundle), MoveOutcome::Declined);
    const auto alertsShown = shown();
    ASSERT_EQ(alertsShown.size(), 1u);
    const auto& alert = alertsShown[0];
    EXPECT_EQ(alert.messageText, "Move to Applications folder in your Home folder?");
    EXPECT_EQ(alert.informativeText, c.informative);
    ASSERT_EQ(alert.buttons().size(), 2u);
    EXPECT_EQ(alert.buttons()[0].title, "Move to Applications Folder");
    EXPECT_EQ(alert.buttons()[1].title, "Do Not Move");
    // Escape is the key equivalent of "Do Not Move", so pressing it declines.
    EXPECT_EQ(alert.buttons()[1].keyEquivalent, "\x1b");
    EXPECT_TRUE(alert.showsSuppressionButton);
    EXPECT_EQ(alert.suppressionButton.controlSize, platform::kControlSizeSmall);
    EXPECT_EQ(alert.suppressionButton.fontSize, platform::kSmallSystemFontSize);
    // Declining never creates the folder: it exists afterwards only when the case made it.
    EXPECT_EQ(fs::exists(userApps), c.userFolderExists) << "declining makes no folder";
  }
  // The application was brought to the front to ask.
  EXPECT_TRUE(workspace->isApplicationActive());
}

// The texts are looked up in the bundle's de.lproj/MoveApplication.strings; only two of the three
// texts are translated there.
TEST_F(MoveTest, TextsComeFromTheMoveApplicationTable) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  writeText(bundle / "Contents/Resources/de.lproj/MoveApplication.strings",
            "\"Move to Applications folder in your Home folder?\" = \"In den Programme-Ordner "
            "im Benutzerordner bewegen?\";\n"
            "\"Do Not Move\" = \"Nicht bewegen\";\n");
  testsupport::ScopedEnv language("LANGUAGE", "de");
  // LC_ALL is unset so that LANGUAGE alone picks the German table.
  testsupport::ScopedEnv lcAll("LC_ALL", std::nullopt);
  offer(bundle);
  const auto alertsShown = shown();
  ASSERT_EQ(alertsShown.size(), 1u);
  EXPECT_EQ(alertsShown[0].messageText, "In den Programme-Ordner im Benutzerordner bewegen?");
  EXPECT_EQ(alertsShown[0].buttons()[1].title, "Nicht bewegen");
  // Untranslated texts stay English.
  EXPECT_EQ(alertsShown[0].buttons()[0].title, "Move to Applications Folder");
}

// Three offers in a row: declined with the box off, declined with it on, then not asked at all.
TEST_F(MoveTest, DecliningWithTheBoxTickedSuppressesTheOfferForGood) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);

  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOff});
  EXPECT_EQ(offer(bundle), MoveOutcome::Declined);
  // An unticked box stores nothing under the suppression key.
  EXPECT_FALSE(defaults->objectForKey(kMoveAlertSuppressKey));

  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOn});
  EXPECT_EQ(offer(bundle), MoveOutcome::Declined);
  EXPECT_TRUE(defaults->boolForKey(kMoveAlertSuppressKey));

  // The third offer shows no alert, so the total stays at the two shown by the first two offers.
  EXPECT_EQ(offer(bundle), MoveOutcome::NotAsked);
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_TRUE(fs::exists(bundle));
}

// Without an alert presenter there is nobody to ask, and the bundle is neither asked about nor
// moved.
TEST_F(MoveTest, NobodyToAskMeansNoOffer) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  auto s = services(bundle);
  s.alerts = nullptr;
  EXPECT_EQ(runMoveOffer(s), MoveOutcome::NotAsked);
}

// The relaunch targets the copy in the user's Applications folder, and the Downloads copy must
// already be gone at that moment.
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

// An older copy at the destination is replaced, and its contents are expected in the trash rather
// than deleted.
TEST_F(MoveTest, AnOldCopyAtTheDestinationGoesToTheTrash) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  const fs::path destination = userApps / "Glowmark.app";
  makeBundle(destination);
  writeText(destination / "old-version", "1");
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_FALSE(fs::exists(destination / "old-version"));
  EXPECT_TRUE(fs::exists(destination / "Contents/MacOS/glowmark"));
  const fs::path trash = platform::xdgDataHome() / "Trash";
  bool trashed = false;
  // The trashed folder may get a name of its own, so it is found by its old-version file; its
  // .trashinfo must record the destination as the original Path.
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

// A process whose executable lies inside the destination (pid 777) marks the installed copy as
// running. Answering "Move" then starts that copy and leaves the source in place.
TEST_F(MoveTest, ACopyRunningAtTheDestinationIsStartedInstead) {
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  const fs::path destination = userApps / "Glowmark.app";
  const fs::path marker = root / "handed-over";
  makeBundle(destination, "echo started > '" + marker.string() + "'\n");
  // makeBundle's script writes the marker when the destination's executable runs, so waitForFile
  // proves the handover started it.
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

// Names in `folder` left over from a copy: hidden `.Name.app.new-*` / `.Name.app.old-*`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets ec and ends the loop at once, giving an empty list instead
  // of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Any hidden name counts, not only the .new-/.old- names the comment above mentions.
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// The names in `folder` (none when it does not exist).
std::set<fs::path> entriesIn(const fs::path& folder) {
  // Used to compare the trash before and after; a missing folder yields an empty set.
  std::set<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename());
  return names;
}

// A folder this process may not write is written through pkexec, in one authenticated step that
// copies beside the destination and swaps the copy in last: whatever fails, and wherever, the
// installed copy stays as it was unless the new one is complete.
TEST_F(MoveTest, ThePrivilegedCopyKeepsTheInstalledCopyUnlessTheNewOneIsComplete) {
  // Status 126 means the authentication was dismissed (Cancelled) and 127 that it was refused
  // (Failed). "mv:1" and "mv:2" fail the first or second move; with no installed copy there is
  // nothing to move aside, so "mv:1" is already the move of the new copy in.
  struct {
    const char* name;
    const char* status;  // FAKE_PKEXEC_STATUS: the authentication's answer
    const char* fail;    // FAKE_PKEXEC_FAIL: the steps that fail
    bool oldCopy;        // an installed copy is at the destination
    MoveOutcome outcome;
  } cases[] = {
      {"authentication dismissed", "126", "", true, MoveOutcome::Cancelled},
      {"authentication refused", "127", "", true, MoveOutcome::Failed},
      {"the copy fails", "", "cp", true, MoveOutcome::Failed},
      {"the copy differs from the source", "", "diff", true, MoveOutcome::Failed},
      {"moving the installed copy aside fails", "", "mv:1", true, MoveOutcome::Failed},
      {"moving the new copy in fails", "", "mv:2", true, MoveOutcome::Failed},
      {"moving the new copy in fails, nothing installed", "", "mv:1", false, MoveOutcome::Failed},
      {"making the folder fails", "", "mkdir", false, MoveOutcome::Failed},
      {"replacing an installed copy", "", "", true, MoveOutcome::Relaunching},
      {"a first install", "", "", false, MoveOutcome::Relaunching},
  };
  const fs::path bundle = root / "src/Glowmark.app";
  const fs::path destination = userApps / "Glowmark.app";
  // The destination folder is unwritable for every case, so each move goes through the fake
  // pkexec.
  unwritable.insert(userApps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty strings leave the fake pkexec's defaults, which the two success cases rely on.
    testsupport::ScopedEnv status("FAKE_PKEXEC_STATUS", c.status);
    testsupport::ScopedEnv fail("FAKE_PKEXEC_FAIL", c.fail);
    fs::remove_all(bundle);
    makeBundle(bundle);
    writeText(bundle / "new-version", "2");
    fs::remove_all(userApps);
    fs::create_directories(userApps);
    if (c.oldCopy) {
      makeBundle(destination);
      writeText(destination / "old-version", "1");
    }
    fs::remove(root / "pkexec.log");
    logLines.clear();
    relaunched.clear();
    alerts = std::make_shared<platform::SimulatedAlertPresenter>();
    answerMove();

    EXPECT_EQ(offer(bundle), c.outcome);
    // One authentication, whatever happens.
    EXPECT_EQ(readText(root / "pkexec.log"),
              "/bin/sh -c glowmark-move " + bundle.string() + " " + destination.string() + "\n");
    // No hidden staging or moved-aside folder may remain after any case, successful or not.
    EXPECT_TRUE(leftovers(userApps).empty()) << ::testing::PrintToString(leftovers(userApps));
    const auto alertsShown = shown();
    if (c.outcome == MoveOutcome::Relaunching) {
      EXPECT_EQ(readText(destination / "new-version"), "2");
      EXPECT_FALSE(fs::exists(destination / "old-version"));
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_EQ(relaunched, std::vector<fs::path>{destination});
      EXPECT_EQ(alertsShown.size(), 1u);
      continue;
    }
    // On any failure the source keeps the new version, and the destination is as before: the old
    // copy intact, or absent on a first install.
    EXPECT_TRUE(fs::exists(bundle / "new-version"));
    EXPECT_TRUE(relaunched.empty());
    if (c.oldCopy) {
      EXPECT_EQ(readText(destination / "old-version"), "1");
      EXPECT_FALSE(fs::exists(destination / "new-version"));
    } else {
      EXPECT_FALSE(fs::exists(destination));
    }
    // logLines[0] is the "Moving myself" line, so the failure or cancel message is the second. A
    // cancel shows only the offer; a failure adds an error alert.
    ASSERT_GE(logLines.size(), 2u);
    if (c.outcome == MoveOutcome::Cancelled) {
      EXPECT_EQ(logLines[1], "INFO -- Not moving because user canceled authorization");
      EXPECT_EQ(alertsShown.size(), 1u);
    } else {
      EXPECT_EQ(logLines[1], "ERROR -- Could not copy myself to " + destination.string() +
                                 " with authorization");
      ASSERT_EQ(alertsShown.size(), 2u);
      EXPECT_EQ(alertsShown[1].messageText, "Could not move to Applications folder");
    }
  }
}

// A named pipe is not copied, so the copy into the hidden staging folder fails before anything
// touches the installed copy.
TEST_F(MoveTest, AFailedCopyIsLoggedAndShownAndTheApplicationStays) {
  // A named pipe is not something a plain copy copies: the copy fails half-way.
  const fs::path bundle = root / "src/Glowmark.app";
  makeBundle(bundle);
  ASSERT_EQ(::mkfifo((bundle / "Contents/Resources/zz-pipe").c_str(), 0600), 0);
  const fs::path destination = userApps / "Glowmark.app";
  makeBundle(destination);
  writeText(destination / "old-version", "1");
  const fs::path trash = platform::xdgDataHome() / "Trash/files";
  const auto trashedBefore = entriesIn(trash);
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Failed);
  ASSERT_EQ(logLines.size(), 3u);
  // The staging folder's name ends in a generated suffix, so only its prefix is checked.
  EXPECT_TRUE(logLines[1].starts_with("ERROR -- Could not copy '" + bundle.string() + "' to '" +
                                      (userApps / ".Glowmark.app.new-").string()))
      << logLines[1];
  EXPECT_EQ(logLines[2], "ERROR -- Could not copy myself to " + destination.string());
  const auto alertsShown = shown();
  ASSERT_EQ(alertsShown.size(), 2u);
  EXPECT_EQ(alertsShown[1].messageText, "Could not move to Applications folder");
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(relaunched.empty());
  // The installed copy was not touched, and the half copy is gone.
  EXPECT_EQ(readText(destination / "old-version"), "1");
  EXPECT_TRUE(leftovers(userApps).empty());
  // An unchanged trash shows the installed copy is not trashed before the new copy is complete.
  EXPECT_EQ(entriesIn(trash), trashedBefore) << "nothing went to the trash";
}

TEST_F(MoveTest, AMountedImageIsLeftInPlaceAndDetachedAfterTheRelaunch) {
  const fs::path image = root / "media/Glowmark 1.0";
  const fs::path bundle = image / "Glowmark.app";
  makeBundle(bundle);
  // The image's partition is mounted with a space in its mount point.
  writeMountInfo("40 1 7:7 / " + (root / "media/Glowmark\\0401.0").string() +
                 " ro,relatime shared:5 - iso9660 /dev/loop7p1 ro\n");
  // In the mount line above, "\040" is mountinfo's escape for the space in "Glowmark 1.0". A
  // backing_file entry marks loop7 as a loop device attached to an image file.
  writeText(root / "sys/block/loop7/loop/backing_file", "/home/user/Glowmark.iso\n");
  // The device found is the partition that holds the bundle, not the whole loop device.
  EXPECT_EQ(diskImageDeviceOf(bundle, services(bundle).system), "/dev/loop7p1");
  answerMove();

  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_TRUE(fs::exists(bundle)) << "an image is detached, not emptied";
  EXPECT_TRUE(fs::exists(userApps / "Glowmark.app"));
  EXPECT_EQ(relaunched.size(), 1u);
  // Detaching runs in the background after the relaunch: first the partition is unmounted, then
  // the loop device is deleted.
  const fs::path record = root / "udisksctl.log";
  const std::string expected =
      "unmount --no-user-interaction -b /dev/loop7p1\n"
      "loop-delete --no-user-interaction -b /dev/loop7\n";
  // Polls until the record holds both commands in order; the output shows what was written if it
  // never does.
  EXPECT_TRUE(waitForFolderChange(root, [&] { return readText(record) == expected; }))
      << readText(record);
}

// The nested bundle is copied out, while its host bundle, which contains the source, stays where
// it was.
TEST_F(MoveTest, ANestedBundleIsCopiedButItsHostIsLeftAlone) {
  const fs::path host = root / "media/Host.app";
  const fs::path bundle = host / "Contents/Helpers/Glowmark.app";
  makeBundle(bundle);
  answerMove();
  EXPECT_EQ(offer(bundle), MoveOutcome::Relaunching);
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(userApps / "Glowmark.app/Contents/MacOS/glowmark"));
  EXPECT_EQ(logLines, Lines{"INFO -- Moving myself to the Applications folder"});
}

// Each text must come back unchanged after two shell levels: quoted inside a printf script that is
// quoted again for sh -c.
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
    // printf %s adds no newline, so the file has to equal the text byte for byte, including the
    // empty case.
    ASSERT_EQ(std::system(("/bin/sh -c " + shellQuote(script)).c_str()), 0);
    EXPECT_EQ(readText(file), text);
  }
  // Worked example: a quote inside closes the quoting, adds an escaped quote and reopens, so it's
  // becomes 'it' then \' then 's'.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

// The relaunch script polls every 0.1 s with kill -0 until pid 42 has exited, then starts the
// quoted executable. It runs in the background with all output discarded.
TEST(MoveFunctionsTest, ScriptsQuoteEveryPath) {
  EXPECT_EQ(relaunchScript(42, "/opt/It's.app/Contents/MacOS/glowmark"),
            "(while kill -0 42 >/dev/null 2>&1; do /bin/sleep 0.1; done; "
            "'/opt/It'\\''s.app/Contents/MacOS/glowmark') >/dev/null 2>&1 &");
  // With these arguments, the detach script waits 5 seconds and then runs umount on the partition
  // and losetup -d on the loop device, both paths quoted.
  EXPECT_EQ(detachScript("/dev/loop1p1", "/dev/loop1", 5, false),
            "(/bin/sleep 5 && umount '/dev/loop1p1' && losetup -d '/dev/loop1') >/dev/null "
            "2>&1 &");
}

}  // namespace
}  // namespace glowmark::movetest
