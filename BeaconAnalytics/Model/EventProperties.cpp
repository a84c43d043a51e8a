/*
 * Keeps the named, typed properties of an event in one map guarded by a single mutex, and turns
 * them into JSON or an archive. Each typed setter checks the key, and for some kinds the value,
 * logging and doing nothing when a check fails. Otherwise it builds the matching typed property
 * and hands it to store(). Readers lock the same mutex, so setters on one thread can run while
 * another thread serialises or encodes the set.
 */
#include "BeaconAnalytics/Model/EventProperties.h"

#include <cmath>

#include "Beacon/Logger.h"

namespace beacon {
namespace {

// Shared by the string and date setters; a false result means the setter adds nothing.
bool checkValue(bool present) {
  if (!present) {
    BKLOG_ERROR(kAnalyticsLogTag, "Value cannot be null. Property will not be added.");
  }
  return present;
}

}  // namespace

// No lock is taken because no other thread can see the object yet; each map entry becomes a string
// property, with the map key as both key and property name.
EventProperties::EventProperties(const std::map<std::string, std::string>& strings) {
  for (const auto& [key, value] : strings) {
    properties_[key] = std::make_shared<StringTypedProperty>(key, value);
  }
}

// Takes the other set's map through properties(), under the other's lock, so the copy shares the
// same property objects rather than cloning them.
EventProperties::EventProperties(const EventProperties& other)
    : Archivable(other), properties_(other.properties()) {}

bool EventProperties::validateKey(const std::optional<std::string>& key) {
  if (!key) BKLOG_ERROR(kAnalyticsLogTag, "Key cannot be null. Property will not be added.");
  return key.has_value();
}

// Replaces any earlier property of that name, whatever its kind; setting "age" as a long and then
// as a string leaves only the string.
void EventProperties::store(const std::string& key, std::shared_ptr<TypedProperty> property) {
  std::lock_guard lock(mutex_);
  properties_[key] = std::move(property);
}

void EventProperties::removeProperty(const std::string& key) {
  std::lock_guard lock(mutex_);
  properties_.erase(key);
}

EventProperties& EventProperties::setString(std::optional<std::string> value,
                                            std::optional<std::string> key) {
  if (validateKey(key) && checkValue(value.has_value())) {
    // The whole optional is moved into the property, whose value type is itself an optional
    // string.
    store(*key, std::make_shared<StringTypedProperty>(*key, std::move(value)));
  }
  return *this;
}

EventProperties& EventProperties::setDate(std::optional<platform::TimePoint> value,
                                          std::optional<std::string> key) {
  if (validateKey(key) && checkValue(value.has_value())) {
    store(*key, std::make_shared<DateTimeTypedProperty>(*key, value));
  }
  return *this;
}

EventProperties& EventProperties::setInt64(std::int64_t value, std::optional<std::string> key) {
  // Every 64-bit value is accepted, so only the key is checked.
  if (validateKey(key)) store(*key, std::make_shared<LongTypedProperty>(*key, value));
  return *this;
}

EventProperties& EventProperties::setDouble(double value, std::optional<std::string> key) {
  if (!validateKey(key)) return *this;
  // For example, 1.0 / 0.0 or NaN is refused and logged with the key, and any earlier property of
  // that key stays.
  if (!std::isfinite(value)) {
    BKLOG_ERROR(kAnalyticsLogTag,
                "Double value for property '{}' must be finite (cannot be INFINITY or NAN).", *key);
    return *this;
  }
  store(*key, std::make_shared<DoubleTypedProperty>(*key, value));
  return *this;
}

EventProperties& EventProperties::setBool(bool value, std::optional<std::string> key) {
  if (validateKey(key)) store(*key, std::make_shared<BooleanTypedProperty>(*key, value));
  return *this;
}

JsonObject EventProperties::serializeToArray() const {
  std::lock_guard lock(mutex_);
  // The result is a JSON array, one dictionary per property in key order, built while the lock is
  // held.
  JsonObject array = JsonObject::array();
  for (const auto& [key, property] : properties_)
    array.push_back(property->serializeToDictionary());
  return array;
}

bool EventProperties::isEmpty() const {
  std::lock_guard lock(mutex_);
  return properties_.empty();
}

std::size_t EventProperties::count() const {
  std::lock_guard lock(mutex_);
  return properties_.size();
}

std::map<std::string, std::shared_ptr<TypedProperty>> EventProperties::properties() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the map, so callers can walk it without holding the lock.
  return properties_;
}

void EventProperties::mergeEventProperties(const EventProperties& other) {
  // A snapshot of the other set first: the two locks are never held together.
  auto incoming = other.properties();
  std::lock_guard lock(mutex_);
  for (auto& [key, property] : incoming)
    properties_[key] = std::move(property);
}

bool EventProperties::isEqual(const EventProperties& other) const {
  if (this == &other) return true;
  // Each set is copied under its own lock, so this never holds both locks at once; the two copies
  // may come from slightly different moments.
  const auto mine = properties();
  const auto theirs = other.properties();
  if (mine.size() != theirs.size()) return false;
  for (const auto& [key, property] : mine) {
    auto it = theirs.find(key);
    // Keys are compared through the maps, while the property comparison ignores names; a null
    // property on either side makes the sets unequal.
    if (it == theirs.end() || !property || !it->second || !(*property == *it->second)) {
      return false;
    }
  }
  return true;
}

void EventProperties::encodeWithCoder(KeyedArchiver& coder) const {
  std::lock_guard lock(mutex_);
  ArchiveDictionary dict;
  for (const auto& [key, property] : properties_)
    dict.emplace(key, ArchiveValue(property));
  // All properties go under the single key "properties", the key decode() reads.
  coder.encode("properties", dict);
}

std::shared_ptr<Archivable> EventProperties::decode(const KeyedUnarchiver& coder) {
  auto set = std::make_shared<EventProperties>();
  // With no dictionary the result is an empty set; entries whose value is not a typed property are
  // skipped.
  if (auto dict = coder.decodeDictionary("properties")) {
    for (const auto& [key, value] : *dict) {
      if (auto property = value.object<TypedProperty>()) {
        // The new set is not yet shared, so its map is filled without the lock.
        set->properties_[key] = std::const_pointer_cast<TypedProperty>(property);
      }
    }
  }
  return set;
}

}  // namespace beacon
