/*
 * Converts the two settings between their stored property-list entries, a keyed JSON record and
 * the values the application uses. displayIdFromNumber is the range check that
 * loadEnabledDisplayIds applies to each stored element. SettingsStore writes each value through
 * set, which records a trace event before the write when tracing is on. Settings::encode and
 * decode handle the JSON record, and decode refuses a missing key or a wrongly typed value.
 */
#include "app/Settings.h"

#include <cmath>

#include "platform/runtime/Trace.h"

namespace glowmark {

using platform::plist::Value;

std::optional<platform::DisplayId> displayIdFromNumber(const Value& value) {
  if (auto i = value.asInteger()) {
    if (*i < 0 || *i > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<platform::DisplayId>(*i);
  }
  if (!value.isReal()) return std::nullopt;
  const double number = *value.asDouble();
  // The negated range test also refuses NaN, since every comparison with NaN is false; a real must
  // be whole, so 3.0 gives 3 and 3.5 gives nullopt.
  if (!(number >= 0 && number <= static_cast<double>(UINT32_MAX)) || number != std::floor(number)) {
    return std::nullopt;
  }
  return static_cast<platform::DisplayId>(number);
}

std::string SettingsDecodingError::description() const {
  switch (kind) {
    case Kind::KeyNotFound:
      return "No value associated with key \"" + key + "\".";
    case Kind::TypeMismatch:
      if (key.empty()) return "Expected a keyed container.";
      return "The value of key \"" + key + "\" has the wrong type.";
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

nlohmann::ordered_json Settings::encode() const {
  nlohmann::ordered_json form = nlohmann::ordered_json::object();
  form[kOpenAtLoginKey] = openAtLogin;
  form[kEnabledDisplayIdsKey] = enabledDisplayIds;
  return form;
}

std::optional<Settings> Settings::decode(const nlohmann::json& form, SettingsDecodingError* error) {
  using Kind = SettingsDecodingError::Kind;
  auto fail = [error](Kind kind, std::string key) -> std::optional<Settings> {
    if (error) *error = {kind, std::move(key)};
    return std::nullopt;
  };
  if (!form.is_object()) return fail(Kind::TypeMismatch, "");

  Settings settings;
  auto login = form.find(kOpenAtLoginKey);
  if (login == form.end()) return fail(Kind::KeyNotFound, kOpenAtLoginKey);
  if (!login->is_boolean()) return fail(Kind::TypeMismatch, kOpenAtLoginKey);
  settings.openAtLogin = login->get<bool>();

  auto ids = form.find(kEnabledDisplayIdsKey);
  if (ids == form.end()) return fail(Kind::KeyNotFound, kEnabledDisplayIdsKey);
  if (!ids->is_array()) return fail(Kind::TypeMismatch, kEnabledDisplayIdsKey);
  for (const auto& element : *ids) {
    // Unlike displayIdFromNumber, a whole real such as 3.0 is refused here, since only JSON
    // integers pass is_number_integer.
    if (!element.is_number_integer() || element.get<std::int64_t>() < 0 ||
        element.get<std::int64_t>() > static_cast<std::int64_t>(UINT32_MAX)) {
      return fail(Kind::TypeMismatch, kEnabledDisplayIdsKey);
    }
    settings.enabledDisplayIds.push_back(static_cast<std::uint32_t>(element.get<std::int64_t>()));
  }
  return settings;
}

std::optional<std::vector<platform::DisplayId>> SettingsStore::loadEnabledDisplayIds() const {
  auto array = defaults_->arrayForKey(kEnabledDisplayIdsKey);
  if (!array) return std::nullopt;
  std::vector<platform::DisplayId> ids;
  ids.reserve(array->size());
  for (const auto& element : *array) {
    auto id = displayIdFromNumber(element);
    // One bad element discards the whole array, and reloadDisplayList then keeps the ids it
    // already holds in memory.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

void SettingsStore::saveEnabledDisplayIds(const std::vector<platform::DisplayId>& ids) {
  platform::plist::Array array;
  array.reserve(ids.size());
  for (auto id : ids)
    array.emplace_back(id);
  set(kEnabledDisplayIdsKey, Value(std::move(array)));
}

bool SettingsStore::loadOpenAtLogin() const {
  return defaults_->boolForKey(kOpenAtLoginKey);
}

void SettingsStore::saveOpenAtLogin(bool openAtLogin) {
  set(kOpenAtLoginKey, Value(openAtLogin));
}

// The trace event is recorded before the write, so a trace shows each attempted change in order.
void SettingsStore::set(const std::string& key, Value value) {
  if (platform::Trace::isEnabled()) {
    platform::TraceEvent event = platform::Trace::call("defaults.set");
    event["key"] = key;
    event["value"] = platform::Trace::value(value);
    platform::Trace::record(event);
  }
  defaults_->setObject(std::move(value), key);
}

}  // namespace glowmark
