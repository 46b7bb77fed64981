// core::NetworkWatcher: follows the machine's underlay network (addresses, default routes) and
// reports each settled change once, so that the service can make its connections anew instead
// of waiting for them to time out.
#pragma once

#include <functional>

#include "runtime/network_change.h"

namespace core {

class NetworkWatcher {
 public:
  // Called on the watcher's own thread, once a burst of events has settled, with what changed.
  using Callback = std::function<void(const NetworkChange& change)>;

  virtual ~NetworkWatcher() = default;
  // Takes the first look and starts following. False when the system gives no way to follow
  // the network (logged; the service goes on without it).
  virtual bool start() = 0;
};

}  // namespace core
