#include "Beacon/Internals/Ingestion/HttpIngestion.h"

#include <algorithm>
#include <cctype>

#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

// A URL as messages print it, its password hidden; no URL prints as "(null)".
std::string urlText(const platform::Url& url) {
  return url.empty() ? "(null)" : HttpUtil::hidePasswordInUrl(url.string());
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::shared_ptr<HttpIngestion> HttpIngestion::create(
    std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
    const std::string& apiPath, const HttpHeaders& headers, const QueryStrings& queryStrings,
    std::vector<double> retryIntervals, std::int64_t maxNumberOfConnections,
    std::shared_ptr<BeaconUserDefaults> defaults) {
  std::shared_ptr<HttpIngestion> ingestion(
      new HttpIngestion(std::move(httpClient), baseUrl, apiPath, headers, queryStrings,
                        std::move(retryIntervals), maxNumberOfConnections, std::move(defaults)));
  ingestion->attachToClient();
  return ingestion;
}

HttpIngestion::HttpIngestion(std::shared_ptr<HttpClientProtocol> httpClient,
                             const std::string& baseUrl, const std::string& apiPath,
                             const HttpHeaders& headers, const QueryStrings& queryStrings,
                             std::vector<double> retryIntervals,
                             std::int64_t maxNumberOfConnections,
                             std::shared_ptr<BeaconUserDefaults> defaults)
    : baseURL_(baseUrl),
      apiPath_(apiPath),
      queryStrings_(queryStrings),
      httpHeaders_(headers),
      httpClient_(std::move(httpClient)),
      maxNumberOfConnections_(maxNumberOfConnections),
      callsRetryIntervals_(std::move(retryIntervals)),
      defaults_(std::move(defaults)) {
  if (auto url = buildURLWithBaseURL(baseUrl, apiPath, queryStrings)) sendURL_ = std::move(*url);
}

bool HttpIngestion::isNetworkRequestsAllowed() const {
  const auto defaults = defaults_ ? defaults_ : BeaconUserDefaults::shared();
  return defaults->boolForKey(kNetworkRequestsAllowedKey, true);
}

void HttpIngestion::attachToClient() {
  if (httpClient_) httpClient_->setDelegate(weak_from_this());
}

std::optional<platform::Url> HttpIngestion::buildURLWithBaseURL(const std::string& baseUrl,
                                                                const std::string& apiPath,
                                                                const QueryStrings& queryStrings) {
  std::string text = baseUrl + apiPath;
  std::string query;
  for (const auto& [name, value] : queryStrings) {
    query += (query.empty() ? "" : "&") + name + "=" + value;
  }
  if (!query.empty()) text += "?" + platform::Url::percentEncodeQuery(query);
  return platform::Url::parse(text);
}

std::optional<std::string> HttpIngestion::eTagFromResponse(const HttpResponse& response) {
  for (const auto& [name, value] : response.headerFields) {
    std::string lower = name;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "etag") return value;
  }
  return std::nullopt;
}

void HttpIngestion::sendAsync(const std::shared_ptr<LogContainer>& data,
                              IngestionSendCompletion completionHandler) {
  sendAsync(data, std::nullopt, std::move(completionHandler));
}

void HttpIngestion::sendAsync(const std::shared_ptr<LogContainer>& data,
                              const std::optional<std::string>& eTag,
                              IngestionSendCompletion completionHandler) {
  sendAsync(data, eTag, Utility::randomUuidString(), std::move(completionHandler));
}

