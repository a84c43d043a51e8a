// Log records: the base record every kind of telemetry shares (type, timestamp, session id,
// distribution group, user id, device, and the transmission target tokens it must also go to),
// its JSON wire form, validity, equality and keyed archiving.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/SerializableObject.h"
#include "Beacon/Model/Device.h"
#include "platform/runtime/Clock.h"

namespace beacon {

class CompactSchemaLog;

// Marks a log kind that never receives a session id from the session tracker.
class NoAutoAssignSessionIdLog {
 public:
  virtual ~NoAutoAssignSessionIdLog() = default;
};

// Marks a log kind that carries its transmission target tokens into storage (Compact Schema
// logs): the log store keeps one token, encrypted, beside the record and its target key in plain
// text, so that logs of paused targets can be left out of a batch.
class TargetTokenStoredLog {
 public:
  virtual ~TargetTokenStoredLog() = default;
};

class AbstractLog : public SerializableObject, public Model {
 public:
  AbstractLog() = default;
  AbstractLog(const AbstractLog& other);
  AbstractLog& operator=(const AbstractLog&) = delete;

  const std::optional<std::string>& type() const { return type_; }
  void setType(std::optional<std::string> type) { type_ = std::move(type); }
  const std::optional<platform::TimePoint>& timestamp() const { return timestamp_; }
  void setTimestamp(std::optional<platform::TimePoint> timestamp) { timestamp_ = timestamp; }
  const std::optional<std::string>& sid() const { return sid_; }
  void setSid(std::optional<std::string> sid) { sid_ = std::move(sid); }
  const std::optional<std::string>& distributionGroupId() const { return distributionGroupId_; }
  void setDistributionGroupId(std::optional<std::string> id) {
    distributionGroupId_ = std::move(id);
  }
  const std::optional<std::string>& userId() const { return userId_; }
  void setUserId(std::optional<std::string> userId) { userId_ = std::move(userId); }
  const std::shared_ptr<Device>& device() const { return device_; }
  void setDevice(std::shared_ptr<Device> device) { device_ = std::move(device); }
  // The object that asked for the log to be sent; kept in memory only, compared by identity.
  const std::shared_ptr<void>& tag() const { return tag_; }
  void setTag(std::shared_ptr<void> tag) { tag_ = std::move(tag); }

  std::set<std::string> transmissionTargetTokens() const;
  void addTransmissionTargetToken(const std::string& token);

  // False for kinds marked NoAutoAssignSessionIdLog.
  bool autoAssignsSessionId() const;

  // --- Conversion into Compact Schema logs, for the Relay back end
  // One Compact Schema log per transmission target token, in token order; empty when none
  // results. A kind's conversion may drop rejected parts of the log itself (an event's typed
  // properties), so that a second conversion gives the same result without repeating warnings.
  std::vector<std::shared_ptr<CompactSchemaLog>> toCompactSchemaLogsWithFlags(std::int64_t flags);
  // The log for one token: the fields every kind shares, from the log and its device.
  virtual std::shared_ptr<CompactSchemaLog> toCompactSchemaLogForTargetToken(
      const std::string& token, std::int64_t flags);
  // "Version <version>", then " (Build <build>)", each only when not empty; nothing when both are.
  static std::optional<std::string> combineOsVersion(const std::optional<std::string>& version,
                                                     const std::optional<std::string>& build);
  // "<name>-<version>" when both are not empty.
  static std::optional<std::string> combineSDKLibVer(const std::optional<std::string>& name,
                                                     const std::optional<std::string>& version);
  // A time-zone offset in minutes as "+hh:mm" or "-hh:mm".
  static std::string convertTimeZoneOffsetToISO8601(std::int64_t minutes);

  JsonObject serializeToDictionary() const override;
  // Checks type, timestamp and device, logging the first missing field at VERBOSE.
  bool isValid() const override;
  // About how many bytes the log holds in memory (the object, its texts and properties; the
  // shared device record not included). Cheap: what the log queue's byte cap counts.
  virtual std::size_t approximateMemorySize() const;
  // Every wire field equal; for a subclass, the other log must be of its kind too. Tokens take
  // no part.
  virtual bool isEqual(const AbstractLog& other) const;
  // The JSON text of the record; nothing when it cannot be encoded.
  std::optional<std::string> serializeLogWithPrettyPrinting(bool prettyPrint) const;

  std::string archiveClassName() const override { return "BKBCAbstractLog"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Reads the fields this class archives (subclasses read their base's first).
  virtual void decodeWithCoder(const KeyedUnarchiver& coder);

 protected:
  // Logs "<class>: "<field>" is not valid." at VERBOSE and answers false.
  bool invalidField(const char* field) const;

 private:
  std::optional<std::string> type_;
  std::optional<platform::TimePoint> timestamp_;
  std::optional<std::string> sid_;
  std::optional<std::string> distributionGroupId_;
  std::optional<std::string> userId_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<void> tag_;
  mutable std::mutex tokensMutex_;
  std::set<std::string> transmissionTargetTokens_;
};

inline bool operator==(const AbstractLog& a, const AbstractLog& b) {
  return a.isEqual(b);
}

// The archive factory of a log class: a fresh object that reads its fields from the coder.
template <class T>
std::shared_ptr<Archivable> decodeLog(const KeyedUnarchiver& coder) {
  auto log = std::make_shared<T>();
  log->decodeWithCoder(coder);
  return log;
}

// Two optional values are equal when both are absent or both hold equal values.
template <class T>
bool equalOptional(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}
// Two shared objects are equal when both are absent or both hold equal objects.
template <class T>
bool equalShared(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace beacon
