/*
 * Keeps one SQLite database file: it configures the file at construction, runs every query on a
 * connection of its own or on the one a held transaction keeps, and limits the file's size.
 * Configuration creates missing schema tables and records the version under the write lock, then
 * enables auto-vacuum and checks files that already existed. Each operation opens the file,
 * applies max_page_count from maxSizeInBytes_ and pageSize_, and hands the handle to a block. A
 * corruption code from configuration or from any block moves the file aside, prunes older damaged
 * copies and configures a new file. initializeStorage must have run before queries, since a zero
 * page size fails them.
 */
#include "Beacon/Internals/Storage/DBStorage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Paths.h"

namespace beacon {
namespace {

// URI file names are switched on for the whole process before any connection exists; the result
// is reported once, by the first storage constructed.
const int kGlobalConfigurationResult = DBStorage::configureSQLite();

// std::call_once reports once, even when storages are constructed on several threads at the same
// moment.
void reportGlobalConfigurationOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (kGlobalConfigurationResult == SQLITE_OK) {
      BKLOG_DEBUG(kBeaconLogTag, "SQLite global configuration successfully updated.");
    } else {
      BKLOG_ERROR(kBeaconLogTag, "Failed to update SQLite global configuration. Error: {}.",
                  sqlite3_errstr(kGlobalConfigurationResult));
    }
  });
}

// Only these two codes count as damage and lead to the file being replaced; every other failure
// leaves the file where it is.
bool isCorruption(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Gives an empty string for a null handle or a missing message, so the log calls never format a
// null pointer.
std::string errorMessage(sqlite3* db) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return message ? message : "";
}

}  // namespace

// --- Bound values ----------------------------------------------------------------------------

