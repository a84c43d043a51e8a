// A log record with application-supplied string properties (events and pages).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/AbstractLog.h"

namespace beacon {

using StringProperties = std::map<std::string, std::string>;

// Properties are a std::map, so both the JSON and the archive list them in key order.
class LogWithProperties : public AbstractLog {
 public:
  const std::optional<StringProperties>& properties() const { return properties_; }
  void setProperties(std::optional<StringProperties> properties) {
    properties_ = std::move(properties);
  }

  // Adds "properties" unless absent or empty.
  JsonObject serializeToDictionary() const override;
  bool isEqual(const AbstractLog& other) const override;
  std::size_t approximateMemorySize() const override;
  std::string archiveClassName() const override { return "BKBCLogWithProperties"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  // Absent and empty differ: the JSON omits both, but the archive and isEqual tell them apart.
  std::optional<StringProperties> properties_;
};

}  // namespace beacon
