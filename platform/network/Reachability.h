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

// Reads the kernel's routing state over rtnetlink and, while a handle is scheduled, listens to
// its link, address and route notifications.
//
// - The internet (the all-zero address) and every host name: reachable while a default unicast
//   route of the main table leaves through a link that is up and running. Host names are not
//   resolved: that would need the network this answers about.
// - Any other address: the kernel's route lookup for it; a local address is also direct and
//   local.
//
// A scheduled handle watches from a serial queue of its own.
class NetlinkReachabilityService final : public ReachabilityService {
 public:
  std::shared_ptr<NetworkReachability> createWithName(std::string_view hostName) override;
  std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address) override;
};

// Every handle reports the flags the test sets, whatever its target; setting different flags
// delivers one callback to each scheduled handle. Each request can be refused on demand.
class SimulatedReachabilityService final
    : public ReachabilityService,
      public std::enable_shared_from_this<SimulatedReachabilityService> {
 public:
  explicit SimulatedReachabilityService(ReachabilityFlags flags = kReachabilityFlagReachable);

  std::shared_ptr<NetworkReachability> createWithName(std::string_view hostName) override;
  std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address) override;

  ReachabilityFlags currentFlags() const;
  // Changes the flags of every handle; each scheduled handle gets one callback, queued on its
  // queue before this returns, when they differ from what it reported last.
  void setFlags(ReachabilityFlags flags);
  // While false, `flags()` answers nothing.
  void setFlagsReadable(bool readable);
  void setRefusesCreation(bool refuses);
  void setRefusesCallbacks(bool refuses);
  void setRefusesScheduling(bool refuses);

  // The handles scheduled now.
  std::size_t scheduledCount() const;

  class Handle;

 private:
  friend class Handle;
  mutable std::mutex mutex_;
  ReachabilityFlags flags_;
  bool readable_ = true;
  bool refusesCreation_ = false;
  bool refusesCallbacks_ = false;
  bool refusesScheduling_ = false;
  std::vector<std::weak_ptr<Handle>> handles_;
};

}  // namespace platform
