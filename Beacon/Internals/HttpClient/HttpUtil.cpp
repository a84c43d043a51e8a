/*
 * Classifies HTTP status codes and URL-session errors for the client's retry decisions, and masks
 * secrets for logs. `hideSecret` masks all but the last eight characters of a secret,
 * `hideSecretInString` finds each occurrence of a secret in text and masks it with `hideSecret`,
 * and `hidePasswordInUrl` masks the password in a URL's user info.
 */
#include "Beacon/Internals/HttpClient/HttpUtil.h"

#include <algorithm>

#include "platform/network/UrlSession.h"

namespace beacon {
namespace {

constexpr std::size_t kVisibleSecretCharacters = 8;

// The byte offsets at which the UTF-8 characters of the text begin.
std::vector<std::size_t> characterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character, so "é"
    // (two bytes) gives one start.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

char foldAsciiCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool HttpUtil::isSuccessStatusCode(long statusCode) {
  return statusCode >= 200 && statusCode < 300;
}

bool HttpUtil::isRecoverableError(long statusCode) {
  // 0 stands for an attempt that got no response, which the client also retries.
  return statusCode >= 500 || statusCode == 408 || statusCode == 429 || statusCode == 0;
}

bool HttpUtil::isNoInternetConnectionError(const Error& error) {
  return error.domain == platform::kURLErrorDomain &&
         (error.code == platform::kURLErrorNotConnectedToInternet ||
          error.code == platform::kURLErrorNetworkConnectionLost);
}

bool HttpUtil::isBadServerResponse(const Error& error) {
  return error.domain == platform::kURLErrorDomain &&
         error.code == platform::kURLErrorBadServerResponse;
}

bool HttpUtil::isSSLConnectionError(const Error& error) {
  return error.domain == platform::kURLErrorDomain &&
         error.code >= platform::kURLErrorCannotLoadFromNetwork &&
         error.code <= platform::kURLErrorSecureConnectionFailed;
}

std::string HttpUtil::hideSecret(std::string_view secret) {
  const auto starts = characterStarts(secret);
  const std::size_t count = starts.size();
  // Eight or fewer characters are hidden entirely; with ten characters, two asterisks are followed
  // by the last eight characters.
  const std::size_t hidden =
      count > kVisibleSecretCharacters ? count - kVisibleSecretCharacters : count;
  std::string result(hidden, '*');
  if (hidden < count) result.append(secret.substr(starts[hidden]));
  return result;
}

std::string HttpUtil::hideSecretInString(std::string_view text, std::string_view secret) {
  // Servers echo a secret reformatted: upper case, or a UUID without its dashes. The comparison
  // ignores ASCII case and dashes, so that every such form is hidden, each in the form found.
  std::string folded;
  for (const char c : secret) {
    if (c != '-') folded += foldAsciiCase(c);
  }
  if (folded.empty()) return std::string(text);
  std::string result;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // A match never starts on a dash, so the masked span begins at the secret's first real
    // character.
    if (text[at] == '-' || foldAsciiCase(text[at]) != folded.front()) {
      ++at;
      continue;
    }
    std::size_t end = at;
    std::size_t matched = 0;
    // Dashes inside a candidate are skipped but stay in the span. For the secret "ab-cd", the text
    // "AB-CD" spans five bytes and becomes "*****".
    while (end < text.size() && matched < folded.size()) {
      if (text[end] != '-') {
        if (foldAsciiCase(text[end]) != folded[matched]) break;
        ++matched;
      }
      ++end;
    }
    // After a partial match, the search moves on by one byte, so a match that starts inside the
    // failed one is still found.
    if (matched < folded.size()) {
      ++at;
      continue;
    }
    result.append(text.substr(copied, at - copied));
    result.append(hideSecret(text.substr(at, end - at)));
    copied = at = end;
  }
  result.append(text.substr(copied));
  return result;
}

std::string HttpUtil::hidePasswordInUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  // The last '@' before the path, query or fragment ends the user info; an '@' before the
  // authority does not count.
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon >= at || colon + 1 == at) return std::string(url);
  std::string result(url.substr(0, colon + 1));
  result += "***";
  result.append(url.substr(at));
  return result;
}

}  // namespace beacon
