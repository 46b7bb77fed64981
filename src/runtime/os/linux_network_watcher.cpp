#include "runtime/os/linux_network_watcher.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/thread_name.h"

namespace core::os {

namespace {

using WatcherCache = Owned<nl_cache, nl_cache_free>;

// The kernel's event queue for the socket: a burst of route changes (a full routing table
// arriving, say) must not overflow it; an overflow still counts as a change.
constexpr int kEventBufferBytes = 1 << 20;

std::string addressText(nl_addr* address) {
  if (!address) return "";
  const int family = nl_addr_get_family(address);
  const unsigned length = nl_addr_get_len(address);
  if ((family == AF_INET && length != 4) || (family == AF_INET6 && length != 16)) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, nl_addr_get_binary_addr(address), text, sizeof text)) return "";
  return text;
}

}  // namespace

LinuxNetworkWatcher::LinuxNetworkWatcher(Options options, Callback callback)
    : options_(std::move(options)), callback_(std::move(callback)) {}

LinuxNetworkWatcher::~LinuxNetworkWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      spdlog::error("NetworkWatcher: cannot wake the watcher to stop it: {}", std::strerror(errno));
    }
    thread_.join();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool LinuxNetworkWatcher::start() {
  events_.reset(nl_socket_alloc());
  dumps_.reset(nl_socket_alloc());
  if (!events_ || !dumps_) {
    spdlog::error("NetworkWatcher: no netlink socket, changes of the network are not followed");
    return false;
  }
  nl_socket_disable_seq_check(events_.get());
  int error = nl_connect(events_.get(), NETLINK_ROUTE);
  if (error >= 0) {
    error =
        nl_socket_add_memberships(events_.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                  RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
  }
  if (error >= 0) error = nl_socket_set_nonblocking(events_.get());
  if (error >= 0) error = nl_connect(dumps_.get(), NETLINK_ROUTE);
  if (error < 0) {
    spdlog::error(
        "NetworkWatcher: cannot follow rtnetlink, changes of the network are not "
        "followed: {}",
        nl_geterror(error));
    return false;
  }
  if (nl_socket_set_buffer_size(events_.get(), kEventBufferBytes, 0) < 0) {
    spdlog::debug("NetworkWatcher: the event buffer keeps its default size");
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    spdlog::error("NetworkWatcher: no eventfd, changes of the network are not followed: {}",
                  std::strerror(errno));
    return false;
  }
  // Subscribed before this first look: a change between the two is seen as an event.
  last_ = read(dumps_.get(), options_.filter);
  thread_ = std::thread(&LinuxNetworkWatcher::run, this);
  spdlog::info("NetworkWatcher: following the machine's addresses and default routes");
  return true;
}

std::optional<NetworkSnapshot> LinuxNetworkWatcher::read(nl_sock* socket,
                                                         const NetworkFilter& filter) {
  nl_cache* raw = nullptr;
  int error = rtnl_link_alloc_cache(socket, AF_UNSPEC, &raw);
  WatcherCache links(raw);
  raw = nullptr;
  if (error >= 0) error = rtnl_addr_alloc_cache(socket, &raw);
  WatcherCache addresses(raw);
  raw = nullptr;
  if (error >= 0) error = rtnl_route_alloc_cache(socket, AF_UNSPEC, 0, &raw);
  WatcherCache routes(raw);
  if (error < 0) {
    spdlog::warn("NetworkWatcher: cannot read the network: {}", nl_geterror(error));
    return std::nullopt;
  }

  std::vector<NetworkSnapshot::Interface> interfaceList;
  for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    const char* name = rtnl_link_get_name(link);
    interfaceList.push_back(
        {rtnl_link_get_ifindex(link), name ? name : "", rtnl_link_get_flags(link)});
  }
  std::vector<NetworkSnapshot::Address> addressList;
  for (nl_object* o = nl_cache_get_first(addresses.get()); o; o = nl_cache_get_next(o)) {
    auto* address = reinterpret_cast<rtnl_addr*>(o);
    addressList.push_back({rtnl_addr_get_ifindex(address), rtnl_addr_get_family(address),
                           addressText(rtnl_addr_get_local(address)),
                           static_cast<unsigned>(rtnl_addr_get_scope(address)),
                           rtnl_addr_get_flags(address)});
  }
  std::vector<NetworkSnapshot::Route> routeList;
  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    nl_addr* dst = rtnl_route_get_dst(route);
    NetworkSnapshot::Route record;
    record.family = rtnl_route_get_family(route);
    record.table = rtnl_route_get_table(route);
    record.dstLength = dst ? nl_addr_get_prefixlen(dst) : 0;
    record.protocol = rtnl_route_get_protocol(route);
    record.type = rtnl_route_get_type(route);
    record.priority = rtnl_route_get_priority(route);
    if (rtnl_route_get_nnexthops(route) > 0) {
      rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
      record.index = rtnl_route_nh_get_ifindex(hop);
      record.gateway = addressText(rtnl_route_nh_get_gateway(hop));
    }
    routeList.push_back(record);
  }
  return NetworkSnapshot::build(interfaceList, addressList, routeList, filter);
}

bool LinuxNetworkWatcher::drainEvents() {
  const int fd = nl_socket_get_fd(events_.get());
  bool any = false;
  char buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {
      // Events were lost: what they said is read afresh anyway.
      any = true;
      continue;
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      spdlog::warn("NetworkWatcher: reading events failed: {}", std::strerror(errno));
    }
    return any;
  }
}

void LinuxNetworkWatcher::run() {
  nameThisThread("netwatch");
  using SteadyClock = std::chrono::steady_clock;
  // While events wait to settle: the first one's time and the latest one's.
  std::optional<SteadyClock::time_point> first;
  SteadyClock::time_point latest;
  pollfd fds[2] = {{nl_socket_get_fd(events_.get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int timeoutMs = -1;  // quiet network: sleep until an event or the stop
    if (first) {
      const auto due = std::min(latest + options_.settle, *first + options_.longest);
      timeoutMs = static_cast<int>(std::max<std::int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now()).count() +
              1));
    }
    fds[0].revents = fds[1].revents = 0;
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      spdlog::error(
          "NetworkWatcher: poll failed, changes of the network are no longer "
          "followed: {}",
          std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;  // stop
    if (fds[0].revents & (POLLHUP | POLLNVAL)) {
      spdlog::error(
          "NetworkWatcher: the event socket closed, changes of the network are no "
          "longer followed");
      return;
    }
    // An overflow shows as an error on the socket, which the read clears.
    if ((fds[0].revents & (POLLIN | POLLERR)) && drainEvents()) {
      latest = SteadyClock::now();
      if (!first) first = latest;
    }
    if (!first) continue;
    const auto now = SteadyClock::now();
    if (now < latest + options_.settle && now < *first + options_.longest) continue;
    const std::int64_t sinceMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(first->time_since_epoch()).count();
    first.reset();
    compare(sinceMs);
  }
}

void LinuxNetworkWatcher::compare(std::int64_t sinceMs) {
  std::optional<NetworkSnapshot> now = read(dumps_.get(), options_.filter);
  if (!now) return;  // logged; the next event reads again
  if (!last_) {
    last_ = std::move(now);
    return;
  }
  NetworkChange change = NetworkChange::between(*last_, *now);
  change.sinceMs = sinceMs;
  last_ = std::move(now);
  if (change.empty()) return;
  try {
    callback_(change);
  } catch (const std::exception& e) {
    spdlog::error("NetworkWatcher: handling a change of the network failed: {}", e.what());
  }
}

}  // namespace core::os
