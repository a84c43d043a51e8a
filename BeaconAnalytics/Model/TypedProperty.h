// Typed event properties: a name with a string, 64-bit integer, double, boolean or date-time
// value, and their JSON and archived forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/SerializableObject.h"
#include "platform/runtime/Clock.h"

namespace beacon {

// Base of every property kind; it holds the type string, which each kind sets from its template
// argument, and an optional name.
class TypedProperty : public SerializableObject {
 public:
  const std::optional<std::string>& type() const { return type_; }
  void setType(std::optional<std::string> type) { type_ = std::move(type); }
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }

  // "type" and "name"; each kind adds "value".
  JsonObject serializeToDictionary() const override;
  // Same class and type, and (in each kind) the same value. The name takes no part.
  virtual bool isEqual(const TypedProperty& other) const;
  std::string archiveClassName() const override { return "BKBCTypedProperty"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  virtual void decodeWithCoder(const KeyedUnarchiver& coder);

 protected:
  // Protected, so a property is only created through one of the kinds, which always passes its
  // type name.
  explicit TypedProperty(std::optional<std::string> type) : type_(std::move(type)) {}

 private:
  // Written as "type" in JSON and archives, and compared by isEqual.
  std::optional<std::string> type_;
  // Written as "name" but ignored by isEqual.
  std::optional<std::string> name_;
};

inline bool operator==(const TypedProperty& a, const TypedProperty& b) {
  return a.isEqual(b);
}

// One kind of typed property: its type name, value type, and how the value is written.
template <class Value, const char* TypeName, const char* ArchiveName>
class TypedPropertyOf : public TypedProperty {
 public:
  // Every object of a kind starts with that kind's type name; decoding can start from this state
  // and overwrite it.
  TypedPropertyOf() : TypedProperty(std::string(TypeName)) {}
  // Delegates to the default constructor so the type is set before the name and value.
  TypedPropertyOf(std::string name, Value value) : TypedPropertyOf() {
    setName(std::move(name));
    value_ = std::move(value);
  }

  const Value& value() const { return value_; }
  void setValue(Value value) { value_ = std::move(value); }

  JsonObject serializeToDictionary() const override;
  bool isEqual(const TypedProperty& other) const override {
    // The cast succeeds only for the exact same kind; for example, a long of 5 against a double of
    // 5.0 yields null and the result is false.
    const auto* o = dynamic_cast<const TypedPropertyOf*>(&other);
    // The value comparison only runs once both the cast and the base check pass.
    return o && TypedProperty::isEqual(other) && value_ == o->value_;
  }
  // Each kind has its own archive class name; for example, a long is archived as
  // "BKBCLongTypedProperty".
  std::string archiveClassName() const override { return ArchiveName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  // Value-initialised, so a default-constructed kind holds 0, 0.0, false or an empty optional.
  Value value_{};
};

namespace typed_property_names {
// These are named arrays because the template arguments must be objects with linkage; a string
// literal cannot be passed directly.
inline constexpr char kString[] = "string";
inline constexpr char kLong[] = "long";
inline constexpr char kDouble[] = "double";
inline constexpr char kBoolean[] = "boolean";
inline constexpr char kDateTime[] = "dateTime";
// Returned by archiveClassName for each kind.
inline constexpr char kStringClass[] = "BKBCStringTypedProperty";
inline constexpr char kLongClass[] = "BKBCLongTypedProperty";
inline constexpr char kDoubleClass[] = "BKBCDoubleTypedProperty";
inline constexpr char kBooleanClass[] = "BKBCBooleanTypedProperty";
inline constexpr char kDateTimeClass[] = "BKBCDateTimeTypedProperty";
}  // namespace typed_property_names

using StringTypedProperty =
    TypedPropertyOf<std::optional<std::string>, typed_property_names::kString,
                    typed_property_names::kStringClass>;
using LongTypedProperty =
    TypedPropertyOf<std::int64_t, typed_property_names::kLong, typed_property_names::kLongClass>;
using DoubleTypedProperty =
    TypedPropertyOf<double, typed_property_names::kDouble, typed_property_names::kDoubleClass>;
using BooleanTypedProperty =
    TypedPropertyOf<bool, typed_property_names::kBoolean, typed_property_names::kBooleanClass>;
using DateTimeTypedProperty =
    TypedPropertyOf<std::optional<platform::TimePoint>, typed_property_names::kDateTime,
                    typed_property_names::kDateTimeClass>;

// These stop other files from instantiating the kinds implicitly; the member definitions are only
// in TypedProperty.cpp.
extern template class TypedPropertyOf<std::optional<std::string>, typed_property_names::kString,
                                      typed_property_names::kStringClass>;
extern template class TypedPropertyOf<std::int64_t, typed_property_names::kLong,
                                      typed_property_names::kLongClass>;
extern template class TypedPropertyOf<double, typed_property_names::kDouble,
                                      typed_property_names::kDoubleClass>;
extern template class TypedPropertyOf<bool, typed_property_names::kBoolean,
                                      typed_property_names::kBooleanClass>;
extern template class TypedPropertyOf<std::optional<platform::TimePoint>,
                                      typed_property_names::kDateTime,
                                      typed_property_names::kDateTimeClass>;

}  // namespace beacon
