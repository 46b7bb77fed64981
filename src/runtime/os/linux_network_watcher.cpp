/*
 * Turns rtnetlink events into reports of network changes, over two sockets: events arrive on
 * events_, tables are dumped through dumps_. start sets up both, takes a first look and then hands
 * the state to the thread in run. There drainEvents passes messages through onEvent to
 * onEventObject, which patches defaultRoutes_ or sets routesLost_; beyond that an event only
 * starts or prolongs a burst. When the burst is due, compare takes a new snapshot through
 * readWith, sets it against last_ and calls the callback. This state needs no lock, because start
 * is done with it before the thread begins.
 */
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

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/os/linux_network_info.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace core::os {

namespace {

using WatcherCache = Owned<nl_cache, nl_cache_free>;

// The kernel's event queue for the socket: a burst of route changes (a full routing table
// arriving, say) must not overflow it; an overflow still counts as a change.
constexpr int kEventBufferBytes = 1 << 20;

// Gives an empty string for a null address, a length that does not fit its family, or a family
// inet_ntop does not know. The length is checked because inet_ntop takes no input size: it reads 4
// bytes for IPv4 and 16 for IPv6, so a shorter address would be read past its end.
std::string addressText(nl_addr* address) {
  if (!address) return "";
  const int family = nl_addr_get_family(address);
  const unsigned length = nl_addr_get_len(address);
  if ((family == AF_INET && length != 4) || (family == AF_INET6 && length != 16)) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, nl_addr_get_binary_addr(address), text, sizeof text)) return "";
  return text;
}

NetworkSnapshot::Route routeRecord(rtnl_route* route) {
  nl_addr* dst = rtnl_route_get_dst(route);
  NetworkSnapshot::Route record;
  record.family = rtnl_route_get_family(route);
  record.table = rtnl_route_get_table(route);
  // A route without a destination counts as prefix length 0, the mark by which onEventObject and
  // dumpDefaultRoutes recognise a default route.
  record.dstLength = dst ? nl_addr_get_prefixlen(dst) : 0;
  record.protocol = rtnl_route_get_protocol(route);
  record.type = rtnl_route_get_type(route);
  record.priority = rtnl_route_get_priority(route);
  // Only the first next hop is recorded: a multipath route over interfaces 2 and 3 is kept as a
  // route over 2 when that hop comes first. A route without next hops leaves index and gateway at
  // the record's initial values.
  if (rtnl_route_get_nnexthops(route) > 0) {
    rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
    record.index = rtnl_route_nh_get_ifindex(hop);
    record.gateway = addressText(rtnl_route_nh_get_gateway(hop));
  }
  return record;
}

// The kernel's key of a route (a replace takes the place of the route with the same key).
bool sameKey(const NetworkSnapshot::Route& a, const NetworkSnapshot::Route& b) {
  // The destination can be left out because the records compared here are default routes;
  // onEventObject and dumpDefaultRoutes drop the others first.
  return a.family == b.family && a.table == b.table && a.priority == b.priority;
}

bool sameRoute(const NetworkSnapshot::Route& a, const NetworkSnapshot::Route& b) {
  // Interface, gateway and type tell apart routes that share a key. The protocol is not compared,
  // so records that differ only there count as one route.
  return sameKey(a, b) && a.index == b.index && a.gateway == b.gateway && a.type == b.type;
}

// What one event asks of the watcher.
struct EventContext {
  // Both pointers borrow members of the watcher for the duration of one nl_msg_parse call. The
  // message type travels along because the parsed object alone does not say whether it was added
  // or removed.
  std::vector<NetworkSnapshot::Route>* routes;
  bool* routesLost;
  int messageType;
  bool replace;
};