int StorageTextType::bindWithStatement(sqlite3_stmt* statement, int index) const {
  // An absent string binds SQL NULL, not an empty string.
  if (!value) return sqlite3_bind_null(statement, index);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change after binding; the
  // explicit length keeps text from being cut at an embedded NUL byte.
  return sqlite3_bind_text64(statement, index, value->data(), value->size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
}

int StorageNumberType::bindWithStatement(sqlite3_stmt* statement, int index) const {
  return sqlite3_bind_int64(statement, index, value);
}

void StorageBindableArray::addString(std::optional<std::string> value) {
  // The order of the add calls must match the order of the "?" parameters in the query.
  array.push_back(std::make_unique<StorageTextType>(std::move(value)));
}

void StorageBindableArray::addNumber(std::int64_t value) {
  array.push_back(std::make_unique<StorageNumberType>(value));
}

int StorageBindableArray::bindAllValuesWithStatement(sqlite3_stmt* statement, sqlite3* db) const {
  for (std::size_t i = 0; i < array.size(); ++i) {
    // SQLite parameters count from 1, so array[0] binds the first "?".
    const int index = static_cast<int>(i + 1);
    const int result = array[i]->bindWithStatement(statement, index);
    if (result != SQLITE_OK) {
      BKLOG_ERROR(kBeaconLogTag, "Binding query parameter {} failed with error: {}. Message: {}",
                  index, result, errorMessage(db));
      // Binding stops at the first failure; executeQuery then skips running the statement and
      // returns this code.
      return result;
    }
  }
  return SQLITE_OK;
}

// --- Construction and configuration ----------------------------------------------------------

DBStorage::DBStorage(std::optional<StorageSchema> schema, std::uint64_t version,
                     const std::string& filename)
    : schema_(std::move(schema)) {
  initializeStorage(version, filename);
}

DBStorage::DBStorage(std::uint64_t version, const std::string& filename)
    : DBStorage(std::nullopt, version, filename) {}

// Opens and configures nothing, so initializeStorage must be called before any query. A non-empty
// directory_ makes configuration place the file in that directory rather than at Utility's path
// component.
DBStorage::DBStorage(DeferConfiguration, std::optional<StorageSchema> schema,
                     std::filesystem::path directory)
    : directory_(std::move(directory)), schema_(std::move(schema)) {}

void DBStorage::initializeStorage(std::uint64_t version, const std::string& filename) {
  reportGlobalConfigurationOnce();
  version_ = version;
  // Kept so that replaceDamagedDatabase can configure a new file with the same version and name.
  filename_ = filename;
  const int result = configureDatabaseWithSchema(schema_, version, filename);
  // A damaged file is replaced; any other failure is only logged, and the file is left as it is.
  if (isCorruption(result)) {
    replaceDamagedDatabase(result);
  } else if (result != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to initialize database.");
  }
}

void DBStorage::replaceDamagedDatabase(int damageCode) {
  if (dbFileURL_.empty()) return;
  const std::filesystem::path file = dbFileURL_;
  int error = 0;
  // Gives the new path of the moved file, or nothing with an errno code in error, which strerror
  // turns into text.
  const auto aside = platform::moveDamagedFileAside(file, &error);
  if (!aside) {
    BKLOG_ERROR(kBeaconLogTag,
                "The database {} is damaged (SQLite error {}) and could not be moved aside: {}. "
                "It is left as it is.",
                file.string(), damageCode, std::strerror(error));
    return;
  }
  // A rollback journal belongs to the damaged file; beside the new one it would be played back
  // into it.
  std::error_code ec;
  const std::filesystem::path journal = file.string() + "-journal";
  if (std::filesystem::exists(journal, ec)) {
    // The journal follows the file under its new name, so the moved copy keeps it beside it; a
    // failed rename is ignored.
    std::filesystem::rename(journal, aside->string() + "-journal", ec);
  }
  BKLOG_ERROR(kBeaconLogTag,
              "The database {} is damaged (SQLite error {}); it was moved aside to {} and a new "
              "database was created.",
              file.string(), damageCode, aside->string());
  // Runs after the move, so the copy just moved aside counts among those kept.
  pruneDamagedFiles(file);
  // A failure here, damage included, is only logged; the replacement is not retried.
  const int result = configureDatabaseWithSchema(schema_, version_, filename_);
  if (result != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to initialize database.");
    return;
  }
  salvageFromDamagedDatabase(*aside);
}

void DBStorage::pruneDamagedFiles(const std::filesystem::path& file) {
  // Newest first by name: the names carry the time they were moved aside.
  const std::string prefix = file.filename().string() + ".damaged-";
  std::vector<std::filesystem::path> kept;
  std::error_code ec;
  // Constructed with an error code, an unreadable directory yields no entries, and nothing is
  // pruned.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with("-journal")) kept.push_back(entry.path());
  }
  // Example: with a limit of 2 and 5 copies found, the 3 oldest are removed.
  if (kept.size() <= kKeptDamagedFiles) return;
  // Sorted by modification time, newest first. The error-code overload returns the minimum time
  // for a file it cannot read, so such a file sorts last and is removed first.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    std::error_code e1, e2;
    return std::filesystem::last_write_time(a, e1) > std::filesystem::last_write_time(b, e2);
  });
  for (std::size_t i = kKeptDamagedFiles; i < kept.size(); ++i) {
    std::filesystem::remove(kept[i], ec);
    std::filesystem::remove(kept[i].string() + "-journal", ec);
    BKLOG_INFO(kBeaconLogTag, "Removed the old damaged database {}.", kept[i].string());
  }
}

void DBStorage::salvageFromDamagedDatabase(const std::filesystem::path&) {}