void HttpIngestion::sendAsync(const std::shared_ptr<LogContainer>& data,
                              const std::optional<std::string>& eTag, const std::string& callId,
                              IngestionSendCompletion completionHandler) {
  // The request is put together from a snapshot; the lock is not held while the client (which
  // may complete at once, on this thread) or the completion runs.
  platform::Url url;
  bool enabled = false;
  {
    std::lock_guard lock(mutex_);
    enabled = enabled_;
    url = sendURL_;
  }
  if (!enabled || !isNetworkRequestsAllowed() || !httpClient_) {
    BKLOG_WARNING(kBeaconLogTag, "{} is disabled.", className());
    if (completionHandler) completionHandler(callId, std::nullopt, std::nullopt, disabledError());
    return;
  }
  const HttpHeaders headers = getHeadersWithData(data, eTag);
  const std::optional<Bytes> payload = getPayloadWithData(data);
  httpClient_->sendAsync(
      url, getHttpMethod(), headers, payload, callsRetryIntervals_, true,
      [weak = weak_from_this(), callId, completionHandler = std::move(completionHandler)](
          const std::optional<Bytes>& body, const std::optional<HttpResponse>& response,
          const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->printResponse(response, body, error);
        if (completionHandler) completionHandler(callId, response, body, error);
      });
}

bool HttpIngestion::isEnabled() {
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return false;
  }
  return isNetworkRequestsAllowed();
}

void HttpIngestion::setEnabled(bool isEnabled, bool /*deleteDataOnDisabled*/) {
  std::lock_guard lock(mutex_);
  enabled_ = isEnabled;
}

void HttpIngestion::cancelAllSends() {
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }
  if (httpClient_) httpClient_->cancelAll();
}

void HttpIngestion::addResumeObserver(std::function<bool()> observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  resumeObservers_.push_back(std::make_shared<const std::function<bool()>>(std::move(observer)));
}

void HttpIngestion::httpClientDidResume() {
  std::vector<std::shared_ptr<const std::function<bool()>>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = resumeObservers_;
  }
  // Observers run unlocked; those that want no more news are dropped afterwards.
  std::vector<const std::function<bool()>*> finished;
  for (const auto& observer : observers) {
    if (!(*observer)()) finished.push_back(observer.get());
  }
  if (finished.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase_if(resumeObservers_, [&](const auto& observer) {
    return std::find(finished.begin(), finished.end(), observer.get()) != finished.end();
  });
}

bool HttpIngestion::isAcceptableBaseURL(const std::string& baseUrl) {
  const auto url = platform::Url::parse(baseUrl);
  // Text that forms no URL at all is handled (and logged) where the endpoint is rebuilt.
  if (!url) return true;
  std::string scheme = url->scheme().value_or("");
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The path is appended to the base, so a query or fragment would swallow it.
  return (scheme == "http" || scheme == "https") && !url->query() && !url->fragment();
}

void HttpIngestion::setBaseURL(const std::string& baseUrl) {
  if (!isAcceptableBaseURL(baseUrl)) {
    BKLOG_ERROR(kBeaconLogTag,
                "Log URL {} refused: it must be an http or https URL without a query or "
                "fragment. The previous URL stays in use.",
                baseUrl);
    return;
  }
  std::lock_guard lock(mutex_);
  baseURL_ = baseUrl;
  if (sendURL_.empty()) {
    if (auto url = buildURLWithBaseURL(baseUrl, apiPath_, queryStrings_)) {
      sendURL_ = std::move(*url);
      return;
    }
    BKLOG_INFO(kBeaconLogTag, "Failed to update HTTP URL {} with {}", urlText(sendURL_),
               HttpUtil::hidePasswordInUrl(baseUrl));
    return;
  }
  if (const auto newUrl = platform::Url::parse(baseUrl + apiPath_)) {
    platform::UrlComponents components(sendURL_);
    std::string error;
    const bool copied = components.setScheme(newUrl->scheme(), &error) &&
                        components.setUser(newUrl->user(), &error) &&
                        components.setPassword(newUrl->password(), &error) &&
                        components.setHost(newUrl->host(), &error) &&
                        components.setPort(newUrl->port(), &error) &&
                        components.setPath(newUrl->path(), &error);
    if (!copied) {
      BKLOG_INFO(kBeaconLogTag, "Error while updating HTTP URL {} with {}: \n{}", urlText(sendURL_),
                 HttpUtil::hidePasswordInUrl(baseUrl), error);
    }
    if (auto url = components.url()) {
      sendURL_ = std::move(*url);
      return;
    }
  }
  BKLOG_INFO(kBeaconLogTag, "Failed to update HTTP URL {} with {}", urlText(sendURL_),
             HttpUtil::hidePasswordInUrl(baseUrl));
}

