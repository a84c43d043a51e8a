// Utility: the combined secret string and transmission target tokens.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "Beacon/Internals/Util/Utility.h"

namespace beacon {
namespace {

// Splits on every ';' and keeps empty items. Because the loop runs while start <= size, "a;;b;"
// gives "a", "", "b", "" and empty text gives one empty item.
std::vector<std::string_view> splitItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Removes every non-overlapping occurrence, wherever it is, not only a prefix. `what` must be
// non-empty: an empty one is found at pos again and again, and the loop never ends.
std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

}  // namespace

// If "macos=" appears anywhere, only items containing it are candidates; otherwise every item is,
// minus any "appsecret=". Items with "target=" are skipped, and the first non-empty candidate
// wins. Examples: "target=t;macos=abc" gives "abc", and "xyz;target=t" gives "xyz".
std::optional<std::string> Utility::appSecretFrom(std::string_view combined) {
  const bool hasPlatformKey = contains(combined, "macos=");
  for (std::string_view item : splitItems(combined)) {
    if (item.empty() || contains(item, "target=")) continue;
    std::string candidate;
    if (hasPlatformKey) {
      if (contains(item, "macos=")) candidate = removeAll(item, "macos=");
    } else {
      candidate = removeAll(item, "appsecret=");
    }
    if (!candidate.empty()) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Utility::transmissionTargetTokenFrom(std::string_view combined) {
  for (std::string_view item : splitItems(combined)) {
    if (item.empty() || !contains(item, "target=")) continue;
    // Removes "target=" wherever it occurs; the first item that leaves text behind wins.
    std::string token = removeAll(item, "target=");
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

std::optional<std::string> Utility::targetKeyFromTargetToken(std::string_view token) {
  // The text before the first '-', or the whole token if there is none. Example: "abc-def" gives
  // "abc"; "-def" gives an empty key, hence nullopt.
  const std::string_view key = token.substr(0, token.find('-'));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> Utility::iKeyFromTargetToken(std::string_view token) {
  auto key = targetKeyFromTargetToken(token);
  if (!key) return std::nullopt;
  // Example: "abc-def" gives "o:abc".
  return fmt::format("o:{}", *key);
}

}  // namespace beacon
