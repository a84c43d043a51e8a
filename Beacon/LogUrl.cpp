/*
 * Checks a candidate log URL in a fixed order and returns the first problem found. The order is
 * credentials, parse success, scheme, host, query, fragment. The credential check comes first, so
 * later messages, which quote the whole text, are only built for text without a user name or
 * password.
 */
#include "Beacon/LogUrl.h"

#include <fmt/format.h>

#include "platform/network/Url.h"

namespace beacon {

std::optional<std::string> logUrlProblem(std::string_view text) {
  const auto url = platform::Url::parse(text);
  // A URL with credentials is not echoed, not even when it is malformed otherwise.
  bool credentials = url && (url->user() || url->password());
  if (const auto start = text.find("://"); start != std::string_view::npos) {
    std::string_view authority = text.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    credentials = credentials || authority.find('@') != std::string_view::npos;
  }
  if (credentials) return "a log URL must not carry a user name or password";
  if (!url) return fmt::format("the log URL \"{}\" is not an absolute URL", text);
  const std::string scheme = url->scheme().value_or("");
  if (scheme != "http" && scheme != "https") {
    return fmt::format("the log URL \"{}\" must use http or https, not \"{}\"", text, scheme);
  }
  if (!url->host() || url->host()->empty()) {
    return fmt::format("the log URL \"{}\" has no host", text);
  }
  if (url->query() || text.find('?') != std::string_view::npos) {
    return fmt::format(
        "the log URL \"{}\" must not have a query: the path and query of each "
        "request are added to it",
        text);
  }
  if (url->fragment() || text.find('#') != std::string_view::npos) {
    return fmt::format("the log URL \"{}\" must not have a fragment", text);
  }
  return std::nullopt;
}

}  // namespace beacon
