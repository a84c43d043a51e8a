/*
 * Encodes ArchiveValue graphs into an nlohmann JSON document serialised as CBOR, and decodes them
 * back. encodeValue walks the variant recursively and turns each Archivable into a {$class,
 * $fields} record that the object fills through a KeyedArchiver. Decoding first builds the
 * document with BoundedDomBuilder and checks the header. decodeValue then rebuilds the values,
 * mapping legacy class names and looking each class's factory up in a mutex-guarded registry. Both
 * directions pass one error string through every level: fail keeps only the first reason, and a
 * thread-local flag records whether that reason was an unregistered class.
 */
#include "Beacon/Internals/Util/KeyedArchive.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

namespace beacon {
namespace {

using nlohmann::json;

// The archive document: {"$archiver": kArchiverName, "$version": 1, "$top": {"root": value}}.
// A value is stored as itself when JSON has the kind (null, boolean, integer, double, string,
// array), as a CBOR byte string for bytes, and as a tagged object otherwise:
//   {"$date": nanoseconds since 1970}, {"$dict": {...}}, {"$class": name, "$fields": {...}}.
constexpr const char* kArchiverName = "GlowmarkKeyedArchive";
// Written into every archive and required to match exactly on read, so an archive with any other
// number is refused.
constexpr int kVersion = 1;
constexpr const char* kDate = "$date";
constexpr const char* kDict = "$dict";
constexpr const char* kClass = "$class";
constexpr const char* kFields = "$fields";
// Deeper graphs are refused (on both sides), which also stops cycles and hostile nesting.
constexpr int kMaxDepth = 200;

// Factories keyed by current class name, plus the legacy-to-current name table. Both are shared by
// the whole process and guarded by the one mutex.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ArchiveFactory> factories;
  std::map<std::string, std::string> legacyNames;
};

Registry& registry() {
  // Allocated on the heap and never deleted, so the registry is not destroyed at exit.
  static auto* r = new Registry();
  return *r;
}

// Set by a decode that failed first on a class that is not registered.
thread_local bool unknownClassFound = false;

// Only the first failure is kept. Later reasons, often consequences of the first, are dropped.
void fail(std::string& error, std::string reason) {
  if (error.empty()) error = std::move(reason);
}

json encodeValue(const ArchiveValue& value, int depth, std::string& error);

// The object writes its own fields into a fresh JSON object through a coder that shares depth and
// error. The class name and those fields then form the tagged record.
json encodeObject(const Archivable& object, int depth, std::string& error) {
  json fields = json::object();
  KeyedArchiver coder(fields, depth, error);
  object.encodeWithCoder(coder);
  return json{{kClass, object.archiveClassName()}, {kFields, std::move(fields)}};
}

json encodeValue(const ArchiveValue& value, int depth, std::string& error) {
  // Depth rises by one per array element or dictionary entry, and by two per nested object (once
  // for the object and once for its field). A cycle of shared_ptrs therefore stops here after a
  // bounded descent instead of recursing forever, and the archive fails.
  if (depth > kMaxDepth) {
    fail(error, "the object graph is nested too deeply or has a cycle");
    return nullptr;
  }
  return std::visit(
      [&](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // KeyedArchiver::encode skips null fields, so JSON null appears here only for the root
          // or inside arrays and dictionaries.
          return nullptr;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes become a JSON binary value, which to_cbor writes as a CBOR byte string.
          return json::binary(v);
        } else if constexpr (std::is_same_v<T, platform::TimePoint>) {
          // A date is stored as signed 64-bit nanoseconds from the clock's epoch. For example, 1.5
          // s after it is stored as 1500000000.
          return json{
              {kDate, static_cast<std::int64_t>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch())
                              .count())}};
        } else if constexpr (std::is_same_v<T, ArchiveArray>) {
          json array = json::array();
          for (const auto& element : v)
            array.push_back(encodeValue(element, depth + 1, error));
          return array;
        } else if constexpr (std::is_same_v<T, ArchiveDictionary>) {
          json object = json::object();
          for (const auto& [k, element] : v)
            object[k] = encodeValue(element, depth + 1, error);
          // Dictionaries are wrapped under $dict so that their own keys are never read as a $date
          // or $class tag on decode.
          return json{{kDict, std::move(object)}};
        } else if constexpr (std::is_same_v<T, ArchiveObject>) {
          return encodeObject(*v, depth + 1, error);
        } else {
          // The remaining kinds (bool, int64, double and string) convert to JSON directly.
          return v;
        }
      },
      value.storage);
}

