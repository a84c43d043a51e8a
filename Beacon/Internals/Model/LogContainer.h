// A batch of logs loaded together, and its JSON form: the body of an ingestion request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/AbstractLog.h"

namespace beacon {

class LogContainer : public Archivable, public Model {
 public:
  LogContainer() = default;
  LogContainer(std::optional<std::string> batchId, std::vector<std::shared_ptr<AbstractLog>> logs)
      : batchId_(std::move(batchId)), logs_(std::move(logs)) {}

  const std::optional<std::string>& batchId() const { return batchId_; }
  const std::vector<std::shared_ptr<AbstractLog>>& logs() const { return logs_; }

  // {"logs": [...]} in container order; the batch id is not part of it.
  std::optional<std::string> serializeLog() const { return serializeLogWithPrettyPrinting(false); }
  // Nothing (logged at ERROR) when it cannot be encoded.
  std::optional<std::string> serializeLogWithPrettyPrinting(bool prettyPrint) const;
  JsonObject serializeToDictionary() const;
  // Valid when it holds logs and every one of them is valid.
  bool isValid() const override;

  std::string archiveClassName() const override { return "BKBCLogContainer"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);

 private:
  std::optional<std::string> batchId_;
  std::vector<std::shared_ptr<AbstractLog>> logs_;
};

}  // namespace beacon
