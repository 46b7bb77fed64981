// core::os::LinuxNetworkWatcher: the network watcher over rtnetlink (libnl-route-3). It listens
// to the link, address and route groups; events only mark the network as changed, and once they
// have been quiet for the settling time (or have gone on for the longest wait) it reads the
// addresses and routes afresh and reports the difference to its last look, when there is one.
// Its thread sleeps in poll while the network is quiet; stop wakes it through an eventfd.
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
    // ... or, at the latest, this long after its first event.
    std::chrono::milliseconds longest{3000};
  };

  LinuxNetworkWatcher(Options options, Callback callback);
  ~LinuxNetworkWatcher() override;  // stops and joins the thread
  LinuxNetworkWatcher(const LinuxNetworkWatcher&) = delete;
  LinuxNetworkWatcher& operator=(const LinuxNetworkWatcher&) = delete;

  // The sockets belong to the network namespace of the calling thread.
  bool start() override;

  // The underlay as the kernel has it now (a dump through `socket`); none when it cannot be
  // read.
  static std::optional<NetworkSnapshot> read(nl_sock* socket, const NetworkFilter& filter);

 private:
  void run();
  // Reads what the event socket holds; true when anything came (or the kernel dropped events).
  bool drainEvents();
  // Reads the network and reports what changed since the last look; `sinceMs` (steady clock)
  // is when the burst's first event came.
  void compare(std::int64_t sinceMs);

  const Options options_;
  const Callback callback_;
  Owned<nl_sock, nl_socket_free> events_;  // subscribed to the groups
  Owned<nl_sock, nl_socket_free> dumps_;   // asks for the dumps
  int wakeFd_ = -1;                        // eventfd: stop
  std::optional<NetworkSnapshot> last_;    // touched by start, then the thread only
  std::thread thread_;
};

}  // namespace core::os
