// Keyed archives: self-describing binary records of object graphs. Every object is written with
// its archive class name and its fields under named keys; reading looks the class name up in a
// process-wide registry (after mapping legacy class names to current ones) and rebuilds the
// object through its registered factory. The bytes are CBOR.
//
// Damaged input, unknown classes and fields of the wrong kind never crash: the whole decode fails
// with a reason.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Beacon/Internals/Util/Types.h"
#include "platform/runtime/Clock.h"

namespace beacon {

class KeyedArchiver;
class KeyedUnarchiver;

// An object that can be written into a keyed archive.
class Archivable {
 public:
  virtual ~Archivable() = default;
  // The class name stored in the archive, such as "BKBCEventLog".
  virtual std::string archiveClassName() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

struct ArchiveValue;
using ArchiveArray = std::vector<ArchiveValue>;
using ArchiveDictionary = std::map<std::string, ArchiveValue>;
using ArchiveObject = std::shared_ptr<const Archivable>;

// One value of an archive: null, a boolean, a 64-bit integer, a double, a string, bytes, a date,
// an array, a dictionary with string keys, or an archived object.
struct ArchiveValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               platform::TimePoint, ArchiveArray, ArchiveDictionary, ArchiveObject>;
  Storage storage;

  ArchiveValue() = default;
  ArchiveValue(std::nullptr_t) {}
  ArchiveValue(bool v) : storage(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) ArchiveValue(T v)
      : storage(static_cast<std::int64_t>(v)) {}
  ArchiveValue(double v) : storage(v) {}
  ArchiveValue(std::string v) : storage(std::move(v)) {}
  ArchiveValue(const char* v) : storage(std::string(v)) {}
  ArchiveValue(std::string_view v) : storage(std::string(v)) {}
  ArchiveValue(Bytes v) : storage(std::move(v)) {}
  ArchiveValue(platform::TimePoint v) : storage(v) {}
  ArchiveValue(ArchiveArray v) : storage(std::move(v)) {}
  ArchiveValue(ArchiveDictionary v) : storage(std::move(v)) {}
  template <class T>
  requires std::is_base_of_v<Archivable, T> ArchiveValue(std::shared_ptr<T> v)
      : storage(v ? Storage(ArchiveObject(std::move(v))) : Storage()) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage);
  }
  // The object, cast to a class; null when this is not an object of that class.
  template <class T>
  std::shared_ptr<const T> object() const {
    const auto* o = std::get_if<ArchiveObject>(&storage);
    return o ? std::dynamic_pointer_cast<const T>(*o) : nullptr;
  }
};

// Collects the fields of one object while it encodes itself.
class KeyedArchiver {
 public:
  // A null value or a null object is not written: the key stays absent.
  void encode(std::string_view key, const ArchiveValue& value);
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, ArchiveValue(*value));
  }

  // Made by KeyedArchive for each object it writes.
  KeyedArchiver(nlohmann::json& fields, int depth, std::string& error)
      : fields_(fields), depth_(depth), error_(error) {}

 private:
  nlohmann::json& fields_;
  int depth_;
  std::string& error_;  // the first failure of the whole archive
};

// Reads the fields of one object while its factory rebuilds it.
class KeyedUnarchiver {
 public:
  bool containsKey(std::string_view key) const;
  // Each answers nothing when the key is absent or holds another kind of value. An integer
  // decodes as a double too.
  std::optional<bool> decodeBool(std::string_view key) const;
  std::optional<std::int64_t> decodeInt64(std::string_view key) const;
  std::optional<double> decodeDouble(std::string_view key) const;
  std::optional<std::string> decodeString(std::string_view key) const;
  std::optional<Bytes> decodeData(std::string_view key) const;
  std::optional<platform::TimePoint> decodeDate(std::string_view key) const;
  std::optional<ArchiveArray> decodeArray(std::string_view key) const;
  std::optional<ArchiveDictionary> decodeDictionary(std::string_view key) const;
  ArchiveObject decodeObject(std::string_view key) const;
  template <class T>
  std::shared_ptr<const T> decodeObjectOfClass(std::string_view key) const {
    return std::dynamic_pointer_cast<const T>(decodeObject(key));
  }
  // Any value, as stored; null when absent.
  ArchiveValue decodeValue(std::string_view key) const;

  // Makes the whole decode fail: a factory calls this when its fields cannot form an object.
  void failWithReason(std::string reason) const;
  bool failed() const;

  // Made by KeyedArchive for each object it reads.
  KeyedUnarchiver(const nlohmann::json& fields, int depth, std::string& error)
      : fields_(fields), depth_(depth), error_(error) {}

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& fields_;
  int depth_;
  std::string& error_;  // the first failure of the whole decode
};

// Rebuilds an object from its fields; answers null (or calls failWithReason) when it cannot.
using ArchiveFactory = std::function<std::shared_ptr<Archivable>(const KeyedUnarchiver&)>;

class KeyedArchive {
 public:
  // Registers the factory of a current class name.
  static void registerClass(const std::string& className, ArchiveFactory factory);
  // Merges legacy class names (legacy name -> current class name) into the process-wide table.
  static void addMigrationClasses(const std::map<std::string, std::string>& legacyToCurrent);
  // The current class name a stored name decodes as.
  static std::string resolveClassName(const std::string& storedName);

  // The archive of a value graph, or nothing with the reason in `error`.
  static std::optional<Bytes> archive(const ArchiveValue& root, std::string* error = nullptr);
  // The value graph of an archive, or nothing with the reason in `error`. `unknownClass` tells
  // whether the decode failed because the archive names a class that is not registered: the
  // archive may then be sound, and readable once the class is registered.
  static std::optional<ArchiveValue> unarchive(std::span<const std::uint8_t> bytes,
                                               std::string* error = nullptr,
                                               bool* unknownClass = nullptr);
};

}  // namespace beacon