void onEventObject(nl_object* object, void* argument) {
  auto* context = static_cast<EventContext*>(argument);
  const int type = context->messageType;
  if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
    const NetworkSnapshot::Route record = routeRecord(reinterpret_cast<rtnl_route*>(object));
    if (record.dstLength != 0) return;  // only default routes are kept
    auto& routes = *context->routes;
    // Suppose the list holds a default route over interface 2 with priority 100, and a new one
    // over interface 3 with the same family, table and priority arrives. With the replace flag the
    // old one is erased and only the new one stays; without it both stay. An exact repeat is
    // erased and appended again, so events that repeat what a dump already showed make no
    // duplicates.
    routes.erase(
        std::remove_if(routes.begin(), routes.end(),
                       [&](const NetworkSnapshot::Route& r) {
                         return sameRoute(r, record) ||
                                (type == RTM_NEWROUTE && context->replace && sameKey(r, record));
                       }),
        routes.end());
    // For a removal the erase above was all; removing a route that is not in the list changes
    // nothing.
    if (type == RTM_NEWROUTE) routes.push_back(record);
    return;
  }
  // The kernel takes an interface's routes away with its addresses or with the interface,
  // without telling: an event of an interface that carries a default route has them read again.
  int index = 0;
  if (type == RTM_NEWLINK || type == RTM_DELLINK) {
    index = rtnl_link_get_ifindex(reinterpret_cast<rtnl_link*>(object));
  } else if (type == RTM_NEWADDR || type == RTM_DELADDR) {
    index = rtnl_addr_get_ifindex(reinterpret_cast<rtnl_addr*>(object));
  }
  // Only the flag is set here and compare does the dump later, so a burst of such events costs one
  // dump. Events of other interfaces leave the routes alone but still lead to a new look.
  for (const NetworkSnapshot::Route& route : *context->routes) {
    if (route.index == index) *context->routesLost = true;
  }
}

}  // namespace

LinuxNetworkWatcher::LinuxNetworkWatcher(Options options, Callback callback)
    : options_(std::move(options)), callback_(std::move(callback)) {}

LinuxNetworkWatcher::~LinuxNetworkWatcher() {
  // The listener goes first: it writes to a copied descriptor number, which must not be used once
  // lookFd_ is closed below.
  if (lookFd_ >= 0) NetworkPath::setRemotesListener(nullptr);
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      spdlog::error("NetworkWatcher: cannot wake the watcher to stop it: {}", std::strerror(errno));
    }
    thread_.join();
  }
  // Closed only after the join, since run polls both descriptors until it returns.
  if (wakeFd_ >= 0) close(wakeFd_);
  if (lookFd_ >= 0) close(lookFd_);
}

// On failure a message is logged and false returned, with no thread started and no listener
// installed; whatever was opened until then is released with the object.
bool LinuxNetworkWatcher::start() {
  events_.reset(nl_socket_alloc());
  dumps_.reset(nl_socket_alloc());
  if (!events_ || !dumps_) {
    spdlog::error("NetworkWatcher: no netlink socket, changes of the network are not followed");
    return false;
  }
  // Multicast events do not answer a request of this socket, so libnl's check of expected sequence
  // numbers would reject them.
  nl_socket_disable_seq_check(events_.get());
  // Each step runs only if the one before succeeded, so the message below names the first error.
  int error = nl_connect(events_.get(), NETLINK_ROUTE);
  if (error >= 0) {
    error =
        nl_socket_add_memberships(events_.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                  RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
  }
  // Non-blocking, so that drainEvents cannot hang once the queue is empty. The dump socket stays
  // blocking, as a dump has to wait for its answer.
  if (error >= 0) error = nl_socket_set_nonblocking(events_.get());
  // A socket of its own keeps the answers to dumps apart from the events, which would otherwise
  // both pass through onEvent.
  if (error >= 0) error = nl_connect(dumps_.get(), NETLINK_ROUTE);
  if (error < 0) {
    spdlog::error(
        "NetworkWatcher: cannot follow rtnetlink, changes of the network are not "
        "followed: {}",
        nl_geterror(error));
    return false;
  }
  // Needs the connected socket from above. A refusal is not fatal: a smaller queue overflows
  // sooner, and drainEvents recovers from that with a fresh dump.
  if (nl_socket_set_buffer_size(events_.get(), kEventBufferBytes, 0) < 0) {
    spdlog::debug("NetworkWatcher: the event buffer keeps its default size");
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  lookFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || lookFd_ < 0) {
    spdlog::error("NetworkWatcher: no eventfd, changes of the network are not followed: {}",
                  std::strerror(errno));
    return false;
  }
  // The connections' paths are checked against the kernel's routes from now on.
  NetworkPath::setRouteLookup(&LinuxNetworkInfo::routeTo);
  nl_socket_modify_cb(events_.get(), NL_CB_VALID, NL_CB_CUSTOM, &LinuxNetworkWatcher::onEvent,
                      this);
  // Subscribed before this first look: a change between the two is seen as an event.
  if (std::optional<DefaultRoutes> routes = dumpDefaultRoutes(dumps_.get())) {
    defaultRoutes_ = std::move(*routes);
    last_ = readWith(dumps_.get(), defaultRoutes_, options_.filter);
  }
  // Captures the descriptor's number rather than the watcher. Several writes before the thread
  // reads add up in the eventfd's counter and cause one look; a write before the thread exists
  // waits there for it.
  NetworkPath::setRemotesListener([fd = lookFd_] {
    const std::uint64_t one = 1;
    // A failed write loses one look; the next event or remote brings it.
    (void)!write(fd, &one, sizeof one);
  });
  // Started last: from here on last_, defaultRoutes_ and routesLost_ belong to the thread.
  thread_ = std::thread(&LinuxNetworkWatcher::run, this);
  spdlog::debug("NetworkWatcher: following the machine's addresses and default routes");
  return true;
}

// A complete look that depends on no watcher's state. It is not free of effects, though: readWith
// also hands the snapshot to NetworkPath.
std::optional<NetworkSnapshot> LinuxNetworkWatcher::read(nl_sock* socket,
                                                         const NetworkFilter& filter) {
  const std::optional<DefaultRoutes> routes = dumpDefaultRoutes(socket);
  if (!routes) return std::nullopt;
  return readWith(socket, *routes, filter);
}

std::optional<LinuxNetworkWatcher::DefaultRoutes> LinuxNetworkWatcher::dumpDefaultRoutes(
    nl_sock* socket) {
  nl_cache* raw = nullptr;
  const int error = rtnl_route_alloc_cache(socket, AF_UNSPEC, 0, &raw);
  // Taken over before the error is checked, so each return path frees the cache.
  WatcherCache routes(raw);
  if (error < 0) {
    spdlog::warn("NetworkWatcher: cannot read the routes: {}", nl_geterror(error));
    return std::nullopt;
  }
  DefaultRoutes list;
  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    const NetworkSnapshot::Route record = routeRecord(reinterpret_cast<rtnl_route*>(o));
    if (record.dstLength == 0) list.push_back(record);
  }
  return list;
}

