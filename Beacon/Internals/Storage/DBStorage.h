// The SDK's on-disk storage base: one SQLite database file in the SDK directory, created from a
// declarative schema, upgraded by schema version, kept in full auto-vacuum mode and capped in
// size through SQLite's page-count limit. No connection is held between operations: each public
// operation opens the file, does its work and closes it again.
//
// Not thread-safe by itself: callers serialise the calls (the log store runs on one serial queue).
// Several processes may share the file: every connection waits for the others' locks (see
// `kBusyTimeoutMilliseconds`), and every transaction that writes takes the write lock first.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace beacon {

// One column value of a selected row: NULL (also for FLOAT and BLOB columns), an INTEGER read as
// a signed 64-bit value, or TEXT decoded from UTF-8.
using StorageValue = std::variant<std::monostate, std::int64_t, std::string>;
using StorageRow = std::vector<StorageValue>;
using StorageRows = std::vector<StorageRow>;

// A table's columns in `SELECT *` order: each column name with its constraint words, such as
// {"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}}.
using ColumnSchema = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Table name -> columns.
using StorageSchema = std::map<std::string, ColumnSchema>;

// A value that binds itself to a prepared statement.
class StorageBindableType {
 public:
  virtual ~StorageBindableType() = default;
  // Binds at a 1-based parameter index; answers the SQLite result code.
  virtual int bindWithStatement(sqlite3_stmt* statement, int index) const = 0;
};

// Text, copied by SQLite when bound; an absent value binds SQL NULL.
class StorageTextType : public StorageBindableType {
 public:
  explicit StorageTextType(std::optional<std::string> value) : value(std::move(value)) {}
  int bindWithStatement(sqlite3_stmt* statement, int index) const override;
  std::optional<std::string> value;
};

// A signed 64-bit integer.
class StorageNumberType : public StorageBindableType {
 public:
  explicit StorageNumberType(std::int64_t value) : value(value) {}
  int bindWithStatement(sqlite3_stmt* statement, int index) const override;
  std::int64_t value;
};

// The parameters of one statement, bound in order at indexes 1 to n.
class StorageBindableArray {
 public:
  void addString(std::optional<std::string> value);
  void addNumber(std::int64_t value);
  // Stops at the first failing bind, logs it and answers its code; no values is OK.
  int bindAllValuesWithStatement(sqlite3_stmt* statement, sqlite3* db) const;

  std::size_t count() const { return array.size(); }
  std::vector<std::unique_ptr<StorageBindableType>> array;
};

// Closes a connection. sqlite3_close_v2 also releases the handle of an open that failed, and
// defers the close until the connection's last statement is finalized.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// An SQLite connection owned by its handle and closed with it, on every path.
using DatabaseConnection = std::unique_ptr<sqlite3, DatabaseCloser>;

class DBStorage {
 public:
  // Receives an open connection and answers an SQLite result code.
  using QueryBlock = std::function<int(sqlite3* db)>;
  // Receives a prepared, bound statement and answers an SQLite result code.
  using StatementBlock = std::function<int(sqlite3_stmt* statement)>;

  static constexpr std::int64_t kDefaultMaxSizeInBytes = 10 * 1024 * 1024;
  // How long every connection waits for a lock held by another connection (another process of
  // the same application on the same SDK directory) before an operation fails as busy.
  static constexpr int kBusyTimeoutMilliseconds = 10'000;

  // Creates or opens the file and configures it; a file found damaged is moved aside (see
  // `replaceDamagedDatabase`) and created afresh. A failure is logged and leaves an object whose
  // operations fail cleanly.
  DBStorage(std::optional<StorageSchema> schema, std::uint64_t version,
            const std::string& filename);
  DBStorage(std::uint64_t version, const std::string& filename);
  // Commits a transaction still held.
  virtual ~DBStorage();
  DBStorage(const DBStorage&) = delete;
  DBStorage& operator=(const DBStorage&) = delete;

  // One configuration attempt: creates the file if absent, reads the page size, creates missing
  // tables, calls the customisation or migration hook, enables full auto-vacuum and writes the
  // version. Answers the SQLite result code.
  int configureDatabaseWithSchema(const std::optional<StorageSchema>& schema, std::uint64_t version,
                                  const std::string& filename);

  // Runs the block on a fresh connection that has the size cap applied (on the held connection,
  // inside its transaction, while one is open); answers its code. When the block finds the file
  // damaged, the file is replaced (see `replaceDamagedDatabase`; an open transaction is rolled
  // back and its connection closed first) and the damage code is answered: the operation failed.
  int executeQueryUsingBlock(const QueryBlock& block);

  // --- One transaction over several operations (group commit) --------------------------------
  // Opens a connection with the size cap applied, holds it and begins a transaction on it; every
  // operation runs there until `commitTransaction`. Answers the SQLite result code (nothing is
  // held on failure).
  int beginTransaction();
  // Commits the held transaction and closes its connection; a failed commit is rolled back.
  // Answers the commit's code (SQLITE_OK without a transaction).
  int commitTransaction();
  // Whether a transaction is held, and still open: SQLite may have rolled it back on its own
  // after an error (a full file, for one), in which case it is no longer active.
  bool holdsTransaction() const { return static_cast<bool>(held_); }
  bool heldTransactionIsActive() const;
  // Rolls back and closes a held transaction, if any.
  void abandonTransaction();
  // Deletes the database file (and a journal left beside it).
  void dropDatabase();
  // Moves the damaged file (and its journal) aside as "<file>.damaged-<time>", keeping the
  // newest `kKeptDamagedFiles` of them, logs an error, creates a fresh database and hands the
  // damaged copy to `salvageFromDamagedDatabase`. A file that cannot be moved is left alone
  // (logged): it is never deleted.
  void replaceDamagedDatabase(int damageCode);
  static constexpr std::size_t kKeptDamagedFiles = 3;
  bool dropTable(const std::string& tableName);
  bool createTable(const std::string& tableName, const ColumnSchema& columnsSchema);
  // Rows of the table matching the condition (no condition: all rows); 0 on failure.
  std::uint64_t countEntriesForTable(const std::string& tableName, const std::string& condition,
                                     const StorageBindableArray& values = {});
  int executeNonSelectionQuery(const std::string& query, const StorageBindableArray& values = {});
  // The rows produced; an empty list when nothing was produced.
  StorageRows executeSelectionQuery(const std::string& query,
                                    const StorageBindableArray& values = {});

