// Utility: redaction of text written to logs.
#include <regex>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {

std::optional<std::string> Utility::obfuscateString(const std::optional<std::string>& text,
                                                    const std::string& pattern,
                                                    const std::string& replacementTemplate) {
  if (!text) return std::nullopt;
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create regular expression with pattern\"{}\": {}", pattern,
                e.what());
    return std::nullopt;
  }
  try {
    return std::regex_replace(*text, expression, replacementTemplate);
  } catch (const std::regex_error& e) {
    // Input too complex for the matcher: answer nothing rather than unredacted text.
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create regular expression with pattern\"{}\": {}", pattern,
                e.what());
    return std::nullopt;
  }
}

}  // namespace beacon
