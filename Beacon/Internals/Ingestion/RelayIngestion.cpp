/*
 * Turns a log container into a Relay request for HttpIngestion. The headers come from the logs'
 * target tokens, the current time and the tickets in the shared TicketCache, and the body is one
 * compact JSON line per log. sendAsync checks the container, then sends it with its batch id as
 * the call id. The constructor is private, so objects come only from create, which calls
 * attachToClient once a shared_ptr owns the object. The apikey and Tickets headers and response
 * bodies are masked before they are logged.
 */
#include "Beacon/Internals/Ingestion/RelayIngestion.h"

#include <fmt/format.h>

#include <set>

#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Internals/Ingestion/TicketCache.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

// A JSON member named "token" with a string value, escaped quotes included, so that no part of a
// token that holds one stays in clear. The matcher runs in time linear in the text.
constexpr const char* kTokenMemberPattern = R"("token"\s*:\s*"(?:[^"\\]|\\.)+")";
// Keeps the member name and replaces the value, so "token":"a\"b" becomes "token" : "***".
constexpr const char* kTokenMemberReplacement = R"("token" : "***")";

}  // namespace

std::shared_ptr<RelayIngestion> RelayIngestion::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl) {
  // std::make_shared cannot reach the private constructor, hence new; this overload passes no
  // preferences.
  std::shared_ptr<RelayIngestion> ingestion(
      new RelayIngestion(std::move(httpClient), baseUrl, nullptr));
  ingestion->attachToClient();
  return ingestion;
}

std::shared_ptr<RelayIngestion> RelayIngestion::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
    const SdkEnvironment& environment) {
  std::shared_ptr<RelayIngestion> ingestion(
      new RelayIngestion(std::move(httpClient), baseUrl, environment.defaults));
  ingestion->attachToClient();
  return ingestion;
}

// The path joins kRelayApiPath and kRelayApiVersion with a slash into "/Relay/1.0"; no query
// strings are added and kRelayMaxNumberOfConnections (2) goes to HttpIngestion.
RelayIngestion::RelayIngestion(std::shared_ptr<HttpClientProtocol> httpClient,
                               const std::string& baseUrl,
                               std::shared_ptr<BeaconUserDefaults> defaults)
    : HttpIngestion(
          std::move(httpClient), baseUrl, fmt::format("{}/{}", kRelayApiPath, kRelayApiVersion),
          HttpHeaders{{"Content-Type", kRelayContentType},
                      {kRelayClientVersionHeader,
                       fmt::format("BKC-iOS-ObjectiveC-no-{}-no", Utility::sdkVersion())}},
          QueryStrings{}, defaultRetryIntervals(), kRelayMaxNumberOfConnections,
          std::move(defaults)) {}

void RelayIngestion::sendAsync(const std::shared_ptr<LogContainer>& data,
                               IngestionSendCompletion completionHandler) {
  if (completeIfInvalid(data, completionHandler)) return;
  // A container without a batch id reports with an empty call id; no entity tag is sent.
  const std::string batchId = data->batchId().value_or("");
  HttpIngestion::sendAsync(data, std::nullopt, batchId, std::move(completionHandler));
}

