/*
 * Turns link, address and route changes into rtnetlink requests through libnl, one kernel exchange
 * at a time. The methods that use the socket hold the one mutex across their exchanges, because
 * requests and replies share that socket. Request objects are built first from raw address bytes
 * and kept in owning wrappers, so early returns release them. Link changes meet in ChangeLink and
 * route changes in UpdateRoute. Errors pass through as negative libnl codes, except where the
 * wanted state already holds.
 */
#include "engine/os/route_netlink.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <memory>

#include "engine/engine_log.h"
#include "runtime/owned.h"
#include "runtime/sys_exception.h"

namespace skiffen::os {

namespace {

using OwnedAddress = core::Owned<nl_addr, nl_addr_put>;
using OwnedInterfaceAddress = core::Owned<rtnl_addr, rtnl_addr_put>;
using OwnedLink = core::Owned<rtnl_link, rtnl_link_put>;
using OwnedRoute = core::Owned<rtnl_route, rtnl_route_put>;
using OwnedCache = core::Owned<nl_cache, nl_cache_free>;

// Any family other than AF_INET is read as 16 bytes, so `bytes` must be that long. Returns null
// when libnl cannot build the address, which callers report as -NLE_NOMEM.
OwnedAddress BuildAddress(int family, const void* bytes, std::uint8_t prefixLength) {
  const unsigned size = family == AF_INET ? 4 : 16;
  OwnedAddress address(nl_addr_build(family, bytes, size));
  if (address) nl_addr_set_prefixlen(address.get(), prefixLength);
  return address;
}

OwnedInterfaceAddress BuildInterfaceAddress(int index, int family, const void* bytes,
                                            std::uint8_t prefixLength) {
  auto local = BuildAddress(family, bytes, prefixLength);
  if (!local) return nullptr;
  OwnedInterfaceAddress address(rtnl_addr_alloc());
  if (!address) return nullptr;
  rtnl_addr_set_ifindex(address.get(), index);
  // The entry takes its own reference to the local address, so ours may be dropped on return.
  if (rtnl_addr_set_local(address.get(), local.get()) != 0) return nullptr;
  rtnl_addr_set_prefixlen(address.get(), prefixLength);
  return address;
}

}  // namespace

// If connecting fails, the exception leaves the constructor and the already built socket_ member
// frees the socket.
RouteNetlink::RouteNetlink() : socket_(nl_socket_alloc()) {
  if (!socket_) throw SKIFFEN_EXCEPTION("Failed to allocate a netlink socket");
  const int error = nl_connect(socket_.get(), NETLINK_ROUTE);
  if (error < 0) {
    throw SKIFFEN_EXCEPTION_NOERR("Failed to connect the route netlink socket: " +
                                  ErrorText(error));
  }
}

RouteNetlink::~RouteNetlink() = default;

std::string RouteNetlink::ErrorText(int error) { return nl_geterror(error); }

int RouteNetlink::LinkIndex(const std::string& name, int* index) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtnl_link* raw = nullptr;
  // Index 0 tells libnl to look the link up by name. On failure `*index` is left untouched.
  const int error = rtnl_link_get_kernel(socket_.get(), 0, name.c_str(), &raw);
  if (error < 0) return error;
  OwnedLink link(raw);
  *index = rtnl_link_get_ifindex(link.get());
  return 0;
}

// Takes no lock itself: ChangeLink locks mutex_, which is not recursive.
int RouteNetlink::SetMtu(int index, std::uint32_t mtu) {
  return ChangeLink(index, rtnl_link_set_mtu, mtu);
}

// The libnl setter adds flags to the change, so IFF_UP is raised and the link's other flags stay
// as they are.
int RouteNetlink::SetUp(int index) { return ChangeLink(index, rtnl_link_set_flags, IFF_UP); }

int RouteNetlink::ChangeLink(int index, void (*set)(rtnl_link*, unsigned int), unsigned int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtnl_link* raw = nullptr;
  // The null name makes this a lookup by index. The lock is held on to the change below, so no
  // other request comes between them on this socket.
  int error = rtnl_link_get_kernel(socket_.get(), index, nullptr, &raw);
  if (error < 0) return error;
  OwnedLink link(raw);
  OwnedLink change(rtnl_link_alloc());
  if (!change) return -NLE_NOMEM;
  set(change.get(), value);
  return rtnl_link_change(socket_.get(), link.get(), change.get(), 0);
}

