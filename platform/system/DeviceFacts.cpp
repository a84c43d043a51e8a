/*
 * Parses locale identifiers into language, script and country, and keeps the process-wide
 * DeviceFacts in a SharedInstance slot whose factory builds a LinuxDeviceFacts. The character
 * helpers test ASCII ranges only, so their results do not depend on the C library's current
 * locale.
 */
#include "platform/system/DeviceFacts.h"

#include <algorithm>

#include "platform/runtime/Once.h"
#include "platform/system/DeviceFactsLinux.h"

namespace platform {
namespace {

SharedInstance<DeviceFacts>& deviceFactsSlot() {
  static SharedInstance<DeviceFacts> slot;
  return slot;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool allOf(std::string_view text, bool (*predicate)(char)) {
  // Empty text fails the test, so an empty subtag never counts as letters or as digits.
  return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
std::string uppered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// "zh_CN.UTF-8@pinyin" -> "zh_CN": the part before the encoding and the modifier.
std::string_view withoutEncodingAndModifier(std::string_view name) {
  return name.substr(0, name.find_first_of(".@"));
}
}  // namespace

// ---------------------------------------------------------------------------------------------

LocaleComponents LocaleComponents::parse(std::string_view identifier) {
  LocaleComponents components;
  std::vector<std::string_view> subtags;
  std::string_view rest = withoutEncodingAndModifier(identifier);
  // The loop splits on '-' and '_' and always pushes at least one subtag, so front() below always
  // exists; an empty identifier gives one empty subtag, which then fails the length check.
  while (true) {
    const std::size_t separator = rest.find_first_of("-_");
    subtags.push_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  const std::string_view language = subtags.front();
  // The language must be 2 to 8 letters; otherwise all three parts stay empty, as for "C" or
  // "419".
  if (language.size() < 2 || language.size() > 8 || !allOf(language, isAlpha)) return components;
  components.languageCode = lowered(language);

  for (std::size_t i = 1; i < subtags.size(); ++i) {
    const std::string_view subtag = subtags[i];
    // Extended language subtags are skipped only among indices 1 to 3 and before any script or
    // country, so "zh-yue-HK" gives language "zh" and country "HK".
    const bool noneYet = !components.scriptCode && !components.countryCode;
    if (noneYet && i <= 3 && subtag.size() == 3 && allOf(subtag, isAlpha)) {
      continue;  // an extended language subtag ("zh-yue-HK")
    }
    // A four-letter subtag counts as a script only before a country. "sr-Latn-RS" gives script
    // "Latn", while "sr-RS-Latn" stops at "Latn" after taking country "RS".
    if (noneYet && subtag.size() == 4 && allOf(subtag, isAlpha)) {
      std::string script = lowered(subtag);
      script[0] = upper(script[0]);
      components.scriptCode = std::move(script);
    } else if (!components.countryCode && ((subtag.size() == 2 && allOf(subtag, isAlpha)) ||
                                           (subtag.size() == 3 && allOf(subtag, isDigit)))) {
      // A country is either two letters or three digits, so "es-419" gives country "419". A second
      // country-like subtag falls to the break.
      components.countryCode = uppered(subtag);
    } else {
      break;  // variants, extensions and private use come after the country
    }
  }
  return components;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<DeviceFacts> DeviceFacts::shared() {
  return deviceFactsSlot().get([] { return std::make_shared<LinuxDeviceFacts>(); });
}

void DeviceFacts::setShared(std::shared_ptr<DeviceFacts> facts) {
  deviceFactsSlot().set(std::move(facts));
}

void DeviceFacts::resetShared() {
  deviceFactsSlot().reset();
}

}  // namespace platform
