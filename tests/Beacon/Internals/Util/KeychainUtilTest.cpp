/*
 * Tests the secret store at two levels: KeychainUtil, which stores, reads, deletes and clears
 * strings by key and service and logs each outcome with its status code, and
 * platform::FileKeychain, which keeps each service's items in a "<service>.plist" file inside one
 * folder. The KeychainUtil tests use the keychain_ that SdkFixture provides; its failWith makes
 * the store fail with a chosen status. The FileKeychain tests build stores in temporary folders
 * and inspect the files directly. They cover persistence, owner-only permissions, entries the
 * store must carry over untouched, and damaged or odd files it must move aside.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Beacon/Internals/Util/KeychainUtil.h"
#include "platform/system/Keychain.h"
#include "platform/system/KeychainFile.h"
#include "platform/system/Paths.h"
#include "support/LogCapture.h"
#include "support/PlatformScopes.h"
#include "support/SdkFixture.h"
#include "support/TempHome.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

class KeychainUtilTest : public testsupport::SdkFixture {};

// storeString takes the value first and the key second. A second store under the same key must
// replace the value rather than fail as a duplicate, and each store logs its own verbose line, so
// the count is 2.
TEST_F(KeychainUtilTest, StoringAnExistingKeyReplacesIt) {
  LogCapture logs;
  EXPECT_TRUE(KeychainUtil::storeString("first", "account"));
  EXPECT_TRUE(KeychainUtil::storeString("second", "account"));
  EXPECT_EQ(KeychainUtil::stringForKey("account"), "second");
  EXPECT_TRUE(
      logs.waitForCount(LogLevel::Verbose, "Stored a string with key='account', service='", 2));
}

// The status out-parameter must receive kKeychainItemNotFound, and the warning must name the
// default service and end with the code as -25300; deleting an absent key also answers nothing.
TEST_F(KeychainUtilTest, MissingItemsAnswerNothingWithTheStatus) {
  LogCapture logs;
  std::int32_t status = 0;
  EXPECT_FALSE(KeychainUtil::stringForKey("absent", &status));
  EXPECT_EQ(status, platform::kKeychainItemNotFound);
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Warning, "Failed to retrieve item with key='absent', service='" +
                                          KeychainUtil::defaultServiceName() +
                                          "' from keychain. OS Status code -25300"));
  EXPECT_FALSE(KeychainUtil::deleteStringForKey("absent"));
}

// clear() with no service empties only the default service, so "b" disappears while the "a" stored
// under "another.service" survives; deleteStringForKey answers the value it removed.
TEST_F(KeychainUtilTest, DeleteAnswersTheOldValueAndClearEmptiesTheService) {
  ASSERT_TRUE(KeychainUtil::storeString("v1", "a"));
  ASSERT_TRUE(KeychainUtil::storeString("v2", "b"));
  ASSERT_TRUE(KeychainUtil::storeString("other", "a", "another.service"));
  EXPECT_EQ(KeychainUtil::deleteStringForKey("a"), "v1");
  EXPECT_FALSE(KeychainUtil::stringForKey("a"));
  EXPECT_TRUE(KeychainUtil::clear());
  EXPECT_FALSE(KeychainUtil::stringForKey("b"));
  std::int32_t status = 0;
  EXPECT_EQ(KeychainUtil::stringForKey("a", "another.service", &status), "other");
}

// With failWith(kKeychainIO) in force, storeString must return false and warn. The warning is
// checked in two pieces because the service name sits between them.
TEST_F(KeychainUtilTest, StoreFailureIsReportedWithTheStatus) {
  LogCapture logs;
  keychain_->failWith(platform::kKeychainIO);
  EXPECT_FALSE(KeychainUtil::storeString("v", "k"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning, "Failed to store item with key='k', service='"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning, "' to keychain. OS Status code -36"));
}

class FileKeychainTest : public testsupport::SdkFixture {};

// The first instance is destroyed at the end of the block, so the reopened one can only find the
// item through what reached disk. A second add of the same service and account answers
// kKeychainDuplicateItem, and the bytes stay {1, 2, 3}.
TEST_F(FileKeychainTest, ItemsSurviveARestartInOwnerOnlyFiles) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "Keychain";
  {
    platform::FileKeychain keychain(folder);
    EXPECT_EQ(keychain.add({"svc", "acct", {1, 2, 3}}), platform::kKeychainSuccess);
    EXPECT_EQ(keychain.add({"svc", "acct", {4}}), platform::kKeychainDuplicateItem);
  }
  platform::FileKeychain reopened(folder);
  std::vector<std::uint8_t> data;
  EXPECT_EQ(reopened.copyMatching("svc", "acct", &data), platform::kKeychainSuccess);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(reopened.copyMatching("svc", "other", &data), platform::kKeychainItemNotFound);

  // The store file must be 0600 and the folder the store created 0700; masking with 0777 drops the
  // file type bits from st_mode.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "svc.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(reopened.remove("svc", std::string("acct")), platform::kKeychainSuccess);
  EXPECT_EQ(reopened.remove("svc", std::string("acct")), platform::kKeychainItemNotFound);
}

// A store that cannot be parsed must not block writing: add succeeds, and the broken file is
// renamed to "svc.plist.damaged-" plus a suffix, exactly once, instead of being overwritten.
TEST_F(FileKeychainTest, ADamagedStoreIsMovedAsideNotOverwritten) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir.path() / "svc.plist") << "<plist><dict><key>broken"; }
  platform::FileKeychain keychain(dir.path());
  EXPECT_EQ(keychain.add({"svc", "acct", {9}}), platform::kKeychainSuccess);
  int damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("svc.plist.damaged-")) ++damaged;
  }
  EXPECT_EQ(damaged, 1);
}

// Each case plants something at the store path that must not be read as a store: a FIFO, a
// symbolic link whose target is a character device (so the check looks through the link), and a
// file one byte over kMaxStoredFileSize. Reading answers not found with a warning naming the
// problem. Adding then moves it aside and writes a fresh store.
TEST_F(FileKeychainTest, AnythingButARegularFileWithinTheLimitIsMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* problem;
  } cases[] = {
      {"named pipe",
       [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "a named pipe, not a regular file"},
      {"link to an endless device",
       [](const std::filesystem::path& file) {
         std::filesystem::create_symlink("/dev/zero", file);
       },
       "a character device, not a regular file"},
      {"one byte over the limit",
       [](const std::filesystem::path& file) {
         { std::ofstream(file) << "<plist><dict/></plist>"; }
         std::filesystem::resize_file(file, platform::kMaxStoredFileSize + 1);
       },
       "more than the limit of 8388608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    c.make(dir.path() / "svc.plist");
    testsupport::DiagnosticCapture diagnostics;
    platform::FileKeychain keychain(dir.path());
    std::vector<std::uint8_t> data;
    EXPECT_EQ(keychain.copyMatching("svc", "acct", &data), platform::kKeychainItemNotFound);
    // On failure the first captured warning is printed, showing the wording the store actually
    // used.
    EXPECT_TRUE(diagnostics.has(platform::DiagnosticLevel::Warning, c.problem))
        << diagnostics.first(platform::DiagnosticLevel::Warning);
    EXPECT_EQ(keychain.add({"svc", "acct", {7}}), platform::kKeychainSuccess);
    EXPECT_EQ(keychain.copyMatching("svc", "acct", &data), platform::kKeychainSuccess);
    EXPECT_EQ(data, std::vector<std::uint8_t>{7});
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("svc.plist.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1);
  }
}

// Only data values in a service file count as items. Strings, dictionaries and arrays beside them
// must survive every rewrite unchanged, which the test checks by comparing the whole reparsed file
// after each write.
TEST_F(FileKeychainTest, RewritingKeepsEntriesItDoesNotUnderstand) {
  namespace plist = platform::plist;
  testsupport::TempDir dir;
  const auto file = dir.path() / "svc.plist";
  // Entries another version may have written beside the items (which are data).
  const plist::Dictionary unknown{
      {"note", "written by a later version"},
      {"settings", plist::Dictionary{{"rotation", 30}}},
      {"history", plist::Array{plist::Data{1}, plist::Data{2}}},
  };
  plist::Dictionary original = unknown;
  original.emplace("old", plist::Data{9});
  ASSERT_TRUE(platform::writeFileAtomically(file, plist::toXml(original)));

  platform::FileKeychain keychain(dir.path());
  std::vector<std::uint8_t> data;
  // Not items: not found, and never replaced by one.
  EXPECT_EQ(keychain.copyMatching("svc", "note", &data), platform::kKeychainItemNotFound);
  // The account "note" is taken by a string entry, so add refuses it as a duplicate instead of
  // replacing it.
  EXPECT_EQ(keychain.add({"svc", "note", {1}}), platform::kKeychainDuplicateItem);
  EXPECT_EQ(keychain.remove("svc", std::string("settings")), platform::kKeychainItemNotFound);

  EXPECT_EQ(keychain.add({"svc", "new", {5}}), platform::kKeychainSuccess);
  plist::Dictionary expected = original;
  expected.emplace("new", plist::Data{5});
  EXPECT_EQ(plist::fromXml(*platform::readFile(file)), plist::Value(expected));

  EXPECT_EQ(keychain.remove("svc", std::string("old")), platform::kKeychainSuccess);
  expected.erase("old");
  EXPECT_EQ(plist::fromXml(*platform::readFile(file)), plist::Value(expected));

  // Removing every item of the service leaves the other entries.
  EXPECT_EQ(keychain.remove("svc", std::nullopt), platform::kKeychainSuccess);
  EXPECT_EQ(plist::fromXml(*platform::readFile(file)), plist::Value(unknown));
  EXPECT_EQ(keychain.remove("svc", std::nullopt), platform::kKeychainItemNotFound);
}

// A control character in the account cannot be stored in the file. The add must answer
// kKeychainParam, log an error naming U+0001, and create no file.
TEST_F(FileKeychainTest, AnAccountNameTheFileCannotCarryIsRefused) {
  testsupport::TempDir dir;
  platform::FileKeychain keychain(dir.path());
  testsupport::DiagnosticCapture diagnostics;
  EXPECT_EQ(keychain.add({"svc", "acct\x01", {1}}), platform::kKeychainParam);
  EXPECT_TRUE(diagnostics.has(platform::DiagnosticLevel::Error, "U+0001"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "svc.plist"));
  std::vector<std::uint8_t> data;
  EXPECT_EQ(keychain.copyMatching("svc", "acct", &data), platform::kKeychainItemNotFound);
}

// One instance fills the store, chmod widens the folder and files, then a new instance opens it.
// Opening must narrow the folder to 0700 and the files to 0600, and warn for each path it changes.
// The file outside, reached only through a link in the folder, must keep its mode.
TEST_F(FileKeychainTest, WiderPermissionsFoundAtStartAreNarrowedAndReported) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "Keychain";
  {
    platform::FileKeychain keychain(folder);
    ASSERT_EQ(keychain.add({"svc", "acct", {1}}), platform::kKeychainSuccess);
    ASSERT_EQ(keychain.add({"other", "acct", {2}}), platform::kKeychainSuccess);
    ASSERT_EQ(keychain.add({"private", "acct", {3}}), platform::kKeychainSuccess);
  }
  const auto outside = dir.path() / "outside.plist";
  { std::ofstream(outside) << "x"; }
  std::filesystem::create_symlink(outside, folder / "linked.plist");

  // As an earlier version or a wide umask left them.
  struct Case {
    std::filesystem::path path;
    mode_t before;
    mode_t after;
  } cases[] = {
      {folder, 0755, 0700},
      {folder / "svc.plist", 0644, 0600},
      {folder / "other.plist", 0666, 0600},
      {folder / "private.plist", 0600, 0600},
      {outside, 0644, 0644},  // behind a symbolic link: not the store's to change
  };
  for (const auto& c : cases)
    ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0) << c.path;

  testsupport::DiagnosticCapture diagnostics;
  platform::FileKeychain reopened(folder);
  std::vector<std::uint8_t> data;
  EXPECT_EQ(reopened.copyMatching("svc", "acct", &data), platform::kKeychainSuccess);
  EXPECT_EQ(data, std::vector<std::uint8_t>{1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // lstat reports the path itself. The 07777 mask keeps the setuid, setgid and sticky bits, so
    // any of these left set also fails.
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    // For svc.plist the exact text ends " (mode 0644); narrowed to 0600". The second check also
    // requires that unchanged paths, such as private.plist, give no such warning at all.
    const std::string warning = "secret store " + c.path.string() + " was accessible to others";
    char modes[64];
    std::snprintf(modes, sizeof modes, " (mode %04o); narrowed to %04o", c.before, c.after);
    EXPECT_EQ(diagnostics.has(platform::DiagnosticLevel::Warning, warning + modes),
              c.before != c.after);
    EXPECT_EQ(diagnostics.has(platform::DiagnosticLevel::Warning, warning), c.before != c.after);
  }
}

}  // namespace
}  // namespace beacon