int RouteNetlink::AddAddress(int index, int family, const void* address,
                             std::uint8_t prefixLength) {
  auto entry = BuildInterfaceAddress(index, family, address, prefixLength);
  if (!entry) return -NLE_NOMEM;
  // A tunnel address is ours alone: duplicate address detection would only hold it back
  // as tentative.
  if (family == AF_INET6) rtnl_addr_set_flags(entry.get(), IFA_F_NODAD);
  std::lock_guard<std::mutex> lock(mutex_);
  const int error = rtnl_addr_add(socket_.get(), entry.get(), 0);
  return error == -NLE_EXIST ? 0 : error;
}

// Unlike DeleteRoute, an address that is already gone comes back as an error here.
int RouteNetlink::DeleteAddress(int index, int family, const void* address,
                                std::uint8_t prefixLength) {
  auto entry = BuildInterfaceAddress(index, family, address, prefixLength);
  if (!entry) return -NLE_NOMEM;
  std::lock_guard<std::mutex> lock(mutex_);
  return rtnl_addr_delete(socket_.get(), entry.get(), 0);
}

int RouteNetlink::DeleteAllAddresses(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  nl_cache* raw = nullptr;
  // The dump covers the addresses of all links in the namespace, of both families, hence the index
  // check in the loop.
  int error = rtnl_addr_alloc_cache(socket_.get(), &raw);
  if (error < 0) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::RouteNetlink::DeleteAllAddresses",
                "Failed to read the addresses of interface {}: {}", index, ErrorText(error));
    // A failed dump counts as one failure, so that 0 still means nothing went wrong.
    return 1;
  }
  OwnedCache cache(raw);
  int failures = 0;
  for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr;
       object = nl_cache_get_next(object)) {
    // Borrowed from the cache, which frees it. Deleting in the kernel does not change this
    // snapshot, so the walk stays valid.
    auto* address = reinterpret_cast<rtnl_addr*>(object);
    if (rtnl_addr_get_ifindex(address) != index) continue;
    error = rtnl_addr_delete(socket_.get(), address, 0);
    // Deleting a primary IPv4 address takes its secondaries with it.
    if (error < 0 && error != -NLE_NOADDR && error != -NLE_OBJ_NOTFOUND) {
      ++failures;
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::RouteNetlink::DeleteAllAddresses",
                  "Failed to delete an address of interface {}: {}", index, ErrorText(error));
    }
  }
  return failures;
}

int RouteNetlink::AddRoute(int index, int family, const void* destination,
                           std::uint8_t prefixLength) {
  return UpdateRoute(index, family, destination, prefixLength, true);
}

int RouteNetlink::DeleteRoute(int index, int family, const void* destination,
                              std::uint8_t prefixLength) {
  return UpdateRoute(index, family, destination, prefixLength, false);
}

// Adding and deleting build the same route, so a delete names the same table, protocol and metric
// that the add used.
int RouteNetlink::UpdateRoute(int index, int family, const void* destination,
                              std::uint8_t prefixLength, bool add) {
  auto dst = BuildAddress(family, destination, prefixLength);
  OwnedRoute route(rtnl_route_alloc());
  // Held raw because the route takes it over below; until then each early exit must free it by
  // hand.
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  if (!dst || !route || hop == nullptr) {
    if (hop != nullptr) rtnl_route_nh_free(hop);
    return -NLE_NOMEM;
  }
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
  rtnl_route_set_dst(route.get(), dst.get());
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  // An IPv4 route without a gateway reaches its destinations directly on the link, which is what
  // link scope says; IPv6 routes use universe scope.
  rtnl_route_set_scope(route.get(), family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  rtnl_route_set_protocol(route.get(), kRouteProtocol);
  rtnl_route_set_priority(route.get(), kRouteMetric);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_route_nh_set_ifindex(hop, index);
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop from here
  std::lock_guard<std::mutex> lock(mutex_);
  if (add) {
    // With NLM_F_EXCL the kernel reports an existing route instead of replacing it, and that
    // answer becomes 0.
    const int error = rtnl_route_add(socket_.get(), route.get(), NLM_F_EXCL);
    return error == -NLE_EXIST ? 0 : error;
  }
  const int error = rtnl_route_delete(socket_.get(), route.get(), 0);
  return error == -NLE_OBJ_NOTFOUND ? 0 : error;
}

}  // namespace skiffen::os