  // Called once, on the configuring connection, when the file is new.
  virtual void customizeDatabase(sqlite3* db);
  // Called on the configuring connection when the file holds an older version.
  virtual void migrateDatabase(sqlite3* db, std::uint64_t fromVersion);
  // Called after a damaged file was replaced by a fresh one, with the path it was moved to: a
  // subclass copies what can still be read, and forgets state that referred to the old file.
  virtual void salvageFromDamagedDatabase(const std::filesystem::path& damagedFile);

  // Changes the size cap, rounded up to whole pages; refused when the data already stored would
  // not fit. The completion (optional) receives the outcome; it is not called when the file
  // cannot be opened.
  void setMaxStorageSize(std::int64_t sizeInBytes,
                         const std::function<void(bool)>& completionHandler);

  const std::filesystem::path& dbFileURL() const { return dbFileURL_; }
  std::int64_t maxSizeInBytes() const { return maxSizeInBytes_.load(); }
  std::int64_t pageSize() const { return pageSize_.load(); }
  const std::optional<StorageSchema>& schema() const { return schema_; }

  // --- Operations on a connection the caller opened ----------------------------------------
  // Enables URI file names for the whole process; answers the SQLite result code.
  static int configureSQLite();
  // Opens read-write, creating the file, as a "file:" URI, with the busy timeout set. Null on
  // failure (logged); the code goes to `result` in both cases. The connection closes when the
  // handle goes.
  static DatabaseConnection openDatabaseAtFileURL(const std::filesystem::path& url, int* result);
  // The "file:" URI of a path, with every byte that is not unreserved percent-encoded.
  static std::string fileURLString(const std::filesystem::path& path);
  // "\"name\" WORD WORD, \"name\" WORD" for the columns.
  static std::string columnsQueryFromColumnsSchema(const ColumnSchema& columns);
  static int createTablesWithSchema(const std::optional<StorageSchema>& schema, sqlite3* db);
  // Table name -> (column name -> position in `SELECT *` rows).
  static std::map<std::string, std::map<std::string, std::size_t>> columnsIndexes(
      const std::optional<StorageSchema>& schema);
  static bool tableExists(const std::string& tableName, sqlite3* db, int* result = nullptr);
  static std::uint64_t versionInOpenedDatabase(sqlite3* db, int* result);
  static void setVersion(std::uint64_t version, sqlite3* db);
  static void enableAutoVacuumInOpenedDatabase(sqlite3* db);
  // Steps the statement once; DONE is OK, anything else (ROW included) is a failure.
  static int executeNonSelectionQuery(const std::string& query, sqlite3* db,
                                      const StorageBindableArray& values = {});
  // Prepares, binds, runs the block and finalizes.
  static int executeQuery(const std::string& query, sqlite3* db, const StorageBindableArray& values,
                          const StatementBlock& block);
  // Every row produced; on failure the rows read so far, with the code in `result`.
  static StorageRows executeSelectionQuery(const std::string& query, sqlite3* db, int* result,
                                           const StorageBindableArray& values = {});
  static StorageValue columnValueFromStatement(sqlite3_stmt* statement, int index);
  static std::int64_t getPageSizeInOpenedDatabase(sqlite3* db);
  static std::int64_t getPageCountInOpenedDatabase(sqlite3* db);
  static std::int64_t getMaxPageCountInOpenedDatabase(sqlite3* db);
  // The first value of the first row as a signed 64-bit integer, 0 when there is none.
  static std::int64_t querySingleValue(const std::string& query, sqlite3* db);
  static int setMaxPageCount(std::int64_t pageCount, sqlite3* db);

 protected:
  // For subclasses whose hooks must be in place before configuration: the subclass constructor
  // calls `initializeStorage` once its own fields are ready.
  struct DeferConfiguration {};
  // The file is kept in `directory` (created when missing); an empty one means the SDK directory
  // of the process-wide paths.
  DBStorage(DeferConfiguration, std::optional<StorageSchema> schema,
            std::filesystem::path directory = {});
  void initializeStorage(std::uint64_t version, const std::string& filename);

 private:
  // Removes all but the newest damaged copies of the file.
  static void pruneDamagedFiles(const std::filesystem::path& file);

  const std::filesystem::path directory_;
  std::filesystem::path dbFileURL_;
  // What the file was configured with, to create it again after damage.
  std::uint64_t version_ = 0;
  std::string filename_;
  std::atomic<std::int64_t> maxSizeInBytes_{kDefaultMaxSizeInBytes};
  std::atomic<std::int64_t> pageSize_{0};
  const std::optional<StorageSchema> schema_;
  // The connection of the open transaction, if any.
  DatabaseConnection held_;
};

}  // namespace beacon
