// The SDK's HTTP client. It keeps every request without a final outcome as a pending call,
// retries recoverable failures after growing, randomised delays, stops all traffic while the
// network is down or after a call has used up its retries, and starts the waiting calls again when
// the network comes back or the client is enabled again.
//
// Every operation holds the client's lock only while it changes the client's state; completions,
// the delegate and the network monitor are called after it is released, so any of them may call
// back into the client. Completions run on the URL session's thread, on the retry queue, on the
// thread that disables the client or on the main thread (network changes); callers move work to
// their own queues.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Beacon/Internals/HttpClient/HttpCall.h"
#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "Beacon/Internals/HttpClient/Reachability.h"
#include "Beacon/Internals/SdkEnvironment.h"
#include "platform/network/UrlSession.h"
#include "platform/runtime/NotificationCenter.h"

namespace beacon {

class HttpClient : public HttpClientProtocol, public std::enable_shared_from_this<HttpClient> {
 public:
  // The internet-connection monitor and no connection limit. The forms without an environment
  // use the process-wide services.
  static std::shared_ptr<HttpClient> create();
  static std::shared_ptr<HttpClient> create(const SdkEnvironment& environment);
  static std::shared_ptr<HttpClient> createWithMaxHttpConnectionsPerHost(
      std::optional<long> maxHttpConnectionsPerHost);
  // The monitor is an internet-connection monitor on the environment's reachability service
  // and notification centre; retries wait on the environment's clock.
  static std::shared_ptr<HttpClient> createWithMaxHttpConnectionsPerHost(
      std::optional<long> maxHttpConnectionsPerHost, const SdkEnvironment& environment);
  // A null monitor leaves the client without network-state changes; the client observes the
  // monitor's own notification centre.
  static std::shared_ptr<HttpClient> createWithMaxHttpConnectionsPerHost(
      std::optional<long> maxHttpConnectionsPerHost, std::shared_ptr<Reachability> reachability,
      std::shared_ptr<platform::Clock> clock = nullptr);

  // Stops the notifier and the observation; requests on the wire finish, but their outcomes are
  // no longer reported.
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using HttpClientProtocol::sendAsync;
  void sendAsync(const platform::Url& url, const std::string& method, const HttpHeaders& headers,
                 const std::optional<Bytes>& data, const std::vector<double>& retryIntervals,
                 bool compressionEnabled, HttpRequestCompletionHandler completionHandler) override;

  void pause() override;
  void resume() override;
  void setEnabled(bool isEnabled) override;
  // Disabled with deletion: the session is cancelled and invalidated, so its thread ends.
  void cancelAll() override;
  // Only on a change. Enabling makes a new session, starts the notifier and resumes. Disabling
  // stops the notifier and pauses; with deletion it also cancels and drops the session and
  // completes every pending call with the canceled error.
  void setEnabled(bool isEnabled, bool deleteDataOnDisabled);

  std::shared_ptr<HttpClientDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<HttpClientDelegate> delegate) override;

  // The reachability notification's handler: pauses while the network is down, resumes otherwise.
  void networkStateChanged();
  // Starts the call unless the client is paused; it stays pending either way.
  void sendCallAsync(const std::shared_ptr<HttpCall>& call);
  // The outcome of one attempt of the call.
  void requestCompletedWithHttpCall(const std::shared_ptr<HttpCall>& call,
                                    const std::optional<Bytes>& data,
                                    const std::optional<HttpResponse>& response,
                                    const std::optional<Error>& error);

  bool isPaused() const;
  bool isEnabled() const;
  std::vector<std::shared_ptr<HttpCall>> pendingCalls() const;
  const std::shared_ptr<Reachability>& reachability() const { return reachability_; }
  const platform::UrlSessionConfiguration& sessionConfiguration() const {
    return sessionConfiguration_;
  }
  std::shared_ptr<platform::UrlSession> session() const;

 private:
  HttpClient(std::optional<long> maxHttpConnectionsPerHost,
             std::shared_ptr<Reachability> reachability, std::shared_ptr<platform::Clock> clock);
  void start();

  // Work decided under the lock and carried out after it is released, in order: completions,
  // delegate calls and the network monitor's start and stop.
  struct Deferred {
    std::vector<std::function<void()>> actions;
    void run();
  };
  void sendCallLocked(const std::shared_ptr<HttpCall>& call, Deferred& deferred);
  void requestCompletedLocked(const std::shared_ptr<HttpCall>& call,
                              const std::optional<Bytes>& data,
                              const std::optional<HttpResponse>& response,
                              const std::optional<Error>& error, Deferred& deferred);
  // Whether the network monitor says that the network is unreachable; a client without one never
  // hears of the network, so for it the network is always up.
  bool isNetworkDownLocked() const;
  void armRetryLocked(const std::shared_ptr<HttpCall>& call, long statusCode,
                      std::optional<std::uint32_t> retryAfter);
  void pauseLocked();
  void resumeLocked(Deferred& deferred);
  void setEnabledLocked(bool isEnabled, bool deleteDataOnDisabled, Deferred& deferred);
  bool isPendingLocked(const std::shared_ptr<HttpCall>& call) const;
  void removePendingLocked(const std::shared_ptr<HttpCall>& call);

  mutable std::mutex mutex_;
  bool paused_ = false;
  bool enabled_ = true;
  std::weak_ptr<HttpClientDelegate> delegate_;
  std::shared_ptr<platform::UrlSession> session_;
  const std::shared_ptr<Reachability> reachability_;
  // Retries wait on it; null: the process-wide clock.
  const std::shared_ptr<platform::Clock> clock_;
  // In submission order, so that resuming starts the oldest first.
  std::vector<std::shared_ptr<HttpCall>> pendingCalls_;
  platform::UrlSessionConfiguration sessionConfiguration_;
  std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  platform::NotificationCenter::ObserverToken observer_;
};

}  // namespace beacon