int DBStorage::configureDatabaseWithSchema(const std::optional<StorageSchema>& schema,
                                           std::uint64_t version, const std::string& filename) {
  // Recorded before the file is created, since creation would make it exist; only files that
  // existed before get the integrity check at the end.
  bool fileExisted = false;
  if (directory_.empty()) {
    fileExisted = Utility::fileExistsForPathComponent(filename);
    auto url = Utility::createFileAtPathComponent(filename, std::nullopt, false, false);
    // A failed creation leaves the location empty, and the open below then fails with
    // SQLITE_CANTOPEN.
    dbFileURL_ = url ? *url : std::filesystem::path();
  } else {
    std::error_code ec;
    fileExisted = std::filesystem::exists(directory_ / filename, ec);
    dbFileURL_ =
        Utility::createDirectoryAtURL(directory_) ? directory_ / filename : std::filesystem::path();
    // Made here, for its owner only, rather than by SQLite with the umask's mode; SQLite gives
    // its journal the same mode.
    if (!dbFileURL_.empty() && !fileExisted) {
      // O_CREAT without O_TRUNC or O_EXCL leaves intact a file that another process created
      // meanwhile; the descriptor is closed at once, and SQLite opens the file itself.
      const int fd = ::open(dbFileURL_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  // Reset on every configuration, so a limit set by setMaxStorageSize does not outlive a
  // replacement of the file.
  maxSizeInBytes_ = kDefaultMaxSizeInBytes;

  int result = SQLITE_OK;
  const DatabaseConnection connection = openDatabaseAtFileURL(dbFileURL_, &result);
  if (!connection) return result;
  sqlite3* const db = connection.get();

  pageSize_ = getPageSizeInOpenedDatabase(db);
  if (pageSize_ == 0) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to get storage page size.");
    return SQLITE_ERROR;
  }

  // Another process may configure the same file at the same moment: the layout is read and
  // written under the write lock, so that exactly one of them creates (or migrates) it and the
  // other finds it done. Closing the connection on a failure below rolls the transaction back.
  result = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
  if (result != SQLITE_OK) return result;

  // A file never given a version reads 0.
  const std::uint64_t storedVersion = versionInOpenedDatabase(db, &result);
  if (result != SQLITE_OK) return result;
  // New is decided under the lock, not by the file's existence: a file another process created
  // an instant ago exists but may still be empty, or may already be configured.
  const bool isNew =
      storedVersion == 0 && querySingleValue("SELECT COUNT(*) FROM \"sqlite_master\"", db) == 0;

  if (schema) {
    // Runs for existing files too: tables the schema names but the file lacks are added, and
    // existing ones are left as they are.
    result = createTablesWithSchema(schema, db);
    if (result != SQLITE_OK) {
      BKLOG_ERROR(kBeaconLogTag, "Failed to create tables with schema with error \"{}\".", result);
      return result;
    }
  }

  if (isNew) {
    BKLOG_INFO(kBeaconLogTag, "Created \"{}\" database with {} version.", filename, version);
    customizeDatabase(db);
  } else if (storedVersion < version) {
    BKLOG_INFO(kBeaconLogTag, "Migrating \"{}\" database from version {} to {}.", filename,
               storedVersion, version);
    migrateDatabase(db, storedVersion);
  }
  // Its result is not checked; it runs inside the transaction, so it commits together with the
  // tables.
  setVersion(version, db);
  result = executeNonSelectionQuery("COMMIT", db);
  if (result != SQLITE_OK) return result;

  // Runs after COMMIT because VACUUM cannot run inside a transaction.
  enableAutoVacuumInOpenedDatabase(db);
  // Damage away from the pages read so far would otherwise show only when a query reaches it.
  if (fileExisted) {
    int checkResult = SQLITE_OK;
    const StorageRows check = executeSelectionQuery("PRAGMA quick_check(1)", db, &checkResult);
    // A check that itself hits damage passes the code up, so initializeStorage replaces the file.
    if (isCorruption(checkResult)) return checkResult;
    // quick_check(1) returns at most one row: "ok" or the first problem found.
    const std::string* verdict = check.empty() || check.front().empty()
                                     ? nullptr
                                     : std::get_if<std::string>(&check.front().front());
    // A check that failed for another reason, or gave no verdict, does not fail configuration.
    if (checkResult == SQLITE_OK && verdict && *verdict != "ok") {
      BKLOG_ERROR(kBeaconLogTag, "The database {} failed its integrity check: {}",
                  dbFileURL_.string(), *verdict);
      return SQLITE_CORRUPT;
    }
  }
  return SQLITE_OK;
}

void DBStorage::customizeDatabase(sqlite3*) {}

void DBStorage::migrateDatabase(sqlite3*, std::uint64_t) {}

// --- Operations on their own connection ------------------------------------------------------

DBStorage::~DBStorage() {
  // A transaction still held is committed rather than discarded; the result is not used.
  commitTransaction();
}

int DBStorage::beginTransaction() {
  // A second call while a transaction is held does nothing, so nested begins share one
  // transaction.
  if (held_) return SQLITE_OK;
  int result = SQLITE_OK;
  // A dedicated connection, kept in held_ so that executeQueryUsingBlock runs every block on it
  // until commit or abandon.
  DatabaseConnection connection = openDatabaseAtFileURL(dbFileURL_, &result);
  if (!connection) return result;
  const std::int64_t pageSize = pageSize_;
  if (pageSize == 0) return SQLITE_ERROR;
  result = setMaxPageCount(maxSizeInBytes_ / pageSize, connection.get());
  if (result != SQLITE_OK) return result;
  // The write lock is taken at once: a transaction that read first and then had to wait for
  // another process's writer could only fail, as waiting would deadlock.
  result = executeNonSelectionQuery("BEGIN IMMEDIATE", connection.get());
  if (result != SQLITE_OK) return result;
  // Kept only once BEGIN IMMEDIATE succeeded; after any earlier failure the connection closes at
  // return and nothing is held.
  held_ = std::move(connection);
  return SQLITE_OK;
}

int DBStorage::commitTransaction() {
  if (!held_) return SQLITE_OK;
  // held_ is emptied first, so no transaction is held after any return, and the connection closes
  // when it leaves scope.
  DatabaseConnection connection = std::move(held_);
  // A transaction SQLite already rolled back has nothing left to commit: that is a failure.
  if (sqlite3_get_autocommit(connection.get()) != 0) return SQLITE_ABORT;
  const int result = executeNonSelectionQuery("COMMIT", connection.get());
  // A COMMIT that failed with the transaction still open, as with SQLITE_BUSY, is rolled back; the
  // changes are lost and the failure code is returned.
  if (result != SQLITE_OK && sqlite3_get_autocommit(connection.get()) == 0) {
    executeNonSelectionQuery("ROLLBACK", connection.get());
  }
  return result;
}

bool DBStorage::heldTransactionIsActive() const {
  // False when nothing is held, and also when SQLite has ended the held transaction on its own
  // after an error.
  return held_ && sqlite3_get_autocommit(held_.get()) == 0;
}

void DBStorage::abandonTransaction() {
  if (!held_) return;
  DatabaseConnection connection = std::move(held_);
  if (sqlite3_get_autocommit(connection.get()) == 0) {
    executeNonSelectionQuery("ROLLBACK", connection.get());
  }
}

int DBStorage::executeQueryUsingBlock(const QueryBlock& block) {
  if (held_) {
    // The held connection already has its page limit, so the block runs on it directly.
    const int result = block(held_.get());
    if (isCorruption(result)) {
      // The transaction is ended and its connection closed before the file is moved aside.
      abandonTransaction();
      replaceDamagedDatabase(result);
    }
    return result;
  }
  int result = SQLITE_OK;
  DatabaseConnection connection = openDatabaseAtFileURL(dbFileURL_, &result);
  if (!connection) return result;
  sqlite3* const db = connection.get();

  const std::int64_t pageSize = pageSize_;
  if (pageSize == 0) {
    BKLOG_ERROR(kBeaconLogTag,
                "The database was not configured correctly. The page size is expected to be non "
                "zero.");
    return SQLITE_ERROR;
  }

  // The page limit belongs to the connection, so it is applied on every open.
  result = setMaxPageCount(maxSizeInBytes_ / pageSize, db);
  // Damage found while setting the limit skips the block and goes straight to replacement; any
  // other failure there is logged, and the block still runs.
  if (!isCorruption(result)) {
    if (result != SQLITE_OK) {
      BKLOG_ERROR(kBeaconLogTag, "Failed to open database with specified maximum size constraint.");
    }
    result = block(db);
  }
  if (isCorruption(result)) {
    connection.reset();  // the file is closed before it is moved
    replaceDamagedDatabase(result);
  }
  return result;
}

// Only the file is deleted; the location and page size stay. The next operation's open creates an
// empty file with no tables until configuration runs again.
void DBStorage::dropDatabase() {
  if (Utility::deleteFileAtURL(dbFileURL_)) {
    BKLOG_VERBOSE(kBeaconLogTag, "Database {} has been deleted.", fileURLString(dbFileURL_));
  } else {
    BKLOG_ERROR(kBeaconLogTag, "Failed to delete database.");
  }
  // A rollback journal left by a crash would otherwise be played back into the new file.
  std::error_code ec;
  std::filesystem::remove(dbFileURL_.string() + "-journal", ec);
}

bool DBStorage::dropTable(const std::string& tableName) {
  const int result = executeQueryUsingBlock([&](sqlite3* db) {
    // A table that does not exist counts as dropped.
    if (!tableExists(tableName, db)) return SQLITE_OK;
    const int code = executeNonSelectionQuery(fmt::format("DROP TABLE \"{}\";", tableName), db);
    if (code == SQLITE_OK) {
      BKLOG_VERBOSE(kBeaconLogTag, "Table {} has been deleted", tableName);
    } else {
      BKLOG_ERROR(kBeaconLogTag, "Failed to delete table {}", tableName);
    }
    return code;
  });
  return result == SQLITE_OK;
}

bool DBStorage::createTable(const std::string& tableName, const ColumnSchema& columnsSchema) {
  const int result = executeQueryUsingBlock([&](sqlite3* db) {
    // An existing table counts as created; its columns are not compared with columnsSchema.
    if (tableExists(tableName, db)) return SQLITE_OK;
    const int code =
        executeNonSelectionQuery(fmt::format("CREATE TABLE \"{}\" ({});", tableName,
                                             columnsQueryFromColumnsSchema(columnsSchema)),
                                 db);
    if (code == SQLITE_OK) {
      BKLOG_VERBOSE(kBeaconLogTag, "Table {} has been created", tableName);
    } else {
      BKLOG_ERROR(kBeaconLogTag, "Failed to create table {}", tableName);
    }
    return code;
  });
  return result == SQLITE_OK;
}

std::uint64_t DBStorage::countEntriesForTable(const std::string& tableName,
                                              const std::string& condition,
                                              const StorageBindableArray& values) {
  std::string query = fmt::format("SELECT COUNT(*) FROM \"{}\" ", tableName);
  // The condition is appended as written, and its "?" parameters are bound from values; for
  // example, "x" = ? gives SELECT COUNT(*) FROM "t" WHERE "x" = ?.
  if (!condition.empty()) query += fmt::format("WHERE {}", condition);
  const StorageRows rows = executeSelectionQuery(query, values);
  if (rows.empty() || rows.front().empty()) return 0;
  const auto* count = std::get_if<std::int64_t>(&rows.front().front());
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

int DBStorage::executeNonSelectionQuery(const std::string& query,
                                        const StorageBindableArray& values) {
  return executeQueryUsingBlock(
      [&](sqlite3* db) { return executeNonSelectionQuery(query, db, values); });
}

StorageRows DBStorage::executeSelectionQuery(const std::string& query,
                                             const StorageBindableArray& values) {
  StorageRows rows;
  // The error code is dropped and rows read before a failure are returned, so an empty result can
  // mean no matches or a failed query.
  executeQueryUsingBlock([&](sqlite3* db) {
    int result = SQLITE_OK;
    rows = executeSelectionQuery(query, db, &result, values);
    return result;
  });
  return rows;
}

void DBStorage::setMaxStorageSize(std::int64_t sizeInBytes,
                                  const std::function<void(bool)>& completionHandler) {
  // Uses a connection of its own even while a transaction is held; when the file cannot be opened,
  // it returns without calling completionHandler.
  int openResult = SQLITE_OK;
  DatabaseConnection connection = openDatabaseAtFileURL(dbFileURL_, &openResult);
  if (!connection) return;
  sqlite3* const db = connection.get();

  bool success = false;
  const std::int64_t pageSize = pageSize_;
  if (pageSize == 0) {
    BKLOG_ERROR(kBeaconLogTag,
                "The database was not configured correctly. The page size is expected to be non "
                "zero.");
  } else {
    const std::int64_t currentPageCount = getPageCountInOpenedDatabase(db);
    BKLOG_DEBUG(kBeaconLogTag, "Found {} pages in the database.", currentPageCount);
    const std::int64_t requestedPages =
        sizeInBytes / pageSize + (sizeInBytes % pageSize != 0 ? 1 : 0);
    // Shrinking below the pages already in use is refused and reported as failure.
    if (requestedPages < currentPageCount) {
      BKLOG_WARNING(kBeaconLogTag,
                    "Cannot change database size to {} bytes as it would cause a loss of data. "
                    "Maximum database size will not be changed.",
                    sizeInBytes);
    } else {
      const int result = setMaxPageCount(requestedPages, db);
      if (result != SQLITE_OK) {
        BKLOG_ERROR(kBeaconLogTag,
                    "Could not change maximum database size to {} bytes. SQLite error code: {}",
                    sizeInBytes, result);
      } else {
        // Read back to confirm what SQLite applied.
        const std::int64_t appliedPages = getMaxPageCountInOpenedDatabase(db);
        const std::int64_t appliedBytes = appliedPages * pageSize;
        if (appliedPages == requestedPages) {
          // The applied multiple of the page size is stored: 3 pages of 4096 give 12288, which
          // later opens divide back into exactly 3 pages.
          maxSizeInBytes_ = appliedBytes;
          success = true;
          if (appliedBytes == sizeInBytes) {
            BKLOG_INFO(kBeaconLogTag, "Changed maximum database size to {} bytes.", sizeInBytes);
          } else {
            BKLOG_INFO(kBeaconLogTag,
                       "Changed maximum database size to {} bytes (next multiple of 4KiB).",
                       appliedBytes);
          }
        } else {
          BKLOG_ERROR(kBeaconLogTag,
                      "Could not change maximum database size to {} bytes, current maximum size "
                      "is {} bytes.",
                      sizeInBytes, appliedBytes);
        }
      }
    }
  }
  connection.reset();  // closed before the completion runs
  if (completionHandler) completionHandler(success);
}

// --- Operations on an open connection --------------------------------------------------------

int DBStorage::configureSQLite() {
  // Must run before SQLite initializes, which is why it runs during static initialization; after
  // that, sqlite3_config returns SQLITE_MISUSE.
  return sqlite3_config(SQLITE_CONFIG_URI, 1);
}

std::string DBStorage::fileURLString(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Bytes are read as unsigned so that values of 0x80 and above encode correctly: for 0xC3 the
  // high nibble is 12, which selects 'C', giving "%C3".
  for (const unsigned char c : path.string()) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

DatabaseConnection DBStorage::openDatabaseAtFileURL(const std::filesystem::path& url, int* result) {
  sqlite3* db = nullptr;
  // An empty location fails with SQLITE_CANTOPEN without calling SQLite.
  int code = SQLITE_CANTOPEN;
  if (!url.empty()) {
    code = sqlite3_open_v2(fileURLString(url).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  }
  // A handle is returned even when opening fails; owning it at once releases it on that path too.
  DatabaseConnection connection(db);
  // The code is reported in every case, so callers can tell damage apart from other open failures.
  if (result) *result = code;
  if (code != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to open database with result: {}.", code);
    return nullptr;
  }
  // Another process of the same application may use the file: a locked file is waited for
  // rather than failing the operation.
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
  return connection;
}

// Example: id with {"INTEGER", "PRIMARY KEY"} followed by text with {"TEXT"} gives "id" INTEGER
// PRIMARY KEY, "text" TEXT, in schema order.
std::string DBStorage::columnsQueryFromColumnsSchema(const ColumnSchema& columns) {
  std::string query;
  for (const auto& [name, constraints] : columns) {
    if (!query.empty()) query += ", ";
    query += fmt::format("\"{}\" {}", name, fmt::join(constraints, " "));
  }
  return query;
}

// Every existence check runs before any table is created. The statements then run in schema order
// and stop at the first failure; inside configuration's transaction, such a failure leaves none of
// them.
int DBStorage::createTablesWithSchema(const std::optional<StorageSchema>& schema, sqlite3* db) {
  if (!schema) return SQLITE_OK;
  std::vector<std::string> statements;
  for (const auto& [table, columns] : *schema) {
    int result = SQLITE_OK;
    const bool exists = tableExists(table, db, &result);
    if (exists) {
      if (result != SQLITE_OK) return result;
      continue;
    }
    statements.push_back(
        fmt::format("CREATE TABLE \"{}\" ({});", table, columnsQueryFromColumnsSchema(columns)));
  }
  for (const auto& statement : statements) {
    const int result = executeNonSelectionQuery(statement, db);
    if (result != SQLITE_OK) return result;
  }
  return SQLITE_OK;
}

std::map<std::string, std::map<std::string, std::size_t>> DBStorage::columnsIndexes(
    const std::optional<StorageSchema>& schema) {
  // Maps each table to its column names and their positions in the schema: if a table's second
  // column is "text", indexes[table]["text"] is 1.
  std::map<std::string, std::map<std::string, std::size_t>> indexes;
  if (!schema) return indexes;
  for (const auto& [table, columns] : *schema) {
    auto& tableIndexes = indexes[table];
    for (std::size_t i = 0; i < columns.size(); ++i)
      tableIndexes[columns[i].first] = i;
  }
  return indexes;
}

// The name is bound as a parameter and matched exactly; the result code is reported separately,
// and a failed query reads as absent.
bool DBStorage::tableExists(const std::string& tableName, sqlite3* db, int* result) {
  StorageBindableArray values;
  values.addString(tableName);
  int code = SQLITE_OK;
  const StorageRows rows = executeSelectionQuery(
      "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", db, &code,
      values);
  if (result) *result = code;
  if (rows.empty() || rows.front().empty()) return false;
  const auto* count = std::get_if<std::int64_t>(&rows.front().front());
  return count && *count != 0;
}

std::uint64_t DBStorage::versionInOpenedDatabase(sqlite3* db, int* result) {
  const StorageRows rows = executeSelectionQuery("PRAGMA user_version", db, result);
  if (rows.empty() || rows.front().empty()) return 0;
  const auto* version = std::get_if<std::int64_t>(&rows.front().front());
  // A failed query reads as version 0, which configuration takes for a file never given a version.
  return version ? static_cast<std::uint64_t>(*version) : 0;
}

void DBStorage::setVersion(std::uint64_t version, sqlite3* db) {
  executeNonSelectionQuery(fmt::format("PRAGMA user_version = {}", version), db);
}

void DBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
  int result = SQLITE_OK;
  const StorageRows rows = executeSelectionQuery("PRAGMA auto_vacuum", db, &result);
  if (!rows.empty() && !rows.front().empty()) {
    const auto* mode = std::get_if<std::int64_t>(&rows.front().front());
    // Mode 1 is FULL; any other mode, or a failed read, leads to the switch below.
    if (mode && *mode == 1) return;
  }
  BKLOG_DEBUG(kBeaconLogTag, "Vacuuming database and enabling auto_vacuum");
  executeSelectionQuery("PRAGMA auto_vacuum = FULL;", db, &result);
  // VACUUM rebuilds the file so that a change away from no auto-vacuum takes effect; both results
  // are ignored.
  executeSelectionQuery("VACUUM;", db, &result);
}

int DBStorage::executeNonSelectionQuery(const std::string& query, sqlite3* db,
                                        const StorageBindableArray& values) {
  return executeQuery(query, db, values, [db](sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_DONE) return SQLITE_OK;
    if (isCorruption(result)) {
      BKLOG_ERROR(kBeaconLogTag, "A database file is corrupted, result={}\n\t{}", result,
                  errorMessage(db));
    } else if (result == SQLITE_FULL) {
      // SQLITE_FULL, which the max_page_count limit produces once the file is at its maximum, is
      // logged at debug level only.
      BKLOG_DEBUG(kBeaconLogTag, "Query failed with error: {}\n\t{}", result, errorMessage(db));
    } else {
      BKLOG_ERROR(kBeaconLogTag, "Could not execute the statement, result={}\n\t{}", result,
                  errorMessage(db));
    }
    return result;
  });
}

int DBStorage::executeQuery(const std::string& query, sqlite3* db,
                            const StorageBindableArray& values, const StatementBlock& block) {
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in the string is compiled; any text after it is ignored.
  int result = sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to prepare SQLite statement, result={}\n\t{}", result,
                errorMessage(db));
    sqlite3_finalize(statement);
    return result;
  }
  result = values.bindAllValuesWithStatement(statement, db);
  if (result == SQLITE_OK) result = block(statement);
  // Finalized on every path; a finalize error is only logged, and the earlier result is returned.
  const int finalizeResult = sqlite3_finalize(statement);
  if (finalizeResult != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Failed to finalize SQLite statement, result={}\n\t{}",
                finalizeResult, errorMessage(db));
  }
  return result;
}

