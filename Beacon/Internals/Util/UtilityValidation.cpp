// Utility: validation of log properties.
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

// Number of characters (code points) of UTF-8 text; bytes that do not start a sequence count
// as characters of their own.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `limit` characters of UTF-8 text, never cutting a character in two.
std::string firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace

std::map<std::string, std::string> Utility::validateProperties(
    const std::map<std::string, std::string>& properties, std::string_view logName,
    std::string_view type) {
  std::map<std::string, std::string> valid;
  for (const auto& [key, value] : properties) {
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
