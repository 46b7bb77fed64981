// core::os::LinuxNetworkWatcher: the network watcher over rtnetlink (libnl-route-3). It listens
// to the link, address and route groups. It reads every route once, at its start (and again
// only when the kernel dropped events); from then on it keeps the default routes from the route
// events themselves. Once a burst of events has been quiet for the settling time (or has gone on
// for the longest wait), and at least the shortest interval after its last report, it reads the
// interfaces and addresses (small), asks the kernel for the routes to the service's remote
// addresses (one look-up each), and reports the difference to its last look, when there is one:
// a change that was undone meanwhile is none. A remote address the service notes for the first
// time makes it look again the same way (its route may make another interface count). Its
// thread sleeps in poll while the network is quiet; stop wakes it through an eventfd.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <netlink/socket.h>

#include "runtime/network_watcher.h"
#include "runtime/owned.h"

namespace core::os {

class LinuxNetworkWatcher : public NetworkWatcher {
 public:
  struct Options {
    NetworkFilter filter;
    // A burst of events (a join of a wireless network brings several) is reported once it has
    // been quiet this long ...
    std::chrono::milliseconds settle{500};
    // ... or, at the latest, this long after its first event ...
    std::chrono::milliseconds longest{3000};
    // ... but never sooner than this after the last report: what changed meanwhile is reported
    // together.
    std::chrono::milliseconds shortestInterval{1000};
  };

  LinuxNetworkWatcher(Options options, Callback callback);
  ~LinuxNetworkWatcher() override;  // stops and joins the thread
  LinuxNetworkWatcher(const LinuxNetworkWatcher&) = delete;
  LinuxNetworkWatcher& operator=(const LinuxNetworkWatcher&) = delete;

  // The sockets belong to the network namespace of the calling thread.
  bool start() override;

  // The underlay as the kernel has it now (a dump of everything through `socket`); none when it
  // cannot be read.
  static std::optional<NetworkSnapshot> read(nl_sock* socket, const NetworkFilter& filter);

 private:
  using DefaultRoutes = std::vector<NetworkSnapshot::Route>;
  // Interfaces and addresses dumped through `socket`, and `routes`; false when they cannot be
  // read.
  static std::optional<NetworkSnapshot> readWith(nl_sock* socket, const DefaultRoutes& routes,
                                                 const NetworkFilter& filter);
  // Every default route of every table (the one full route dump).
  static std::optional<DefaultRoutes> dumpDefaultRoutes(nl_sock* socket);
  void run();
  // Reads what the event socket holds, keeping the default routes up to date; true when
  // anything came (or the kernel dropped events).
  bool drainEvents();
  static int onEvent(nl_msg* message, void* self);
  // Reads the network and reports what changed since the last look; `sinceMs` (steady clock)
  // is when the burst's first event came. True when it reported.
  bool compare(std::int64_t sinceMs);

  const Options options_;
  const Callback callback_;
  Owned<nl_sock, nl_socket_free> events_;  // subscribed to the groups
  Owned<nl_sock, nl_socket_free> dumps_;   // asks for the dumps
  int wakeFd_ = -1;                        // eventfd: stop
  int lookFd_ = -1;                        // eventfd: a new remote address, look again
  // Touched by start, then the thread only: the last look, the default routes as the events
  // left them, and whether events were lost (the routes are dumped again).
  std::optional<NetworkSnapshot> last_;
  DefaultRoutes defaultRoutes_;
  bool routesLost_ = false;
  std::thread thread_;
};

}  // namespace core::os
