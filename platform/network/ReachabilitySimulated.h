// Reachability for tests: the test sets the flags.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/network/Reachability.h"

namespace platform {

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
