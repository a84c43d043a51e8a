// The common base of the ingestions: it holds the endpoint, the fixed headers and query, the retry
// schedule and the HTTP client; checks whether sending is allowed; asks its subclass for the
// request's headers and body; and logs the response before it reports the outcome.
//
// The ingestion's lock guards only its own fields (enabled flag, endpoint, headers); it is released
// before the client is called and before a completion runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "Beacon/Internals/Ingestion/IngestionProtocol.h"
#include "platform/network/Url.h"

namespace beacon {

class BeaconUserDefaults;

using QueryStrings = std::map<std::string, std::string>;

// The prefixed-store key of the SDK-wide switch for network requests (true when absent).
inline constexpr const char* kNetworkRequestsAllowedKey = "NetworkRequestsAllowed";

inline constexpr std::int64_t kDefaultMaxNumberOfConnections = 4;

class HttpIngestion : public IngestionProtocol,
                      public HttpClientDelegate,
                      public std::enable_shared_from_this<HttpIngestion> {
 public:
  // An ingestion that becomes the client's delegate. It reads the SDK's network-requests switch
  // from the given preferences, the process-wide ones unless given.
  static std::shared_ptr<HttpIngestion> create(
      std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
      const std::string& apiPath, const HttpHeaders& headers, const QueryStrings& queryStrings,
      std::vector<double> retryIntervals = defaultRetryIntervals(),
      std::int64_t maxNumberOfConnections = kDefaultMaxNumberOfConnections,
      std::shared_ptr<BeaconUserDefaults> defaults = nullptr);
  ~HttpIngestion() override = default;

  // The base followed by the path and the percent-encoded query; nothing when that is no URL.
  static std::optional<platform::Url> buildURLWithBaseURL(const std::string& baseUrl,
                                                          const std::string& apiPath,
                                                          const QueryStrings& queryStrings);
  // The value of the first response header named "etag" in any case.
  static std::optional<std::string> eTagFromResponse(const HttpResponse& response);

  // --- IngestionProtocol
  void sendAsync(const std::shared_ptr<LogContainer>& data,
                 IngestionSendCompletion completionHandler) override;
  void sendAsync(const std::shared_ptr<LogContainer>& data, const std::optional<std::string>& eTag,
                 IngestionSendCompletion completionHandler) override;
  bool isReadyToSend() override { return true; }
  bool isEnabled() override;
  // The deletion flag is ignored: requests already handed to the client are not touched.
  void setEnabled(bool isEnabled, bool deleteDataOnDisabled) override;
  void cancelAllSends() override;
  void addResumeObserver(std::function<bool()> observer) override;

  // --- HttpClientDelegate
  void httpClientDidResume() override;

  // Sends with a given identifier, which the completion reports.
  void sendAsync(const std::shared_ptr<LogContainer>& data, const std::optional<std::string>& eTag,
                 const std::string& callId, IngestionSendCompletion completionHandler);

  // Moves the endpoint to a new base: scheme, user, password, host, port and path change, the
  // query stays. A base that forms no URL leaves the endpoint as it is (logged). Without an
  // endpoint yet (the first base formed none), the endpoint is built anew, query included.
  // A base that is no http or https URL, or that carries a query or fragment (which would
  // swallow the path), is refused with an error and changes nothing.
  void setBaseURL(const std::string& baseUrl);
  static bool isAcceptableBaseURL(const std::string& baseUrl);

  // A missing or invalid container completes at once with the invalid container error (logged);
  // answers whether it did.
  static bool completeIfInvalid(const std::shared_ptr<LogContainer>& data,
                                const IngestionSendCompletion& completionHandler);

  // At VERBOSE only: "URL: ..." and "Headers: name = value, ...", each value as `shown` gives it
  // (secrets masked).
  static void logRequest(
      const platform::Url& url, const HttpHeaders& headers,
      const std::function<std::string(const std::string& name, const std::string& value)>& shown);

  // Logs the outcome of a send: an error at DEBUG, a response and its payload at VERBOSE.
  void printResponse(const std::optional<HttpResponse>& response, const std::optional<Bytes>& body,
                     const std::optional<Error>& error);

  // --- Subclass hooks
  virtual HttpHeaders getHeadersWithData(const std::shared_ptr<LogContainer>& data,
                                         const std::optional<std::string>& eTag);
  virtual std::optional<Bytes> getPayloadWithData(const std::shared_ptr<LogContainer>& data);
  // The payload as it may be logged; the base logs none.
  virtual std::optional<std::string> obfuscateResponsePayload(const std::string& payload);
  virtual std::string getHttpMethod() const { return "POST"; }
  // The type name used in messages ("BeaconIngestion is disabled.").
  virtual std::string className() const { return "HttpIngestion"; }

  std::string baseURL() const;
  std::string apiPath() const;
  platform::Url sendURL() const;
  HttpHeaders httpHeaders() const;
  const std::shared_ptr<HttpClientProtocol>& httpClient() const { return httpClient_; }
  std::int64_t maxNumberOfConnections() const { return maxNumberOfConnections_; }
  const std::vector<double>& callsRetryIntervals() const { return callsRetryIntervals_; }

 protected:
  HttpIngestion(std::shared_ptr<HttpClientProtocol> httpClient, const std::string& baseUrl,
                const std::string& apiPath, const HttpHeaders& headers,
                const QueryStrings& queryStrings, std::vector<double> retryIntervals,
                std::int64_t maxNumberOfConnections, std::shared_ptr<BeaconUserDefaults> defaults);
  // The SDK-wide switch; on when it was never set.
  bool isNetworkRequestsAllowed() const;
  // The last step of construction, once the ingestion is shared: become the client's delegate.
  void attachToClient();

  mutable std::mutex mutex_;

 private:
  bool enabled_ = true;
  std::vector<std::shared_ptr<const std::function<bool()>>> resumeObservers_;
  std::string baseURL_;
  std::string apiPath_;
  QueryStrings queryStrings_;
  // Empty when the base formed no URL.
  platform::Url sendURL_;
  HttpHeaders httpHeaders_;
  const std::shared_ptr<HttpClientProtocol> httpClient_;
  const std::int64_t maxNumberOfConnections_;
  const std::vector<double> callsRetryIntervals_;
  const std::shared_ptr<BeaconUserDefaults> defaults_;
};

}  // namespace beacon