std::optional<ArchiveValue> decodeValue(const json& j, int depth, std::string& error);

// A record needs exactly two keys: $class holding a string and $fields holding an object. Anything
// else is malformed.
ArchiveObject decodeObject(const json& j, int depth, std::string& error) {
  const auto cls = j.find(kClass);
  const auto fields = j.find(kFields);
  if (j.size() != 2 || cls == j.end() || !cls->is_string() || fields == j.end() ||
      !fields->is_object()) {
    fail(error, "malformed object record");
    return nullptr;
  }
  // The stored name is mapped through the legacy names before lookup, but failure messages quote
  // the name as stored.
  const std::string name = KeyedArchive::resolveClassName(cls->get<std::string>());
  ArchiveFactory factory;
  {
    // The factory is copied out under the lock and run after the lock is released. A factory
    // decoding nested objects re-enters this lookup on the same thread, which would block on the
    // mutex if it were still held.
    std::lock_guard lock(registry().mutex);
    auto it = registry().factories.find(name);
    if (it != registry().factories.end()) factory = it->second;
  }
  if (!factory) {
    // The flag is set only when no earlier failure exists, so it reports an unknown class only
    // when that was the first cause.
    if (error.empty()) unknownClassFound = true;
    fail(error, "cannot decode object of class (" + cls->get<std::string>() + ")");
    return nullptr;
  }
  KeyedUnarchiver coder(*fields, depth, error);
  std::shared_ptr<Archivable> object;
  try {
    // An exception from the factory becomes the decode's failure instead of propagating.
    object = factory(coder);
  } catch (const std::exception& e) {
    fail(error, std::string("decoding ") + name + " threw: " + e.what());
    return nullptr;
  }
  // A failure reported while the factory ran, through failWithReason or a nested decode, discards
  // whatever it returned.
  if (!error.empty()) return nullptr;
  // A null result with no reason still fails the decode.
  if (!object) fail(error, "cannot decode object of class (" + name + ")");
  return object;
}

