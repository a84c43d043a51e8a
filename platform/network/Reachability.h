// Network reachability: whether a target (a host name, an address, or "the internet" as the
// all-zero address) can be reached now, as flags, and a callback whenever those flags change.
//
// A handle is made by the process's reachability service. Once it has a callback and is
// scheduled on a queue, every change of its flags is delivered there, one callback per change.
// `NetlinkReachabilityService` watches the kernel's routes and links over rtnetlink;
// `SimulatedReachabilityService` lets a test set the flags.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Dispatch.h"

namespace platform {

using ReachabilityFlags = std::uint32_t;

inline constexpr ReachabilityFlags kReachabilityFlagTransientConnection = 1u << 0;
inline constexpr ReachabilityFlags kReachabilityFlagReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityFlagInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityFlagIsLocalAddress = 1u << 16;
inline constexpr ReachabilityFlags kReachabilityFlagIsDirect = 1u << 17;

// One watched target. Thread-safe.
class NetworkReachability {
 public:
  using Callback = std::function<void(ReachabilityFlags flags)>;

  virtual ~NetworkReachability() = default;

  // The target's flags now; nothing when they cannot be read.
  virtual std::optional<ReachabilityFlags> flags() const = 0;
  // Installs the change callback (an empty one removes it). False when refused.
  virtual bool setCallback(Callback callback) = 0;
  // From now on, delivers every change of the flags to the callback on the queue. False when
  // refused; the handle then stays unscheduled.
  virtual bool scheduleOnQueue(std::shared_ptr<DispatchQueue> queue) = 0;
  // Stops the deliveries. Called on the delivery queue, no callback runs after it returns.
  // False when the handle was not scheduled.
  virtual bool unschedule() = 0;
};

class ReachabilityService {
 public:
  virtual ~ReachabilityService() = default;

  // The process's service: the rtnetlink one unless a test installed another.
  static std::shared_ptr<ReachabilityService> shared();
  static void setShared(std::shared_ptr<ReachabilityService> service);
  static void resetShared();

  // A handle for a host name, or null when refused (an empty name).
  virtual std::shared_ptr<NetworkReachability> createWithName(std::string_view hostName) = 0;
  // A handle for an IPv4 or IPv6 socket address, or null when refused (no address, another
  // family). The all-zero address stands for any route to the internet.
  virtual std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address) = 0;
};

}  // namespace platform
