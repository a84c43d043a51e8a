#include "BeaconAnalytics/TransmissionTarget/AnalyticsAuthenticationProvider.h"

#include <fmt/format.h>

#include "Beacon/Internals/Ingestion/TicketCache.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Model/EventProperties.h"

namespace beacon {

std::shared_ptr<AnalyticsAuthenticationProvider> AnalyticsAuthenticationProvider::create(
    AuthenticationType type, std::optional<std::string> ticketKey,
    std::weak_ptr<AnalyticsAuthenticationProviderDelegate> delegate) {
  return std::shared_ptr<AnalyticsAuthenticationProvider>(
      new AnalyticsAuthenticationProvider(type, std::move(ticketKey), std::move(delegate)));
}

AnalyticsAuthenticationProvider::AnalyticsAuthenticationProvider(
    AuthenticationType type, std::optional<std::string> ticketKey,
    std::weak_ptr<AnalyticsAuthenticationProviderDelegate> delegate)
    : type_(type),
      ticketKey_(std::move(ticketKey)),
      ticketKeyHash_(ticketKey_ ? std::optional<std::string>(Utility::sha256(*ticketKey_))
                                : std::nullopt),
      delegate_(std::move(delegate)) {}

std::optional<platform::TimePoint> AnalyticsAuthenticationProvider::expiryDate() const {
  std::lock_guard lock(mutex_);
  return expiryDate_;
}

const std::shared_ptr<platform::DispatchQueue>& AnalyticsAuthenticationProvider::delegateQueue() {
  // Never destroyed: a request may still be queued while the process exits.
  static const auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::createSerial("com.glowmark.beacon.authentication"));
  return *queue;
}

void AnalyticsAuthenticationProvider::acquireTokenAsync() {
  const auto delegate = delegate_.lock();
  if (!delegate) {
    BKLOG_ERROR(kAnalyticsLogTag, "No completionhandler to acquire token has been set.");
    return;
  }
  std::uint64_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (pendingRequest_ != 0) return;
    request = pendingRequest_ = ++lastRequest_;
  }
  // The request is claimed here, on the caller's thread, so that a second check before the
  // delegate runs asks nothing more; the delegate itself runs on its own queue.
  delegateQueue()->async([weak = weak_from_this(), delegate, request] {
    const auto provider = weak.lock();
    if (!provider) return;
    delegate->authenticationProviderAcquireToken(
        *provider, [weak, request](std::optional<std::string> token,
                                   std::optional<platform::TimePoint> expiryDate) {
          if (auto answered = weak.lock())
            answered->handleTokenUpdate(std::move(token), expiryDate, request);
        });
  });
}

void AnalyticsAuthenticationProvider::handleTokenUpdate(
    std::optional<std::string> token, std::optional<platform::TimePoint> expiryDate,
    std::uint64_t requestId) {
  {
    std::lock_guard lock(mutex_);
    if (requestId == 0 || requestId != pendingRequest_) return;
    pendingRequest_ = 0;
  }
  BKLOG_DEBUG(kAnalyticsLogTag, "Got result back from BKAcquireTokenCompletionBlock.");
  if (!token) {
    BKLOG_ERROR(kAnalyticsLogTag, "Token must not be null");
    return;
  }
  if (!expiryDate) {
    BKLOG_ERROR(kAnalyticsLogTag, "Date must not be null");
    return;
  }
  // The ticket is in the cache before the new expiry is visible: a log that sees the later
  // expiry (and so asks for nothing) finds the ticket that goes with it.
  if (ticketKeyHash_) {
    const char* prefix = type_ == AuthenticationType::MsaCompact ? "p" : "d";
    TicketCache::sharedInstance()->setTicket(fmt::format("{}:{}", prefix, *token), *ticketKeyHash_);
  }
  std::lock_guard lock(mutex_);
  expiryDate_ = expiryDate;
}

void AnalyticsAuthenticationProvider::checkTokenExpiry() {
  bool renew = false;
  {
    std::lock_guard lock(mutex_);
    if (expiryDate_) {
      // Both in whole seconds since 1970.
      const auto now =
          std::chrono::time_point_cast<std::chrono::seconds>(platform::Clock::shared()->now());
      const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(*expiryDate_);
      renew = now + kTokenRefreshLeadTime >= expiry;
    }
  }
  if (renew) acquireTokenAsync();
}

}  // namespace beacon