StorageRows DBStorage::executeSelectionQuery(const std::string& query, sqlite3* db, int* result,
                                             const StorageBindableArray& values) {
  StorageRows rows;
  const int code = executeQuery(query, db, values, [&](sqlite3_stmt* statement) {
    int step = SQLITE_OK;
    // Rows read before an error are kept and returned along with the error code.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement);
      StorageRow row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i)
        row.push_back(columnValueFromStatement(statement, i));
      // Only a statement with no result columns produces empty rows, and those are dropped.
      if (!row.empty()) rows.push_back(std::move(row));
    }
    if (step == SQLITE_DONE) return SQLITE_OK;
    BKLOG_ERROR(kBeaconLogTag, "Query failed with error: {}\n\t{}", step, errorMessage(db));
    return step;
  });
  if (result) *result = code;
  return rows;
}

StorageValue DBStorage::columnValueFromStatement(sqlite3_stmt* statement, int index) {
  const int type = sqlite3_column_type(statement, index);
  // INTEGER, TEXT and NULL map to the variant; REAL and BLOB columns fall to the default and read
  // as monostate, the same as NULL.
  switch (type) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(statement, index);
      // Read after sqlite3_column_text, so this is the byte length of that UTF-8 text.
      const int length = sqlite3_column_bytes(statement, index);
      // A null pointer for a TEXT column gives an empty string.
      if (!text) return std::string();
      return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    }
    case SQLITE_NULL:
      return std::monostate{};
    default:
      BKLOG_ERROR(kBeaconLogTag,
                  "Could not retrieve column value at index {} from statement: unknown type {}.",
                  index, type);
      return std::monostate{};
  }
}

std::int64_t DBStorage::getPageSizeInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA page_size;", db);
}

std::int64_t DBStorage::getPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA page_count;", db);
}

std::int64_t DBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA max_page_count;", db);
}

// Gives 0 on failure or for a non-integer value, which cannot be told apart from a real 0;
// configuration treats a page size of 0 as failure.
std::int64_t DBStorage::querySingleValue(const std::string& query, sqlite3* db) {
  int result = SQLITE_OK;
  const StorageRows rows = executeSelectionQuery(query, db, &result);
  if (rows.empty() || rows.front().empty()) return 0;
  const auto* value = std::get_if<std::int64_t>(&rows.front().front());
  return value ? *value : 0;
}

int DBStorage::setMaxPageCount(std::int64_t pageCount, sqlite3* db) {
  int result = SQLITE_OK;
  executeSelectionQuery(fmt::format("PRAGMA max_page_count = {}", pageCount), db, &result);
  return result;
}

}  // namespace beacon