std::optional<NetworkSnapshot> LinuxNetworkWatcher::readWith(nl_sock* socket,
                                                             const DefaultRoutes& routes,
                                                             const NetworkFilter& filter) {
  nl_cache* raw = nullptr;
  int error = rtnl_link_alloc_cache(socket, AF_UNSPEC, &raw);
  WatcherCache links(raw);
  // Cleared because links now owns the first cache: if the second dump is skipped or fails,
  // addresses would otherwise take the same pointer and free it twice.
  raw = nullptr;
  if (error >= 0) error = rtnl_addr_alloc_cache(socket, &raw);
  WatcherCache addresses(raw);
  if (error < 0) {
    spdlog::warn("NetworkWatcher: cannot read the network: {}", nl_geterror(error));
    return std::nullopt;
  }

  std::vector<NetworkSnapshot::Interface> interfaceList;
  for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    const char* name = rtnl_link_get_name(link);
    // The name is copied as text, since the libnl objects go away with their cache at the end of
    // this method.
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
  // The interfaces the service's remote addresses are reached through count too.
  std::set<int> routed;
  // A remote without an answer adds no interface. The look-ups are made anew at each look because
  // a changed route can lead to the same remote through another interface.
  for (const std::string& remote : NetworkPath::remotes()) {
    if (const std::optional<RouteAnswer> answer = LinuxNetworkInfo::routeTo(remote, "")) {
      routed.insert(answer->interfaceIndex);
    }
  }
  NetworkSnapshot snapshot =
      NetworkSnapshot::build(interfaceList, addressList, routes, filter, routed);
  // Done at each look, changed or not, and before compare calls the callback, so NetworkPath
  // already has the new network when the change is handled.
  NetworkPath::setNetwork(snapshot);
  return snapshot;
}

// Called by libnl from within nl_recvmsgs_default in drainEvents, hence on the watcher's thread;
// that is why it may change the default routes without a lock.
int LinuxNetworkWatcher::onEvent(nl_msg* message, void* self) {
  auto* watcher = static_cast<LinuxNetworkWatcher*>(self);
  const nlmsghdr* header = nlmsg_hdr(message);
  EventContext context{&watcher->defaultRoutes_, &watcher->routesLost_, header->nlmsg_type,
                       (header->nlmsg_flags & NLM_F_REPLACE) != 0};
  nl_msg_parse(message, &onEventObject, &context);
  return NL_OK;
}

