/*
 * Checks that the storage layer and the `Utility` file helpers create the SDK directory, its
 * parent, the database, the tag file and nested folders owner-only even under a 022 umask. It also
 * checks that wider modes found on existing entries are narrowed at startup with one warning each,
 * while a file reached through a symbolic link keeps its mode. Each test first saves one log
 * through a scoped `LogDBStorage`, then reads modes with `lstat`. The fixture's `ScopedUmask`
 * member sets the mask when the fixture is constructed and restores it when the fixture is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "support/ModelFixtures.h"
#include "support/StorageFixture.h"

namespace {

using beacon::LogLevel;
using beacon::Utility;
namespace fs = std::filesystem;

// Sets the process's file-creation mask for a test and restores it.
class ScopedUmask {
 public:
  // `umask` returns the previous mask, which is kept so the destructor can put it back. Copying is
  // deleted so the mask is restored exactly once.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// `lstat` reports a symbolic link's own mode rather than its target's. On failure it returns
// 07777, which no case expects, so a missing entry fails the comparison instead of passing.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

class StoragePermissionsTest : public testsupport::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    testsupport::registerAllArchiveClasses();
  }

  std::shared_ptr<beacon::StartServiceLog> makeLog() {
    auto log = std::make_shared<beacon::StartServiceLog>();
    log->setServices(std::vector<std::string>{"Analytics"});
    log->setTimestamp(testsupport::fixedTime());
    log->setDevice(testsupport::makeDevice());
    return log;
  }

  // A wide umask, as a desktop session often has, must not widen what the SDK creates.
  ScopedUmask umask_{022};
};

TEST_F(StoragePermissionsTest, TheStoreAndEverythingTheSdkCreatesAreForTheOwnerOnly) {
  {
    // The storage is scoped so that it is destroyed before any mode is read.
    beacon::LogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(makeLog(), "group", 1));
  }
  // The third argument is false here and true on the next line, so both ways of writing a file are
  // checked.
  ASSERT_TRUE(Utility::createFileAtPathComponent("in-place/file", beacon::Bytes{'a'}, false, true));
  ASSERT_TRUE(Utility::createFileAtPathComponent("atomic/file", beacon::Bytes{'b'}, true, true));
  ASSERT_TRUE(Utility::createDirectoryForPathComponent("folder/inner"));

  // The parent of the SDK directory is also expected at 0700, so the directories above it are
  // created owner-only as well.
  const fs::path dir = Utility::beaconDirectoryURL();
  struct Case {
    fs::path path;
    mode_t mode;
  } cases[] = {
      {dir.parent_path(), 0700},    {dir, 0700},
      {dir / "Logs.sqlite", 0600},  {dir / "CACHEDIR.TAG", 0600},
      {dir / "in-place", 0700},     {dir / "in-place/file", 0600},
      {dir / "atomic/file", 0600},  {dir / "folder", 0700},
      {dir / "folder/inner", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(modeOf(c.path), c.mode);
  }
}

TEST_F(StoragePermissionsTest, WiderPermissionsFoundAtStartAreNarrowedAndLogged) {
  const fs::path dir = Utility::beaconDirectoryURL();
  {
    beacon::LogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(makeLog(), "group", 1));
  }
  // These entries are made with the standard library under the 022 umask; the `chmod` loop below
  // then gives each case its exact starting mode.
  fs::create_directories(dir / "sub");
  { std::ofstream(dir / "sub/file") << "x"; }
  { std::ofstream(dir / "private") << "x"; }
  testsupport::TempDir outside;
  const fs::path target = outside.path() / "shared";
  { std::ofstream(target) << "x"; }
  // The link points outside the SDK directory, and its target's case expects 0644 to stay
  // unchanged.
  fs::create_symlink(target, dir / "link");

  // As an earlier version or a wide umask left them.
  struct Case {
    fs::path path;
    mode_t before;
    mode_t after;
  } cases[] = {
      {dir, 0755, 0700},
      {dir / "Logs.sqlite", 0644, 0600},
      {dir / "sub", 0777, 0700},
      {dir / "sub/file", 0666, 0600},
      {dir / "private", 0600, 0600},
      {target, 0644, 0644},  // behind a symbolic link: not the SDK's to change
  };
  for (const auto& c : cases)
    ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0) << c.path;

  // A new storage must still count the one saved log, so narrowing keeps the data.
  Utility::resetBeaconDirectory();
  beacon::LogDBStorage storage;
  EXPECT_EQ(storage.countLogs(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(modeOf(c.path), c.after);
    // For `Logs.sqlite` this yields "`<path>` was accessible to others (mode 0644); narrowed to
    // 0600.", since `{:04o}` pads octal to four digits.
    const std::string warning = c.path.string() + " was accessible to others";
    if (c.before != c.after) {
      EXPECT_TRUE(logged(LogLevel::Warning, fmt::format("{} (mode {:04o}); narrowed to {:04o}.",
                                                        warning, c.before, c.after)));
    } else {
      // An absent message cannot be awaited the way `logged()` waits, so `settle()` runs before
      // the count is taken.
      settle();
      EXPECT_EQ(logs_->count(LogLevel::Warning, warning), 0u);
    }
  }
}

}  // namespace
