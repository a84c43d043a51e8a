#include "Beacon/Internals/Storage/LogDBStorage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Base64.h"

namespace beacon {
namespace {

// The stored text is plain Base64; anything outside the alphabet is skipped rather than failing
// the whole record.
// Binds a value as read from a row: a number, a text or NULL.
void bindStoredValue(StorageBindableArray& values, const StorageValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    values.addNumber(*number);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    values.addString(*text);
  } else {
    values.addString(std::nullopt);
  }
}

std::optional<Bytes> decodeStoredText(const std::string& text) {
  if (auto bytes = platform::base64Decode(text)) return bytes;
  std::string filtered;
  filtered.reserve(text.size());
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '=') {
      filtered += c;
    }
  }
  return platform::base64Decode(filtered);
}

std::string describeValue(const StorageValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return "(null)";
}

std::string describeDeletion(const std::vector<StorageValue>& values,
                             const std::string& columnName) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += "','";
    joined += describeValue(values[i]);
  }
  return fmt::format("Deletion of log(s) by {} with value(s) '{}'", columnName, joined);
}

}  // namespace

LogDBStorage::LogDBStorage() : DBStorage(DeferConfiguration{}, logsSchema()) {
  configure();
}

LogDBStorage::LogDBStorage(const SdkEnvironment& environment)
    : DBStorage(DeferConfiguration{}, logsSchema(), environment.sdkDirectory),
      targetTokenEncrypter_(environment) {
  configure();
}

void LogDBStorage::configure() {
  registerCoreArchiveClasses();
  auto indexes = columnsIndexes(schema())[kLogsTableName];
  idColumnIndex_ = indexes[kLogsIdColumn];
  logColumnIndex_ = indexes[kLogsLogColumn];
  targetTokenColumnIndex_ = indexes[kLogsTargetTokenColumn];
  initializeStorage(kLogsSchemaVersion, kLogsFilename);
}

