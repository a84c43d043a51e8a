/*
 * Runs LogDBStorage, the log queue on SQLite, against a real Logs.sqlite in the fixture directory.
 * The tests cover the table and index layout, batched loading by priority and age, deleting by
 * batch and by group, encrypted target tokens, recovery from damaged rows, pages and truncated
 * files, eviction under the size cap, group commits, schema migration and a full disk. SetUp gives
 * each test a fresh storage_, and restart() replaces it to act as a new process on the same file.
 * Tests read and alter the file directly through queryInt, exec and storedLogText. load() wraps
 * loadLogsWithGroupId into a Batch for comparison by log name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Internals/Util/KeychainUtil.h"
#include "Beacon/Internals/Util/KeyedArchive.h"
#include "platform/system/Base64.h"
#include "platform/system/KeychainInMemory.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/ModelFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/StorageFixture.h"

namespace {

using beacon::AbstractLog;
using beacon::LogDBStorage;
using beacon::LogLevel;
using beacon::Storage;
using beacon::StorageBindableArray;

// Priority flags passed when saving. The tests rely on kCritical ranking above kNormal, both in
// load order and in eviction.
constexpr std::uint64_t kNormal = 1;
constexpr std::uint64_t kCritical = 2;

// A log kind that keeps its target tokens in storage.
class TokenLog : public beacon::StartServiceLog, public beacon::TargetTokenStoredLog {
 public:
  // Must match the name registered in SetUp, or stored TokenLog archives could not be decoded.
  std::string archiveClassName() const override { return "BKBCTestTokenLog"; }
};

// The name is the first service. padding adds a second service of that many 'p' characters, so the
// stored archive grows by about that many bytes. Timestamp and device are fixed.
template <class T = beacon::StartServiceLog>
std::shared_ptr<T> makeLog(const std::string& name, std::size_t padding = 0) {
  auto log = std::make_shared<T>();
  std::vector<std::string> services = {name};
  if (padding > 0) services.push_back(std::string(padding, 'p'));
  log->setServices(services);
  log->setTimestamp(testsupport::fixedTime());
  log->setDevice(testsupport::makeDevice());
  return log;
}

// Yields "?" for logs that are not StartServiceLog or have no services.
std::string nameOf(const std::shared_ptr<AbstractLog>& log) {
  const auto* start = dynamic_cast<const beacon::StartServiceLog*>(log.get());
  return start && start->services() ? start->services()->front() : "?";
}

struct Batch {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<AbstractLog>> logs;
  std::optional<std::string> batchId;
  // more is the return value of loadLogsWithGroupId; completed is set only by its callback.
  bool more = false;
  bool completed = false;
};

class LogDBStorageTest : public testsupport::StorageFixture {
 protected:
  // Classes are registered before the storage is built, so any decoding from then on can resolve
  // BKBCTestTokenLog.
  void SetUp() override {
    StorageFixture::SetUp();
    testsupport::registerAllArchiveClasses();
    beacon::KeyedArchive::registerClass("BKBCTestTokenLog", beacon::decodeLog<TokenLog>);
    storage_ = std::make_unique<LogDBStorage>(environment());
  }

  std::filesystem::path file() const { return dbPath(beacon::kLogsFilename); }
  // The old storage is destroyed before the new one opens, so the two never hold the file at once.
  void restart() {
    storage_.reset();
    storage_ = std::make_unique<LogDBStorage>(environment());
  }

  // The callback writes into batch by reference. The test reads batch right after the call, so it
  // relies on the callback having run by then.
  Batch load(const std::string& group, std::uint64_t limit,
             const std::optional<std::set<std::string>>& excluded = std::nullopt) {
    Batch batch;
    batch.more = storage_->loadLogsWithGroupId(
        group, limit, excluded,
        [&](std::vector<std::shared_ptr<AbstractLog>> logs, std::optional<std::string> batchId) {
          batch.completed = true;
          batch.logs = std::move(logs);
          batch.batchId = std::move(batchId);
        });
    for (const auto& log : batch.logs)
      batch.names.push_back(nameOf(log));
    return batch;
  }

  // Every stored log's name in id order, read without starting a batch.
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    // An empty condition with no bindings selects every row.
    for (const auto& row : storage_->logsWithCondition("", {}))
      names.push_back(nameOf(row.log));
    return names;
  }

  void save(const std::string& name, const std::string& group, std::uint64_t flags,
            std::size_t padding = 0) {
    ASSERT_TRUE(storage_->saveLog(makeLog(name, padding), group, flags)) << name;
  }

  std::unique_ptr<LogDBStorage> storage_;
};

TEST_F(LogDBStorageTest, CreatesTheLogsTableAndPriorityIndex) {
  // The schema version is 5, and the stored CREATE TABLE text must match column for column.
  EXPECT_EQ(5, queryInt(file(), "PRAGMA user_version"));
  EXPECT_EQ(1, queryInt(file(),
                        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                        "name='logs' AND sql='CREATE TABLE \"logs\" (\"id\" INTEGER "
                        "PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" "
                        "TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, "
                        "\"priority\" INTEGER)'"));
  EXPECT_EQ(1, queryInt(file(),
                        "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                        "name='ix_logs_priority' AND tbl_name='logs'"));

  struct Case {
    std::size_t count;
    std::string format;
  } cases[] = {{1, "(?)"}, {3, "(?,?,?)"}};
  // buildKeyFormatWithCount gives one "?" per key, comma-separated and in parentheses.
  for (const auto& c : cases)
    EXPECT_EQ(c.format, LogDBStorage::buildKeyFormatWithCount(c.count));

  // A null log is refused and nothing is stored.
  EXPECT_FALSE(storage_->saveLog(nullptr, "group", kNormal));
  EXPECT_EQ(0u, storage_->countLogs());
}

TEST_F(LogDBStorageTest, LoadsBatchesByPriorityThenAgeWithoutOverlap) {
  std::vector<std::string> critical, normal;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "log-" + std::to_string(i);
    // i % 3 == 0 for 0, 3, ..., 117 gives 40 critical and 80 normal logs.
    const bool isCritical = i % 3 == 0;
    save(name, "group", isCritical ? kCritical : kNormal);
    (isCritical ? critical : normal).push_back(name);
  }
  save("other-group", "other", kCritical);
  EXPECT_EQ(121u, storage_->countLogs());
  // Expected order is every critical log, then every normal one, each in save order. The log in
  // "other" never appears.
  std::vector<std::string> expected = critical;
  expected.insert(expected.end(), normal.begin(), normal.end());

  struct Step {
    std::size_t from, to;
    bool more;
  } steps[] = {{0, 50, true}, {50, 100, true}, {100, 120, false}};
  std::set<std::string> batchIds;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.from);
    const Batch batch = load("group", 50);
    EXPECT_EQ(std::vector<std::string>(expected.begin() + static_cast<long>(step.from),
                                       expected.begin() + static_cast<long>(step.to)),
              batch.names);
    EXPECT_EQ(step.more, batch.more);
    ASSERT_TRUE(batch.batchId);
    // 36 characters, the textual UUID length, all upper case.
    EXPECT_EQ(36u, batch.batchId->size());
    EXPECT_EQ(*batch.batchId, [&] {
      std::string upper = *batch.batchId;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      return upper;
    }());
    batchIds.insert(*batch.batchId);
  }
  // Each batch has its own id.
  EXPECT_EQ(3u, batchIds.size());

  // Everything is in flight: nothing to hand out, but the completion still runs.
  const Batch empty = load("group", 50);
  EXPECT_TRUE(empty.completed);
  EXPECT_TRUE(empty.logs.empty());
  EXPECT_FALSE(empty.batchId);
  EXPECT_FALSE(empty.more);

  // No limit loads every log of the group.
  const Batch all = load("other", Storage::kNoLimit);
  EXPECT_EQ(std::vector<std::string>{"other-group"}, all.names);
  EXPECT_FALSE(all.more);
}

TEST_F(LogDBStorageTest, DeletingABatchTwiceDeletesNothingTheSecondTime) {
  for (int i = 0; i < 8; ++i)
    save("log-" + std::to_string(i), "group", kNormal);
  // Ids 1 to 5 go into the batch and ids 6 to 8 stay stored.
  const Batch batch = load("group", 5);
  ASSERT_TRUE(batch.batchId);
  storage_->deleteLogsWithBatchId(*batch.batchId, "group");
  EXPECT_EQ(3u, storage_->countLogs());
  EXPECT_TRUE(logged(LogLevel::Verbose,
                     "Deletion of log(s) by id with value(s) '1','2','3','4','5' succeeded."));
  // The batch id is already gone and "unknown" never existed, so neither call deletes a row.
  storage_->deleteLogsWithBatchId(*batch.batchId, "group");
  storage_->deleteLogsWithBatchId("unknown", "group");
  EXPECT_EQ(3u, storage_->countLogs());
  EXPECT_TRUE(storage_->batches().empty());
  EXPECT_EQ((std::vector<std::string>{"log-5", "log-6", "log-7"}), load("group", 50).names);
}

// A new storage knows nothing of the old batches, so the same three logs load again under a new
// id. more is true because 4 logs exceed the limit of 3.
TEST_F(LogDBStorageTest, BatchesInFlightAreLoadableAgainAfterARestart) {
  for (int i = 0; i < 4; ++i)
    save("log-" + std::to_string(i), "group", kNormal);
  const Batch before = load("group", 3);
  ASSERT_TRUE(before.batchId);
  restart();
  const Batch after = load("group", 3);
  EXPECT_EQ(before.names, after.names);
  ASSERT_TRUE(after.batchId);
  EXPECT_NE(*before.batchId, *after.batchId);
  EXPECT_TRUE(after.more);
}

// Deleting "Analytics" returns its own two logs. It also forgets the in-flight batch of
// "Analytics/critical", whose id starts with it, so c-1 is no longer held.
TEST_F(LogDBStorageTest, DeletingAGroupReturnsItsLogsAndForgetsBatchesByPrefix) {
  const std::string quoted = "it's \"odd\"";
  save("a-1", "Analytics", kNormal);
  save("a-2", "Analytics", kNormal);
  save("c-1", "Analytics/critical", kCritical);
  save("q-1", quoted, kNormal);
  const Batch inFlight = load("Analytics/critical", 50);
  ASSERT_TRUE(inFlight.batchId);

  std::vector<std::string> removed;
  for (const auto& log : storage_->deleteLogsWithGroupId("Analytics")) {
    removed.push_back(nameOf(log));
  }
  EXPECT_EQ((std::vector<std::string>{"a-1", "a-2"}), removed);
  EXPECT_TRUE(storage_->batches().empty());
  // The rows of the longer group id stay and can be loaded again.
  EXPECT_EQ(std::vector<std::string>{"c-1"}, load("Analytics/critical", 50).names);

  // Group ids are bound, so quotes in them are data.
  EXPECT_EQ(1u, storage_->deleteLogsWithGroupId(quoted).size());
  // Only c-1 is left after the quoted group is removed.
  EXPECT_EQ(std::vector<std::string>{"c-1"}, storedNames());
}

TEST_F(LogDBStorageTest, UsesOnlyTheServicesItIsGiven) {
  // A store given its own directory, secret store, preferences and clock touches none of the
  // process-wide ones.
  testsupport::TempDir elsewhere;
  // A copy of the fixture environment with its own directory, keychain and defaults.
  beacon::SdkEnvironment own = environment();
  own.sdkDirectory = elsewhere.path() / "sdk";
  auto ownKeychain = std::make_shared<platform::InMemoryKeychain>();
  own.keychain = ownKeychain;
  own.defaults =
      std::make_shared<beacon::BeaconUserDefaults>(std::make_shared<platform::UserDefaults>(
          std::make_shared<platform::InMemoryUserDefaultsBackend>()));
  {
    LogDBStorage storage(own);
    auto log = makeLog<TokenLog>("own");
    // A token has the form key-secret. The part before the dash is what later tests find in
    // targetKey.
    log->addTransmissionTargetToken("key1-secret1");
    ASSERT_TRUE(storage.saveLog(log, "relay", kNormal));
  }
  EXPECT_EQ(1, queryInt(own.sdkDirectory / beacon::kLogsFilename, "SELECT COUNT(*) FROM logs"));
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(own.sdkDirectory / beacon::kLogsFilename).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(0, queryInt(file(), "SELECT COUNT(*) FROM logs"));
  const std::string service = beacon::KeychainUtil::defaultServiceName();
  std::vector<std::uint8_t> key;
  // The encryption key was created in the store's own keychain, under the alternate tag, and not
  // in the fixture's keychain_.
  EXPECT_EQ(platform::kKeychainSuccess,
            ownKeychain->copyMatching(service, beacon::kEncryptionKeyTagAlternate, &key));
  EXPECT_EQ(platform::kKeychainItemNotFound,
            keychain_->copyMatching(service, beacon::kEncryptionKeyTagAlternate, &key));
  // The key metadata went to the store's own defaults, not the shared ones.
  EXPECT_TRUE(own.defaults->objectForKey(beacon::kEncryptionKeyMetadataKey));
  EXPECT_FALSE(
      beacon::BeaconUserDefaults::shared()->objectForKey(beacon::kEncryptionKeyMetadataKey));
}

TEST_F(LogDBStorageTest, TargetTokensAreStoredEncryptedAndExcludedByKey) {
  auto first = makeLog<TokenLog>("token-1");
  first->addTransmissionTargetToken("key1-secret1");
  auto second = makeLog<TokenLog>("token-2");
  second->addTransmissionTargetToken("key2-secret2");
  ASSERT_TRUE(storage_->saveLog(first, "relay", kNormal));
  ASSERT_TRUE(storage_->saveLog(second, "relay", kNormal));
  save("plain", "relay", kNormal);

  // key1 is stored in plain text as targetKey, while the stored token does not contain the secret
  // text.
  EXPECT_EQ(1, queryInt(file(),
                        "SELECT COUNT(*) FROM logs WHERE targetKey='key1' AND "
                        "targetToken IS NOT NULL AND targetToken NOT LIKE '%secret1%'"));
  EXPECT_EQ(1, queryInt(file(),
                        "SELECT COUNT(*) FROM logs WHERE targetKey IS NULL AND "
                        "targetToken IS NULL"));

  // Excluding key1 and key3 skips token-1. key3 matches no row. token-2 and plain load in id
  // order.
  const Batch batch = load("relay", 50, std::set<std::string>{"key1", "key3"});
  EXPECT_EQ((std::vector<std::string>{"token-2", "plain"}), batch.names);
  ASSERT_EQ(2u, batch.logs.size());
  EXPECT_EQ(std::set<std::string>{"key2-secret2"}, batch.logs[0]->transmissionTargetTokens());
  EXPECT_TRUE(batch.logs[1]->transmissionTargetTokens().empty());
  EXPECT_EQ(3u, storage_->countLogs());
  storage_->deleteLogsWithBatchId(*batch.batchId, "relay");

  // Once the key is no longer excluded its log loads, with the token decrypted.
  const Batch rest = load("relay", 50, std::set<std::string>{});
  ASSERT_EQ(std::vector<std::string>{"token-1"}, rest.names);
  EXPECT_EQ(std::set<std::string>{"key1-secret1"}, rest.logs[0]->transmissionTargetTokens());
}

TEST_F(LogDBStorageTest, DamagedRowsAreDroppedAndLogsWithoutTheirTokenAreKeptUnloaded) {
  auto tokenLog = makeLog<TokenLog>("undecryptable");
  tokenLog->addTransmissionTargetToken("key1-secret1");
  ASSERT_TRUE(storage_->saveLog(tokenLog, "group", kNormal));  // id 1
  auto emptyToken = makeLog<TokenLog>("empty-token");
  emptyToken->addTransmissionTargetToken("key2-secret2");
  ASSERT_TRUE(storage_->saveLog(emptyToken, "group", kNormal));  // id 2
  // Row 1 gets a token value that does not decrypt.
  exec(file(), "UPDATE logs SET targetToken='bm90IGVuY3J5cHRlZA==' WHERE id=1");
  exec(file(), "UPDATE logs SET targetToken='' WHERE id=2");
  // Row 3 holds a log whose archive does not decode.
  exec(file(), "INSERT INTO logs (groupId, log, priority) VALUES ('group', 'AAAA', 1)");  // id 3
  save("good", "group", kNormal);                                                         // id 4

  // Logs whose token cannot be restored would go out without it: they stay stored, unloaded.
  const Batch batch = load("group", 50);
  EXPECT_EQ(std::vector<std::string>{"good"}, batch.names);
  EXPECT_TRUE(logged(LogLevel::Error, "Failed to decrypt the target token for log with Id 1."));
  EXPECT_TRUE(logged(LogLevel::Error, "Unexpected empty target token for log with Id 2."));
  EXPECT_TRUE(logged(LogLevel::Warning, "Log with Id 1 is kept but not sent"));
  EXPECT_TRUE(logged(LogLevel::Warning, "Log with Id 2 is kept but not sent"));
  EXPECT_TRUE(logged(LogLevel::Error, "Deserialization failed for log with Id 3"));
  // Row 3 was deleted during the load. Rows 1 and 2 stay, and so does row 4, which is in the
  // batch.
  EXPECT_EQ(3u, storage_->countLogs());
  // After the batch of row 4 is removed, only rows 1 and 2 remain, and they are never handed out,
  // so no batch is formed.
  storage_->deleteLogsWithBatchId(*batch.batchId, "group");
  EXPECT_FALSE(load("group", 50).batchId);
  // A later process tries them again.
  restart();
  EXPECT_FALSE(load("group", 50).batchId);
  // After the restart the store still loads neither row, and both remain stored.
  EXPECT_EQ(2u, storage_->countLogs());
}

TEST_F(LogDBStorageTest, ALogOfAClassNotRegisteredHereIsKeptNotDeleted) {
  // A sound archive whose class this process does not know (a service it did not start), beside
  // a damaged one: the first stays stored and is skipped, only the second is deleted.
  save("known", "group", kNormal);
  save("foreign", "group", kNormal);
  // storedLogText returns row 2's archive as base64.
  const auto bytes = platform::base64Decode(storedLogText(file(), 2)).value();
  std::string archive(bytes.begin(), bytes.end());
  const std::string known = "BKBCStartServiceLog";
  ASSERT_NE(archive.find(known), std::string::npos);
  // A name of the same length keeps the archive sound.
  archive.replace(archive.find(known), known.size(), "BKBCOtherServiceLog");
  const std::vector<std::uint8_t> renamed(archive.begin(), archive.end());
  exec(file(), "UPDATE logs SET log='" + platform::base64Encode(renamed) + "' WHERE id=2");
  // Row 3 is text that is not an archive at all.
  exec(file(),
       "INSERT INTO logs (groupId, log, priority) VALUES ('group', 'bm90IGFuIGFyY2hpdmU=', 1)");

  // Row 2 is skipped and kept, row 3 is deleted, and only row 1 loads.
  EXPECT_EQ(load("group", 50).names, std::vector<std::string>{"known"});
  EXPECT_TRUE(logged(LogLevel::Warning, "Log with Id 2 is kept but not loaded"));
  EXPECT_TRUE(logged(LogLevel::Error, "Deserialization failed for log with Id 3"));
  EXPECT_EQ(queryInt(file(), "SELECT COUNT(*) FROM logs WHERE id=2"), 1);
  EXPECT_EQ(queryInt(file(), "SELECT COUNT(*) FROM logs WHERE id=3"), 0);
}

TEST_F(LogDBStorageTest, ADamagedPageIsFoundByAnyOperationAndTheReadableLogsAreKept) {
  // Twelve bytes of one page of the table are overwritten, while the store is open or while it
  // is not: the damage is found (by the next load, or at start), the file is kept aside, a fresh
  // one takes its place with every log that could still be read, and saving works again.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "across a restart" : "while open");
    storage_.reset();
    std::filesystem::remove(file());
    storage_ = std::make_unique<LogDBStorage>(environment());
    // 200 logs with 300 bytes of padding give more than 20 pages.
    for (int i = 0; i < 200; ++i)
      save("log-" + std::to_string(i), "group", kNormal, 300);
    const std::int64_t pages = *queryInt(file(), "PRAGMA page_count");
    const std::int64_t pageSize = *queryInt(file(), "PRAGMA page_size");
    ASSERT_GT(pages, 20);
    if (restart) storage_.reset();
    {
      std::fstream damage(file(), std::ios::binary | std::ios::in | std::ios::out);
      // The page header: the page is no longer a valid b-tree page.
      damage.seekp((pages / 2) * pageSize);
      damage.write("DAMAGEDPAGE!", 12);
    }
    if (restart) storage_ = std::make_unique<LogDBStorage>(environment());
    // Found by the next read (while open) or at start (after a restart); either way the store
    // then answers from the fresh file. A read that meets the damage hands out nothing.
    const std::vector<std::string> first = storedNames();
    if (!restart) {
      EXPECT_TRUE(first.empty());
    }
    const std::vector<std::string> kept = storedNames();
    // More than 150 of the 200 logs are expected back.
    EXPECT_GT(kept.size(), 150u);
    EXPECT_LE(kept.size(), 200u);
    save("after", "group", kNormal);
    const Batch everything = load("group", 1000);
    // The new file takes a new save after the recovered logs, and a load returns all of them.
    EXPECT_EQ(everything.names.size(), kept.size() + 1);
    EXPECT_EQ(everything.names.back(), "after");
    settle();
    EXPECT_GE(logs_->count(LogLevel::Error, "it was moved aside to"), 1u);
    EXPECT_TRUE(logged(LogLevel::Warning, "Recovered " + std::to_string(kept.size())));
  }
}

TEST_F(LogDBStorageTest, ATruncatedFileGivesUpTheLogsStillInIt) {
  // The file is cut to a part of its size while the store is closed. Its header still claims
  // every page, so SQLite refuses it; the logs in the pages left are recovered all the same, in
  // about the share of the file that is left, each intact.
  constexpr int kLogs = 400;
  struct Case {
    double keep;
    std::size_t atLeast;
  } cases[] = {{0.5, kLogs * 45 / 100}, {0.9, kLogs * 85 / 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    storage_.reset();
    std::filesystem::remove(file());
    storage_ = std::make_unique<LogDBStorage>(environment());
    std::set<std::string> saved;
    for (int i = 0; i < kLogs; ++i) {
      const std::string name = "log-" + std::to_string(i);
      // Padding varies from 400 to 899 bytes, for example 437 for i = 1, so rows differ in size.
      // No callback is given.
      storage_->saveLogInGroupCommit(makeLog(name, 400 + (i * 37) % 500), "group", kNormal,
                                     nullptr);
      saved.insert(name);
    }
    // Commits the pending group so all 400 rows are on disk before the store closes.
    storage_->commitGroup();
    ASSERT_EQ(storage_->countLogs(), static_cast<std::uint64_t>(kLogs));
    storage_.reset();
    const auto size = std::filesystem::file_size(file());
    // Cuts the file to keep times its size, rounded down.
    std::filesystem::resize_file(file(), static_cast<std::uintmax_t>(size * c.keep));

    storage_ = std::make_unique<LogDBStorage>(environment());
    const std::vector<std::string> kept = storedNames();
    EXPECT_GE(kept.size(), c.atLeast);
    EXPECT_LE(kept.size(), static_cast<std::size_t>(kLogs));
    for (const auto& name : kept)
      EXPECT_TRUE(saved.count(name)) << name;
    // No log is recovered twice.
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size());
    EXPECT_TRUE(logged(LogLevel::Warning, "Recovered " + std::to_string(kept.size()) + " log(s)"));
    // The fresh file takes new logs behind the recovered ones.
    save("after", "group", kNormal);
    const Batch everything = load("group", 1000);
    ASSERT_EQ(everything.names.size(), kept.size() + 1);
    EXPECT_EQ(everything.names.back(), "after");
  }
}

TEST_F(LogDBStorageTest, ALogWhoseTokenCannotBeEncryptedIsRefusedNotStoredWithoutIt) {
  // Every keychain call fails, so no encryption key can be obtained.
  keychain_->failWith(platform::kKeychainIO);
  auto log = makeLog<TokenLog>("secret-less");
  log->addTransmissionTargetToken("key1-secret1");
  EXPECT_FALSE(storage_->saveLog(log, "relay", kNormal));
  EXPECT_TRUE(logged(LogLevel::Error, "could not be encrypted; the log is not stored"));
  // A log without a token needs no key and is stored.
  save("plain", "relay", kNormal);  // a log without a token needs no key
  EXPECT_EQ(storedNames(), std::vector<std::string>{"plain"});
}

TEST_F(LogDBStorageTest, DeletesMoreRowsThanOneStatementCanBind) {
  // 40,000 ids: more than SQLite binds to one statement.
  exec(file(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40001) "
       "INSERT INTO logs (id, groupId, log, priority) SELECT i, 'g', 'AAAA', 1 FROM n");
  std::vector<beacon::StorageValue> ids;
  for (std::int64_t id = 1; id <= 40'000; ++id)
    ids.emplace_back(id);
  storage_->deleteLogsFromDBWithColumnValues(ids, beacon::kLogsIdColumn);
  EXPECT_EQ(queryInt(file(), "SELECT COUNT(*) FROM logs"), 1);
  // The single remaining row is 40001, so no row beyond the given ids was deleted.
  EXPECT_EQ(queryInt(file(), "SELECT id FROM logs"), 40'001);
}

TEST_F(LogDBStorageTest, RowIdsBeyond32BitsDeleteTheRightRows) {
  save("low", "low", kNormal);  // id 1
  // Sets the autoincrement counter to 2^32, so the next id is 4294967297.
  exec(file(), "UPDATE sqlite_sequence SET seq = 4294967296 WHERE name = 'logs'");
  save("high", "high", kNormal);
  EXPECT_EQ(4294967297, queryInt(file(), "SELECT MAX(id) FROM logs"));
  EXPECT_TRUE(logged(LogLevel::Verbose, "Log is stored with id: '4294967297'"));

  const Batch batch = load("high", 50);
  ASSERT_EQ(std::vector<std::string>{"high"}, batch.names);
  ASSERT_EQ(1u, storage_->batches().size());
  // The batch keeps the id as a 64-bit integer.
  EXPECT_EQ(std::vector<std::int64_t>{4294967297}, storage_->batches().begin()->second);
  storage_->deleteLogsWithBatchId(*batch.batchId, "high");
  EXPECT_EQ(std::vector<std::string>{"low"}, storedNames());
}

TEST_F(LogDBStorageTest, FullStorageEvictsOldestLogsOfEqualOrLowerPriority) {
  std::optional<bool> capped;
  // 12 * 4096 = 49152 bytes.
  storage_->setMaxStorageSize(12 * 4096, [&](bool success) { capped = success; });
  ASSERT_EQ(true, capped);

  // Normal logs of two groups: every save succeeds; the oldest make room, whatever their group.
  std::vector<std::string> normal;
  for (int i = 0; i < 30; ++i) {
    normal.push_back("normal-" + std::to_string(i));
    // Groups alternate between A and B. 1200 bytes of padding per log fill the cap within 30
    // saves.
    save(normal.back(), i % 2 == 0 ? "A" : "B", kNormal, 1200);
  }
  auto stored = storedNames();
  ASSERT_GT(stored.size(), 2u);
  ASSERT_LT(stored.size(), normal.size());
  // The logs that survive are the newest saves, in order, so eviction removed the oldest
  // regardless of group.
  EXPECT_EQ(std::vector<std::string>(normal.end() - static_cast<long>(stored.size()), normal.end()),
            stored);
  EXPECT_TRUE(logged(LogLevel::Debug, "Deleted a log with id 1 to store a new log."));
  EXPECT_TRUE(logged(LogLevel::Debug, "oldest log(s) with equal or lower priority deleted."));
  EXPECT_LE(std::filesystem::file_size(file()), 12u * 4096u);

  // Critical logs push out the normal ones, oldest first, and never each other while any is left.
  std::vector<std::string> critical;
  // Continues until the oldest stored log is critical, or after 40 saves.
  for (int i = 0; i < 40 && storedNames().front().starts_with("normal"); ++i) {
    critical.push_back("critical-" + std::to_string(i));
    save(critical.back(), "A", kCritical, 1200);
    stored = storedNames();
    const auto firstCritical = std::find(stored.begin(), stored.end(), critical.front());
    ASSERT_NE(stored.end(), firstCritical) << "a critical log was evicted too early";
    // Every log before the first critical one is among the newest normal logs, so normal logs are
    // evicted oldest first and critical logs are not evicted while a normal one remains.
    EXPECT_EQ(
        std::vector<std::string>(normal.end() - (firstCritical - stored.begin()), normal.end()),
        std::vector<std::string>(stored.begin(), firstCritical));
  }
  ASSERT_TRUE(storedNames().front().starts_with("critical"));

  // Only critical logs left: a normal log is refused, a critical one replaces the oldest.
  const auto count = storage_->countLogs();
  // Every stored log is critical, so a normal log has nothing to displace and is refused.
  EXPECT_FALSE(storage_->saveLog(makeLog("refused", 1200), "B", kNormal));
  EXPECT_TRUE(logged(LogLevel::Error,
                     "Storage is full and no logs with equal or lower priority exist; discarding "
                     "the log."));
  EXPECT_EQ(count, storage_->countLogs());
  // A critical log evicts the oldest critical one, critical-0.
  save("critical-last", "B", kCritical, 1200);
  stored = storedNames();
  EXPECT_EQ("critical-last", stored.back());
  EXPECT_EQ(stored.end(), std::find(stored.begin(), stored.end(), critical.front()));
}

// Rows committed to the file, as another process would see them.
std::int64_t committedRows(const std::filesystem::path& file) {
  // Opens a separate read-only connection, so only committed rows are counted. -1 means the open
  // or the query failed.
  sqlite3* db = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM logs", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(LogDBStorageTest, AGroupCommitIsDurableAndReportedOnlyOnceCommitted) {
  std::vector<std::pair<std::string, bool>> reported;
  const auto saveInGroup = [&](const std::string& name) {
    return storage_->saveLogInGroupCommit(makeLog(name), "A", kNormal, [&reported, name](bool ok) {
      reported.emplace_back(name, ok);
    });
  };
  // The first save asks for the commit to be queued; the others join it.
  EXPECT_TRUE(saveInGroup("one"));
  // Returns false when the save joins a group whose commit is already queued.
  EXPECT_FALSE(saveInGroup("two"));
  EXPECT_FALSE(saveInGroup("three"));
  EXPECT_TRUE(reported.empty());
  // Rows not yet committed: another connection sees none.
  EXPECT_EQ(committedRows(file()), 0);
  // Operations on the log queue see the rows already.
  EXPECT_EQ(storage_->countLogs(), 3u);

  // One commit reports every pending save, in save order.
  storage_->commitGroup();
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, bool>>{
                          {"one", true}, {"two", true}, {"three", true}}));
  EXPECT_EQ(committedRows(file()), 3);
  EXPECT_FALSE(storage_->holdsTransaction());

  // A group reaching its bound commits and reports at once; the next save opens a new group.
  reported.clear();
  EXPECT_TRUE(saveInGroup("bound-0"));
  // The group reaches kGroupCommitMaxLogs on its last save and commits at once.
  for (std::size_t i = 1; i < LogDBStorage::kGroupCommitMaxLogs; ++i)
    EXPECT_FALSE(saveInGroup("bound-" + std::to_string(i)));
  EXPECT_EQ(reported.size(), LogDBStorage::kGroupCommitMaxLogs);
  EXPECT_EQ(committedRows(file()),
            static_cast<std::int64_t>(3 + LogDBStorage::kGroupCommitMaxLogs));
  // Returns false because the commit queued by bound-0 is still pending.
  EXPECT_FALSE(saveInGroup("next"));  // a commit is still queued from the first save
  EXPECT_TRUE(storage_->holdsTransaction());

  // Loading hands out only durable logs: it commits first (reports wait for the commit call).
  const auto batch = load("A", 1);
  // Loading commits first, so "next" counts among the committed rows, but its report waits for
  // commitGroup.
  EXPECT_EQ(batch.names, std::vector<std::string>{"one"});
  EXPECT_EQ(committedRows(file()),
            static_cast<std::int64_t>(4 + LogDBStorage::kGroupCommitMaxLogs));
  storage_->commitGroup();
  EXPECT_EQ(reported.back(), (std::pair<std::string, bool>{"next", true}));
}

TEST_F(LogDBStorageTest, GroupCommitsEvictExactlyAsSingleSaves) {
  // The same sequence into a capped store, one commit per log and then in groups: the same logs
  // remain, in the same order.
  const auto run = [&](bool grouped) {
    storage_.reset();
    std::filesystem::remove(file());
    restart();
    storage_->setMaxStorageSize(12 * 4096, nullptr);
    int stored = 0;
    for (int i = 0; i < 40; ++i) {
      const auto log = makeLog("log-" + std::to_string(i), 1200);
      // i % 7 == 0 makes logs 0, 7, ..., 35 critical, six in all.
      const std::uint64_t flags = i % 7 == 0 ? kCritical : kNormal;
      if (!grouped) {
        stored += storage_->saveLog(log, "A", flags);
        continue;
      }
      storage_->saveLogInGroupCommit(log, "A", flags, [&](bool ok) { stored += ok; });
      // Commits after every tenth save, at i = 9, 19, 29 and 39, so the last group is committed
      // before the checks.
      if (i % 10 == 9) storage_->commitGroup();
    }
    EXPECT_LE(std::filesystem::file_size(file()), 12u * 4096u);
    return std::make_pair(stored, storedNames());
  };
  const auto single = run(false);
  const auto grouped = run(true);
  EXPECT_EQ(single.first, 40);
  EXPECT_EQ(grouped.first, 40);
  // Fewer than 40 rows remain, so eviction did happen and the comparison is meaningful.
  EXPECT_LT(single.second.size(), 40u) << "nothing was evicted";
  EXPECT_EQ(grouped.second, single.second);
}

TEST_F(LogDBStorageTest, LogLargerThanTheWholeDatabaseIsRefused) {
  std::optional<bool> capped;
  // 8 * 4096 = 32768, the figure quoted in the error.
  storage_->setMaxStorageSize(8 * 4096, [&](bool success) { capped = success; });
  ASSERT_EQ(true, capped);
  // About 40000 bytes of padding exceed the whole cap, so even a critical log is refused.
  EXPECT_FALSE(storage_->saveLog(makeLog("huge", 40'000), "group", kCritical));
  EXPECT_TRUE(logged(LogLevel::Error,
                     "to store in database. Current maximum database size is "
                     "32768 bytes."));
  EXPECT_EQ(0u, storage_->countLogs());
}

TEST_F(LogDBStorageTest, OlderSchemaVersionDiscardsStoredLogs) {
  save("old", "group", kNormal);
  storage_.reset();
  // Lowers the stored version to 4 while the store is closed.
  exec(file(), "PRAGMA user_version = 4");
  restart();
  EXPECT_TRUE(logged(LogLevel::Info, "Migrating \"Logs.sqlite\" database from version 4 to 5."));
  // Migrating from 4 leaves no logs, and the table and priority index are ready at version 5.
  EXPECT_EQ(0u, storage_->countLogs());
  EXPECT_EQ(5, queryInt(file(), "PRAGMA user_version"));
  EXPECT_EQ(1,
            queryInt(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_priority'"));
  save("new", "group", kNormal);
  EXPECT_EQ(std::vector<std::string>{"new"}, load("group", 50).names);
}

// Run by the test below inside a private mount namespace: the SDK directory is on a 256 KiB
// tmpfs, far below the store's 10 MiB cap.
TEST_F(LogDBStorageTest, DISABLED_AFullDiskIsNotTakenForTheSizeCapChild) {
  // The DISABLED_ prefix keeps it out of normal runs. It does its work only when started as the
  // child of the test below.
  if (!testsupport::inMountNamespaceChild()) GTEST_SKIP() << "runs inside a mount namespace";
  storage_.reset();
  const auto small = scratch_.path() / "small";
  std::filesystem::create_directories(small);
  // A 256 KiB tmpfs mounted in the child's mount namespace.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  beacon::SdkEnvironment onSmallDisk = environment();
  onSmallDisk.sdkDirectory = small / "sdk";
  storage_ = std::make_unique<LogDBStorage>(onSmallDisk);
  int saved = 0;
  // Saves 2000-byte logs until one is refused. More than 10 must fit and fewer than 1000.
  while (saved < 1000 &&
         storage_->saveLog(makeLog("log-" + std::to_string(saved), 2000), "group", kNormal)) {
    ++saved;
  }
  ASSERT_GT(saved, 10);
  ASSERT_LT(saved, 1000);
  // Every further save is refused too, and nothing stored was evicted for them.
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(storage_->saveLog(makeLog("more", 2000), "group", kNormal));
  // The refusals evicted nothing, so the count still equals the logs saved.
  EXPECT_EQ(storage_->countLogs(), static_cast<std::uint64_t>(saved));
  settle();
  // At least six messages: the refusal that ended the loop and the five above.
  EXPECT_GE(logs_->count(LogLevel::Error, "The disk is full; the log is not stored"), 6u);
  EXPECT_EQ(logs_->count(LogLevel::Debug, "to store a new log"), 0u);
  EXPECT_EQ(logs_->count(LogLevel::Error, "no logs with equal or lower priority exist"), 0u);
  // The store is closed before the mount is removed.
  storage_.reset();
  ::umount(small.c_str());
}

class LogDBStorageDiskTest : public testsupport::SdkFixture {};

TEST_F(LogDBStorageDiskTest, AFullDiskIsNotTakenForTheSizeCap) {
  // Probes whether unprivileged user and mount namespaces can be created; if not, the test skips.
  const auto probe = testsupport::runProgram({"unshare", "-rm", "true"});
  if (!probe.started || probe.exitCode != 0) {
    GTEST_SKIP() << "this machine refuses unprivileged mount namespaces (unshare -rm); a full "
                    "disk was not simulated";
  }
  const auto child = testsupport::runTestsInMountNamespace(
      "LogDBStorageTest.DISABLED_AFullDiskIsNotTakenForTheSizeCapChild");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // A child that skipped would not report one passed test, so this also catches a child that never
  // ran its body.
  EXPECT_THAT(child.output, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
