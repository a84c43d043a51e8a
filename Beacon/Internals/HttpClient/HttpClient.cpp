#include "Beacon/Internals/HttpClient/HttpClient.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "Beacon/Logger.h"

namespace beacon {
namespace {

// The server's retry delay: a non-negative whole number of milliseconds, at most 2^32 - 1.
std::optional<std::uint32_t> parseRetryAfter(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint32_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

Error errorFrom(const platform::UrlError& error) {
  return Error{error.domain, error.code, error.description};
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create() {
  return createWithMaxHttpConnectionsPerHost(std::nullopt);
}

std::shared_ptr<HttpClient> HttpClient::create(const SdkEnvironment& environment) {
  return createWithMaxHttpConnectionsPerHost(std::nullopt, environment);
}

std::shared_ptr<HttpClient> HttpClient::createWithMaxHttpConnectionsPerHost(
    std::optional<long> maxHttpConnectionsPerHost) {
  return createWithMaxHttpConnectionsPerHost(maxHttpConnectionsPerHost,
                                             Reachability::reachabilityForInternetConnection());
}

std::shared_ptr<HttpClient> HttpClient::createWithMaxHttpConnectionsPerHost(
    std::optional<long> maxHttpConnectionsPerHost, const SdkEnvironment& environment) {
  return createWithMaxHttpConnectionsPerHost(
      maxHttpConnectionsPerHost,
      Reachability::reachabilityForInternetConnection(environment.reachability,
                                                      environment.notificationCenter),
      environment.clock);
}

std::shared_ptr<HttpClient> HttpClient::createWithMaxHttpConnectionsPerHost(
    std::optional<long> maxHttpConnectionsPerHost, std::shared_ptr<Reachability> reachability,
    std::shared_ptr<platform::Clock> clock) {
  std::shared_ptr<HttpClient> client(
      new HttpClient(maxHttpConnectionsPerHost, std::move(reachability), std::move(clock)));
  client->start();
  return client;
}

HttpClient::HttpClient(std::optional<long> maxHttpConnectionsPerHost,
                       std::shared_ptr<Reachability> reachability,
                       std::shared_ptr<platform::Clock> clock)
    : reachability_(std::move(reachability)), clock_(std::move(clock)) {
  if (maxHttpConnectionsPerHost) {
    sessionConfiguration_.httpMaximumConnectionsPerHost = maxHttpConnectionsPerHost;
  }
  session_ = platform::UrlSession::create(sessionConfiguration_);
}

void HttpClient::start() {
  // Only this client's own monitor moves it; other clients' monitors are none of its business.
  if (!reachability_ || !reachability_->notificationCenter()) return;
  notificationCenter_ = reachability_->notificationCenter();
  observer_ = notificationCenter_->addObserver(
      kBKNetworkReachabilityChangedNotification, reachability_.get(), nullptr,
      [weak = weak_from_this()](const platform::Notification&) {
        if (auto self = weak.lock()) self->networkStateChanged();
      });
  reachability_->startNotifier();
}

HttpClient::~HttpClient() {
  if (reachability_) reachability_->stopNotifier();
  if (notificationCenter_ && observer_) notificationCenter_->removeObserver(observer_);
  if (session_) session_->finishTasksAndInvalidate();
}

void HttpClient::Deferred::run() {
  for (auto& action : actions)
    action();
  actions.clear();
}

void HttpClient::sendAsync(const platform::Url& url, const std::string& method,
                           const HttpHeaders& headers, const std::optional<Bytes>& data,
                           const std::vector<double>& retryIntervals, bool compressionEnabled,
                           HttpRequestCompletionHandler completionHandler) {
  // The call (which compresses the body) is made before the lock is taken: compression never
  // runs under the client's lock.
  const auto call =
      std::make_shared<HttpCall>(url, method, headers, data, retryIntervals, compressionEnabled,
                                 completionHandler, nullptr, clock_);
  Deferred deferred;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (enabled_) {
      sendCallLocked(call, deferred);
    } else {
      refused = true;
    }
  }
  deferred.run();
  // Refused: reported here, on the caller's thread, with no lock held.
  if (refused && completionHandler) completionHandler(std::nullopt, std::nullopt, disabledError());
}

void HttpClient::sendCallAsync(const std::shared_ptr<HttpCall>& call) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    sendCallLocked(call, deferred);
  }
  deferred.run();
}

void HttpClient::sendCallLocked(const std::shared_ptr<HttpCall>& call, Deferred& deferred) {
  if (!isPendingLocked(call)) pendingCalls_.push_back(call);
  if (paused_) return;
  // A call is never on the wire twice: a retry that comes due while the call is already running
  // (restarted by a resume) does nothing.
  if (call->inProgress()) return;
  // Starting the call supersedes a retry still waiting for it.
  call->cancelRetryTimer();
  if (auto delegate = delegate_.lock()) {
    deferred.actions.emplace_back(
        [delegate, call] { delegate->willSendHTTPRequestToURL(call->url(), call->headers()); });
  }
  // Without a session (disabled with deletion) the call waits like a paused one.
  if (!session_) return;

  platform::UrlRequest request;
  request.url = call->url();
  request.httpMethod = call->method();
  request.allHTTPHeaderFields = call->headers();
  request.httpBody = call->data();
  // 0: the session's configuration decides.
  request.timeoutInterval = 0;

  call->setInProgress(true);
  // The session reports on its own thread, never from within these calls, so the task is made
  // here, in order with the state it depends on. It starts once the lock is released, after the
  // delegate has heard of the attempt: the delegate is told before the request is on the wire. A
  // session invalidated in between answers the task as cancelled.
  auto task = session_->dataTask(
      std::move(request),
      [weak = weak_from_this(), call](std::optional<std::vector<std::uint8_t>> data,
                                      std::optional<platform::HttpUrlResponse> response,
                                      std::optional<platform::UrlError> error) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Error> sdkError;
        if (error) sdkError = errorFrom(*error);
        self->requestCompletedWithHttpCall(call, data, response, sdkError);
      });
  deferred.actions.emplace_back([task] { task->resume(); });
}

