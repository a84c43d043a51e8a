// The ingestion of the Relay back end: POSTs Compact Schema logs as JSON lines to the base URL
// followed by "/Relay/1.0". The logs authenticate themselves by their transmission target tokens
// ("apikey") and carry their users' authentication tickets ("Tickets"); neither is ever logged in
// clear.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Ingestion/HttpIngestion.h"
#include "Beacon/Internals/SdkEnvironment.h"

namespace beacon {

inline constexpr const char* kRelayApiPath = "/Relay";
inline constexpr const char* kRelayApiVersion = "1.0";
inline constexpr const char* kRelayContentType = "application/x-json-stream; charset=utf-8";
inline constexpr const char* kRelayClientVersionHeader = "Client-Version";
inline constexpr const char* kRelayApiKeyHeader = "apikey";
inline constexpr const char* kRelayUploadTimeHeader = "Upload-Time";
inline constexpr const char* kRelayTicketsHeader = "Tickets";
inline constexpr std::int64_t kRelayMaxNumberOfConnections = 2;
// The endpoint used when no base URL is configured.
inline constexpr const char* kDefaultRelayBaseUrl = "https://relay.beacon.glowmark.com";

class RelayIngestion final : public HttpIngestion {
 public:
  static std::shared_ptr<RelayIngestion> create(std::shared_ptr<HttpClientProtocol> httpClient,
                                                const std::string& baseUrl);
  // Reads the SDK's switches from the environment's preferences.
  static std::shared_ptr<RelayIngestion> create(std::shared_ptr<HttpClientProtocol> httpClient,
                                                const std::string& baseUrl,
                                                const SdkEnvironment& environment);

  using HttpIngestion::sendAsync;
  // Reports with the container's batch id; an invalid container completes at once with the
  // invalid container error.
  void sendAsync(const std::shared_ptr<LogContainer>& data,
                 IngestionSendCompletion completionHandler) override;

  // The fixed headers, "apikey" (every token of the batch once, joined by ","), "Upload-Time"
  // (milliseconds since 1970) and, when a log's ticket keys have cached tickets, "Tickets" (a
  // JSON object of ticket key to ticket).
  HttpHeaders getHeadersWithData(const std::shared_ptr<LogContainer>& data,
                                 const std::optional<std::string>& eTag) override;
  // Each log's compact JSON followed by a line feed.
  std::optional<Bytes> getPayloadWithData(const std::shared_ptr<LogContainer>& data) override;
  // Every JSON member named "token" with a string value gets the value "***".
  std::optional<std::string> obfuscateResponsePayload(const std::string& payload) override;
  std::string className() const override { return "RelayIngestion"; }

  // At VERBOSE: the URL and the headers, with each token masked but for its last 8 characters
  // and each ticket masked after its type letter.
  void willSendHTTPRequestToURL(const platform::Url& url, const HttpHeaders& headers) override;

  static std::string obfuscateTargetTokens(const std::string& tokenString);
  static std::string obfuscateTickets(const std::string& ticketString);

 private:
  RelayIngestion(std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
                 std::shared_ptr<BeaconUserDefaults> defaults);
};

}  // namespace beacon
