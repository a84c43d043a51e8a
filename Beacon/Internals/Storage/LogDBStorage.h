// The persistent log queue: "Logs.sqlite" in the SDK directory, one table "logs" holding every
// accepted log (archived, Base64 text) with its group id, priority and, for logs that carry
// target tokens, one encrypted token and its plain target key. Batches handed out for upload are
// remembered in memory until they are deleted; after a restart every stored log is loadable
// again. When the size cap is reached, older logs of equal or lower priority make room.
//
// Saves made through `saveLogInGroupCommit` share one transaction on a connection held open
// until the group commits (group commit): a burst costs one commit per group rather than one per
// log. The connection closes with the commit, so an idle store holds no handle. The file keeps
// its rollback journal: with groups, the few commits left cost about the same in either journal
// mode, and a rollback journal keeps all the data inside the file the size cap measures.
//
// No locking: construction happens on the thread that creates the channel group and every other
// call on the group's serial log queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/SdkEnvironment.h"
#include "Beacon/Internals/Storage/DBStorage.h"
#include "Beacon/Internals/Storage/Storage.h"
#include "Beacon/Internals/Util/Encrypter.h"

namespace beacon {

inline constexpr const char* kLogsFilename = "Logs.sqlite";
inline constexpr const char* kLogsTableName = "logs";
inline constexpr std::uint64_t kLogsSchemaVersion = 5;

inline constexpr const char* kLogsIdColumn = "id";
inline constexpr const char* kLogsGroupIdColumn = "groupId";
inline constexpr const char* kLogsLogColumn = "log";
inline constexpr const char* kLogsTargetTokenColumn = "targetToken";
inline constexpr const char* kLogsTargetKeyColumn = "targetKey";
inline constexpr const char* kLogsPriorityColumn = "priority";

// One stored row: its id and the decoded log (with its stored target token added back).
struct StoredLogRow {
  std::int64_t id = 0;
  std::shared_ptr<AbstractLog> log;
};

class LogDBStorage : public DBStorage, public Storage {
 public:
  // Opens (or creates) "Logs.sqlite", schema version 5, in the process-wide SDK directory with
  // tokens encrypted by the process-wide services.
  LogDBStorage();
  // The same in the environment's SDK directory, with its services.
  explicit LogDBStorage(const SdkEnvironment& environment);
  // Commits an open group (its callbacks are not run).
  ~LogDBStorage() override;

  // The table "logs" and its columns, in `SELECT *` order.
  static StorageSchema logsSchema();

  bool saveLog(const std::shared_ptr<AbstractLog>& log, const std::string& groupId,
               std::uint64_t flags) override;
  bool saveLogInGroupCommit(const std::shared_ptr<AbstractLog>& log, const std::string& groupId,
                            std::uint64_t flags,
                            std::function<void(bool stored)> committed) override;
  void commitGroup() override;
  // The most logs one group commit holds.
  static constexpr std::size_t kGroupCommitMaxLogs = 2000;
  std::uint64_t countLogs() override;
  std::vector<std::shared_ptr<AbstractLog>> deleteLogsWithGroupId(
      const std::string& groupId) override;
  void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
  void forgetBatchWithId(const std::string& batchId, const std::string& groupId) override;
  bool loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                           const std::optional<std::set<std::string>>& excludedTargetKeys,
                           const LoadCompletionHandler& completionHandler) override;
  void setMaxStorageSize(std::int64_t sizeInBytes,
                         const std::function<void(bool)>& completionHandler) override {
    // The new cap is applied on a connection of its own, after the open group is committed.
    commitOpenGroup();
    DBStorage::setMaxStorageSize(sizeInBytes, completionHandler);
  }

  // "(?,?,?)" for three values.
  static std::string buildKeyFormatWithCount(std::size_t count);
  std::vector<std::shared_ptr<AbstractLog>> logsFromDBWithGroupId(const std::string& groupId);
  // The decoded rows matching the condition (all rows without one), in query order. Rows that
  // cannot be decoded, or hold a log that is not valid, are deleted and left out (logged with
  // their id); rows whose target token cannot be restored are kept but left out for the rest of
  // this process.
  std::vector<StoredLogRow> logsWithCondition(const std::string& condition,
                                              const StorageBindableArray& values);
  void deleteLogFromDBWithId(std::int64_t id);
  void deleteLogsFromDBWithColumnValue(const StorageValue& value, const std::string& columnName);
  void deleteLogsFromDBWithColumnValues(const std::vector<StorageValue>& values,
                                        const std::string& columnName);
  // Deletes the rows whose column holds one of the values, on an open connection; the values are
  // bound as parameters. Answers the SQLite result code.
  static int deleteLogsFromDBWithColumnValues(const std::vector<StorageValue>& values,
                                              const std::string& columnName, sqlite3* db);
  static void createPriorityIndex(sqlite3* db);

  void customizeDatabase(sqlite3* db) override;
  void migrateDatabase(sqlite3* db, std::uint64_t fromVersion) override;
  // Copies every row that can still be read from the damaged file into the new one, ids kept,
  // and forgets the batches in flight (their rows were in the old file).
  void salvageFromDamagedDatabase(const std::filesystem::path& damagedFile) override;

  // Batches in flight: group id followed directly by batch id -> row ids.
  const std::map<std::string, std::vector<std::int64_t>>& batches() const { return batches_; }

 private:
  // Registers the log classes, finds the column indexes and opens the file.
  void configure();
  // Whether the file could still grow by what a row of that size needs without reaching the
  // page cap.
  bool isBelowPageCap(sqlite3* db, std::size_t textLength);
  int saveInOpenedDatabase(sqlite3* db, const std::string& insertQuery,
                           const StorageBindableArray& values, std::size_t textLength,
                           std::int64_t priority);

  // A log ready for its INSERT.
  struct PreparedRow {
    const std::string* insertQuery = nullptr;
    StorageBindableArray values;
    std::size_t textLength = 0;
    std::int64_t priority = 0;
  };
  // Archives (and, for a target token, encrypts) the log; nothing when that fails (logged).
  std::optional<PreparedRow> prepareRow(const std::shared_ptr<AbstractLog>& log,
                                        const std::string& groupId, std::uint64_t flags);
  // Stores the row in a transaction of its own (evicting when full); answers whether it was.
  bool saveRowOnItsOwn(const PreparedRow& row);
  // Commits the open group, if any; its logs' outcomes join the settled ones.
  void commitOpenGroup();
  // Runs the row's INSERT in the open group, on a statement prepared once per group.
  int insertInGroup(sqlite3* db, const PreparedRow& row);
  void finalizeGroupStatements();
  void runSettledCallbacks();

  struct GroupRow {
    PreparedRow row;
    std::function<void(bool)> committed;
  };
  // The rows written in the open transaction, kept until it commits: should the commit fail,
  // each is stored again on its own.
  std::vector<GroupRow> groupRows_;
  // Outcomes known, callbacks not yet run.
  std::vector<std::pair<std::function<void(bool)>, bool>> settled_;
  bool commitQueued_ = false;
  // The INSERT statements of the open group, by query; finalized when it ends.
  std::map<const std::string*, sqlite3_stmt*> groupStatements_;

  std::map<std::string, std::vector<std::int64_t>> batches_;
  // Rows kept but not loadable in this process (their class is not registered here).
  std::set<std::int64_t> unloadableIds_;
  std::size_t idColumnIndex_ = 0;
  std::size_t logColumnIndex_ = 0;
  std::size_t targetTokenColumnIndex_ = 0;
  Encrypter targetTokenEncrypter_;
};

}  // namespace beacon