std::optional<ArchiveValue> decodeValue(const json& j, int depth, std::string& error) {
  if (depth > kMaxDepth) {
    fail(error, "the archive is nested too deeply");
    return std::nullopt;
  }
  switch (j.type()) {
    case json::value_t::null:
      return ArchiveValue();
    case json::value_t::boolean:
      return ArchiveValue(j.get<bool>());
    case json::value_t::number_integer:
      return ArchiveValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // An unsigned value above the int64 maximum cannot be held, so it falls through to the
      // malformed-value failure. Smaller ones become int64.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return ArchiveValue(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float:
      return ArchiveValue(j.get<double>());
    case json::value_t::string:
      return ArchiveValue(j.get<std::string>());
    case json::value_t::binary:
      return ArchiveValue(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case json::value_t::array: {
      ArchiveArray array;
      array.reserve(j.size());
      for (const auto& element : j) {
        auto v = decodeValue(element, depth + 1, error);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return ArchiveValue(std::move(array));
    }
    case json::value_t::object: {
      // An object with the single key $date is a date, and one with the single key $dict is a
      // dictionary. A $date whose value is not an integer is malformed.
      if (j.size() == 1 && j.contains(kDate)) {
        const json& ns = j[kDate];
        if (!ns.is_number_integer()) break;
        return ArchiveValue(platform::TimePoint(std::chrono::duration_cast<platform::Duration>(
            std::chrono::nanoseconds(ns.get<std::int64_t>()))));
      }
      if (j.size() == 1 && j.contains(kDict)) {
        const json& entries = j[kDict];
        if (!entries.is_object()) break;
        ArchiveDictionary dictionary;
        // Any entry that fails ends the whole dictionary; the failing call has already recorded
        // the reason.
        for (const auto& [k, element] : entries.items()) {
          auto v = decodeValue(element, depth + 1, error);
          if (!v) return std::nullopt;
          dictionary.emplace(k, std::move(*v));
        }
        return ArchiveValue(std::move(dictionary));
      }
      // Any other object with a $class key is treated as an object record, and decodeObject
      // enforces its exact shape. Objects matching no tag fall through as malformed.
      if (j.contains(kClass)) {
        auto object = decodeObject(j, depth + 1, error);
        if (!object) return std::nullopt;
        ArchiveValue v;
        v.storage = std::move(object);
        return v;
      }
      break;
    }
    case json::value_t::discarded:
      break;
  }
  fail(error, "malformed value in archive");
  return std::nullopt;
}

// Builds the document from CBOR events, refusing nesting beyond the limit before the reader
// recurses into it.
class BoundedDomBuilder final : public nlohmann::json_sax<json> {
 public:
  // root_ receives the finished document, so it must outlive the builder.
  explicit BoundedDomBuilder(json& root) : root_(root) {}
  const std::string& error() const { return error_; }

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  // A key arrives just before its value. It is held here until insert uses it for the next value
  // placed in the current object.
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Returning false stops sax_parse, and the byte position and library message become the reason.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_ = "damaged archive at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  bool add(json value) {
    insert(std::move(value));
    return true;
  }
  // The first value becomes the root, and later ones go into the innermost open container. The
  // returned pointer lets open push the new container. Pointers to outer containers stay valid
  // because only the innermost container grows while it is open.
  json* insert(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key overwrites the earlier value, because operator[] finds the existing slot.
    json& slot = parent[pendingKey_];
    slot = std::move(value);
    return &slot;
  }
  bool open(json container) {
    // At most kMaxDepth containers may be open at once, so nesting is refused while parsing,
    // before decodeValue ever recurses into it.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "the archive is nested too deeply";
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  json& root_;
  // Pointers to the currently open containers, innermost last.
  std::vector<json*> stack_;
  std::string pendingKey_;
  std::string error_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void KeyedArchiver::encode(std::string_view key, const ArchiveValue& value) {
  // Null values are skipped, so a decoder sees the key as absent. Each field sits one depth level
  // below its object.
  if (value.isNull()) return;
  fields_[std::string(key)] = encodeValue(value, depth_ + 1, error_);
}

const json* KeyedUnarchiver::find(std::string_view key) const {
  const auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &*it;
}

bool KeyedUnarchiver::containsKey(std::string_view key) const {
  return find(key) != nullptr;
}

std::optional<bool> KeyedUnarchiver::decodeBool(std::string_view key) const {
  const json* j = find(key);
  if (!j || !j->is_boolean()) return std::nullopt;
  return j->get<bool>();
}

std::optional<std::int64_t> KeyedUnarchiver::decodeInt64(std::string_view key) const {
  // The value goes through the full decode, so only an integer answers here, not a double. A
  // malformed value under the key also fails the whole decode.
  auto v = decodeValue(key);
  if (const auto* i = v.get<std::int64_t>()) return *i;
  return std::nullopt;
}

std::optional<double> KeyedUnarchiver::decodeDouble(std::string_view key) const {
  const json* j = find(key);
  // The JSON is read directly, not through decodeValue, so a value of the wrong kind never sets
  // the shared error.
  if (!j || !j->is_number()) return std::nullopt;
  return j->get<double>();
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) const {
  const json* j = find(key);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::optional<Bytes> KeyedUnarchiver::decodeData(std::string_view key) const {
  const json* j = find(key);
  if (!j || !j->is_binary()) return std::nullopt;
  return Bytes(j->get_binary().begin(), j->get_binary().end());
}

std::optional<platform::TimePoint> KeyedUnarchiver::decodeDate(std::string_view key) const {
  // The value goes through decodeValue, so a $date record is converted, and a malformed one fails
  // the whole decode.
  auto v = decodeValue(key);
  if (const auto* d = v.get<platform::TimePoint>()) return *d;
  return std::nullopt;
}

std::optional<ArchiveArray> KeyedUnarchiver::decodeArray(std::string_view key) const {
  auto v = decodeValue(key);
  // The array is moved out of the local decoded value.
  if (auto* a = std::get_if<ArchiveArray>(&v.storage)) return std::move(*a);
  return std::nullopt;
}

std::optional<ArchiveDictionary> KeyedUnarchiver::decodeDictionary(std::string_view key) const {
  auto v = decodeValue(key);
  if (auto* d = std::get_if<ArchiveDictionary>(&v.storage)) return std::move(*d);
  return std::nullopt;
}

ArchiveObject KeyedUnarchiver::decodeObject(std::string_view key) const {
  auto v = decodeValue(key);
  // A value that is not an object answers null.
  if (const auto* o = v.get<ArchiveObject>()) return *o;
  return nullptr;
}

ArchiveValue KeyedUnarchiver::decodeValue(std::string_view key) const {
  const json* j = find(key);
  if (!j) return ArchiveValue();
  // This calls the file-level decodeValue, not this member, one level deeper and with the shared
  // error. On failure it answers null, and the reason stays in the shared error.
  auto v = ::beacon::decodeValue(*j, depth_ + 1, error_);
  return v ? std::move(*v) : ArchiveValue();
}

void KeyedUnarchiver::failWithReason(std::string reason) const {
  fail(error_, std::move(reason));
}

bool KeyedUnarchiver::failed() const {
  return !error_.empty();
}

void KeyedArchive::registerClass(const std::string& className, ArchiveFactory factory) {
  std::lock_guard lock(registry().mutex);
  // A later registration of the same name replaces the earlier factory.
  registry().factories[className] = std::move(factory);
}

void KeyedArchive::addMigrationClasses(const std::map<std::string, std::string>& legacyToCurrent) {
  std::lock_guard lock(registry().mutex);
  // A legacy name already in the table is overwritten by the new mapping.
  for (const auto& [legacy, current] : legacyToCurrent)
    registry().legacyNames[legacy] = current;
}

std::string KeyedArchive::resolveClassName(const std::string& storedName) {
  std::lock_guard lock(registry().mutex);
  // Only one mapping step is applied: a legacy name that maps to another legacy name is not
  // followed further.
  auto it = registry().legacyNames.find(storedName);
  return it == registry().legacyNames.end() ? storedName : it->second;
}

std::optional<Bytes> KeyedArchive::archive(const ArchiveValue& root, std::string* error) {
  std::string failure;
  try {
    // Encoding runs while the document is built. If it recorded a failure, the partly built
    // document is dropped and nothing is returned.
    json document = {{"$archiver", kArchiverName},
                     {"$version", kVersion},
                     {"$top", json{{"root", encodeValue(root, 0, failure)}}}};
    if (failure.empty()) return json::to_cbor(document);
  } catch (const std::exception& e) {
    // Any exception becomes the reason.
    fail(failure, e.what());
  }
  if (error) *error = failure;
  return std::nullopt;
}

std::optional<ArchiveValue> KeyedArchive::unarchive(std::span<const std::uint8_t> bytes,
                                                    std::string* error, bool* unknownClass) {
  // The flag is reset on every call. The Report destructor copies it out on every return path,
  // including the early successful return.
  unknownClassFound = false;
  struct Report {
    bool* out;
    ~Report() {
      if (out) *out = unknownClassFound;
    }
  } report{unknownClass};
  std::string failure;
  try {
    json document;
    BoundedDomBuilder builder(document);
    const bool parsed =
        json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::cbor, true);
    if (!parsed) {
      fail(failure, builder.error().empty() ? "damaged archive" : builder.error());
    } else if (!document.is_object() || document.value("$archiver", "") != kArchiverName) {
      fail(failure, "not a keyed archive");
    } else if (document.value("$version", 0) != kVersion) {
      fail(failure, "unsupported keyed archive version");
    } else {
      const auto top = document.find("$top");
      if (top == document.end() || !top->is_object() || !top->contains("root")) {
        fail(failure, "the archive has no root object");
      } else {
        auto value = decodeValue((*top)["root"], 0, failure);
        if (value && failure.empty()) return value;
      }
    }
  } catch (const std::exception& e) {
    fail(failure, e.what());
  }
  // A decode that failed without recording a reason still reports one.
  if (failure.empty()) failure = "damaged archive";
  if (error) *error = failure;
  return std::nullopt;
}

}  // namespace beacon
