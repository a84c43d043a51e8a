// The check every entry of a log URL (the SDK's setter, the programs' options and environment)
// applies before the URL is taken, so that a URL no request could use never reaches the pipeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beacon {

// Nothing when `text` can be the base URL logs are sent to: an absolute http or https URL with a
// host and without user name, password, query or fragment (the ingestion appends its own path and
// query; credentials would be sent and printed with every request). Otherwise a sentence saying
// what is wrong, which never repeats a user name or password.
std::optional<std::string> logUrlProblem(std::string_view text);

}  // namespace beacon