bool LinuxNetworkWatcher::drainEvents() {
  bool any = false;
  for (;;) {
    // One call may handle several messages, each of which reaches onEvent before it returns.
    const int got = nl_recvmsgs_default(events_.get());
    if (got >= 0) {
      // libnl answers 0 both for a message read and for none waiting: the socket says which.
      pollfd fd{nl_socket_get_fd(events_.get()), POLLIN, 0};
      any = true;
      if (poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLERR))) return any;
      continue;
    }
    if (got == -NLE_AGAIN) return any;
    if (got == -NLE_INTR) continue;
    // Events were lost (the queue overflowed) or could not be read: what they said is read
    // afresh, the routes with it.
    routesLost_ = true;
    // libnl turns the kernel's ENOBUFS, the sign of an overflowed queue, into NLE_NOMEM. That case
    // is expected under load and gets no warning.
    if (got != -NLE_NOMEM) {
      spdlog::warn("NetworkWatcher: reading events failed: {}", nl_geterror(got));
    }
    return true;
  }
}

// Returns when told to stop, and also when poll fails or the event socket closes; after that no
// change is reported, and the destructor still joins the thread.
void LinuxNetworkWatcher::run() {
  nameThisThread("netwatch");
  using SteadyClock = std::chrono::steady_clock;
  // While events wait to settle: the first one's time and the latest one's.
  std::optional<SteadyClock::time_point> first;
  // Has a meaning only while first holds a value.
  SteadyClock::time_point latest;
  // The last report: the next one waits the shortest interval after it.
  SteadyClock::time_point reported = SteadyClock::now() - options_.shortestInterval;
  pollfd fds[3] = {
      {nl_socket_get_fd(events_.get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}, {lookFd_, POLLIN, 0}};
  for (;;) {
    int timeoutMs = -1;  // quiet network: sleep until an event or the stop
    if (first) {
      // With the default options, a first event at 0 ms and the latest at 200 ms are due at 700
      // ms. If events keep coming until 2900 ms, the longest wait wins with 3000 instead of 3400.
      // A last report at 100 ms would move the first case to 1100 ms.
      const auto due = std::max(std::min(latest + options_.settle, *first + options_.longest),
                                reported + options_.shortestInterval);
      // The cast cuts off fractions: with 0.6 ms left it gives 0, and poll would return at once
      // again and again. The added 1 makes it sleep past the due time.
      timeoutMs = static_cast<int>(std::max<std::int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now()).count() +
              1));
    }
    fds[0].revents = fds[1].revents = fds[2].revents = 0;
    const int ready = poll(fds, 3, timeoutMs);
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
    bool look = false;
    if (fds[2].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading sets the eventfd's counter back to zero; otherwise poll would report it ready
      // forever. The global read is named with :: because the class has a static read of its own.
      look = ::read(lookFd_, &count, sizeof count) > 0;
    }
    if (((fds[0].revents & (POLLIN | POLLERR)) && drainEvents()) || look) {
      latest = SteadyClock::now();
      if (!first) first = latest;
    }
    if (!first) continue;
    const auto now = SteadyClock::now();
    // poll may have woken for a new event before the burst is due, so the conditions behind the
    // time-out are checked again against the present time.
    if (now < latest + options_.settle && now < *first + options_.longest) continue;
    if (now < reported + options_.shortestInterval) continue;
    const std::int64_t sinceMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(first->time_since_epoch()).count();
    // Emptied before the look, so an event that arrives during compare starts a burst of its own
    // and is not lost.
    first.reset();
    // A look that found no difference or failed does not delay the next report.
    if (compare(sinceMs)) reported = SteadyClock::now();
  }
}

bool LinuxNetworkWatcher::compare(std::int64_t sinceMs) {
  // The flag is cleared only after a successful dump, so a failed one is tried again at the next
  // look. Events still queued that the dump already reflects do no harm when applied later.
  if (routesLost_) {
    std::optional<DefaultRoutes> routes = dumpDefaultRoutes(dumps_.get());
    if (!routes) return false;  // logged; the next event reads again
    defaultRoutes_ = std::move(*routes);
    routesLost_ = false;
  }
  std::optional<NetworkSnapshot> now = readWith(dumps_.get(), defaultRoutes_, options_.filter);
  if (!now) return false;  // logged; the next event reads again
  // The first look in start failed, so there is nothing to compare with; this one becomes the base
  // for the next.
  if (!last_) {
    last_ = std::move(now);
    return false;
  }
  NetworkChange change = NetworkChange::between(*last_, *now);
  change.sinceMs = sinceMs;
  // Replaced before the callback runs and whatever its outcome, so the same change is not reported
  // twice.
  last_ = std::move(now);
  if (change.empty()) return false;
  try {
    // An exception must not leave the thread's function, as that would end the process. A failed
    // callback still counts as a report and starts the shortest interval.
    callback_(change);
  } catch (const std::exception& e) {
    spdlog::error("NetworkWatcher: handling a change of the network failed: {}",
                  skiffen::ReasonText(e));
  }
  return true;
}

}  // namespace core::os
