// Reachability read from the kernel's routing state over rtnetlink.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "platform/network/Reachability.h"

namespace platform {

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

}  // namespace platform
