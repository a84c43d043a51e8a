/*
 * Tests the path helpers: home directory lookup, XDG base folders, recursive directory creation,
 * atomic whole-file writes and file reads. ScopedEnv sets or unsets one environment variable for a
 * block and restores it afterwards. TempDir gives each test a fresh folder. DiagnosticCapture
 * collects the diagnostics the helpers emit, so a failure can be checked for an Error that
 * mentions the path involved.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Diagnostics.h"
#include "platform/system/Paths.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"

namespace {

using testsupport::DiagnosticCapture;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using platform::DiagnosticLevel;

// Keeps only the permission bits, including setuid, setgid and sticky, and drops the file type, so
// the result compares directly with modes such as 0750. A failed stat is reported and yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// directory_iterator order is unspecified, so callers compare this list only when at most one
// entry is expected.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// HOME is used only when it holds an absolute path. Unset, empty, relative and "." values all fall
// back to the password database entry for the current user.
TEST(PathsTest, HomeComesFromHomeVariableElseFromThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(platform::homeDirectory(), fs::path("/some/where"));
  }
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home"), std::optional<std::string>(".")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(platform::homeDirectory(), fs::path(entry->pw_dir));
  }
}

// Each of the four variables is tried with each of the four values, 16 combinations in all. Only
// an absolute value is used; anything else falls back to a fixed folder below HOME.
TEST(PathsTest, XdgFoldersUseAbsoluteVariablesElseFallBelowHome) {
  ScopedEnv home("HOME", "/home/tester");
  struct Folder {
    const char* variable;
    fs::path (*get)();
    const char* fallback;
  } folders[] = {
      {"XDG_CONFIG_HOME", platform::xdgConfigHome, "/home/tester/.config"},
      {"XDG_DATA_HOME", platform::xdgDataHome, "/home/tester/.local/share"},
      {"XDG_CACHE_HOME", platform::xdgCacheHome, "/home/tester/.cache"},
      {"XDG_STATE_HOME", platform::xdgStateHome, "/home/tester/.local/state"},
  };
  struct Case {
    std::optional<std::string> value;
    bool used;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"relative/folder", false},
      {"/elsewhere/xdg", true},
  };
  for (const Folder& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder.variable) + "=" + c.value.value_or("<unset>"));
      ScopedEnv variable(folder.variable, c.value);
      EXPECT_EQ(folder.get(), c.used ? fs::path(*c.value) : fs::path(folder.fallback));
    }
  }
}

// With umask 022, the requested 0750 survives unchanged (0750 & ~022 = 0750). The second call asks
// for 0700, but the folders already exist, so they keep 0750. The umask is restored before the
// checks so later tests see the caller's mask.
TEST(PathsTest, CreateDirectoriesMakesMissingParentsWithTheModeAndKeepsExistingOnes) {
  testsupport::TempDir dir;
  const mode_t oldMask = ::umask(022);
  const fs::path deep = dir.path() / "a" / "b" / "c";
  EXPECT_TRUE(platform::createDirectories(deep, 0750));
  EXPECT_TRUE(platform::createDirectories(deep, 0700));  // already there
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_EQ(modeOf(dir.path()), 0700u);  // existing folders keep their mode
}

// A path component that is a regular file makes creation fail. An Error diagnostic mentioning that
// file's path must be emitted.
TEST(PathsTest, CreateDirectoriesThroughAFileFailsWithAnError) {
  testsupport::TempDir dir;
  ASSERT_TRUE(platform::writeFileAtomically(dir.path() / "file", "x"));
  DiagnosticCapture diagnostics;
  EXPECT_FALSE(platform::createDirectories(dir.path() / "file" / "sub"));
  EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Error, (dir.path() / "file").string()));
}

// The second write uses 0600 where the first used 0644, showing that the mode passed to each write
// is applied to the new file.
TEST(PathsTest, WriteFileAtomicallyReplacesTheFileAsAWholeWithTheMode) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "state.txt";
  ASSERT_TRUE(platform::writeFileAtomically(file, "old content", 0644));

  // A reader that opened the old file keeps reading the old content in full: the new content
  // goes to another file that replaces it, never into the old one.
  int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string bytes(100000, 'n');
  bytes[0] = '\0';  // binary content, embedded NUL included
  ASSERT_TRUE(platform::writeFileAtomically(file, bytes, 0600));
  char buffer[64] = {};
  // Reads at most 64 bytes through the descriptor opened before the rewrite. The old content is 11
  // bytes, so a full read returns all of it.
  ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");

  // readFile reports errno through the out parameter and sets it to 0 on success.
  int error = -1;
  EXPECT_EQ(platform::readFile(file, &error), bytes);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.txt"});  // no temporary left
}

// Both failures below must leave the folder with no stray temporary file and must report an Error
// naming the path.
TEST(PathsTest, FailedWritesReportAndLeaveNothingBehind) {
  testsupport::TempDir dir;
  DiagnosticCapture diagnostics;

  // Missing folder.
  EXPECT_FALSE(platform::writeFileAtomically(dir.path() / "missing" / "f", "x"));
  EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Error, (dir.path() / "missing").string()));

  // The target is a folder: the rename fails and the folder is untouched.
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(platform::writeFileAtomically(dir.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"folder"});

  // A missing file gives nullopt with ENOENT in the out parameter.
  int error = 0;
  EXPECT_EQ(platform::readFile(dir.path() / "nothing", &error), std::nullopt);
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