StorageSchema LogDBStorage::logsSchema() {
  return {{kLogsTableName,
           {{kLogsIdColumn, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
            {kLogsGroupIdColumn, {"TEXT", "NOT NULL"}},
            {kLogsLogColumn, {"TEXT", "NOT NULL"}},
            {kLogsTargetTokenColumn, {"TEXT"}},
            {kLogsTargetKeyColumn, {"TEXT"}},
            {kLogsPriorityColumn, {"INTEGER"}}}}};
}

// --- Saving ----------------------------------------------------------------------------------

std::optional<LogDBStorage::PreparedRow> LogDBStorage::prepareRow(
    const std::shared_ptr<AbstractLog>& log, const std::string& groupId, std::uint64_t flags) {
  if (!log) return std::nullopt;
  const auto archive = Utility::archiveKeyedData(ArchiveValue(log));
  if (!archive) return std::nullopt;
  const std::string text = platform::base64Encode(*archive);
  const auto priority = static_cast<std::int64_t>(flags & 0xFF);

  // The statements never change; they are made once.
  static const std::string kInsertWithToken = fmt::format(
      "INSERT INTO \"{}\" (\"{}\", \"{}\", \"{}\", \"{}\", \"{}\") VALUES (?, ?, ?, ?, ?)",
      kLogsTableName, kLogsGroupIdColumn, kLogsLogColumn, kLogsTargetTokenColumn,
      kLogsTargetKeyColumn, kLogsPriorityColumn);
  static const std::string kInsert =
      fmt::format("INSERT INTO \"{}\" (\"{}\", \"{}\", \"{}\") VALUES (?, ?, ?)", kLogsTableName,
                  kLogsGroupIdColumn, kLogsLogColumn, kLogsPriorityColumn);

  const std::string* insertQuery = &kInsert;
  StorageBindableArray values;
  if (dynamic_cast<const TargetTokenStoredLog*>(log.get()) != nullptr) {
    const auto tokens = log->transmissionTargetTokens();
    std::optional<std::string> encryptedToken;
    std::optional<std::string> targetKey;
    if (!tokens.empty()) {
      encryptedToken = targetTokenEncrypter_.encryptString(*tokens.begin());
      // Stored without its token the log could never be sent where it belongs.
      if (!encryptedToken) {
        BKLOG_ERROR(kBeaconLogTag,
                    "The log's target token could not be encrypted; the log is not stored.");
        return std::nullopt;
      }
      targetKey = Utility::targetKeyFromTargetToken(*tokens.begin());
    }
    insertQuery = &kInsertWithToken;
    values.addString(groupId);
    values.addString(text);
    values.addString(std::move(encryptedToken));
    values.addString(std::move(targetKey));
    values.addNumber(priority);
  } else {
    values.addString(groupId);
    values.addString(text);
    values.addNumber(priority);
  }

  return PreparedRow{insertQuery, std::move(values), text.size(), priority};
}

bool LogDBStorage::saveLog(const std::shared_ptr<AbstractLog>& log, const std::string& groupId,
                           std::uint64_t flags) {
  commitOpenGroup();
  const auto row = prepareRow(log, groupId, flags);
  return row && saveRowOnItsOwn(*row);
}

bool LogDBStorage::saveRowOnItsOwn(const PreparedRow& row) {
  const int result = executeQueryUsingBlock([&](sqlite3* db) {
    return saveInOpenedDatabase(db, *row.insertQuery, row.values, row.textLength, row.priority);
  });
  return result == SQLITE_OK;
}

// --- Group commit ----------------------------------------------------------------------------

bool LogDBStorage::saveLogInGroupCommit(const std::shared_ptr<AbstractLog>& log,
                                        const std::string& groupId, std::uint64_t flags,
                                        std::function<void(bool stored)> committed) {
  auto row = prepareRow(log, groupId, flags);
  if (!row) {
    settled_.emplace_back(std::move(committed), false);
  } else if (!holdsTransaction() && beginTransaction() != SQLITE_OK) {
    // No transaction to be had: the log is stored on its own, as without group commit.
    settled_.emplace_back(std::move(committed), saveRowOnItsOwn(*row));
  } else {
    // A plain insert: a log that needs room (or fails otherwise) is stored on its own below, after
    // the group before it, so that eviction sees exactly what it would see without groups.
    const int result = executeQueryUsingBlock([&](sqlite3* db) { return insertInGroup(db, *row); });
    if (result == SQLITE_OK && heldTransactionIsActive()) {
      groupRows_.push_back({std::move(*row), std::move(committed)});
      // A bounded group: a burst commits every few hundred logs and hears of them at once.
      if (groupRows_.size() >= kGroupCommitMaxLogs) {
        commitOpenGroup();
        runSettledCallbacks();
      }
    } else {
      commitOpenGroup();
      settled_.emplace_back(std::move(committed), saveRowOnItsOwn(*row));
    }
  }
  if (commitQueued_) return false;
  commitQueued_ = true;
  return true;
}

void LogDBStorage::commitGroup() {
  commitQueued_ = false;
  commitOpenGroup();
  runSettledCallbacks();
}

int LogDBStorage::insertInGroup(sqlite3* db, const PreparedRow& row) {
  sqlite3_stmt*& statement = groupStatements_[row.insertQuery];
  if (statement == nullptr) {
    const int prepared = sqlite3_prepare_v3(db, row.insertQuery->c_str(), -1,
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (prepared != SQLITE_OK) {
      BKLOG_ERROR(kBeaconLogTag, "Failed to prepare SQLite statement, result={}", prepared);
      sqlite3_finalize(statement);
      statement = nullptr;
      return prepared;
    }
  }
  sqlite3_clear_bindings(statement);
  int result = row.values.bindAllValuesWithStatement(statement, db);
  if (result == SQLITE_OK) {
    result = sqlite3_step(statement);
    if (result == SQLITE_DONE) result = SQLITE_OK;
  }
  sqlite3_reset(statement);
  if (result != SQLITE_OK && result != SQLITE_FULL) {
    BKLOG_ERROR(kBeaconLogTag, "Could not execute the statement, result={}", result);
  }
  return result;
}

void LogDBStorage::finalizeGroupStatements() {
  for (auto& [query, statement] : groupStatements_)
    sqlite3_finalize(statement);
  groupStatements_.clear();
}

LogDBStorage::~LogDBStorage() {
  commitOpenGroup();
}

void LogDBStorage::commitOpenGroup() {
  // The statements go first: they belong to the group's connection, which closes with it (or
  // was closed already when the file was found damaged).
  finalizeGroupStatements();
  if (!holdsTransaction()) return;
  // SQLite may have rolled the transaction back on its own after an error: then nothing is left
  // to commit and the rows are stored again below.
  const int result = commitTransaction();
  if (result == SQLITE_OK) {
    for (auto& pending : groupRows_)
      settled_.emplace_back(std::move(pending.committed), true);
  } else {
    BKLOG_WARNING(kBeaconLogTag,
                  "Committing a group of {} log(s) failed ({}); storing the logs one by one.",
                  groupRows_.size(), result);
    for (auto& pending : groupRows_)
      settled_.emplace_back(std::move(pending.committed), saveRowOnItsOwn(pending.row));
  }
  groupRows_.clear();
}

void LogDBStorage::runSettledCallbacks() {
  // Callbacks may call back into the store (a flush loads logs): the list is taken first.
  auto settled = std::move(settled_);
  settled_.clear();
  for (auto& [callback, stored] : settled) {
    if (callback) callback(stored);
  }
}

bool LogDBStorage::isBelowPageCap(sqlite3* db, std::size_t textLength) {
  const std::int64_t size = pageSize();
  if (size <= 0) return false;
  const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db);
  // A limit that cannot be read (the file is busy) is no proof of a full store: nothing is
  // evicted on its account.
  if (maxPages <= 0) return true;
  const std::int64_t room = maxPages - getPageCountInOpenedDatabase(db);
  // The row, an index entry and the pages a split may add.
  const std::int64_t needed = static_cast<std::int64_t>(textLength) / size + 4;
  return room > needed;
}

int LogDBStorage::saveInOpenedDatabase(sqlite3* db, const std::string& insertQuery,
                                       const StorageBindableArray& values, std::size_t textLength,
                                       std::int64_t priority) {
  // The page limit of this connection already reflects the size cap.
  const std::int64_t capacity = getMaxPageCountInOpenedDatabase(db) * pageSize();
  if (capacity <= 0) {
    const int code = sqlite3_errcode(db);
    BKLOG_ERROR(kBeaconLogTag,
                "The size limit of the database could not be read (SQLite error {}); the log is "
                "not stored.",
                code);
    return code != SQLITE_OK ? code : SQLITE_ERROR;
  }
  if (static_cast<std::int64_t>(textLength) >= capacity) {
    BKLOG_ERROR(kBeaconLogTag,
                "Log is too large ({} bytes) to store in database. Current maximum database size "
                "is {} bytes.",
                textLength, capacity);
    return SQLITE_ERROR;
  }

  int result = executeNonSelectionQuery(insertQuery, db, values);
  if (result == SQLITE_FULL && isBelowPageCap(db, textLength)) {
    // The file may still grow under the cap: what is full is the disk. Evicting stored logs
    // would lose them and make no room for this one.
    BKLOG_ERROR(kBeaconLogTag,
                "The disk is full; the log is not stored and no stored log is deleted for it.");
    return result;
  }
  if (result == SQLITE_FULL) {
    // Lowest priority first, oldest first within a priority, across every group.
    StorageBindableArray priorityValue;
    priorityValue.addNumber(priority);
    int selectResult = SQLITE_OK;
    const StorageRows candidates = executeSelectionQuery(
        fmt::format("SELECT \"{}\" FROM \"{}\" WHERE \"{}\" <= ? ORDER BY \"{}\" ASC, \"{}\" ASC",
                    kLogsIdColumn, kLogsTableName, kLogsPriorityColumn, kLogsPriorityColumn,
                    kLogsIdColumn),
        db, &selectResult, priorityValue);
    long deleted = 0;
    for (const auto& row : candidates) {
      const auto* id = std::get_if<std::int64_t>(&row.front());
      if (!id) continue;
      const int deleteResult = deleteLogsFromDBWithColumnValues({*id}, kLogsIdColumn, db);
      if (deleteResult != SQLITE_OK) {
        result = deleteResult;
        break;
      }
      ++deleted;
      BKLOG_DEBUG(kBeaconLogTag, "Deleted a log with id {} to store a new log.", *id);
      result = executeNonSelectionQuery(insertQuery, db, values);
      if (result != SQLITE_FULL) break;
    }
    if (deleted > 0) {
      BKLOG_DEBUG(kBeaconLogTag,
                  "Log storage was over capacity, {} oldest log(s) with equal or lower priority "
                  "deleted.",
                  deleted);
    }
    if (result == SQLITE_FULL) {
      BKLOG_ERROR(kBeaconLogTag,
                  "Storage is full and no logs with equal or lower priority exist; discarding "
                  "the log.");
    }
  }
  if (result == SQLITE_OK) {
    BKLOG_VERBOSE(kBeaconLogTag, "Log is stored with id: '{}'",
                  static_cast<std::int64_t>(sqlite3_last_insert_rowid(db)));
  }
  return result;
}

// --- Recovering from damage ------------------------------------------------------------------

namespace {

// Reads rows of the "logs" table from a damaged file without logging each failure: damaged pages
// answer errors that are expected here.
class DamagedLogsReader {
 public:
  explicit DamagedLogsReader(sqlite3* db) : db_(db) {}

  // Rows with an id above `after`, in id order, until the end or the first damaged page; false
  // when it stopped at damage.
  bool scan(std::int64_t after, std::vector<StorageRow>& rows) {
    return run(kSelect + " WHERE \"id\" > ? ORDER BY \"id\"", after, rows);
  }
  // The row with this id, if it can be read.
  void probe(std::int64_t id, std::vector<StorageRow>& rows) {
    run(kSelect + " WHERE \"id\" = ?", id, rows);
  }
  // The highest id ever given, as far as it can be read; 0 when nothing can.
  std::int64_t highestId() {
    std::int64_t highest = 0;
    for (const char* query : {"SELECT max(\"id\") FROM \"logs\"",
                              "SELECT \"seq\" FROM \"sqlite_sequence\" WHERE \"name\"='logs'"}) {
      std::vector<StorageRow> rows;
      runPlain(query, rows);
      if (!rows.empty() && !rows.front().empty()) {
        if (const auto* value = std::get_if<std::int64_t>(&rows.front().front())) {
          highest = std::max(highest, *value);
        }
      }
    }
    return highest;
  }

 private:
  inline static const std::string kSelect =
      "SELECT \"id\", \"groupId\", \"log\", \"targetToken\", \"targetKey\", \"priority\" "
      "FROM \"logs\"";

  bool run(const std::string& query, std::int64_t parameter, std::vector<StorageRow>& rows) {
    return step(query, &parameter, rows);
  }
  bool runPlain(const std::string& query, std::vector<StorageRow>& rows) {
    return step(query, nullptr, rows);
  }
  bool step(const std::string& query, const std::int64_t* parameter,
            std::vector<StorageRow>& rows) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    if (parameter) sqlite3_bind_int64(statement, 1, *parameter);
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      StorageRow row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i)
        row.push_back(DBStorage::columnValueFromStatement(statement, i));
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return code == SQLITE_DONE;
  }

  sqlite3* db_;
};

}  // namespace

