/*
 * Exercises the user-defaults store through its two backends: the file backend, which keeps a
 * property-list file, and the in-memory backend, which counts saves, keeps what was stored and can
 * be made to fail. The tests cover a full round trip of every value kind across a reopen, typed
 * getter conversions, skipped saves for changes that change nothing, and a failed save recovered
 * by the next write. They also cover damaged or unsuitable files moved aside under clock-stamped
 * names, refused characters, concurrent writers and the process-wide standard store. A manual
 * clock fixes time-stamped names, and captured diagnostics confirm warnings and errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/UserDefaults.h"
#include "platform/system/UserDefaultsFile.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"

namespace {

using testsupport::DiagnosticCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DiagnosticLevel;
using platform::FileUserDefaultsBackend;
using platform::InMemoryUserDefaultsBackend;
using platform::UserDefaults;
using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Date;
using platform::plist::Dictionary;
using platform::plist::Value;

// Installs a clock for the duration of a test.
class ScopedClock {
 public:
  // Makes the manual clock the shared clock, so the time-stamped names built while it is installed
  // are known in advance.
  explicit ScopedClock(Date now) : clock_(std::make_shared<platform::ManualClock>(now)) {
    platform::Clock::setShared(clock_);
  }
  // Resets the shared clock so later tests do not inherit the fixed time.
  ~ScopedClock() { platform::Clock::resetShared(); }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
};

// Masking with 07777 keeps only the permission bits and drops the file-type bits, so the result
// compares directly with 0600 or 0700; a failed stat is reported as a test failure.
mode_t storedFileMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each call builds a new backend over the path, so the returned store reflects what earlier stores
// wrote to the file.
UserDefaults fileDefaults(const fs::path& file) {
  return UserDefaults(std::make_shared<FileUserDefaultsBackend>(file));
}

// One entry per value kind, including non-ASCII and XML-special text, a byte of 255, a
// millisecond-precision date and an empty nested array, so the round trip checks escaping and
// precision.
Dictionary everyKindOfDefault() {
  return Dictionary{
      {"flag", true},
      {"count", std::int64_t{-42}},
      {"ratio", 0.1},
      {"name", "Grüße <&>"},
      {"blob", Data{0, 1, 2, 255}},
      {"when", Date{1706745599123ms}},
      {"list", Array{1, "two", Array{}}},
      {"nested", Dictionary{{"inner", Dictionary{{"x", 1.5}}}}},
  };
}

TEST(UserDefaultsTest, ValuesSurviveARestartInTheFile) {
  testsupport::TempDir dir;
  // The domain folder does not exist yet, so the first write must create it; its mode is checked
  // at the end.
  const fs::path file = dir.path() / "com.example.App" / "com.example.App.plist";
  {
    UserDefaults defaults(std::make_shared<FileUserDefaultsBackend>(file));
    EXPECT_TRUE(defaults.keys().empty());  // no file yet: empty
    for (const auto& [key, value] : everyKindOfDefault())
      defaults.setObject(value, key);
    // A key set and then removed must not reappear after reopening.
    defaults.setObject("gone soon", "temporary");
    defaults.removeObject("temporary");
  }
  // The first store has been destroyed; the reopened one sees only what reached the file.
  UserDefaults reopened(std::make_shared<FileUserDefaultsBackend>(file));
  EXPECT_EQ(reopened.dictionaryRepresentation(), everyKindOfDefault());
  // Both the file and the folder created for it must be readable by the owner only.
  EXPECT_EQ(storedFileMode(file), 0600u);
  EXPECT_EQ(storedFileMode(file.parent_path()), 0700u);
}

TEST(UserDefaultsTest, TypedGettersConvertAndDefault) {
  UserDefaults defaults(std::make_shared<InMemoryUserDefaultsBackend>(Dictionary{
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"int", -7},
      {"real", 2.9},
      {"negativeReal", -2.9},
      {"hugeReal", 1e300},
      {"nan", std::nan("")},
      {"YES", "YES"},
      {"yes", " yes "},
      {"TRUE", "TRUE"},
      {"one", "1"},
      {"no", "NO"},
      {"numeric", "42"},
      {"realText", " 3.75 "},
      {"words", "hello"},
      {"data", Data{1}},
      {"list", Array{1}},
  }));
  // Expected results of the four typed getters for each key; an absent key and the data and list
  // values give false, 0, 0 and no string.
  struct Case {
    const char* key;
    bool b;
    std::int64_t i;
    double d;
    std::optional<std::string> s;
  } cases[] = {
      {"absent", false, 0, 0, std::nullopt},
      {"true", true, 1, 1, "1"},
      {"false", false, 0, 0, "0"},
      {"zero", false, 0, 0, "0"},
      {"int", true, -7, -7, "-7"},
      {"real", true, 2, 2.9, "2.9"},
      {"negativeReal", true, -2, -2.9, "-2.9"},
      {"hugeReal", true, std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300"},
      {"YES", true, 0, 0, "YES"},
      {"yes", true, 0, 0, " yes "},
      {"TRUE", true, 0, 0, "TRUE"},
      {"one", true, 1, 1, "1"},
      {"no", false, 0, 0, "NO"},
      {"numeric", true, 42, 42, "42"},
      {"realText", true, 3, 3.75, " 3.75 "},
      {"words", false, 0, 0, "hello"},
      {"data", false, 0, 0, std::nullopt},
      {"list", false, 0, 0, std::nullopt},
  };
  // Reals truncate toward zero for integers (2.9 gives 2, -2.9 gives -2) and 1e300 clamps to the
  // largest int64; numeric text is parsed after trimming (" 3.75 " gives 3 and 3.75) while
  // stringForKey keeps the spaces; YES, yes and TRUE are true as bools but read 0 as numbers,
  // whereas "1" reads 1 everywhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(defaults.boolForKey(c.key), c.b);
    EXPECT_EQ(defaults.integerForKey(c.key), c.i);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.key), c.d);
    EXPECT_EQ(defaults.stringForKey(c.key), c.s);
  }
  // NaN reads as 0 through the integer getter.
  EXPECT_EQ(defaults.integerForKey("nan"), 0);

  // The container getters return a value only on an exact type match: numeric text is not an
  // array, and a list is not a dictionary.
  EXPECT_EQ(defaults.arrayForKey("list"), Array{1});
  EXPECT_EQ(defaults.arrayForKey("numeric"), std::nullopt);
  EXPECT_EQ(defaults.arrayForKey("absent"), std::nullopt);
  EXPECT_EQ(defaults.dataForKey("data"), Data{1});
  EXPECT_EQ(defaults.dataForKey("words"), std::nullopt);
  EXPECT_EQ(defaults.dictionaryForKey("list"), std::nullopt);

  // The typed setters store plain values of their own kind, which objectForKey returns unchanged.
  defaults.setBool(true, "b");
  defaults.setInteger(5, "i");
  defaults.setDouble(0.5, "d");
  EXPECT_EQ(defaults.objectForKey("b"), Value(true));
  EXPECT_EQ(defaults.objectForKey("i"), Value(5));
  EXPECT_EQ(defaults.objectForKey("d"), Value(0.5));
}

TEST(UserDefaultsTest, InMemoryBackendStandsForTheFileAndSkipsChangesThatChangeNothing) {
  auto backend = std::make_shared<InMemoryUserDefaultsBackend>();
  {
    UserDefaults first(backend);
    first.setObject("a", "k");
    first.setObject("a", "k");  // same value
    // Setting an equal value, removing an absent key and setting nullopt on an absent key all
    // change nothing, so only the first set counts as a save.
    first.removeObject("absent");
    first.setObject(std::nullopt, "absent");
    EXPECT_EQ(backend->saveCount(), 1);
    // Equality is by value, so an equal nested dictionary also skips the save.
    first.setObject(Dictionary{{"x", 1}}, "d");
    first.setObject(Dictionary{{"x", 1}}, "d");
    EXPECT_EQ(backend->saveCount(), 2);
    // Removing a key that exists is a real change and saves.
    first.removeObject("k");
    EXPECT_EQ(backend->saveCount(), 3);
  }
  // A second store over the same backend starts from what the first one saved, as if it reopened
  // the file.
  UserDefaults second(backend);
  EXPECT_EQ(second.dictionaryRepresentation(), (Dictionary{{"d", Dictionary{{"x", 1}}}}));
  EXPECT_EQ(second.keys(), std::vector<std::string>{"d"});
}

TEST(UserDefaultsTest, AFailedWriteIsReportedAndTheNextWritePersistsEverything) {
  auto backend = std::make_shared<InMemoryUserDefaultsBackend>();
  UserDefaults defaults(backend);
  // From here on every save fails; the change is still applied in memory and an error is reported.
  backend->setFailSaves(true);
  {
    DiagnosticCapture diagnostics;
    defaults.setInteger(1, "lost?");
    EXPECT_NE(diagnostics.first(DiagnosticLevel::Error), "");
  }
  EXPECT_EQ(defaults.integerForKey("lost?"), 1);  // still changed in memory
  EXPECT_TRUE(backend->stored().empty());

  backend->setFailSaves(false);
  // The next successful save writes the whole dictionary, so the key whose save failed is
  // persisted along with the new one.
  defaults.setInteger(2, "next");
  EXPECT_EQ(backend->stored(), (Dictionary{{"lost?", 1}, {"next", 2}}));
}

TEST(UserDefaultsTest, ADamagedFileIsMovedAsideNeverOverwrittenAndTheStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not XML", "\x01\x02 garbage"},
      {"not a dictionary", platform::plist::toXml(Array{1, 2})},
  };
  // Fixes the time so the name the damaged file is moved to can be predicted.
  ScopedClock clock(Date{1706745599s});  // 2024-01-31T23:59:59Z
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "prefs.plist";
    // The aside name appends ".damaged-" and the clock's UTC time to the file name; a second
    // damaged file in the same second gets a "-2" suffix rather than replacing the first.
    const fs::path aside = dir.path() / "prefs.plist.damaged-20240131T235959Z";
    const fs::path asideAgain = dir.path() / "prefs.plist.damaged-20240131T235959Z-2";

    // The same bad content is written twice: the first open moves it to aside, and the second open
    // to asideAgain because aside is taken.
    for (const fs::path& expectedAside : {aside, asideAgain}) {
      // The file has to be written again on each pass because the previous open moved it away.
      ASSERT_TRUE(platform::writeFileAtomically(file, c.content));
      DiagnosticCapture diagnostics;
      UserDefaults defaults = fileDefaults(file);
      const std::string warning = diagnostics.first(DiagnosticLevel::Warning);
      EXPECT_NE(warning.find(file.string()), std::string::npos) << warning;
      EXPECT_NE(warning.find(expectedAside.string()), std::string::npos) << warning;
      EXPECT_TRUE(defaults.keys().empty());
      // The damaged file is moved, not rewritten, so the original path stays empty until the next
      // write.
      EXPECT_FALSE(fs::exists(file));

      defaults.setObject("fresh", "key");
      // The new write lands at the original path, and a fresh store reads it back.
      EXPECT_EQ(fileDefaults(file).dictionaryRepresentation(), (Dictionary{{"key", "fresh"}}));
    }
    // Both damaged files are kept as they were.
    EXPECT_EQ(platform::readFile(aside), c.content);
    EXPECT_EQ(platform::readFile(asideAgain), c.content);
  }
}

TEST(UserDefaultsTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
  // Each case puts something in place of the preferences file: before, a named pipe blocked the
  // start for good and a link to an endless device read until memory ran out.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* problem;
  } cases[] = {
      {"named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "a named pipe, not a regular file"},
      {"link to an endless device",
       [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       "a character device, not a regular file"},
      {"folder", [](const fs::path& file) { fs::create_directory(file); },
       "a folder, not a regular file"},
      {"one byte over the limit",
       [](const fs::path& file) {
         { std::ofstream(file) << platform::plist::toXml(Dictionary{{"k", 1}}); }
         // The valid document is padded one byte past the limit, so only its size makes it
         // unreadable.
         fs::resize_file(file, platform::kMaxStoredFileSize + 1);
       },
       "more than the limit of 8388608"},
  };
  ScopedClock clock(Date{1706745599s});  // 2024-01-31T23:59:59Z
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "prefs.plist";
    const fs::path aside = dir.path() / "prefs.plist.damaged-20240131T235959Z";
    // The kind is read with symlink_status, so a link is recorded as a link rather than as what it
    // points to.
    c.make(file);
    const auto kind = fs::symlink_status(file).type();

    DiagnosticCapture diagnostics;
    UserDefaults defaults = fileDefaults(file);
    const std::string warning = diagnostics.first(DiagnosticLevel::Warning);
    // The warning names both the reason and the place the entry was moved to.
    EXPECT_NE(warning.find(c.problem), std::string::npos) << warning;
    EXPECT_NE(warning.find(aside.string()), std::string::npos) << warning;
    EXPECT_TRUE(defaults.keys().empty());
    // Moved aside as it was (a link stays a link, its target untouched).
    EXPECT_EQ(fs::symlink_status(aside).type(), kind);
    // symlink_status does not follow links, so this checks that the entry itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

    defaults.setObject("fresh", "key");
    // The new write creates a regular file even where a pipe, link or folder stood.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(fileDefaults(file).dictionaryRepresentation(), (Dictionary{{"key", "fresh"}}));
  }
}

TEST(UserDefaultsTest, AFileExactlyAtTheSizeLimitOrBehindALinkIsRead) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "prefs.plist";
  std::string xml = platform::plist::toXml(Dictionary{{"k", "v"}});
  // Trailing newlines pad the document to exactly kMaxStoredFileSize bytes, which must still be
  // read, so the limit is inclusive.
  xml.resize(platform::kMaxStoredFileSize, '\n');  // blank lines after the document
  ASSERT_TRUE(platform::writeFileAtomically(file, xml));
  const fs::path link = dir.path() / "linked.plist";
  // A link to a regular file is followed, unlike the link to a device in the previous test.
  fs::create_symlink(file, link);

  DiagnosticCapture diagnostics;
  EXPECT_EQ(fileDefaults(file).dictionaryRepresentation(), (Dictionary{{"k", "v"}}));
  EXPECT_EQ(fileDefaults(link).dictionaryRepresentation(), (Dictionary{{"k", "v"}}));
  EXPECT_EQ(diagnostics.first(DiagnosticLevel::Warning), "");
  EXPECT_EQ(fs::file_size(file), platform::kMaxStoredFileSize);
}

TEST(UserDefaultsTest, WhatTheFileCannotCarryIsRefusedAndTheRestPersists) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "prefs.plist";
  UserDefaults defaults = fileDefaults(file);
  defaults.setObject("kept", "name");

  // Each value below must be refused as a whole, with an error naming the first offending
  // character or the invalid UTF-8 and whether it sits in the key or the value.
  struct Case {
    const char* name;
    std::string key;
    Value value;
    const char* problem;
  } cases[] = {
      {"control character in a string", "name", Value("new\x01"), "the value holds U+0001"},
      {"deep in a value", "list", Array{Dictionary{{"k", "\x1B[0m"}}}, "the value holds U+001B"},
      {"in a key", "bad\x07key", Value(1), "the key holds U+0007"},
      {"invalid UTF-8 in a key", "caf\xE9", Value(1), "the key holds invalid UTF-8"},
      {"invalid UTF-8 in a nested key", "nested", Dictionary{{"caf\xE9", 1}, {"caf\xE8", 2}},
       "the value holds invalid UTF-8 in a key"},
      {"NUL", "name", Value(std::string("a\0b", 3)), "the value holds U+0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticCapture diagnostics;
    defaults.setObject(c.value, c.key);
    EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Error, c.problem))
        << diagnostics.first(DiagnosticLevel::Error);
    // After every refused case memory still holds exactly the one good entry, even where the bad
    // value would have replaced it.
    EXPECT_EQ(defaults.dictionaryRepresentation(), (Dictionary{{"name", "kept"}}));
  }

  // Invalid UTF-8 is kept in memory and written as U+FFFD, like any other text reader would.
  defaults.setObject("caf\xE9", "latin1");
  // Tab, CR and LF are control characters that are accepted and survive the round trip unchanged.
  defaults.setObject("tab\tand\r\nreturn", "text");
  const Dictionary stored = fileDefaults(file).dictionaryRepresentation();
  EXPECT_EQ(stored,
            (Dictionary{
                {"name", "kept"}, {"latin1", "caf\xEF\xBF\xBD"}, {"text", "tab\tand\r\nreturn"}}));
}

TEST(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "concurrent.plist";
  constexpr int kThreads = 8;
  constexpr int kKeys = 100;
  {
    UserDefaults defaults = fileDefaults(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // All threads share one store by reference and write distinct keys, so a lost update shows
      // up as a missing key or a wrong value, for example 3007 under "t3-7".
      threads.emplace_back([&defaults, t] {
        for (int k = 0; k < kKeys; ++k) {
          defaults.setInteger(t * 1000 + k, "t" + std::to_string(t) + "-" + std::to_string(k));
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
  }
  UserDefaults reopened = fileDefaults(file);
  // All 800 keys (8 threads of 100) must be in the file once the store is destroyed.
  ASSERT_EQ(reopened.keys().size(), static_cast<std::size_t>(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(reopened.integerForKey("t" + std::to_string(t) + "-" + std::to_string(k)),
                t * 1000 + k);
    }
  }
}

TEST(UserDefaultsTest, StandardStoreIsFiledUnderTheMainBundleIdentifier) {
  platform::Bundle::setMain(
      platform::Bundle::inMemory(Dictionary{{"CFBundleIdentifier", "com.example.Standard"}}));
  // Dropping any cached standard store makes the next standard() build one from the new main
  // bundle.
  UserDefaults::resetStandard();
  // The standard file sits in the XDG config folder, inside a folder and file named after the
  // bundle identifier.
  const fs::path file =
      platform::xdgConfigHome() / "com.example.Standard" / "com.example.Standard.plist";

  std::shared_ptr<UserDefaults> standard = UserDefaults::standard();
  // standard() returns the same shared instance until it is reset.
  EXPECT_EQ(UserDefaults::standard(), standard);
  standard->setObject("remembered", "greeting");
  EXPECT_TRUE(fs::exists(file));

  UserDefaults::resetStandard();
  EXPECT_NE(UserDefaults::standard(), standard);
  // A fresh standard store reads what the old one wrote to the file.
  EXPECT_EQ(UserDefaults::standard()->stringForKey("greeting"), "remembered");

  auto installed = std::make_shared<UserDefaults>(std::make_shared<InMemoryUserDefaultsBackend>());
  UserDefaults::setStandard(installed);
  EXPECT_EQ(UserDefaults::standard(), installed);

  // Other domains sit beside it; a domain cannot name a file outside the folder.
  UserDefaults::forDomain("com.example.Other")->setBool(true, "x");
  // Even with an in-memory standard store installed, forDomain writes a file inside the standard
  // domain's folder.
  EXPECT_TRUE(fs::exists(file.parent_path() / "com.example.Other.plist"));
  {
    DiagnosticCapture diagnostics;
    // A domain holding "../" is rewritten so its file stays in the folder, and a warning is
    // issued.
    const fs::path escaped = FileUserDefaultsBackend::fileForDomain("com.example.Standard", "../x");
    EXPECT_EQ(escaped.parent_path(), file.parent_path());
    EXPECT_NE(diagnostics.first(DiagnosticLevel::Warning), "");
  }

  // Restores the global store and bundle so other tests start without them.
  UserDefaults::resetStandard();
  platform::Bundle::resetMain();
}

}  // namespace
