/*
 * Gives the typed property kinds their JSON and archive forms. The base class writes and reads the
 * "type" and "name" fields, and each kind's template override calls the base and then adds
 * "value". Small overloads choose how each value type is written or read. Absent optional values
 * are left out, and dates become ISO 8601 strings. The five kinds are explicitly instantiated
 * here, matching the extern declarations in the header.
 */
#include "BeaconAnalytics/Model/TypedProperty.h"

#include <typeinfo>

#include "Beacon/Internals/Util/Utility.h"

namespace beacon {
namespace {

// How each value type appears in JSON and in archives.
template <class V>
void writeJsonValue(JsonObject& dict, const V& value) {
  // Used for the long, double and bool kinds, whose values are always present.
  dict["value"] = value;
}
void writeJsonValue(JsonObject& dict, const std::optional<std::string>& value) {
  if (value) dict["value"] = *value;
}
void writeJsonValue(JsonObject& dict, const std::optional<platform::TimePoint>& value) {
  // A date is written as an ISO 8601 string, not as a number.
  if (value) dict["value"] = Utility::dateToISO8601(*value);
}

template <class V>
void encodeValue(KeyedArchiver& coder, const V& value) {
  coder.encode("value", ArchiveValue(value));
}
template <class V>
void encodeValue(KeyedArchiver& coder, const std::optional<V>& value) {
  coder.encodeIfPresent("value", value);
}

void decodeValue(const KeyedUnarchiver& coder, std::optional<std::string>& value) {
  value = coder.decodeString("value");
}
void decodeValue(const KeyedUnarchiver& coder, std::int64_t& value) {
  // A missing value decodes as 0, so an archive without "value" reads back as a long of 0, not as
  // an error.
  value = coder.decodeInt64("value").value_or(0);
}
void decodeValue(const KeyedUnarchiver& coder, double& value) {
  value = coder.decodeDouble("value").value_or(0.0);
}
void decodeValue(const KeyedUnarchiver& coder, bool& value) {
  value = coder.decodeBool("value").value_or(false);
}
void decodeValue(const KeyedUnarchiver& coder, std::optional<platform::TimePoint>& value) {
  value = coder.decodeDate("value");
}

}  // namespace

JsonObject TypedProperty::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  // Absent fields are left out, not written as null.
  if (type_) dict["type"] = *type_;
  if (name_) dict["name"] = *name_;
  return dict;
}

bool TypedProperty::isEqual(const TypedProperty& other) const {
  // typeid compares the dynamic types, so a long and a double property are never equal even when
  // their type strings match.
  return typeid(*this) == typeid(other) && type_ == other.type_;
}

void TypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("type", type_);
  coder.encodeIfPresent("name", name_);
}

void TypedProperty::decodeWithCoder(const KeyedUnarchiver& coder) {
  type_ = coder.decodeString("type");
  name_ = coder.decodeString("name");
}

template <class Value, const char* TypeName, const char* ArchiveName>
JsonObject TypedPropertyOf<Value, TypeName, ArchiveName>::serializeToDictionary() const {
  JsonObject dict = TypedProperty::serializeToDictionary();
  writeJsonValue(dict, value_);
  return dict;
}

template <class Value, const char* TypeName, const char* ArchiveName>
void TypedPropertyOf<Value, TypeName, ArchiveName>::encodeWithCoder(KeyedArchiver& coder) const {
  TypedProperty::encodeWithCoder(coder);
  encodeValue(coder, value_);
}

template <class Value, const char* TypeName, const char* ArchiveName>
void TypedPropertyOf<Value, TypeName, ArchiveName>::decodeWithCoder(const KeyedUnarchiver& coder) {
  // The base fields are read first, then the kind's value, mirroring the encoding order.
  TypedProperty::decodeWithCoder(coder);
  decodeValue(coder, value_);
}

// These definitions satisfy the extern template declarations in the header, so other files link
// against these instances.
template class TypedPropertyOf<std::optional<std::string>, typed_property_names::kString,
                               typed_property_names::kStringClass>;
template class TypedPropertyOf<std::int64_t, typed_property_names::kLong,
                               typed_property_names::kLongClass>;
template class TypedPropertyOf<double, typed_property_names::kDouble,
                               typed_property_names::kDoubleClass>;
template class TypedPropertyOf<bool, typed_property_names::kBoolean,
                               typed_property_names::kBooleanClass>;
template class TypedPropertyOf<std::optional<platform::TimePoint>, typed_property_names::kDateTime,
                               typed_property_names::kDateTimeClass>;

}  // namespace beacon