void HttpClient::requestCompletedWithHttpCall(const std::shared_ptr<HttpCall>& call,
                                              const std::optional<Bytes>& data,
                                              const std::optional<HttpResponse>& response,
                                              const std::optional<Error>& error) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    requestCompletedLocked(call, data, response, error, deferred);
  }
  deferred.run();
}

void HttpClient::requestCompletedLocked(const std::shared_ptr<HttpCall>& call,
                                        const std::optional<Bytes>& data,
                                        const std::optional<HttpResponse>& response,
                                        const std::optional<Error>& error, Deferred& deferred) {
  call->setInProgress(false);

  if (!isPendingLocked(call)) {
    BKLOG_DEBUG(kBeaconLogTag, "HTTP call was canceled; do not process further.");
    return;
  }

  // Removes the call; its completion runs once the lock is released.
  auto finish = [&](const std::optional<HttpResponse>& finalResponse,
                    const std::optional<Error>& finalError) {
    removePendingLocked(call);
    if (call->completionHandler()) {
      deferred.actions.emplace_back([call, data, finalResponse, finalError] {
        call->completionHandler()(data, finalResponse, finalError);
      });
    }
  };

  if (error) {
    if (HttpUtil::isNoInternetConnectionError(*error) && isNetworkDownLocked()) {
      // The call waits, pending and idle, until the network is back. The client pauses with it,
      // so that the monitor's report of the network coming back resumes it.
      call->resetRetry();
      BKLOG_INFO(kBeaconLogTag, "HTTP call failed with error: Internet connection is down.");
      pauseLocked();
      return;
    }
    if (HttpUtil::isNoInternetConnectionError(*error) || HttpUtil::isBadServerResponse(*error)) {
      // The connection failed (reset, closed without or in the middle of an answer, or no route)
      // while the monitor says the network is up, or the server answered with something that is
      // not HTTP: no report would ever resume a parked call, so it is retried like a server that
      // did not answer.
      BKLOG_INFO(kBeaconLogTag, "HTTP call failed with error: {}", error->description);
      if (call->hasReachedMaxRetries()) {
        pauseLocked();
        finish(std::nullopt, error);
        return;
      }
      armRetryLocked(call, 0, std::nullopt);
      return;
    }
    // Anything else, a failed TLS handshake with the configured host included, is this call's
    // final outcome.
    BKLOG_ERROR(kBeaconLogTag, "HTTP request error with code: {}, domain: {}, description: {}",
                error->code, error->domain, error->description);
    finish(std::nullopt, error);
    return;
  }

  const long statusCode = response ? response->statusCode : 0;
  if (HttpUtil::isRecoverableError(statusCode)) {
    if (call->hasReachedMaxRetries()) {
      pauseLocked();
      finish(response, std::nullopt);
      return;
    }
    std::optional<std::uint32_t> retryAfter;
    if (response)
      retryAfter = parseRetryAfter(response->valueForHTTPHeaderField(kRetryAfterHeader));
    armRetryLocked(call, statusCode, retryAfter);
    return;
  }

  if (HttpUtil::isSuccessStatusCode(statusCode)) {
    finish(response, std::nullopt);
    return;
  }

  // A final failure: the caller hears of it first, then every other call is cancelled.
  finish(response, std::nullopt);
  setEnabledLocked(false, true, deferred);
}

