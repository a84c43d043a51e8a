// Asynchronous HTTP requests. A session performs data tasks; each task calls its completion once,
// on the session's own thread, with the response and its body or with a URL error. A session can
// cancel everything it is doing and be invalidated, after which it takes no new work.
//
// `CurlUrlSession` performs the requests with libcurl's multi interface, driven by one thread of
// its own. Failures are reported as URL errors of `kURLErrorDomain` with the codes below, so that
// callers can tell an offline network from a refused connection or a failed TLS handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/network/Url.h"

namespace platform {

// The domain of every error of a URL session.
inline constexpr const char* kURLErrorDomain = "platform.URLErrorDomain";

// The codes of URL errors. Secure-connection failures use the range -2000 to -1200.
enum URLErrorCode : long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorResourceUnavailable = -1008,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorBadServerResponse = -1011,
  kURLErrorCannotDecodeContentData = -1016,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorCannotLoadFromNetwork = -2000,
};

struct UrlError {
  std::string domain = kURLErrorDomain;
  long code = kURLErrorUnknown;
  std::string description;
};

using HttpHeaderFields = std::map<std::string, std::string>;

struct UrlRequest {
  Url url;
  std::string httpMethod = "GET";
  // Sent as given; a header whose name or value holds a line break is not sent.
  HttpHeaderFields allHTTPHeaderFields;
  std::optional<std::vector<std::uint8_t>> httpBody;
  // Seconds; 0 or less leaves it to the session's configuration.
  double timeoutInterval = 0;
};

struct HttpUrlResponse {
  Url url;
  long statusCode = 0;
  // The header fields of the final response, in the order received.
  std::vector<std::pair<std::string, std::string>> headerFields;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

struct UrlSessionConfiguration {
  // At most this many connections to one host at a time; no limit when absent.
  std::optional<long> httpMaximumConnectionsPerHost;
  // Seconds a request may take in all (connecting included) unless it sets its own.
  double timeoutIntervalForRequest = 60;
  // Bytes of a response body that are kept. Once a body goes beyond them the rest is not read:
  // the task completes with the response and the first bytes, so that a server sending without
  // end (or a compression bomb) costs no more memory than this.
  std::size_t maximumResponseBodyLength = 64 * 1024;
  // Bytes of response headers accepted; beyond them the response is a bad server response.
  std::size_t maximumResponseHeaderLength = 64 * 1024;
};

class UrlSessionDataTask {
 public:
  virtual ~UrlSessionDataTask() = default;
  virtual std::uint64_t taskIdentifier() const = 0;
  // Starts the task. A task of an invalidated session completes with kURLErrorCancelled.
  virtual void resume() = 0;
  // Ends the task; its completion runs with kURLErrorCancelled unless it has already run.
  virtual void cancel() = 0;
};

class UrlSession {
 public:
  // The body (empty when the response had none) and the response, or an error and neither.
  using DataTaskCompletion =
      std::function<void(std::optional<std::vector<std::uint8_t>> data,
                         std::optional<HttpUrlResponse> response, std::optional<UrlError> error)>;
  using Factory = std::function<std::shared_ptr<UrlSession>(const UrlSessionConfiguration&)>;

  virtual ~UrlSession() = default;

  // A new session made by the installed factory: a `CurlUrlSession` unless a test installed
  // another.
  static std::shared_ptr<UrlSession> create(const UrlSessionConfiguration& configuration);
  static void setFactory(Factory factory);
  static void resetFactory();

  virtual const UrlSessionConfiguration& configuration() const = 0;
  // A suspended task; nothing happens before `resume`.
  virtual std::shared_ptr<UrlSessionDataTask> dataTask(UrlRequest request,
                                                       DataTaskCompletion completion) = 0;
  // Takes no new tasks; those already started finish and report as usual.
  virtual void finishTasksAndInvalidate() = 0;
  // Takes no new tasks and cancels every task (each completes with kURLErrorCancelled).
  virtual void invalidateAndCancel() = 0;
};

// Requests through libcurl's multi interface on one thread owned by the session, which is started
// with the session and ends once the session is invalidated and its last task has completed.
// Completions run on that thread, one at a time. Cookies and caches are not kept; redirects are
// not followed; loopback hosts are never reached through a proxy.
//
// Destroying the session cancels its tasks, unless `finishTasksAndInvalidate` was called: then
// the thread goes on until its tasks have completed and ends by itself.
class CurlUrlSession final : public UrlSession {
 public:
  explicit CurlUrlSession(UrlSessionConfiguration configuration);
  ~CurlUrlSession() override;
  CurlUrlSession(const CurlUrlSession&) = delete;
  CurlUrlSession& operator=(const CurlUrlSession&) = delete;

  const UrlSessionConfiguration& configuration() const override { return configuration_; }
  std::shared_ptr<UrlSessionDataTask> dataTask(UrlRequest request,
                                               DataTaskCompletion completion) override;
  void finishTasksAndInvalidate() override;
  void invalidateAndCancel() override;

  class Engine;

 private:
  UrlSessionConfiguration configuration_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace platform