void LogDBStorage::salvageFromDamagedDatabase(const std::filesystem::path& damagedFile) {
  batches_.clear();
  unloadableIds_.clear();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(fileURLString(damagedFile).c_str(), &raw,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const DatabaseConnection damaged(raw);
  if (opened != SQLITE_OK) {
    BKLOG_ERROR(kBeaconLogTag, "The damaged database {} could not be opened to recover logs.",
                damagedFile.string());
    return;
  }
  // A file cut short still claims its old size in its header; SQLite refuses such a file unless
  // the schema is writable, and then reads the pages that are there. Nothing is written: the
  // connection is read-only.
  sqlite3_exec(damaged.get(), "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);

  // Scans in id order; where a damaged page stops the scan, the ids after it are tried one by
  // one over a window that doubles each time, and the scan resumes behind the window.
  DamagedLogsReader reader(damaged.get());
  const std::int64_t highest = reader.highestId();
  std::vector<StorageRow> rescued;
  std::int64_t after = 0;
  std::int64_t window = 64;
  for (;;) {
    std::vector<StorageRow> rows;
    const bool complete = reader.scan(after, rows);
    for (auto& row : rows) {
      if (const auto* id = std::get_if<std::int64_t>(&row.front())) after = *id;
      rescued.push_back(std::move(row));
    }
    if (complete || after >= highest) break;
    const std::int64_t end = std::min(highest, after + window);
    for (std::int64_t id = after + 1; id <= end; ++id)
      reader.probe(id, rescued);
    after = end;
    window = std::min<std::int64_t>(window * 2, 1 << 20);
  }
  if (rescued.empty()) {
    BKLOG_WARNING(kBeaconLogTag, "No log could be recovered from the damaged database.");
    return;
  }

  static const std::string kInsert = fmt::format(
      "INSERT INTO \"{}\" (\"{}\", \"{}\", \"{}\", \"{}\", \"{}\", \"{}\") VALUES (?, ?, ?, ?, ?, "
      "?)",
      kLogsTableName, kLogsIdColumn, kLogsGroupIdColumn, kLogsLogColumn, kLogsTargetTokenColumn,
      kLogsTargetKeyColumn, kLogsPriorityColumn);
  std::size_t copied = 0;
  std::size_t leftBehind = 0;
  executeQueryUsingBlock([&](sqlite3* db) {
    executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    for (const auto& row : rescued) {
      if (row.size() != 6) continue;
      // Pages missing from a file cut short read as zeros: a log continued on such a page
      // comes back with NUL bytes in its text, and is left behind.
      const auto* text = std::get_if<std::string>(&row[2]);
      if (!text || text->find('\0') != std::string::npos) {
        ++leftBehind;
        continue;
      }
      StorageBindableArray values;
      for (const auto& value : row)
        bindStoredValue(values, value);
      if (executeNonSelectionQuery(kInsert, db, values) == SQLITE_OK) ++copied;
    }
    return executeNonSelectionQuery("COMMIT", db);
  });
  BKLOG_WARNING(kBeaconLogTag, "Recovered {} log(s) from the damaged database.", copied);
  if (leftBehind > 0) {
    BKLOG_WARNING(kBeaconLogTag, "{} damaged log(s) could not be recovered.", leftBehind);
  }
}

// --- Counting and loading --------------------------------------------------------------------

std::uint64_t LogDBStorage::countLogs() {
  return countEntriesForTable(kLogsTableName, "");
}

bool LogDBStorage::loadLogsWithGroupId(
    const std::string& groupId, std::uint64_t limit,
    const std::optional<std::set<std::string>>& excludedTargetKeys,
    const LoadCompletionHandler& completionHandler) {
  // Only durable logs are handed out for sending.
  commitOpenGroup();
  // Logs already handed out for this group (a prefix test on the batch keys).
  std::vector<std::int64_t> idsInFlight;
  for (auto it = batches_.lower_bound(groupId);
       it != batches_.end() && it->first.compare(0, groupId.size(), groupId) == 0; ++it) {
    idsInFlight.insert(idsInFlight.end(), it->second.begin(), it->second.end());
  }
  // Logs this process cannot decode are left out too, so that they never hold back the ones
  // behind them.
  idsInFlight.insert(idsInFlight.end(), unloadableIds_.begin(), unloadableIds_.end());

  StorageBindableArray values;
  std::string condition = fmt::format("\"{}\" = ?", kLogsGroupIdColumn);
  values.addString(groupId);
  if (excludedTargetKeys && !excludedTargetKeys->empty()) {
    // A log without a target key belongs to no paused target; NOT IN alone would drop it.
    condition += fmt::format(" AND (\"{0}\" IS NULL OR \"{0}\" NOT IN {1})", kLogsTargetKeyColumn,
                             buildKeyFormatWithCount(excludedTargetKeys->size()));
    for (const auto& key : *excludedTargetKeys)
      values.addString(key);
  }
  if (!idsInFlight.empty()) {
    condition += fmt::format(" AND \"{}\" NOT IN {}", kLogsIdColumn,
                             buildKeyFormatWithCount(idsInFlight.size()));
    for (const auto id : idsInFlight)
      values.addNumber(id);
  }
  condition += fmt::format(" ORDER BY \"{}\" DESC, \"{}\" ASC", kLogsPriorityColumn, kLogsIdColumn);
  // One row more than asked tells whether more are available. SQLite takes -1 for no limit; a
  // larger count than it can hold means the same.
  const bool unlimited =
      limit >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  condition += unlimited ? std::string(" LIMIT -1") : fmt::format(" LIMIT {}", limit + 1);

  std::vector<StoredLogRow> rows = logsWithCondition(condition, values);
  bool moreLogsAvailable = false;
  if (!unlimited && rows.size() > limit) {
    rows.resize(static_cast<std::size_t>(limit));
    moreLogsAvailable = true;
  }

  std::vector<std::shared_ptr<AbstractLog>> logs;
  std::optional<std::string> batchId;
  if (!rows.empty()) {
    std::vector<std::int64_t> ids;
    logs.reserve(rows.size());
    ids.reserve(rows.size());
    for (auto& row : rows) {
      ids.push_back(row.id);
      logs.push_back(std::move(row.log));
    }
    batchId = Utility::randomUuidString();
    // Messages are formatted later, on another thread: the joined text is made here, and only
    // when the message will be printed.
    BKLOG_VERBOSE(kBeaconLogTag, "Load log(s) with id(s) '{}' as batch Id:{}",
                  fmt::format("{}", fmt::join(ids, "','")), *batchId);
    batches_[groupId + *batchId] = std::move(ids);
  }
  if (completionHandler) completionHandler(std::move(logs), batchId);
  return moreLogsAvailable;
}

std::string LogDBStorage::buildKeyFormatWithCount(std::size_t count) {
  std::string format = "(";
  for (std::size_t i = 0; i < count; ++i)
    format += i == 0 ? "?" : ",?";
  format += ")";
  return format;
}

std::vector<std::shared_ptr<AbstractLog>> LogDBStorage::logsFromDBWithGroupId(
    const std::string& groupId) {
  StorageBindableArray values;
  values.addString(groupId);
  std::vector<std::shared_ptr<AbstractLog>> logs;
  for (auto& row : logsWithCondition(fmt::format("\"{}\" = ?", kLogsGroupIdColumn), values)) {
    logs.push_back(std::move(row.log));
  }
  return logs;
}

std::vector<StoredLogRow> LogDBStorage::logsWithCondition(const std::string& condition,
                                                          const StorageBindableArray& values) {
  std::string query = fmt::format("SELECT * FROM \"{}\"", kLogsTableName);
  if (!condition.empty()) query += fmt::format(" WHERE {}", condition);
  StorageRows rows;
  const int code = executeQueryUsingBlock([&](sqlite3* db) {
    int result = SQLITE_OK;
    rows = executeSelectionQuery(query, db, &result, values);
    return result;
  });
  // A read that failed part way hands out nothing: after damage the rows read so far belong to
  // a file that has been replaced.
  if (code != SQLITE_OK) rows.clear();

  const std::size_t columns =
      std::max({idColumnIndex_, logColumnIndex_, targetTokenColumnIndex_}) + 1;
  std::vector<StoredLogRow> result;
  result.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < columns) continue;
    const auto* id = std::get_if<std::int64_t>(&row[idColumnIndex_]);
    if (!id) continue;

    std::shared_ptr<AbstractLog> log;
    std::string error = "the row holds no archive";
    bool unknownClass = false;
    if (const auto* text = std::get_if<std::string>(&row[logColumnIndex_])) {
      error = "the text is not Base64";
      if (const auto bytes = decodeStoredText(*text)) {
        error.clear();
        if (auto value = KeyedArchive::unarchive(*bytes, &error, &unknownClass)) {
          // The archive's factories build mutable objects; the store hands them out as such.
          log = std::const_pointer_cast<AbstractLog>(value->object<AbstractLog>());
          if (!log) error = "the archive holds no log";
        }
      }
    }
    if (!log && unknownClass) {
      // A sound archive of a class this process has not registered: kept for a process that
      // has, never deleted for it.
      BKLOG_WARNING(kBeaconLogTag, "Log with Id {} is kept but not loaded: {}", *id, error);
      unloadableIds_.insert(*id);
      continue;
    }
    if (!log) {
      BKLOG_ERROR(kBeaconLogTag, "Deserialization failed for log with Id {}: {}", *id, error);
      deleteLogFromDBWithId(*id);
      continue;
    }

    if (const auto* token = std::get_if<std::string>(&row[targetTokenColumnIndex_])) {
      // Without its token the log would go out with an empty key, be refused, and the refusal
      // would delete its whole group: it is kept, and not handed out by this process (a later
      // one may read the key again).
      std::optional<std::string> decrypted;
      if (token->empty()) {
        BKLOG_ERROR(kBeaconLogTag, "Unexpected empty target token for log with Id {}.", *id);
      } else {
        decrypted = targetTokenEncrypter_.decryptString(*token);
        if (!decrypted || decrypted->empty()) {
          BKLOG_ERROR(kBeaconLogTag, "Failed to decrypt the target token for log with Id {}.", *id);
          decrypted.reset();
        }
      }
      if (!decrypted) {
        BKLOG_WARNING(kBeaconLogTag,
                      "Log with Id {} is kept but not sent: its target token cannot be restored.",
                      *id);
        unloadableIds_.insert(*id);
        continue;
      }
      log->addTransmissionTargetToken(*decrypted);
    }

    // A log that fails validation makes every batch it is in invalid, on every attempt: it
    // could never be sent and would hold back the logs behind it.
    if (!log->isValid()) {
      BKLOG_ERROR(kBeaconLogTag,
                  "Log with Id {} ({}) is not valid and is deleted: it could never be sent.", *id,
                  log->archiveClassName());
      deleteLogFromDBWithId(*id);
      continue;
    }

    result.push_back({*id, std::move(log)});
  }
  return result;
}