HttpHeaders RelayIngestion::getHeadersWithData(const std::shared_ptr<LogContainer>& data,
                                               const std::optional<std::string>& /*eTag*/) {
  HttpHeaders headers = httpHeaders();
  // A null container gets the fixed headers only, with no apikey or Upload-Time.
  if (!data) return headers;

  // The set drops duplicates and sorts, so logs holding {b, a} and {a} give "a,b"; null logs are
  // skipped.
  std::set<std::string> tokens;
  for (const auto& log : data->logs()) {
    if (!log) continue;
    for (const std::string& token : log->transmissionTargetTokens())
      tokens.insert(token);
  }
  std::string apiKey;
  for (const std::string& token : tokens) {
    if (!apiKey.empty()) apiKey += ',';
    apiKey += token;
  }
  headers[kRelayApiKeyHeader] = apiKey;
  headers[kRelayUploadTimeHeader] =
      fmt::format("{}", static_cast<long long>(Utility::nowInMilliseconds()));

  const auto cache = TicketCache::sharedInstance();
  nlohmann::json tickets = nlohmann::json::object();
  for (const auto& log : data->logs()) {
    // Only Compact Schema logs with an ext, a protocol ext and ticket keys add tickets; uncached
    // keys are left out, and a repeated key is written again.
    const auto* csLog = dynamic_cast<const CompactSchemaLog*>(log.get());
    if (!csLog || !csLog->ext() || !csLog->ext()->protocolExt ||
        !csLog->ext()->protocolExt->ticketKeys) {
      continue;
    }
    for (const std::string& key : *csLog->ext()->protocolExt->ticketKeys) {
      if (auto ticket = cache->ticketFor(key)) tickets[key] = std::move(*ticket);
    }
  }
  if (!tickets.empty()) {
    // Compact dump; invalid UTF-8 is replaced instead of throwing.
    headers[kRelayTicketsHeader] =
        tickets.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return headers;
}

std::optional<Bytes> RelayIngestion::getPayloadWithData(const std::shared_ptr<LogContainer>& data) {
  if (!data) return std::nullopt;
  std::string body;
  for (const auto& log : data->logs()) {
    if (!log) continue;
    const auto json = log->serializeLogWithPrettyPrinting(false);
    // One log that cannot be encoded fails the whole payload; null logs are skipped, and an empty
    // container gives an empty body, not nothing.
    if (!json) return std::nullopt;
    body += *json;
    body += '\n';
  }
  return Bytes(body.begin(), body.end());
}

std::optional<std::string> RelayIngestion::obfuscateResponsePayload(const std::string& payload) {
  auto masked = Utility::obfuscateString(payload, kTokenMemberPattern, kTokenMemberReplacement);
  // Without a working pattern nothing of the body may be logged.
  return masked ? masked : std::optional<std::string>("***");
}

std::string RelayIngestion::obfuscateTargetTokens(const std::string& tokenString) {
  std::string masked;
  std::size_t start = 0;
  while (true) {
    // Each comma-separated piece is masked alone; for the last piece comma is npos, so substr
    // takes the rest. "a,b" becomes the masked "a", a comma, then the masked "b".
    const std::size_t comma = tokenString.find(',', start);
    masked += HttpUtil::hideSecret(std::string_view(tokenString).substr(start, comma - start));
    if (comma == std::string::npos) return masked;
    masked += ',';
    start = comma + 1;
  }
}

std::string RelayIngestion::obfuscateTickets(const std::string& ticketString) {
  // The keys stay, each ticket keeps its type letter and colon ("p:***"); a ticket without one,
  // or a header that is no JSON object, is hidden whole.
  nlohmann::ordered_json tickets = nlohmann::ordered_json::parse(ticketString, nullptr, false);
  if (tickets.is_discarded() || !tickets.is_object()) return "***";
  for (auto& [key, value] : tickets.items()) {
    const std::string* text = value.get_ptr<const std::string*>();
    // A non-string value gives a null pointer and is hidden whole; {"k":"p:abc"} becomes
    // {"k":"p:***"}, with key order kept by ordered_json.
    const std::size_t colon = text ? text->find(':') : std::string::npos;
    value = colon == std::string::npos ? std::string("***") : text->substr(0, colon + 1) + "***";
  }
  return tickets.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RelayIngestion::willSendHTTPRequestToURL(const platform::Url& url,
                                              const HttpHeaders& headers) {
  // Header names must match exactly; every other header is logged unchanged.
  logRequest(url, headers, [](const std::string& name, const std::string& value) {
    if (name == kRelayApiKeyHeader) return obfuscateTargetTokens(value);
    if (name == kRelayTicketsHeader) return obfuscateTickets(value);
    return value;
  });
}

}  // namespace beacon