bool HttpIngestion::completeIfInvalid(const std::shared_ptr<LogContainer>& data,
                                      const IngestionSendCompletion& completionHandler) {
  if (data && data->isValid()) return false;
  const std::string batchId = data && data->batchId() ? *data->batchId() : std::string();
  const Error error = invalidContainerError();
  BKLOG_ERROR(kBeaconLogTag, "{}", error.description);
  if (completionHandler) completionHandler(batchId, std::nullopt, std::nullopt, error);
  return true;
}

void HttpIngestion::logRequest(
    const platform::Url& url, const HttpHeaders& headers,
    const std::function<std::string(const std::string& name, const std::string& value)>& shown) {
  if (static_cast<std::uint32_t>(Logger::currentLogLevel()) >
      static_cast<std::uint32_t>(LogLevel::Verbose)) {
    return;
  }
  std::string formatted;
  for (const auto& [name, value] : headers) {
    if (!formatted.empty()) formatted += ", ";
    formatted += name + " = " + shown(name, value);
  }
  BKLOG_VERBOSE(kBeaconLogTag, "URL: {}", urlText(url));
  BKLOG_VERBOSE(kBeaconLogTag, "Headers: {}", formatted);
}

void HttpIngestion::printResponse(const std::optional<HttpResponse>& response,
                                  const std::optional<Bytes>& body,
                                  const std::optional<Error>& error) {
  if (error) {
    BKLOG_DEBUG(kBeaconLogTag, "HTTP request error with code: {}, domain: {}, description: {}",
                error->code, error->domain, error->description);
    return;
  }
  if (static_cast<std::uint32_t>(Logger::currentLogLevel()) >
      static_cast<std::uint32_t>(LogLevel::Verbose)) {
    return;
  }
  std::optional<std::string> payload;
  if (body && !body->empty()) {
    const std::string contentType =
        response ? response->valueForHTTPHeaderField("Content-Type").value_or("") : "";
    const std::string text(body->begin(), body->end());
    if (startsWith(contentType, "application/json")) {
      payload = obfuscateResponsePayload(Utility::prettyPrintJson(*body));
    } else if (contentType.empty() || startsWith(contentType, "text/") ||
               startsWith(contentType, "application/")) {
      payload = obfuscateResponsePayload(text);
    } else {
      payload = "<binary>";
    }
  }
  BKLOG_VERBOSE(kBeaconLogTag, "HTTP response received with status code: {}, payload:\n{}",
                response ? response->statusCode : 0L, payload.value_or("(null)"));
}

HttpHeaders HttpIngestion::getHeadersWithData(const std::shared_ptr<LogContainer>& /*data*/,
                                              const std::optional<std::string>& /*eTag*/) {
  return {};
}

std::optional<Bytes> HttpIngestion::getPayloadWithData(
    const std::shared_ptr<LogContainer>& /*data*/) {
  return std::nullopt;
}

std::optional<std::string> HttpIngestion::obfuscateResponsePayload(const std::string& /*payload*/) {
  return std::nullopt;
}

std::string HttpIngestion::baseURL() const {
  std::lock_guard lock(mutex_);
  return baseURL_;
}

std::string HttpIngestion::apiPath() const {
  std::lock_guard lock(mutex_);
  return apiPath_;
}

platform::Url HttpIngestion::sendURL() const {
  std::lock_guard lock(mutex_);
  return sendURL_;
}

HttpHeaders HttpIngestion::httpHeaders() const {
  std::lock_guard lock(mutex_);
  return httpHeaders_;
}

}  // namespace beacon
