// A set of typed event properties keyed by name: a name occurs once, and setting it again
// replaces the earlier property whatever its kind. Setters may run on one thread while another
// serialises or archives the set.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BeaconAnalytics/Model/TypedProperty.h"

namespace beacon {

// The tag of the analytics service's messages.
inline constexpr const char* kAnalyticsLogTag = "BeaconAnalytics";

class EventProperties : public Archivable {
 public:
  EventProperties() = default;
  // One string property per entry; no validation.
  explicit EventProperties(const std::map<std::string, std::string>& strings);
  EventProperties(const EventProperties& other);
  EventProperties& operator=(const EventProperties&) = delete;

  // Each setter answers the set itself. An absent key (and, for strings and dates, an absent
  // value; for doubles, a value that is not finite) is logged at ERROR and changes nothing.
  EventProperties& setString(std::optional<std::string> value, std::optional<std::string> key);
  EventProperties& setDate(std::optional<platform::TimePoint> value,
                           std::optional<std::string> key);
  EventProperties& setInt64(std::int64_t value, std::optional<std::string> key);
  EventProperties& setDouble(double value, std::optional<std::string> key);
  EventProperties& setBool(bool value, std::optional<std::string> key);

  // Removes the property of that name, if there is one.
  void removeProperty(const std::string& key);

  // The JSON object of every property, in name order.
  JsonObject serializeToArray() const;
  bool isEmpty() const;
  std::size_t count() const;
  // A snapshot of the properties by name.
  std::map<std::string, std::shared_ptr<TypedProperty>> properties() const;
  // Copies every entry of the other set in; on equal names the other's property wins.
  void mergeEventProperties(const EventProperties& other);
  bool isEqual(const EventProperties& other) const;

  static bool validateKey(const std::optional<std::string>& key);
  template <class T>
  static bool validateValue(const std::optional<T>& value) {
    return value.has_value();
  }

  std::string archiveClassName() const override { return "BKBCEventProperties"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);

 private:
  void store(const std::string& key, std::shared_ptr<TypedProperty> property);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TypedProperty>> properties_;
};

inline bool operator==(const EventProperties& a, const EventProperties& b) {
  return a.isEqual(b);
}

}  // namespace beacon
