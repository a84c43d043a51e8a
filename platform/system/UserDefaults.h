// The user's preferences: a dictionary of property-list values per domain, kept in memory and
// written through to storage on every change.
//
// On disk each domain is an XML property list at $XDG_CONFIG_HOME/<bundle id>/<domain>.plist (the
// folder 0700, the file 0600), replaced atomically on each write. The standard domain is named
// after the main bundle's identifier. A file that cannot be read as a dictionary is moved aside,
// never overwritten, and the domain starts empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/PropertyList.h"

namespace platform {

// Where a UserDefaults keeps its entries.
class UserDefaultsBackend {
 public:
  virtual ~UserDefaultsBackend() = default;
  // The stored entries: empty when nothing is stored yet. nullopt when what is stored cannot be
  // read at all (the backend reports why); the store then starts empty.
  virtual std::optional<plist::Dictionary> load() = 0;
  // Replaces what is stored. False when that failed (the backend reports why).
  virtual bool save(const plist::Dictionary& entries) = 0;
};

class UserDefaults {
 public:
  // A store over `backend`, loaded from it at once. A null backend is reported and replaced by an
  // empty in-memory one.
  explicit UserDefaults(std::shared_ptr<UserDefaultsBackend> backend);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store of the standard domain, created on first use for the main bundle's
  // identifier (the executable's file name when the bundle has none).
  static std::shared_ptr<UserDefaults> standard();
  static void setStandard(std::shared_ptr<UserDefaults> defaults);
  // The next `standard()` creates a new store, reading the file again.
  static void resetStandard();
  // A new store for the file of `domain` of the main bundle's application.
  static std::shared_ptr<UserDefaults> forDomain(const std::string& domain);
  // The identifier under which the application's preferences are filed: the main bundle's
  // identifier, or the executable's file name when it has none.
  static std::string applicationIdentifier();

  std::optional<plist::Value> objectForKey(const std::string& key) const;
  // Stores a value; nullopt removes the key. A key or value holding a character a property list
  // cannot carry (plist::findUncarriedCharacter), or a key that is not well-formed UTF-8 (it would
  // come back as another key, perhaps one that exists), is refused with an Error diagnostic, and
  // the stored value is left as it was. Invalid UTF-8 in a string value is stored, and written as
  // U+FFFD.
  void setObject(std::optional<plist::Value> value, const std::string& key);
  void removeObject(const std::string& key) { setObject(std::nullopt, key); }

  // False when absent. True for `true`, a non-zero number, or a string "YES", "true" (any case)
  // or one holding a non-zero number.
  bool boolForKey(const std::string& key) const;
  // 0 when absent or not convertible. Reals are truncated (and clamped to the int64 range),
  // booleans count as 0 and 1, strings holding a number are parsed.
  std::int64_t integerForKey(const std::string& key) const;
  // 0 when absent or not convertible; numbers and strings holding one are converted.
  double doubleForKey(const std::string& key) const;
  // A string, or the text of a number (booleans as "1" and "0"); nullopt otherwise.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // The value when it has that kind; nullopt otherwise.
  std::optional<plist::Array> arrayForKey(const std::string& key) const;
  std::optional<plist::Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<plist::Data> dataForKey(const std::string& key) const;

  void setBool(bool value, const std::string& key);
  void setInteger(std::int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);

  // A copy of all entries.
  plist::Dictionary dictionaryRepresentation() const;
  // All keys, sorted.
  std::vector<std::string> keys() const;

  // Writes the entries if a change has not reached storage yet (after a failed write). True when
  // storage holds every change.
  bool synchronize();

 private:
  // Writes the current entries unless a write that started after change `generation` succeeded.
  bool persist(std::uint64_t generation);

  std::shared_ptr<UserDefaultsBackend> backend_;

  mutable std::mutex mutex_;  // guards entries_ and generation_
  plist::Dictionary entries_;
  std::uint64_t generation_ = 0;  // counts changes

  std::mutex writeMutex_;  // one write at a time; taken before mutex_, never while holding it
  std::uint64_t savedGeneration_ = 0;
};

}  // namespace platform
