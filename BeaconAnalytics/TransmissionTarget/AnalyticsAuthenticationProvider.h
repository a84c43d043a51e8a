// Authentication of the Relay tenants' users: the application's delegate acquires a token, which
// is kept as a ticket ("p:" or "d:" and the token) in the process's ticket cache under the hash of
// the ticket key, and is renewed once it is within 600 seconds of its expiry.
//
// Threads: the delegate is asked on the providers' own serial queue, never on the caller's thread:
// a log being prepared (which checks the expiry) never waits for the application, and a delegate
// that waits for another thread's tracking cannot hold that thread up. The completion may be
// called from any thread. The provider's state has its own lock, a leaf: the delegate is never
// called and nothing is logged while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Dispatch.h"

namespace beacon {

class AnalyticsAuthenticationProvider;

// The two kinds of token; the ticket starts with "p" for the first and "d" for the second.
enum class AuthenticationType : unsigned {
  MsaCompact = 0,
  MsaDelegate = 1,
};

// The application answers a token request through it: the token and when it expires.
using AcquireTokenCompletion = std::function<void(std::optional<std::string> token,
                                                  std::optional<platform::TimePoint> expiryDate)>;

class AnalyticsAuthenticationProviderDelegate {
 public:
  virtual ~AnalyticsAuthenticationProviderDelegate() = default;
  virtual void authenticationProviderAcquireToken(AnalyticsAuthenticationProvider& provider,
                                                  AcquireTokenCompletion completionHandler) = 0;
};

inline constexpr std::chrono::seconds kTokenRefreshLeadTime{600};

class AnalyticsAuthenticationProvider
    : public std::enable_shared_from_this<AnalyticsAuthenticationProvider> {
 public:
  // The delegate is held weakly.
  static std::shared_ptr<AnalyticsAuthenticationProvider> create(
      AuthenticationType type, std::optional<std::string> ticketKey,
      std::weak_ptr<AnalyticsAuthenticationProviderDelegate> delegate);

  // Asks the delegate for a token on the delegate queue, unless a request is pending.
  void acquireTokenAsync();
  // The serial queue every provider calls its delegate on (created once, never ended).
  static const std::shared_ptr<platform::DispatchQueue>& delegateQueue();
  // The answer to request `requestId`; any other answer (a second one, a stale one) is ignored.
  void handleTokenUpdate(std::optional<std::string> token,
                         std::optional<platform::TimePoint> expiryDate, std::uint64_t requestId);
  // A new token when the current one expires within 600 seconds.
  void checkTokenExpiry();

  AuthenticationType type() const { return type_; }
  const std::optional<std::string>& ticketKey() const { return ticketKey_; }
  // The SHA-256 of the ticket key; nothing without a key.
  const std::optional<std::string>& ticketKeyHash() const { return ticketKeyHash_; }
  std::optional<platform::TimePoint> expiryDate() const;

 private:
  AnalyticsAuthenticationProvider(AuthenticationType type, std::optional<std::string> ticketKey,
                                  std::weak_ptr<AnalyticsAuthenticationProviderDelegate> delegate);

  const AuthenticationType type_;
  const std::optional<std::string> ticketKey_;
  const std::optional<std::string> ticketKeyHash_;
  const std::weak_ptr<AnalyticsAuthenticationProviderDelegate> delegate_;

  mutable std::mutex mutex_;
  std::optional<platform::TimePoint> expiryDate_;
  // The request whose answer is awaited; 0 when none is.
  std::uint64_t pendingRequest_ = 0;
  std::uint64_t lastRequest_ = 0;
};

}  // namespace beacon
