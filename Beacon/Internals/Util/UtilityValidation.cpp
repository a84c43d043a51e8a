// Utility: validation of log properties.
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Utf8.h"

namespace beacon {
namespace {

// Lengths count UTF-16 code units, as the platform's strings do; a cut never splits a character.
std::size_t characterCount(std::string_view text) {
  // Counts UTF-16 units, not bytes. "é" is two bytes but one unit; a character outside the Basic
  // Multilingual Plane counts as two.
  return platform::utf16Length(text);
}

std::string firstCharacters(std::string_view text, std::size_t limit) {
  return std::string(platform::utf16Prefix(text, limit));
}

}  // namespace

// Entries are visited in key order, so the properties kept under the item limit are the first in
// sorted order. Two long keys with the same truncated prefix collide, and the later one overwrites
// the earlier, so the result can be smaller than the input.
std::map<std::string, std::string> Utility::validateProperties(
    const std::map<std::string, std::string>& properties, std::string_view logName,
    std::string_view type) {
  std::map<std::string, std::string> valid;
  for (const auto& [key, value] : properties) {
    // The limit counts accepted entries only, so skipped empty keys don't use it up. Reaching it
    // logs once and drops the rest.
    if (valid.size() >= kMaxPropertiesPerLog) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : properties cannot contain more than {} items. Skipping other "
                    "properties.",
                    type, logName, kMaxPropertiesPerLog);
      break;
    }
    if (key.empty()) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : a property key cannot be null or empty. Property will be skipped.",
                    type, logName);
      continue;
    }
    std::string validKey = key;
    if (characterCount(key) > kMaxPropertyLength) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : property {} : property key length cannot be longer than {} "
                    "characters. Property key will be truncated.",
                    type, logName, key, kMaxPropertyLength);
      // The warning above quotes the full key; the value warning below quotes the truncated one.
      validKey = firstCharacters(key, kMaxPropertyLength);
    }
    std::string validValue = value;
    if (characterCount(value) > kMaxPropertyLength) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : property '{}' : property value cannot be longer than {} "
                    "characters. Property value will be truncated.",
                    type, logName, validKey, kMaxPropertyLength);
      validValue = firstCharacters(value, kMaxPropertyLength);
    }
    valid[validKey] = std::move(validValue);
  }
  return valid;
}

}  // namespace beacon
