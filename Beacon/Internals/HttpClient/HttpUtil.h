// Classification of HTTP status codes and transport errors, and masking of secrets in logs.
#pragma once

#include <string>
#include <string_view>

#include "Beacon/Internals/Util/Types.h"

namespace beacon {

class HttpUtil {
 public:
  // 200 to 299.
  static bool isSuccessStatusCode(long statusCode);
  // 0, 408, 429, and 500 or more: worth trying again later.
  static bool isRecoverableError(long statusCode);
  // URL errors meaning the device is offline: not connected (-1009), connection lost (-1005).
  static bool isNoInternetConnectionError(const Error& error);
  // The server answered, but not with a valid HTTP response (-1011).
  static bool isBadServerResponse(const Error& error);
  // URL errors of a failed secure connection: -2000 to -1200.
  static bool isSSLConnectionError(const Error& error);

  // Every character but the last 8 replaced by "*"; 8 characters or fewer become all "*".
  static std::string hideSecret(std::string_view secret);
  // The text with every occurrence of the secret replaced by its hidden form; occurrences that
  // differ in ASCII case or in dashes count too.
  static std::string hideSecretInString(std::string_view text, std::string_view secret);
  // The URL with the password of its user information replaced by "***"
  // ("http://user:***@host/path"); a URL without one is returned as it is.
  static std::string hidePasswordInUrl(std::string_view url);
};

}  // namespace beacon
