/*
 * Runs DBStorage against real SQLite files in the fixture's scratch directory, through a subclass
 * that counts its schema hooks. The tests cover first start, version migration, replacing a
 * damaged file, the size cap, conversion of selected values, statement errors, parameter binding,
 * the table helpers and directories with unusual characters. Each test builds a RecordingStorage,
 * then checks the file with a separate connection through queryInt and the log output through
 * logged or logs_->count. Exact log counts are taken only after settle().
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Beacon/Internals/Storage/DBStorage.h"
#include "support/StorageFixture.h"

namespace {

using beacon::DBStorage;
using beacon::LogLevel;
using beacon::StorageBindableArray;
using beacon::StorageSchema;
using beacon::StorageValue;

// File name resolved inside the fixture directory by dbPath. It is also quoted in expected log
// messages such as "Created \"Items.sqlite\" database".
constexpr const char* kFile = "Items.sqlite";

// One table, items, with columns in the order id, name, amount. columnsIndexes later reports that
// order as 0, 1, 2.
StorageSchema itemsSchema() {
  return {{"items",
           {{"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
            {"name", {"TEXT"}},
            {"amount", {"INTEGER"}}}}};
}

// Records the schema hooks as the configuration calls them.
class RecordingStorage : public DBStorage {
 public:
  // Calls initializeStorage itself, after the base constructor has finished. Virtual calls made
  // during configuration then reach the overrides below; a call from inside the base constructor
  // would reach the base versions.
  RecordingStorage(std::optional<StorageSchema> schema, std::uint64_t version,
                   const std::string& filename = kFile)
      : DBStorage(DeferConfiguration{}, std::move(schema)) {
    initializeStorage(version, filename);
  }
  // Counted per call. The tests expect 1 when the file is created and 0 when an existing file is
  // opened.
  void customizeDatabase(sqlite3*) override { ++customized; }
  // Records every stored version it is asked to migrate from, in call order.
  void migrateDatabase(sqlite3*, std::uint64_t fromVersion) override {
    migratedFrom.push_back(fromVersion);
  }
  int customized = 0;
  std::vector<std::uint64_t> migratedFrom;
};

class DBStorageTest : public testsupport::StorageFixture {
 protected:
  std::filesystem::path file() const { return dbPath(kFile); }
  // The two values bind to the placeholders in order, name then amount. ASSERT_EQ in a void helper
  // returns only from this helper, not from the calling test.
  void insertItem(DBStorage& storage, const std::string& name, std::int64_t amount) {
    StorageBindableArray values;
    values.addString(name);
    values.addNumber(amount);
    ASSERT_EQ(SQLITE_OK, storage.executeNonSelectionQuery(
                             "INSERT INTO \"items\" (\"name\", \"amount\") VALUES (?, ?)", values));
  }
};

// First start at version 3: one customize call, no migration, the default page size and cap, and
// the file at the fixture path.
TEST_F(DBStorageTest, FirstStartCreatesTablesCustomizesVacuumsAndWritesVersion) {
  {
    RecordingStorage storage(itemsSchema(), 3);
    EXPECT_EQ(1, storage.customized);
    EXPECT_TRUE(storage.migratedFrom.empty());
    EXPECT_EQ(4096, storage.pageSize());
    EXPECT_EQ(DBStorage::kDefaultMaxSizeInBytes, storage.maxSizeInBytes());
    EXPECT_EQ(file(), storage.dbFileURL());
  }
  // Checked after the scope has closed, so the values come from the file on disk through a
  // separate connection.
  EXPECT_EQ(3, queryInt(file(), "PRAGMA user_version"));
  EXPECT_EQ(1, queryInt(file(), "PRAGMA auto_vacuum"));
  EXPECT_EQ(1, queryInt(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name='items'"));
  EXPECT_TRUE(logged(LogLevel::Info, "Created \"Items.sqlite\" database with 3 version."));
  // The process-wide SQLite configuration is reported once per process, by whichever storage
  // comes first, and it succeeded.
  settle();
  // EXPECT_LE rather than EXPECT_EQ, because an earlier test in the same process may already have
  // produced the single message.
  EXPECT_LE(logs_->count(LogLevel::Debug, "SQLite global configuration successfully updated."), 1u);
  EXPECT_EQ(0u, logs_->count(LogLevel::Error, "Failed to update SQLite global configuration"));

  // A second start on the same file calls no hook and does not vacuum again.
  RecordingStorage again(itemsSchema(), 3);
  // The file already exists at version 3, so neither creation nor migration applies.
  EXPECT_EQ(0, again.customized);
  EXPECT_TRUE(again.migratedFrom.empty());
  settle();
  // Across both starts only one vacuum message is expected: the start that created the file.
  EXPECT_EQ(1u, logs_->count(LogLevel::Debug, "Vacuuming database and enabling auto_vacuum"));
  // An empty fragment matches every Error message, so this asserts that none was logged.
  EXPECT_EQ(0u, logs_->count(LogLevel::Error, ""));
}

// The stored version is 2, 5 or 7 and the requested version is 5. Only 2 -> 5 migrates, from 2.
// Equal or higher stored versions call no hook. customize stays 0 because the file already exists.
TEST_F(DBStorageTest, StoredVersionDecidesTheMigrationHook) {
  struct Case {
    std::uint64_t stored;
    std::uint64_t requested;
    std::vector<std::uint64_t> migratedFrom;
  } cases[] = {{2, 5, {2}}, {5, 5, {}}, {7, 5, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " -> " << c.requested);
    // Each case starts with no file, so the inner storage creates it at the stored version.
    std::filesystem::remove(file());
    { RecordingStorage older(itemsSchema(), c.stored); }
    RecordingStorage storage(itemsSchema(), c.requested);
    EXPECT_EQ(0, storage.customized);
    EXPECT_EQ(c.migratedFrom, storage.migratedFrom);
    // The requested version is written, also over a higher one.
    EXPECT_EQ(static_cast<std::int64_t>(c.requested), queryInt(file(), "PRAGMA user_version"));
  }
  // Only one of the three cases migrates, so exactly one Migrating message is expected over the
  // whole loop.
  EXPECT_TRUE(logged(LogLevel::Info, "Migrating \"Items.sqlite\" database from version 2 to 5."));
  settle();
  EXPECT_EQ(1u, logs_->count(LogLevel::Info, "Migrating"));
}

TEST_F(DBStorageTest, ADamagedFileIsMovedAsideAndReplacedByAFreshDatabase) {
  // Several damaged starts: each file is kept beside the new one, the newest few of them.
  for (std::size_t round = 1; round <= DBStorage::kKeptDamagedFiles + 1; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::create_directories(file().parent_path());
    {
      // 512 repetitions of a 29-byte phrase, 14848 bytes in all, which SQLite cannot open as a
      // database.
      std::ofstream garbage(file(), std::ios::binary | std::ios::trunc);
      for (int i = 0; i < 512; ++i)
        garbage << "not a database, just garbage ";
    }
    // Advances the fixture's clock by one second. The test relies on this to give each moved copy
    // a distinct name.
    clock_->advance(std::chrono::seconds(1));  // each copy gets its own name
    RecordingStorage storage(itemsSchema(), 5);
    // The damaged file was replaced by a new one, so customize runs as on a first start, and the
    // new file takes rows at once.
    EXPECT_EQ(1, storage.customized);  // configured as a new file
    insertItem(storage, "first", 1);
    EXPECT_EQ(1u, storage.countEntriesForTable("items", ""));
    EXPECT_EQ(5, queryInt(file(), "PRAGMA user_version"));
  }
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    // rfind with position 0 tests whether the name starts with "Items.sqlite.damaged-".
    if (entry.path().filename().string().rfind(std::string(kFile) + ".damaged-", 0) == 0)
      aside.push_back(entry.path());
  }
  // Exactly kKeptDamagedFiles copies remain, although one more was created.
  ASSERT_EQ(aside.size(), DBStorage::kKeptDamagedFiles);
  // directory_iterator gives no order. Every kept copy starts with the same text, so whichever
  // comes first is enough.
  std::ifstream kept(aside.front(), std::ios::binary);
  // 29 is the length of the phrase written above.
  std::string start(29, '\0');
  kept.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, "not a database, just garbage ");
  settle();
  // One error per round, including the round whose copy was later removed.
  EXPECT_EQ(logs_->count(LogLevel::Error, "is damaged (SQLite error 26); it was moved aside to"),
            DBStorage::kKeptDamagedFiles + 1);
  EXPECT_EQ(0u, logs_->count(LogLevel::Error, "Failed to initialize database."));
}

TEST_F(DBStorageTest, FailureOtherThanCorruptionIsReportedAndKeepsTheFile) {
  // "CHECK(" is left unclosed, so creating this table fails with a syntax error.
  StorageSchema broken = {{"broken", {{"value", {"TEXT", "CHECK("}}}}};
  { RecordingStorage first(itemsSchema(), 1); }
  RecordingStorage storage(broken, 2);
  // The test expects the error code 1 (SQLITE_ERROR) from the failed CREATE TABLE.
  EXPECT_TRUE(logged(LogLevel::Error, "Failed to create tables with schema with error \"1\"."));
  EXPECT_TRUE(logged(LogLevel::Error, "Failed to initialize database."));
  // Initialization stopped before migration, so the hook never ran, even though 1 -> 2 is an
  // upgrade.
  EXPECT_TRUE(storage.migratedFrom.empty());
  // The file and its data were kept; later operations still run against it.
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(1, queryInt(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name='items'"));
  // The earlier items table still answers queries through this storage.
  EXPECT_EQ(0u, storage.countEntriesForTable("items", ""));
}

// The cap is rounded up to whole 4096-byte pages. A request of 10000 needs ceil(10000 / 4096) = 3
// pages, so 12288 is applied and the message notes the rounding. 8192 is exactly 2 pages, so it is
// kept and the message has no suffix.
TEST_F(DBStorageTest, SizeCapIsRoundedUpToWholePages) {
  struct Case {
    std::int64_t requested;
    std::int64_t applied;
    std::string message;
  } cases[] = {
      {10'000, 12'288, "Changed maximum database size to 12288 bytes (next multiple of 4KiB)."},
      {8'192, 8'192, "Changed maximum database size to 8192 bytes."},
  };
  // With no tables the file has one page, so both caps lie above the data and are accepted.
  RecordingStorage storage(std::nullopt, 1);  // no tables: the file holds one page
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::optional<bool> outcome;
    // The test expects the callback to have run by the time setMaxStorageSize returns.
    storage.setMaxStorageSize(c.requested, [&](bool success) { outcome = success; });
    EXPECT_EQ(true, outcome);
    EXPECT_EQ(c.applied, storage.maxSizeInBytes());
    EXPECT_TRUE(logged(LogLevel::Info, c.message));
  }
  EXPECT_TRUE(logged(LogLevel::Debug, "Found 1 pages in the database."));
}

TEST_F(DBStorageTest, SizeCapHoldsOnEveryConnectionAndCannotDropBelowTheData) {
  RecordingStorage storage(itemsSchema(), 1);
  std::optional<bool> outcome;
  // 6 * 4096 = 24576 bytes, six pages.
  storage.setMaxStorageSize(6 * 4096, [&](bool success) { outcome = success; });
  ASSERT_EQ(true, outcome);

  // Rows go in until the cap refuses one with FULL; the file never grows past it.
  const std::string big(1500, 'x');
  StorageBindableArray values;
  values.addString(big);
  // The same one-value array is reused for every insert.
  int result = SQLITE_OK;
  int inserted = 0;
  while (result == SQLITE_OK && inserted < 100) {
    result =
        storage.executeNonSelectionQuery("INSERT INTO \"items\" (\"name\") VALUES (?)", values);
    if (result == SQLITE_OK) ++inserted;
  }
  EXPECT_EQ(SQLITE_FULL, result);
  EXPECT_GT(inserted, 3);
  // The file size is checked on disk, not only the storage's own figure.
  EXPECT_LE(std::filesystem::file_size(file()), 6u * 4096u);

  outcome.reset();
  // One page is below the pages already holding rows, so the change is refused and the cap stays
  // 24576.
  storage.setMaxStorageSize(4096, [&](bool success) { outcome = success; });
  EXPECT_EQ(false, outcome);
  EXPECT_EQ(6 * 4096, storage.maxSizeInBytes());
  EXPECT_TRUE(logged(LogLevel::Warning,
                     "Cannot change database size to 4096 bytes as it would cause a loss of data. "
                     "Maximum database size will not be changed."));
}

TEST_F(DBStorageTest, SelectedColumnsConvertByType) {
  RecordingStorage storage(itemsSchema(), 1);
  // 1099511627776 is 2^40, which needs a 64-bit integer column read. -7 checks the sign.
  const auto rows =
      storage.executeSelectionQuery("SELECT 1099511627776, 'text', NULL, 1.5, x'00ff', -7");
  ASSERT_EQ(1u, rows.size());
  // Only integers, text and NULL are converted. The float at index 3 and the blob at index 4 come
  // back empty, like the NULL.
  const beacon::StorageRow expected = {std::int64_t{1099511627776},
                                       std::string("text"),
                                       std::monostate{},
                                       std::monostate{},
                                       std::monostate{},
                                       std::int64_t{-7}};
  EXPECT_EQ(expected, rows.front());
  // Each column that is not converted is logged with its SQLite type code, 2 for the float and 4
  // for the blob.
  EXPECT_TRUE(logged(LogLevel::Error,
                     "Could not retrieve column value at index 3 from statement: unknown type 2."));
  EXPECT_TRUE(logged(LogLevel::Error,
                     "Could not retrieve column value at index 4 from statement: unknown type 4."));
}

TEST_F(DBStorageTest, StatementFailuresReturnTheirCodes) {
  RecordingStorage storage(itemsSchema(), 1);
  // A statement that yields a row does not count as success here. The row code 100 is returned and
  // logged as an error.
  EXPECT_EQ(SQLITE_ROW, storage.executeNonSelectionQuery("SELECT 1"));
  EXPECT_TRUE(logged(LogLevel::Error, "Could not execute the statement, result=100\n\t"));
  // A prepare failure returns SQLITE_ERROR and logs the message SQLite gave.
  EXPECT_EQ(SQLITE_ERROR, storage.executeNonSelectionQuery("SELEC 1"));
  EXPECT_TRUE(
      logged(LogLevel::Error,
             "Failed to prepare SQLite statement, result=1\n\tnear \"SELEC\": syntax error"));
  // A parameter index beyond the statement's is a binding failure; the statement does not run.
  StorageBindableArray tooMany;
  tooMany.addString("a");
  tooMany.addString("b");
  // Two values for one placeholder: binding index 2 fails with SQLITE_RANGE (25) and the insert
  // never runs.
  EXPECT_EQ(SQLITE_RANGE, storage.executeNonSelectionQuery(
                              "INSERT INTO \"items\" (\"name\") VALUES (?)", tooMany));
  EXPECT_TRUE(logged(LogLevel::Error, "Binding query parameter 2 failed with error: 25."));
  EXPECT_EQ(0u, storage.countEntriesForTable("items", ""));
}

TEST_F(DBStorageTest, ValuesAreBoundNotSpliced) {
  RecordingStorage storage(itemsSchema(), 1);
  // The name contains quotes and SQL text. The amount 4294967301 is 2^32 + 5, so it also checks
  // that 64-bit numbers bind whole.
  insertItem(storage, "it's \"quoted\"; DROP TABLE items; --", 1);
  insertItem(storage, "plain", 4'294'967'301);
  StorageBindableArray byName;
  byName.addString("it's \"quoted\"; DROP TABLE items; --");
  EXPECT_EQ(1u, storage.countEntriesForTable("items", "\"name\" = ?", byName));
  StorageBindableArray byAmount;
  byAmount.addNumber(4'294'967'301);
  EXPECT_EQ(1u, storage.countEntriesForTable("items", "\"amount\" = ?", byAmount));
  // addString(nullopt) binds NULL. In SQL, "= NULL" is never true, so no row matches.
  StorageBindableArray nullName;
  nullName.addString(std::nullopt);
  EXPECT_EQ(0u, storage.countEntriesForTable("items", "\"name\" = ?", nullName));
  // Both rows are present, so the table survived the quoted text.
  EXPECT_EQ(2u, storage.countEntriesForTable("items", ""));
}

TEST_F(DBStorageTest, TablesAreCreatedAndDroppedOnlyWhenNeeded) {
  RecordingStorage storage(itemsSchema(), 1);
  const beacon::ColumnSchema columns = {{"key", {"TEXT", "NOT NULL"}}, {"n", {"INTEGER"}}};
  // Each column becomes its quoted name followed by its constraints joined with spaces, and
  // columns are joined with ", ".
  EXPECT_EQ("\"key\" TEXT NOT NULL, \"n\" INTEGER",
            DBStorage::columnsQueryFromColumnsSchema(columns));
  EXPECT_TRUE(storage.createTable("extra", columns));
  EXPECT_TRUE(logged(LogLevel::Verbose, "Table extra has been created"));
  // A second create of an existing table still returns true but logs nothing, as the count of 1
  // below shows. The same holds for the second drop.
  EXPECT_TRUE(storage.createTable("extra", columns));
  EXPECT_TRUE(storage.dropTable("extra"));
  EXPECT_TRUE(logged(LogLevel::Verbose, "Table extra has been deleted"));
  EXPECT_TRUE(storage.dropTable("extra"));
  settle();
  EXPECT_EQ(1u, logs_->count(LogLevel::Verbose, "Table extra has been created"));
  EXPECT_EQ(1u, logs_->count(LogLevel::Verbose, "Table extra has been deleted"));
  EXPECT_EQ(0, queryInt(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name='extra'"));

  const auto indexes = DBStorage::columnsIndexes(itemsSchema());
  // Indexes follow the schema's column order.
  EXPECT_EQ((std::map<std::string, std::size_t>{{"id", 0}, {"name", 1}, {"amount", 2}}),
            indexes.at("items"));
}

TEST_F(DBStorageTest, PathsWithUriCharactersOpenTheRightFile) {
  // A directory name holding a space, "%20", "#", "?", "=" and "&", all characters with meaning in
  // a file URI.
  const auto odd = scratch_.path() / "a b%20#?x=1&y";
  std::filesystem::create_directories(odd);
  testsupport::ScopedEnv home("XDG_DATA_HOME", odd.string());
  // Called before and after this storage is used; the test relies on beaconDirectoryURL following
  // the overridden XDG_DATA_HOME in between.
  beacon::Utility::resetBeaconDirectory();
  RecordingStorage storage(itemsSchema(), 1);
  insertItem(storage, "one", 1);
  // The expected file is built from the overridden directory, so any reinterpreted character would
  // put the file elsewhere.
  const auto expected = odd / beacon::Utility::beaconDirectoryURL().lexically_relative(odd) / kFile;
  EXPECT_TRUE(std::filesystem::exists(expected));
  EXPECT_EQ(1, queryInt(expected, "SELECT COUNT(*) FROM items"));
  settle();
  EXPECT_EQ(0u, logs_->count(LogLevel::Error, ""));

  // Removes the file. The Verbose message names it as a file URL.
  storage.dropDatabase();
  EXPECT_FALSE(std::filesystem::exists(expected));
  EXPECT_TRUE(logged(LogLevel::Verbose, "Database file://"));
  beacon::Utility::resetBeaconDirectory();
}

}  // namespace
