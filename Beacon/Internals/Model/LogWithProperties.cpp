/*
 * Adds an optional string map to the base log's JSON, memory estimate, equality and archive form.
 * Each override first runs the AbstractLog version and then handles properties_, so the base
 * fields come first.
 */
#include "Beacon/Internals/Model/LogWithProperties.h"

namespace beacon {

JsonObject LogWithProperties::serializeToDictionary() const {
  JsonObject dict = AbstractLog::serializeToDictionary();
  // encodeWithCoder still archives an empty map, though the JSON leaves it out.
  if (properties_ && !properties_->empty()) {
    JsonObject props = JsonObject::object();
    for (const auto& [key, value] : *properties_)
      props[key] = value;
    dict["properties"] = std::move(props);
  }
  return dict;
}

std::size_t LogWithProperties::approximateMemorySize() const {
  std::size_t size = AbstractLog::approximateMemorySize();
  if (properties_) {
    // A map node per entry.
    for (const auto& [key, value] : *properties_)
      size += 96 + key.capacity() + value.capacity();
  }
  return size;
}

bool LogWithProperties::isEqual(const AbstractLog& other) const {
  const auto* o = dynamic_cast<const LogWithProperties*>(&other);
  return o && AbstractLog::isEqual(other) && properties_ == o->properties_;
}

void LogWithProperties::encodeWithCoder(KeyedArchiver& coder) const {
  AbstractLog::encodeWithCoder(coder);
  if (properties_) {
    ArchiveDictionary dict;
    for (const auto& [key, value] : *properties_)
      dict.emplace(key, value);
    coder.encode("properties", dict);
  }
}

void LogWithProperties::decodeWithCoder(const KeyedUnarchiver& coder) {
  AbstractLog::decodeWithCoder(coder);
  // Cleared first, so decoding into a reused object never keeps properties the archive lacks.
  properties_.reset();
  if (auto dict = coder.decodeDictionary("properties")) {
    StringProperties props;
    for (const auto& [key, value] : *dict) {
      // Values that are not strings are dropped.
      if (const auto* text = value.get<std::string>()) props.emplace(key, *text);
    }
    properties_ = std::move(props);
  }
}

}  // namespace beacon
