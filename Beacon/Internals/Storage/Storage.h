// The storage interface of the log pipeline: a persistent queue of logs per channel group id,
// handed out in batches that stay in flight until they are deleted. Called on the channel
// group's serial log queue.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/AbstractLog.h"

namespace beacon {

class Storage {
 public:
  // Passing this as a load limit loads every log.
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  // Receives the logs of a batch (possibly none) and the batch id (none without logs).
  using LoadCompletionHandler = std::function<void(std::vector<std::shared_ptr<AbstractLog>> logs,
                                                   std::optional<std::string> batchId)>;

  virtual ~Storage() = default;

  // Stores the log for the group; the low 8 bits of the flags are its priority. False when the
  // log was not stored.
  virtual bool saveLog(const std::shared_ptr<AbstractLog>& log, const std::string& groupId,
                       std::uint64_t flags) = 0;
  // Stores the log in the open group commit, opening one when none is open: the log's row is
  // written in one transaction with the other saves of the group and durable once it commits.
  // `committed` runs after that commit with whether the log was stored: from `commitGroup`, or
  // during this call when the group reached its size bound. Answers true when the caller must
  // queue `commitGroup` on the log queue (behind the work already waiting there); false when a
  // call is queued already.
  virtual bool saveLogInGroupCommit(const std::shared_ptr<AbstractLog>& log,
                                    const std::string& groupId, std::uint64_t flags,
                                    std::function<void(bool stored)> committed) {
    const bool stored = saveLog(log, groupId, flags);
    if (committed) committed(stored);
    return false;
  }
  // Commits the open group, if any, and runs the callbacks of the logs whose outcome is known.
  virtual void commitGroup() {}
  // Stored logs of every group.
  virtual std::uint64_t countLogs() = 0;
  // Removes the group's logs and forgets its batches; answers the logs removed.
  virtual std::vector<std::shared_ptr<AbstractLog>> deleteLogsWithGroupId(
      const std::string& groupId) = 0;
  // Removes the logs of one batch and forgets it; an unknown batch changes nothing.
  virtual void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) = 0;
  // Forgets one batch and keeps its logs, which the next loads hand out again (a send that
  // failed but may succeed later); an unknown batch changes nothing.
  virtual void forgetBatchWithId(const std::string& batchId, const std::string& groupId) = 0;
  // Loads the next batch of logs not in flight (highest priority first, then oldest), leaving
  // out logs of the excluded target keys. The completion is called before returning. Answers
  // whether more logs are available.
  virtual bool loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                                   const std::optional<std::set<std::string>>& excludedTargetKeys,
                                   const LoadCompletionHandler& completionHandler) = 0;
  // Changes the size cap; the completion (optional) receives the outcome.
  virtual void setMaxStorageSize(std::int64_t sizeInBytes,
                                 const std::function<void(bool)>& completionHandler) = 0;
};

}  // namespace beacon
