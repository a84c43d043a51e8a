// What the ingestions need of an HTTP client, so that an embedding program can put its own client
// in place of `HttpClient` (see `DependencyConfiguration`).
//
// Threading: an ingestion calls the client; the client calls its calls, its completions and its
// delegate, never with its lock held. A completion may run on any thread, also synchronously
// within `sendAsync` (a disabled client refuses at once), and may call back into the client or
// the ingestion; work for the log queue is moved there with `async`, never `sync`. A replacement
// client must keep the same promises (see IngestionProtocol.h for the whole pipeline).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Util/Types.h"
#include "platform/network/Url.h"
#include "platform/network/UrlSession.h"

namespace beacon {

using HttpHeaders = std::map<std::string, std::string>;
using HttpResponse = platform::HttpUrlResponse;

// The final outcome of a request: the response body, the response (none after a transport
// error), and the error (none when the server answered).
using HttpRequestCompletionHandler = std::function<void(const std::optional<Bytes>& data,
                                                        const std::optional<HttpResponse>& response,
                                                        const std::optional<Error>& error)>;

// Errors reported through request completions.
inline constexpr long kCanceledErrorCode = 2;
inline constexpr const char* kCanceledErrorDescription = "The operation was canceled.";
inline constexpr long kDisabledErrorCode = 3;
inline constexpr const char* kDisabledErrorDescription = "The service is disabled.";

inline Error canceledError() {
  return Error{kErrorDomain, kCanceledErrorCode, kCanceledErrorDescription};
}
inline Error disabledError() {
  return Error{kErrorDomain, kDisabledErrorCode, kDisabledErrorDescription};
}

// Seconds between the attempts of a request: 10 s, 5 min and 20 min, three retries.
inline std::vector<double> defaultRetryIntervals() {
  return {10, 300, 1200};
}

class HttpClientDelegate {
 public:
  virtual ~HttpClientDelegate() = default;
  // Called before every attempt of a request (retries included), before it is built.
  virtual void willSendHTTPRequestToURL(const platform::Url& /*url*/,
                                        const HttpHeaders& /*headers*/) {}
  // Called when a paused client resumes (the network came back), after it restarted its waiting
  // calls; called without the client's lock.
  virtual void httpClientDidResume() {}
};

class HttpClientProtocol {
 public:
  virtual ~HttpClientProtocol() = default;

  // The default retry schedule, compression enabled.
  virtual void sendAsync(const platform::Url& url, const std::string& method,
                         const HttpHeaders& headers, const std::optional<Bytes>& data,
                         HttpRequestCompletionHandler completionHandler) {
    sendAsync(url, method, headers, data, defaultRetryIntervals(), true,
              std::move(completionHandler));
  }
  // Sends the request, retrying recoverable failures after the given intervals (seconds); the
  // completion runs once with the final outcome, on an arbitrary thread.
  virtual void sendAsync(const platform::Url& url, const std::string& method,
                         const HttpHeaders& headers, const std::optional<Bytes>& data,
                         const std::vector<double>& retryIntervals, bool compressionEnabled,
                         HttpRequestCompletionHandler completionHandler) = 0;

  virtual void pause() = 0;
  virtual void resume() = 0;
  // Only sets whether new requests are accepted.
  virtual void setEnabled(bool isEnabled) = 0;
  // Takes no new requests and cancels those pending: each completes with the cancel error, with
  // no lock held. For the end of the process; clients that keep nothing pending ignore it.
  virtual void cancelAll() {}

  virtual std::shared_ptr<HttpClientDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<HttpClientDelegate> delegate) = 0;
};

}  // namespace beacon
