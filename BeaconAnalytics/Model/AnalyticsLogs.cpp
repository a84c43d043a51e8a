/*
 * Fills in the name-and-properties log and the event log: each override first runs its base
 * class's version, then adds, checks, compares or archives the fields of its own level, so a page
 * or event log inherits every step above it.
 */
#include "BeaconAnalytics/Model/AnalyticsLogs.h"

namespace beacon {

JsonObject LogWithNameAndProperties::serializeToDictionary() const {
  JsonObject dict = LogWithProperties::serializeToDictionary();
  if (name_) dict["name"] = *name_;
  return dict;
}

bool LogWithNameAndProperties::isValid() const {
  if (!LogWithProperties::isValid()) return false;
  // Checked after the base fields, so a log missing both fails on the base check.
  if (!name_) return invalidField("name");
  return true;
}

bool LogWithNameAndProperties::isEqual(const AbstractLog& other) const {
  const auto* o = dynamic_cast<const LogWithNameAndProperties*>(&other);
  // The cast rejects logs outside this family; two absent names compare equal.
  return o && LogWithProperties::isEqual(other) && name_ == o->name_;
}

void LogWithNameAndProperties::encodeWithCoder(KeyedArchiver& coder) const {
  LogWithProperties::encodeWithCoder(coder);
  coder.encodeIfPresent("name", name_);
}

void LogWithNameAndProperties::decodeWithCoder(const KeyedUnarchiver& coder) {
  LogWithProperties::decodeWithCoder(coder);
  name_ = coder.decodeString("name");
}

JsonObject EventLog::serializeToDictionary() const {
  JsonObject dict = LogWithNameAndProperties::serializeToDictionary();
  if (eventId_) dict["id"] = *eventId_;
  if (typedProperties_ && !typedProperties_->isEmpty()) {
    dict["typedProperties"] = typedProperties_->serializeToArray();
  }
  return dict;
}

std::size_t EventLog::approximateMemorySize() const {
  // capacity() counts the strings' allocated bytes, which may exceed their lengths; three typed
  // properties add 64 + 3 × 192 = 640 bytes.
  std::size_t size = LogWithNameAndProperties::approximateMemorySize() +
                     (eventId_ ? eventId_->capacity() : 0) + (name() ? name()->capacity() : 0);
  // A typed property is an object with a name, a type and a value, in a map node.
  if (typedProperties_) size += 64 + typedProperties_->count() * 192;
  return size;
}

bool EventLog::isValid() const {
  if (!LogWithNameAndProperties::isValid()) return false;
  if (!eventId_) return invalidField("eventId");
  return true;
}

bool EventLog::isEqual(const AbstractLog& other) const {
  const auto* o = dynamic_cast<const EventLog*>(&other);
  return o && LogWithNameAndProperties::isEqual(other) && eventId_ == o->eventId_;
}

void EventLog::encodeWithCoder(KeyedArchiver& coder) const {
  LogWithNameAndProperties::encodeWithCoder(coder);
  coder.encodeIfPresent("id", eventId_);
  // Written with encode rather than encodeIfPresent, unlike the id.
  coder.encode("typedProperties", typedProperties_);
}

void EventLog::decodeWithCoder(const KeyedUnarchiver& coder) {
  LogWithNameAndProperties::decodeWithCoder(coder);
  eventId_ = coder.decodeString("id");
  // The cast yields the mutable set the event keeps, which setPropertiesAndMetadataForCSLog later
  // edits.
  typedProperties_ = std::const_pointer_cast<EventProperties>(
      coder.decodeObjectOfClass<EventProperties>("typedProperties"));
}

}  // namespace beacon
