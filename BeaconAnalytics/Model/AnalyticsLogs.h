// The log kinds of the analytics service: session starts, pages and custom events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Internals/Model/LogWithProperties.h"
#include "BeaconAnalytics/Model/EventProperties.h"

namespace beacon {

// Marks the start of a session; carries no session id of the tracker's choosing.
class StartSessionLog : public AbstractLog, public NoAutoAssignSessionIdLog {
 public:
  static constexpr const char* kType = "startSession";
  StartSessionLog() { setType(kType); }
  bool isEqual(const AbstractLog& other) const override {
    return dynamic_cast<const StartSessionLog*>(&other) && AbstractLog::isEqual(other);
  }
  std::string archiveClassName() const override { return "BKBCStartSessionLog"; }
};

// A log with a name beside its properties; the kind's type is set by each subclass.
class LogWithNameAndProperties : public LogWithProperties {
 public:
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }

  JsonObject serializeToDictionary() const override;
  // Also requires a name.
  bool isValid() const override;
  bool isEqual(const AbstractLog& other) const override;
  std::string archiveClassName() const override { return "BKBCLogWithNameAndProperties"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  std::optional<std::string> name_;
};

class PageLog : public LogWithNameAndProperties {
 public:
  static constexpr const char* kType = "page";
  PageLog() { setType(kType); }
  bool isEqual(const AbstractLog& other) const override {
    return dynamic_cast<const PageLog*>(&other) && LogWithNameAndProperties::isEqual(other);
  }
  std::string archiveClassName() const override { return "BKBCPageLog"; }
};

class EventLog : public LogWithNameAndProperties {
 public:
  static constexpr const char* kType = "event";
  EventLog() { setType(kType); }

  const std::optional<std::string>& eventId() const { return eventId_; }
  void setEventId(std::optional<std::string> eventId) { eventId_ = std::move(eventId); }
  const std::shared_ptr<EventProperties>& typedProperties() const { return typedProperties_; }
  void setTypedProperties(std::shared_ptr<EventProperties> properties) {
    typedProperties_ = std::move(properties);
  }

  // Adds "id" and, when there is at least one, "typedProperties".
  JsonObject serializeToDictionary() const override;
  // Also requires an event id.
  bool isValid() const override;
  // Compares the event id, not the typed properties.
  bool isEqual(const AbstractLog& other) const override;
  std::size_t approximateMemorySize() const override;

  // The shared fields, then the event name, the typed properties as data and metadata, and the
  // tag.
  std::shared_ptr<CompactSchemaLog> toCompactSchemaLogForTargetToken(const std::string& token,
                                                                     std::int64_t flags) override;
  // Moves the typed properties into the log's data and metadata trees. Properties under
  // "baseData." count only with a string "baseType" and the other way round; those rejected are
  // removed from the event's own set.
  void setPropertiesAndMetadataForCSLog(CompactSchemaLog& csLog);
  // Adds one property to both trees: a dotted name makes nested objects; a name whose place is
  // taken (by a value, or by a value on its path) keeps the earlier value, with a warning.
  static void addTypedProperty(const TypedProperty& property, JsonObject& metadata,
                               JsonObject& properties);
  // Puts the value under the key unless the path is blocked or the key holds a value already;
  // answers whether it did.
  static bool addTypedProperty(const TypedProperty& property, JsonObject* tree,
                               const std::string& key);
  std::string archiveClassName() const override { return "BKBCEventLog"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  std::optional<std::string> eventId_;
  std::shared_ptr<EventProperties> typedProperties_;
};

}  // namespace beacon
