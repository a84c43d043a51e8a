// Property-list values (booleans, integers, reals, strings, data, dates, arrays and dictionaries)
// and their XML text form, in which bundles describe themselves and preferences are stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/Clock.h"

namespace platform::plist {

class Value;

using Data = std::vector<std::uint8_t>;
using Date = TimePoint;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

  // A default-constructed value is the boolean false.
  Value() : storage_(false) {}

  // Only a real bool becomes a boolean; pointers other than C strings are rejected at compile time
  // instead of silently turning into `true`.
  template <class T>
  requires std::is_same_v<T, bool> Value(T b) : storage_(b) {}
  // Every other integral type (char and unsigned types included) becomes an integer. Unsigned
  // values above the largest int64 are clamped to it.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n) : storage_(toInt64(n)) {}
  template <class T>
  requires std::is_floating_point_v<T> Value(T x) : storage_(static_cast<double>(x)) {}

  Value(const char* s) : storage_(std::string(s != nullptr ? s : "")) {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  template <class T>
  Value(T*) = delete;

  Value(plist::Data d) : storage_(std::move(d)) {}
  Value(plist::Date d) : storage_(d) {}
  Value(plist::Array a) : storage_(std::move(a)) {}
  Value(plist::Dictionary d) : storage_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }

  bool isBool() const { return kind() == Kind::Boolean; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isReal() const { return kind() == Kind::Real; }
  // Integers, reals and booleans: all of them answer a number.
  bool isNumber() const { return isInteger() || isReal() || isBool(); }
  bool isString() const { return kind() == Kind::String; }
  bool isData() const { return kind() == Kind::Data; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }

  // Each accessor answers the value only when it has that kind.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  // Integers and reals.
  std::optional<double> asDouble() const;
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  std::string* asString() { return std::get_if<std::string>(&storage_); }
  const plist::Data* asData() const { return std::get_if<plist::Data>(&storage_); }
  plist::Data* asData() { return std::get_if<plist::Data>(&storage_); }
  std::optional<plist::Date> asDate() const;
  const plist::Array* asArray() const { return std::get_if<plist::Array>(&storage_); }
  plist::Array* asArray() { return std::get_if<plist::Array>(&storage_); }
  const plist::Dictionary* asDictionary() const {
    return std::get_if<plist::Dictionary>(&storage_);
  }
  plist::Dictionary* asDictionary() { return std::get_if<plist::Dictionary>(&storage_); }

  // Same kind and same content. Values of different kinds are never equal (the integer 1 is not
  // the real 1.0 nor `true`). A NaN real equals a NaN real, so that any value equals its copy.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static std::int64_t toInt64(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      constexpr auto kMax = static_cast<T>(INT64_MAX);
      return n > kMax ? INT64_MAX : static_cast<std::int64_t>(n);
    } else {
      return static_cast<std::int64_t>(n);
    }
  }

  std::variant<bool, std::int64_t, double, std::string, plist::Data, plist::Date, plist::Array,
               plist::Dictionary>
      storage_;
};

// The XML document for `value` (UTF-8, tab-indented, ending with a newline). Dates are written in
// UTC to the second, with milliseconds only when they have a sub-second part (anything below a
// millisecond is dropped). Reals are written in their shortest exact form, so they read back
// bit for bit; NaN and the infinities as "nan", "+infinity" and "-infinity". Only what XML 1.0
// allows is written, so that any XML reader takes the file: in strings and keys a byte that is not
// part of well-formed UTF-8 becomes U+FFFD, and characters XML cannot carry in any form (see
// findUncarriedCharacter) are left out; every other character round-trips. Stores check values
// with findUncarriedCharacter first and refuse what would not round-trip.
std::string toXml(const Value& value);

// Describes the first character in a string or key of `value` that XML 1.0 cannot carry, not even
// as a character reference: control characters other than tab, line feed and carriage return
// (NUL included), U+FFFE and U+FFFF. Nothing when every character can be written.
std::optional<std::string> findUncarriedCharacter(const Value& value);

// What keeps a dictionary key from coming back as it was: a character XML cannot carry
// ("U+0007"), or bytes that are not well-formed UTF-8 ("invalid UTF-8"; written as U+FFFD, two
// keys that differ only there would be read back as one). Nothing for a key that round-trips.
std::optional<std::string> findKeyProblem(std::string_view key);

// "invalid UTF-8 in a key" when a dictionary anywhere in `value` has such a key; stores that
// must read back what they wrote refuse those too.
std::optional<std::string> findMalformedKey(const Value& value);

// Parses an XML property-list document. Answers nullopt, and a description in `error` when given,
// for anything that is not one: not XML, a root other than <plist> with exactly one value, an
// unknown element, a key without a value, a malformed integer, real, date or Base64 block.
// A key that appears twice keeps its last value. Dates keep milliseconds (a finer fraction is
// accepted and dropped); dates outside the range a TimePoint can hold are clamped to that range.
std::optional<Value> fromXml(std::string_view xml, std::string* error = nullptr);

}  // namespace platform::plist
