#include "Beacon/Internals/Ingestion/BeaconIngestion.h"

#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Logger.h"

namespace beacon {

std::shared_ptr<BeaconIngestion> BeaconIngestion::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
    const std::string& installId) {
  std::shared_ptr<BeaconIngestion> ingestion(
      new BeaconIngestion(std::move(httpClient), baseUrl, installId, nullptr));
  ingestion->attachToClient();
  return ingestion;
}

std::shared_ptr<BeaconIngestion> BeaconIngestion::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
    const std::string& installId, const SdkEnvironment& environment) {
  std::shared_ptr<BeaconIngestion> ingestion(
      new BeaconIngestion(std::move(httpClient), baseUrl, installId, environment.defaults));
  ingestion->attachToClient();
  return ingestion;
}

BeaconIngestion::BeaconIngestion(std::shared_ptr<HttpClientProtocol> httpClient,
                                 const std::string& baseUrl, const std::string& installId,
                                 std::shared_ptr<BeaconUserDefaults> defaults)
    : HttpIngestion(
          std::move(httpClient), baseUrl, kBeaconIngestionApiPath,
          HttpHeaders{{"Content-Type", "application/json"}, {kBeaconInstallIdHeader, installId}},
          QueryStrings{{kBeaconApiVersionKey, kBeaconApiVersion}}, defaultRetryIntervals(),
          kDefaultMaxNumberOfConnections, std::move(defaults)) {}

std::optional<std::string> BeaconIngestion::appSecret() const {
  std::lock_guard lock(mutex_);
  return appSecret_;
}

void BeaconIngestion::setAppSecret(std::optional<std::string> appSecret) {
  std::lock_guard lock(mutex_);
  appSecret_ = std::move(appSecret);
}

bool BeaconIngestion::isReadyToSend() {
  std::lock_guard lock(mutex_);
  return appSecret_.has_value();
}

void BeaconIngestion::sendAsync(const std::shared_ptr<LogContainer>& data,
                                IngestionSendCompletion completionHandler) {
  if (completeIfInvalid(data, completionHandler)) return;
  const std::string batchId = data->batchId().value_or("");
  if (!appSecret()) {
    BKLOG_ERROR(kBeaconLogTag, "Beacon ingestion is used without app secret.");
    return;
  }
  HttpIngestion::sendAsync(data, std::nullopt, batchId, std::move(completionHandler));
}

HttpHeaders BeaconIngestion::getHeadersWithData(const std::shared_ptr<LogContainer>& /*data*/,
                                                const std::optional<std::string>& /*eTag*/) {
  HttpHeaders headers = httpHeaders();
  std::lock_guard lock(mutex_);
  if (appSecret_) headers[kBeaconAppSecretHeader] = *appSecret_;
  return headers;
}

std::optional<Bytes> BeaconIngestion::getPayloadWithData(
    const std::shared_ptr<LogContainer>& data) {
  if (!data) return std::nullopt;
  const auto json = data->serializeLog();
  if (!json) return std::nullopt;
  return Bytes(json->begin(), json->end());
}

std::optional<std::string> BeaconIngestion::obfuscateResponsePayload(const std::string& payload) {
  // A server that echoes the request would otherwise put the secret into the log in clear.
  const auto secret = appSecret();
  if (!secret || secret->empty()) return payload;
  return HttpUtil::hideSecretInString(payload, *secret);
}

void BeaconIngestion::willSendHTTPRequestToURL(const platform::Url& url,
                                               const HttpHeaders& headers) {
  logRequest(url, headers, [](const std::string& name, const std::string& value) {
    return name == kBeaconAppSecretHeader ? HttpUtil::hideSecret(value) : value;
  });
}

}  // namespace beacon
