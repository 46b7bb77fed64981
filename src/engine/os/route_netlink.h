// skiffen::os::RouteNetlink: one rtnetlink socket (libnl-route-3) for an adapter's link
// settings, addresses and routes, bound to the network namespace it was opened in.
#pragma once

#include <netlink/socket.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/owned.h"

struct rtnl_link;

namespace skiffen::os {

class RouteNetlink {
 public:
  // Route protocol number that marks the routes this program adds, so that they can be
  // told from everyone else's and removed.
  static constexpr std::uint8_t kRouteProtocol = 117;
  static constexpr std::uint32_t kRouteMetric = 100;

  // Opens the socket in the calling thread's network namespace; throws SysException.
  RouteNetlink();
  ~RouteNetlink();
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  // Operations return 0 on success or a negative libnl error code (ErrorText tells it).
  // `address` holds 4 (AF_INET) or 16 (AF_INET6) bytes in network order.
  int LinkIndex(const std::string& name, int* index);
  int SetMtu(int index, std::uint32_t mtu);
  int SetUp(int index);
  // An address that exists already counts as added.
  int AddAddress(int index, int family, const void* address, std::uint8_t prefixLength);
  int DeleteAddress(int index, int family, const void* address, std::uint8_t prefixLength);
  // Deletes every address of the link; returns how many deletions failed (each is logged).
  int DeleteAllAddresses(int index);
  // On-link route with our protocol number and metric. Adding a route that exists and
  // deleting one that is gone count as success.
  int AddRoute(int index, int family, const void* destination, std::uint8_t prefixLength);
  int DeleteRoute(int index, int family, const void* destination, std::uint8_t prefixLength);

  static std::string ErrorText(int error);

 private:
  // Asks the kernel to change one setting of a link: `set` (a libnl setter) writes `value`
  // into an otherwise empty change.
  int ChangeLink(int index, void (*set)(rtnl_link*, unsigned int), unsigned int value);
  int UpdateRoute(int index, int family, const void* destination, std::uint8_t prefixLength,
                  bool add);

  std::mutex mutex_;  // libnl sockets are not thread-safe
  core::Owned<nl_sock, nl_socket_free> socket_;
};

}  // namespace skiffen::os
