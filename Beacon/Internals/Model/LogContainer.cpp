/*
 * Turns a batch of logs into the JSON body {"logs": [...]} and archives the batch for storage.
 * serializeToDictionary feeds serializeLogWithPrettyPrinting, which gives nothing on an encoding
 * exception. isValid gates the batch on every log, while decode rebuilds a container from
 * whichever archived elements are logs.
 */
#include "Beacon/Internals/Model/LogContainer.h"

#include "Beacon/Logger.h"

namespace beacon {

JsonObject LogContainer::serializeToDictionary() const {
  JsonObject logs = JsonObject::array();
  for (const auto& log : logs_) {
    // Null entries are skipped in the JSON form, although isValid rejects a batch that holds one.
    if (!log) continue;
    JsonObject dict = log->serializeToDictionary();
    // A log whose dictionary comes out empty is left out, so the array can be shorter than logs_.
    if (!dict.empty()) logs.push_back(std::move(dict));
  }
  return JsonObject{{"logs", std::move(logs)}};
}

std::optional<std::string> LogContainer::serializeLogWithPrettyPrinting(bool prettyPrint) const {
  try {
    // Invalid UTF-8 in a string is replaced rather than making the whole batch unsendable.
    return serializeToDictionary().dump(prettyPrint ? 2 : -1, ' ', false,
                                        JsonObject::error_handler_t::replace);
  } catch (const std::exception& e) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't serialize log container to json: {}", e.what());
    return std::nullopt;
  }
}

bool LogContainer::isValid() const {
  if (logs_.empty()) {
    BKLOG_VERBOSE(kBeaconLogTag, "{}: there are no logs in container.", archiveClassName());
    return false;
  }
  for (const auto& log : logs_) {
    if (!log || !log->isValid()) return false;
  }
  return true;
}

void LogContainer::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("batchId", batchId_);
  ArchiveArray logs;
  for (const auto& log : logs_)
    logs.emplace_back(log);
  coder.encode("logs", logs);
}

std::shared_ptr<Archivable> LogContainer::decode(const KeyedUnarchiver& coder) {
  std::vector<std::shared_ptr<AbstractLog>> logs;
  if (auto array = coder.decodeArray("logs")) {
    for (const auto& value : *array) {
      // Elements that are not AbstractLog objects are dropped without error, so the decoded batch
      // may hold fewer logs than were archived.
      if (auto log = value.object<AbstractLog>()) {
        logs.push_back(std::const_pointer_cast<AbstractLog>(log));
      }
    }
  }
  return std::make_shared<LogContainer>(coder.decodeString("batchId"), std::move(logs));
}

}  // namespace beacon
