// Utility: redaction of text written to logs.
#include "Beacon/Internals/Util/TextPattern.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {

std::optional<std::string> Utility::obfuscateString(const std::optional<std::string>& text,
                                                    const std::string& pattern,
                                                    const std::string& replacementTemplate) {
  if (!text) return std::nullopt;
  // The matcher makes one pass per match without backtracking, so a long token or payload costs
  // time in proportion to its length and never deep recursion.
  std::string error;
  const std::optional<TextPattern> expression = TextPattern::compile(pattern, true, &error);
  if (!expression) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create regular expression with pattern\"{}\": {}", pattern,
                error);
    return std::nullopt;
  }
  return expression->replaceAll(*text, replacementTemplate);
}

}  // namespace beacon
