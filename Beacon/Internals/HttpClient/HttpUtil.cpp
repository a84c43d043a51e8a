#include "Beacon/Internals/HttpClient/HttpUtil.h"

#include "platform/network/UrlSession.h"

namespace beacon {
namespace {

constexpr std::size_t kVisibleSecretCharacters = 8;

// The byte offsets at which the UTF-8 characters of the text begin.
std::vector<std::size_t> characterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

bool HttpUtil::isSuccessStatusCode(long statusCode) {
  return statusCode >= 200 && statusCode < 300;
}

bool HttpUtil::isRecoverableError(long statusCode) {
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
  const std::size_t hidden =
      count > kVisibleSecretCharacters ? count - kVisibleSecretCharacters : count;
  std::string result(hidden, '*');
  if (hidden < count) result.append(secret.substr(starts[hidden]));
  return result;
}

std::string HttpUtil::hideSecretInString(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::string hidden = hideSecret(secret);
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, from)) {
    result.append(text.substr(from, at - from));
    result.append(hidden);
    from = at + secret.size();
  }
  result.append(text.substr(from));
  return result;
}

}  // namespace beacon
