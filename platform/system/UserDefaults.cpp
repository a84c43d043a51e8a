/*
 * Keeps a domain's preferences as a dictionary in memory, loaded from a backend once at
 * construction and written through after each change. Setters validate, update the map under
 * mutex_, bump a change counter, then call persist, which serializes writes on writeMutex_ and
 * saves a snapshot without holding the map's lock. Typed getters convert leniently between
 * booleans, numbers and strings through the local parsing helpers. A process-wide standard store
 * sits in a shared slot that can be replaced or reset.
 */
#include "platform/system/UserDefaults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Once.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/UserDefaultsFile.h"
#include "platform/system/UserDefaultsInMemory.h"

namespace platform {
namespace {

SharedInstance<UserDefaults>& standardSlot() {
  static SharedInstance<UserDefaults> slot;
  return slot;
}

// "20240131T235959Z"
std::string_view trimmedValue(std::string_view text) {
  // Only ASCII space, tab, line feed and carriage return are trimmed; other whitespace stays and
  // then fails the number parse.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folding is ASCII-only: 'A'..'Z' plus 32 gives 'a'..'z', so "YES" matches "yes" while other
    // bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
  text = trimmedValue(text);
  // std::from_chars rejects a leading '+', so it is dropped first, and "+42" parses as 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Anything left after the number fails, so "42px" and "1e3" give nullopt; so does an
  // out-of-range text such as "99999999999999999999", through result_out_of_range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> parseRealText(std::string_view text) {
  text = trimmedValue(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

// Truncates toward zero, clamped to the int64 range; NaN is 0.
std::int64_t truncated(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly the int64 minimum, so only values below it clamp; inside the range the cast
  // truncates, and -3.7 becomes -3.
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::string realText(double x) {
  if (std::isnan(x)) return "nan";
  // These spellings serve only stringForKey; they are not the "+infinity"/"-infinity" that toXml
  // writes.
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[64];
  // The default form is the shortest text that reads back to the same double (0.1 gives "0.1");
  // any such text fits in 64 bytes, so ec is left unchecked.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

// ---- UserDefaults -----------------------------------------------------------------------------

UserDefaults::UserDefaults(std::shared_ptr<UserDefaultsBackend> backend)
    : backend_(std::move(backend)) {
  if (!backend_) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "preferences created without storage; keeping them in memory only");
    backend_ = std::make_shared<InMemoryUserDefaultsBackend>();
  }
  // A nullopt load leaves entries_ empty; no lock is taken because the object is not shared yet.
  if (std::optional<plist::Dictionary> loaded = backend_->load()) entries_ = std::move(*loaded);
}

std::string UserDefaults::applicationIdentifier() {
  std::shared_ptr<Bundle> bundle = Bundle::main();
  std::string identifier = bundle ? bundle->bundleIdentifier() : std::string();
  if (!identifier.empty()) return identifier;
  // The executable path is consulted only when a bundle exists but has no identifier.
  if (bundle) identifier = bundle->executablePath().filename().string();
  // The glibc short program name covers the case of no bundle; a fixed name covers even that being
  // empty.
  if (identifier.empty()) identifier = program_invocation_short_name;
  return identifier.empty() ? std::string("glowmark") : identifier;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  // The application identifier serves as both folder and domain, so the standard file is named
  // after the identifier inside its own folder.
  return standardSlot().get([] {
    const std::string identifier = applicationIdentifier();
    return std::make_shared<UserDefaults>(std::make_shared<FileUserDefaultsBackend>(
        FileUserDefaultsBackend::fileForDomain(identifier, identifier)));
  });
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  standardSlot().set(std::move(defaults));
}

void UserDefaults::resetStandard() {
  standardSlot().reset();
}

std::shared_ptr<UserDefaults> UserDefaults::forDomain(const std::string& domain) {
  // Nothing is cached: each call builds a store that loads the file anew, so two stores for one
  // domain hold separate copies and the later write replaces the file.
  return std::make_shared<UserDefaults>(std::make_shared<FileUserDefaultsBackend>(
      FileUserDefaultsBackend::fileForDomain(applicationIdentifier(), domain)));
}

std::optional<plist::Value> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A copy is returned, so no reference into the map outlives the lock.
  return it->second;
}

void UserDefaults::setObject(std::optional<plist::Value> value, const std::string& key) {
  // The checks run outside the lock and only when storing; a removal is never refused.
  if (value) {
    // What the file cannot carry would come back changed after a restart: refused at once, so
    // that what is read always matches what is stored.
    std::optional<std::string> problem = plist::findKeyProblem(key);
    if (problem) {
      *problem = "the key holds " + *problem;
    } else if ((problem = plist::findUncarriedCharacter(*value)) ||
               (problem = plist::findMalformedKey(*value))) {
      *problem = "the value holds " + *problem;
    }
    if (problem) {
      reportDiagnostic(DiagnosticLevel::Error, "preferences: not storing a value for key '" + key +
                                                   "': " + *problem +
                                                   ", which a property list cannot carry");
      return;
    }
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (!value) {
      if (it == entries_.end()) return;
      entries_.erase(it);
    } else {
      // Storing an equal value changes nothing: there is no generation bump and no write, so
      // repeating a setting costs no disk I/O.
      if (it != entries_.end() && it->second == *value) return;
      entries_.insert_or_assign(key, std::move(*value));
    }
    // Each change takes the next number under the same lock that applied it, so persist can tell
    // whether a later snapshot already holds it.
    generation = ++generation_;
  }
  // persist is called after mutex_ is released, so writeMutex_ is never taken while mutex_ is
  // held.
  persist(generation);
}

void UserDefaults::setBool(bool value, const std::string& key) {
  setObject(plist::Value(value), key);
}

void UserDefaults::setInteger(std::int64_t value, const std::string& key) {
  setObject(plist::Value(value), key);
}

void UserDefaults::setDouble(double value, const std::string& key) {
  setObject(plist::Value(value), key);
}

bool UserDefaults::persist(std::uint64_t generation) {
  std::lock_guard writeLock(writeMutex_);
  // Another thread's write may already have carried this change.
  if (savedGeneration_ >= generation) return true;
  plist::Dictionary snapshot;
  std::uint64_t snapshotGeneration = 0;
  {
    std::lock_guard lock(mutex_);
    snapshot = entries_;
    // The snapshot may hold changes newer than `generation`; recording its own number marks all of
    // them saved.
    snapshotGeneration = generation_;
  }
  // The save runs with only writeMutex_ held, so readers and setters go on during file I/O.
  if (backend_->save(snapshot)) {
    savedGeneration_ = snapshotGeneration;
    return true;
  }
  reportDiagnostic(DiagnosticLevel::Error,
                   "preferences could not be saved; the change is kept in memory and will be "
                   "saved with the next one");
  // savedGeneration_ stays behind generation_, so the next change or synchronize writes the whole
  // map again.
  return false;
}

bool UserDefaults::synchronize() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  // With nothing unsaved, persist returns true at once without touching storage.
  return persist(generation);
}

bool UserDefaults::boolForKey(const std::string& key) const {
  std::optional<plist::Value> value = objectForKey(key);
  if (!value) return false;
  // Booleans are checked first; asDouble then covers integers and reals, so 0.0 is false and -1 is
  // true.
  if (std::optional<bool> b = value->asBool()) return *b;
  if (std::optional<double> x = value->asDouble()) return *x != 0;
  if (const std::string* s = value->asString()) {
    const std::string_view text = trimmedValue(*s);
    if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true")) return true;
    // Apart from "yes" and "true", a string counts only as a number: " 2 " is true, while "0.0"
    // and "no" are false.
    if (std::optional<double> x = parseRealText(text)) return *x != 0;
  }
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  std::optional<plist::Value> value = objectForKey(key);
  if (!value) return 0;
  // Integers are read before the double path, so values above 2^53 keep every digit.
  if (std::optional<std::int64_t> n = value->asInteger()) return *n;
  if (std::optional<double> x = value->asDouble()) return truncated(*x);
  if (std::optional<bool> b = value->asBool()) return *b ? 1 : 0;
  if (const std::string* s = value->asString()) {
    if (std::optional<std::int64_t> n = parseIntegerText(*s)) return *n;
    // A string that fails as an integer is retried as a real and truncated: "1e3" gives 1000,
    // "99999999999999999999" gives INT64_MAX and "abc" gives 0.
    if (std::optional<double> x = parseRealText(*s)) return truncated(*x);
  }
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  std::optional<plist::Value> value = objectForKey(key);
  if (!value) return 0;
  if (std::optional<double> x = value->asDouble()) return *x;
  if (std::optional<bool> b = value->asBool()) return *b ? 1 : 0;
  // Integers arrive through asDouble, rounded to the nearest double beyond 2^53; a string that
  // does not parse gives 0.
  if (const std::string* s = value->asString()) return parseRealText(*s).value_or(0);
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::optional<plist::Value> value = objectForKey(key);
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return *s;
  // Integers are formatted before the double path so large ones are not rounded; dates, data,
  // arrays and dictionaries have no text and give nullopt.
  if (std::optional<std::int64_t> n = value->asInteger()) return std::to_string(*n);
  if (std::optional<double> x = value->asDouble()) return realText(*x);
  if (std::optional<bool> b = value->asBool()) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

std::optional<plist::Array> UserDefaults::arrayForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The lookup is direct rather than through objectForKey, so only the array is copied, once,
  // instead of the whole Value and then its content.
  if (it == entries_.end() || !it->second.isArray()) return std::nullopt;
  return *it->second.asArray();
}

std::optional<plist::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.isDictionary()) return std::nullopt;
  return *it->second.asDictionary();
}

std::optional<plist::Data> UserDefaults::dataForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.isData()) return std::nullopt;
  return *it->second.asData();
}

plist::Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  // The full copy is taken under the lock, so it is a consistent view even while other threads
  // write.
  return entries_;
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& [key, value] : entries_)
    result.push_back(key);
  return result;
}

}  // namespace platform
