// The rtnetlink backend of network reachability.
#include "platform/network/ReachabilityNetlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "platform/network/ReachabilityDelivery.h"

namespace platform {
namespace {

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A route socket, bound to the multicast groups given (none for plain requests).
Fd openRouteSocket(std::uint32_t groups) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return fd;
  // A kernel that stops answering must not hang the caller.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fd();
  return fd;
}

std::atomic<std::uint32_t> gSequence{1};

// Sends a request and passes every message of the answer to `visit` until the answer ends.
// False when the kernel could not be asked or did not answer; an error answer sets `error`.
bool request(nlmsghdr* message, const std::function<void(const nlmsghdr*)>& visit,
             int* error = nullptr) {
  Fd fd = openRouteSocket(0);
  if (!fd.valid()) return false;
  const std::uint32_t seq = gSequence.fetch_add(1);
  message->nlmsg_seq = seq;
  message->nlmsg_pid = 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return false;
  }
  const bool dump = (message->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    auto remaining = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error) *error = -e->error;
        return true;
      }
      visit(h);
      if (!dump) return true;
    }
  }
}

// ifindex -> whether the link is up and running.
std::optional<std::map<int, bool>> linkStates() {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } message{};
  message.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  message.header.nlmsg_type = RTM_GETLINK;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.info.ifi_family = AF_UNSPEC;
  std::map<int, bool> links;
  const bool ok = request(&message.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    links[info->ifi_index] =
        (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  });
  if (!ok) return std::nullopt;
  return links;
}

// What the kernel answers for the route to one address, as `ip route get` asks it: the routing
// rules are followed, so a route in another table chosen by a rule (as VPNs set up) counts.
struct RouteAnswer {
  unsigned char type = RTN_UNSPEC;
  unsigned int flags = 0;
  int outputLink = 0;
};

// Nothing when the kernel could not be asked; a type of RTN_UNSPEC when it has no route.
std::optional<RouteAnswer> lookUpRoute(const sockaddr_storage& address) {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } message{};
  message.header.nlmsg_type = RTM_GETROUTE;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.route.rtm_family = static_cast<unsigned char>(address.ss_family);
  const void* bytes = nullptr;
  std::size_t size = 0;
  if (address.ss_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    size = sizeof(in_addr);
  } else {
    bytes = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    size = sizeof(in6_addr);
  }
  message.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&message.header) +
                                              NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), bytes, size);
  message.header.nlmsg_len =
      NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))) + RTA_ALIGN(attribute->rta_len);

  RouteAnswer answer;
  int error = 0;
  const bool ok = request(
      &message.header,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
        answer.type = route->rtm_type;
        answer.flags = route->rtm_flags;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
            std::memcpy(&answer.outputLink, RTA_DATA(a), sizeof answer.outputLink);
          }
        }
      },
      &error);
  if (!ok) return std::nullopt;
  // An error answer (no route to the address) is a readable answer: no route.
  if (error != 0) return RouteAnswer{};
  return answer;
}

// Addresses of the public internet, one per family, whose routes stand for "a route to the
// internet". Any global unicast address would do: a route lookup sends nothing.
sockaddr_storage internetProbe(int family) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::1", &a.sin6_addr);
  }
  return storage;
}

// Whether the kernel would send traffic for the internet out of a link that is up, in either
// family.
std::optional<bool> hasInternetRoute() {
  std::optional<std::map<int, bool>> links;
  for (const int family : {AF_INET, AF_INET6}) {
    const auto answer = lookUpRoute(internetProbe(family));
    if (!answer) return std::nullopt;
    if (answer->type != RTN_UNICAST) continue;
    if ((answer->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) continue;
    if (!links) links = linkStates();
    if (!links) return std::nullopt;
    const auto it = links->find(answer->outputLink);
    if (it != links->end() && it->second) return true;
  }
  return false;
}

// The flags of the kernel's route to one address.
std::optional<ReachabilityFlags> routeFlags(const sockaddr_storage& address) {
  const auto answer = lookUpRoute(address);
  if (!answer) return std::nullopt;
  switch (answer->type) {
    case RTN_LOCAL:
      return kReachabilityFlagReachable | kReachabilityFlagIsLocalAddress |
             kReachabilityFlagIsDirect;
    case RTN_UNICAST:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
      return kReachabilityFlagReachable;
    default:
      return 0;
  }
}

bool isAllZero(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_UNSPECIFIED(&a6);
}

// What a scheduled handle listens to: links, addresses, routes and routing rules of both
// families.
constexpr std::uint32_t kWatchedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
    (1u << (RTNLGRP_IPV4_RULE - 1)) | (1u << (RTNLGRP_IPV6_RULE - 1));

class NetlinkReachability final : public DeliveringReachability {
 public:
  // No address: the internet.
  explicit NetlinkReachability(std::optional<sockaddr_storage> address) : address_(address) {}

  ~NetlinkReachability() override { unscheduleForDestruction(); }

  std::optional<ReachabilityFlags> flags() const override {
    if (address_) return routeFlags(*address_);
    auto route = hasInternetRoute();
    if (!route) return std::nullopt;
    return *route ? kReachabilityFlagReachable : 0;
  }

 protected:
  bool startWatching() override {
    auto watch = std::make_shared<Watch>();
    watch->notifications = openRouteSocket(kWatchedGroups);
    watch->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watch->notifications.valid() || !watch->stop.valid()) return false;
    // Notifications are drained without blocking.
    timeval none{0, 0};
    ::setsockopt(watch->notifications.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    watch_ = watch;
    auto queue = DispatchQueue::createSerial("platform.reachability.netlink");
    queue->async([watch, weak = std::weak_ptr<NetlinkReachability>(
                             std::static_pointer_cast<NetlinkReachability>(shared_from_this()))] {
      watchLoop(*watch, weak);
    });
    return true;
  }

  void stopWatching() override {
    if (!watch_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(watch_->stop.get(), &one, sizeof one);
    watch_.reset();
  }

 private:
  struct Watch {
    Fd notifications;
    Fd stop;
  };

  // Runs on the watch's own queue until told to stop: every batch of notifications leads to one
  // reading of the flags, which is delivered when it changed.
  static void watchLoop(Watch& watch, const std::weak_ptr<NetlinkReachability>& weak) {
    std::array<char, 16384> buffer;
    for (;;) {
      pollfd fds[2] = {{watch.notifications.get(), POLLIN, 0}, {watch.stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      for (;;) {
        const ssize_t n =
            ::recv(watch.notifications.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // An overrun (ENOBUFS) lost notifications; reading the flags below catches up anyway.
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        break;
      }
      auto self = weak.lock();
      if (!self) return;
      self->deliverIfChanged(self->flags());
    }
  }

  const std::optional<sockaddr_storage> address_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

std::shared_ptr<NetworkReachability> NetlinkReachabilityService::createWithName(
    std::string_view hostName) {
  if (hostName.empty()) return nullptr;
  return std::make_shared<NetlinkReachability>(std::nullopt);
}

std::shared_ptr<NetworkReachability> NetlinkReachabilityService::createWithAddress(
    const sockaddr* address) {
  if (address == nullptr) return nullptr;
  sockaddr_storage storage{};
  if (address->sa_family == AF_INET) {
    std::memcpy(&storage, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&storage, address, sizeof(sockaddr_in6));
  } else {
    return nullptr;
  }
  if (isAllZero(storage)) return std::make_shared<NetlinkReachability>(std::nullopt);
  return std::make_shared<NetlinkReachability>(storage);
}

}  // namespace platform
