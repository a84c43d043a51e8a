// The ingestion of the Beacon back end: POSTs a log container's JSON to the base URL followed by
// "/logs?api-version=1.0.0", authenticated by the application's app secret.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Ingestion/HttpIngestion.h"
#include "Beacon/Internals/SdkEnvironment.h"

namespace beacon {

inline constexpr const char* kBeaconIngestionApiPath = "/logs";
inline constexpr const char* kBeaconApiVersionKey = "api-version";
inline constexpr const char* kBeaconApiVersion = "1.0.0";
inline constexpr const char* kBeaconInstallIdHeader = "Install-ID";
inline constexpr const char* kBeaconAppSecretHeader = "App-Secret";
// The endpoint used when no log URL is configured.
inline constexpr const char* kDefaultBeaconIngestionBaseUrl = "https://in.beacon.glowmark.com";

class BeaconIngestion final : public HttpIngestion {
 public:
  // `installId` is the installation id in its 36-character text form.
  static std::shared_ptr<BeaconIngestion> create(std::shared_ptr<HttpClientProtocol> httpClient,
                                                 const std::string& baseUrl,
                                                 const std::string& installId);
  // Reads the SDK's switches from the environment's preferences.
  static std::shared_ptr<BeaconIngestion> create(std::shared_ptr<HttpClientProtocol> httpClient,
                                                 const std::string& baseUrl,
                                                 const std::string& installId,
                                                 const SdkEnvironment& environment);

  std::optional<std::string> appSecret() const;
  void setAppSecret(std::optional<std::string> appSecret);

  using HttpIngestion::sendAsync;
  // Reports with the container's batch id. An invalid container completes with the invalid
  // container error; without an app secret nothing is sent and nothing reported (logged).
  void sendAsync(const std::shared_ptr<LogContainer>& data,
                 IngestionSendCompletion completionHandler) override;
  // Exactly when an app secret is set.
  bool isReadyToSend() override;

  HttpHeaders getHeadersWithData(const std::shared_ptr<LogContainer>& data,
                                 const std::optional<std::string>& eTag) override;
  std::optional<Bytes> getPayloadWithData(const std::shared_ptr<LogContainer>& data) override;
  std::optional<std::string> obfuscateResponsePayload(const std::string& payload) override;
  std::string className() const override { return "BeaconIngestion"; }

  // At VERBOSE: the URL and the headers, the app secret masked but for its last 8 characters.
  void willSendHTTPRequestToURL(const platform::Url& url, const HttpHeaders& headers) override;

 private:
  BeaconIngestion(std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
                  const std::string& installId, std::shared_ptr<BeaconUserDefaults> defaults);

  std::optional<std::string> appSecret_;
};

}  // namespace beacon
