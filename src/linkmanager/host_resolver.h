// core::HostResolver: resolves host names to IPv4 addresses on a thread of its own, so that a
// slow name server never holds up the thread that asks (LinkManager's worker).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/annotated_mutex.h"

namespace core {

class HostResolver {
 public:
  // Gives the dotted IPv4 text of a host name, or empty text when it has none.
  using Lookup = std::function<std::string(const std::string& host)>;
  // Receives the address of a resolved name (never called for a name without one).
  using Done = std::function<void(const std::string& address)>;

  // At most `capacity` names wait; a name asked beyond that is dropped (and logged).
  explicit HostResolver(Lookup lookup, std::size_t capacity = 64);
  // Drops the names still waiting and joins the thread once the lookup under way returns.
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Queues the name; `done` runs on the resolver's thread when it yields an address. False when
  // the queue is full or the resolver stops.
  bool resolve(const std::string& host, Done done);
  // Stops taking names and waits for the thread (also done by the destructor).
  void stop();

 private:
  struct Job {
    std::string host;
    Done done;
  };
  void run();

  const Lookup lookup_;
  const std::size_t capacity_;
  // Guards jobs_ and stopping_; never held while a lookup or a `done` runs.
  core::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace core
