// Watches whether the network is usable and announces every change through the default
// notification centre: one "kBKNetworkReachabilityChangedNotification" when the notifier starts
// (so that observers read the initial state) and one per change, on the main thread, with the
// monitor as object. Observers then ask `currentReachabilityStatus`.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "platform/network/Reachability.h"
#include "platform/runtime/NotificationCenter.h"

namespace beacon {

inline constexpr const char* kBKNetworkReachabilityChangedNotification =
    "kBKNetworkReachabilityChangedNotification";

enum class NetworkStatus : int {
  NotReachable = 0,
  // The only reachable status on this platform; no cellular distinction is made.
  Reachable = 1,
};

class Reachability {
 public:
  // A monitor without a platform handle: it never notifies and answers NotReachable.
  Reachability() = default;
  // Announces changes through the given centre, the default one unless given.
  explicit Reachability(std::shared_ptr<platform::NetworkReachability> reachabilityRef,
                        std::shared_ptr<platform::NotificationCenter> notificationCenter = nullptr);
  // Unschedules and releases the handle on the main thread.
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Null when the platform refuses the target. The handle comes from the given service and
  // changes are announced through the given centre; each is the process-wide one unless given.
  static std::shared_ptr<Reachability> reachabilityWithHostName(
      std::string_view hostName, std::shared_ptr<platform::ReachabilityService> service = nullptr,
      std::shared_ptr<platform::NotificationCenter> notificationCenter = nullptr);
  static std::shared_ptr<Reachability> reachabilityWithAddress(
      const sockaddr* hostAddress, std::shared_ptr<platform::ReachabilityService> service = nullptr,
      std::shared_ptr<platform::NotificationCenter> notificationCenter = nullptr);
  // The all-zero IPv4 address, which stands for any route to the internet.
  static std::shared_ptr<Reachability> reachabilityForInternetConnection(
      std::shared_ptr<platform::ReachabilityService> service = nullptr,
      std::shared_ptr<platform::NotificationCenter> notificationCenter = nullptr);

  // Both run on the main thread without waiting (at once when called there). Starting posts the
  // notification once at once, provided the handle accepted the callback and the scheduling.
  void startNotifier();
  void stopNotifier();

  // Any thread. NotReachable when the flags cannot be read.
  NetworkStatus currentReachabilityStatus() const;
  // The connection-required flag; false when the flags cannot be read.
  bool connectionRequired() const;
  static NetworkStatus networkStatusForFlags(platform::ReachabilityFlags flags);

  const std::shared_ptr<platform::NetworkReachability>& reachabilityRef() const {
    return reachabilityRef_;
  }
  // Where changes are announced; null for a monitor without a handle.
  const std::shared_ptr<platform::NotificationCenter>& notificationCenter() const {
    return notificationCenter_;
  }

 private:
  std::shared_ptr<platform::NetworkReachability> reachabilityRef_;
  std::shared_ptr<platform::NotificationCenter> notificationCenter_;
};

}  // namespace beacon