bool HttpClient::isNetworkDownLocked() const {
  return reachability_ && reachability_->currentReachabilityStatus() == NetworkStatus::NotReachable;
}

void HttpClient::armRetryLocked(const std::shared_ptr<HttpCall>& call, long statusCode,
                                std::optional<std::uint32_t> retryAfter) {
  call->startRetryTimerWithStatusCode(
      statusCode, retryAfter, [weak = weak_from_this(), weakCall = std::weak_ptr<HttpCall>(call)] {
        auto self = weak.lock();
        auto retried = weakCall.lock();
        if (!self || !retried) return;
        Deferred deferred;
        {
          std::lock_guard lock(self->mutex_);
          // A call cancelled while its timer was firing is not brought back.
          if (self->isPendingLocked(retried)) self->sendCallLocked(retried, deferred);
        }
        deferred.run();
      });
}

void HttpClient::pause() {
  std::lock_guard lock(mutex_);
  pauseLocked();
}

void HttpClient::pauseLocked() {
  if (paused_) return;
  BKLOG_INFO(kBeaconLogTag, "Pause HTTP client.");
  paused_ = true;
  for (const auto& call : pendingCalls_)
    call->resetRetry();
}

void HttpClient::resume() {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    resumeLocked(deferred);
  }
  deferred.run();
}

void HttpClient::resumeLocked(Deferred& deferred) {
  if (!paused_ || !enabled_) return;
  BKLOG_INFO(kBeaconLogTag, "Resume HTTP client.");
  paused_ = false;
  const auto calls = pendingCalls_;
  for (const auto& call : calls)
    sendCallLocked(call, deferred);
  if (auto delegate = delegate_.lock())
    deferred.actions.emplace_back([delegate] { delegate->httpClientDidResume(); });
}

void HttpClient::networkStateChanged() {
  const NetworkStatus status =
      reachability_ ? reachability_->currentReachabilityStatus() : NetworkStatus::Reachable;
  if (status == NetworkStatus::NotReachable) {
    BKLOG_INFO(kBeaconLogTag, "Internet connection is down.");
    pause();
  } else {
    BKLOG_INFO(kBeaconLogTag, "Internet connection is up.");
    resume();
  }
}

void HttpClient::setEnabled(bool isEnabled) {
  std::lock_guard lock(mutex_);
  enabled_ = isEnabled;
}

void HttpClient::cancelAll() {
  setEnabled(false, true);
}

void HttpClient::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    setEnabledLocked(isEnabled, deleteDataOnDisabled, deferred);
  }
  deferred.run();
}

void HttpClient::setEnabledLocked(bool isEnabled, bool deleteDataOnDisabled, Deferred& deferred) {
  if (enabled_ == isEnabled) return;
  enabled_ = isEnabled;
  // The monitor may report at once, on this thread, into `networkStateChanged`: after unlocking.
  if (isEnabled) {
    // Requests still on the wire in an old session finish there and report as usual.
    if (session_) session_->finishTasksAndInvalidate();
    session_ = platform::UrlSession::create(sessionConfiguration_);
    if (reachability_) deferred.actions.emplace_back([r = reachability_] { r->startNotifier(); });
    resumeLocked(deferred);
    return;
  }
  if (reachability_) deferred.actions.emplace_back([r = reachability_] { r->stopNotifier(); });
  pauseLocked();
  if (!deleteDataOnDisabled) return;
  if (session_) {
    session_->invalidateAndCancel();
    session_.reset();
  }
  auto calls = std::move(pendingCalls_);
  pendingCalls_.clear();
  for (auto& call : calls) {
    if (!call->completionHandler()) continue;
    deferred.actions.emplace_back([call = std::move(call)] {
      call->completionHandler()(std::nullopt, std::nullopt, canceledError());
    });
  }
}

std::shared_ptr<HttpClientDelegate> HttpClient::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void HttpClient::setDelegate(std::weak_ptr<HttpClientDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool HttpClient::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool HttpClient::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<std::shared_ptr<HttpCall>> HttpClient::pendingCalls() const {
  std::lock_guard lock(mutex_);
  return pendingCalls_;
}

std::shared_ptr<platform::UrlSession> HttpClient::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

bool HttpClient::isPendingLocked(const std::shared_ptr<HttpCall>& call) const {
  return std::find(pendingCalls_.begin(), pendingCalls_.end(), call) != pendingCalls_.end();
}

void HttpClient::removePendingLocked(const std::shared_ptr<HttpCall>& call) {
  std::erase(pendingCalls_, call);
}

}  // namespace beacon