// --- Deleting --------------------------------------------------------------------------------

std::vector<std::shared_ptr<AbstractLog>> LogDBStorage::deleteLogsWithGroupId(
    const std::string& groupId) {
  auto logs = logsFromDBWithGroupId(groupId);
  deleteLogsFromDBWithColumnValue(groupId, kLogsGroupIdColumn);
  // A prefix test: groups whose ids extend this one lose their batches in flight too.
  for (auto it = batches_.lower_bound(groupId);
       it != batches_.end() && it->first.compare(0, groupId.size(), groupId) == 0;) {
    it = batches_.erase(it);
  }
  return logs;
}

void LogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
  const auto it = batches_.find(groupId + batchId);
  if (it == batches_.end() || it->second.empty()) return;
  std::vector<StorageValue> ids(it->second.begin(), it->second.end());
  deleteLogsFromDBWithColumnValues(ids, kLogsIdColumn);
  batches_.erase(it);
}

void LogDBStorage::forgetBatchWithId(const std::string& batchId, const std::string& groupId) {
  batches_.erase(groupId + batchId);
}

void LogDBStorage::deleteLogFromDBWithId(std::int64_t id) {
  deleteLogsFromDBWithColumnValue(id, kLogsIdColumn);
}

void LogDBStorage::deleteLogsFromDBWithColumnValue(const StorageValue& value,
                                                   const std::string& columnName) {
  deleteLogsFromDBWithColumnValues(std::vector<StorageValue>{value}, columnName);
}

void LogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<StorageValue>& values,
                                                    const std::string& columnName) {
  executeQueryUsingBlock(
      [&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); });
}

int LogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<StorageValue>& values,
                                                   const std::string& columnName, sqlite3* db) {
  // SQLite binds at most 32,766 parameters to one statement: larger sets are deleted in chunks,
  // in one transaction, so that the deletion happens whole or not at all.
  constexpr std::size_t kChunk = 10'000;
  const bool chunked = values.size() > kChunk;
  int result = chunked ? executeNonSelectionQuery("BEGIN IMMEDIATE", db) : SQLITE_OK;
  for (std::size_t start = 0; result == SQLITE_OK && start < values.size(); start += kChunk) {
    const std::size_t end = std::min(values.size(), start + kChunk);
    StorageBindableArray bound;
    for (std::size_t i = start; i < end; ++i)
      bindStoredValue(bound, values[i]);
    const std::string query = fmt::format("DELETE FROM \"{}\" WHERE \"{}\" IN {}", kLogsTableName,
                                          columnName, buildKeyFormatWithCount(end - start));
    result = executeNonSelectionQuery(query, db, bound);
  }
  if (chunked) {
    if (result == SQLITE_OK) {
      result = executeNonSelectionQuery("COMMIT", db);
    } else {
      executeNonSelectionQuery("ROLLBACK", db);
    }
  }
  // The description is made only when the message will be printed.
  if (result == SQLITE_OK) {
    BKLOG_VERBOSE(kBeaconLogTag, "{} succeeded.", describeDeletion(values, columnName));
  } else {
    BKLOG_ERROR(kBeaconLogTag, "{} failed.", describeDeletion(values, columnName));
  }
  return result;
}

// --- Schema hooks ----------------------------------------------------------------------------

void LogDBStorage::createPriorityIndex(sqlite3* db) {
  executeNonSelectionQuery(
      fmt::format("CREATE INDEX \"ix_{}_{}\" ON \"{}\" (\"{}\")", kLogsTableName,
                  kLogsPriorityColumn, kLogsTableName, kLogsPriorityColumn),
      db);
}

void LogDBStorage::customizeDatabase(sqlite3* db) {
  createPriorityIndex(db);
}

void LogDBStorage::migrateDatabase(sqlite3* db, std::uint64_t) {
  // Logs stored under an older layout are discarded. This runs inside the configuring
  // transaction: everything happens on its connection.
  executeNonSelectionQuery(fmt::format("DROP TABLE IF EXISTS \"{}\"", kLogsTableName), db);
  createTablesWithSchema(schema(), db);
  createPriorityIndex(db);
}

}  // namespace beacon
