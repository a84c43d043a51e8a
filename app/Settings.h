// The application's persistent state: which displays are boosted and whether the user asked to
// start at login. Each value is its own entry in the standard user-defaults domain, written the
// moment the user changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DisplayServices.h"
#include "platform/system/UserDefaults.h"

namespace glowmark {

inline constexpr char kEnabledDisplayIdsKey[] = "enabledDisplayIds";
inline constexpr char kOpenAtLoginKey[] = "openAtLogin";

// The display id a property-list number holds: an integer, or a real with an integral value, in
// the unsigned 32-bit range. Nullopt for anything else (booleans included).
std::optional<platform::DisplayId> displayIdFromNumber(const platform::plist::Value& value);

struct SettingsDecodingError {
  enum class Kind { KeyNotFound, TypeMismatch };
  Kind kind;
  // The key at fault; empty when the form itself is not a keyed container.
  std::string key;

  std::string description() const;
};

// The two values as one record with a keyed serialised form of exactly the keys "openAtLogin"
// and "enabledDisplayIds", in that order. The store below keeps the values as separate entries
// under the same names.
struct Settings {
  bool openAtLogin = false;
  std::vector<std::uint32_t> enabledDisplayIds;

  nlohmann::ordered_json encode() const;
  // Both keys are required: a missing or mistyped one fails the read, with `error` telling which.
  static std::optional<Settings> decode(const nlohmann::json& form,
                                        SettingsDecodingError* error = nullptr);

  friend bool operator==(const Settings&, const Settings&) = default;
};

class SettingsStore {
 public:
  explicit SettingsStore(std::shared_ptr<platform::UserDefaults> defaults)
      : defaults_(std::move(defaults)) {}

  // The stored display ids; nullopt when nothing usable is stored: no array, or an array with
  // any element that is not a display id (a number holding an unsigned 32-bit integer).
  std::optional<std::vector<platform::DisplayId>> loadEnabledDisplayIds() const;
  // Replaces the stored array with `ids`.
  void saveEnabledDisplayIds(const std::vector<platform::DisplayId>& ids);
  // False when absent.
  bool loadOpenAtLogin() const;
  void saveOpenAtLogin(bool openAtLogin);

 private:
  void set(const std::string& key, platform::plist::Value value);

  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace glowmark
