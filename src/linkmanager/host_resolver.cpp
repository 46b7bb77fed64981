/*
 * Looks names up one at a time on a thread of its own, so that resolve returns without waiting for
 * a lookup. Jobs run in the order queued, and the callback is called on that thread.
 */
#include "linkmanager/host_resolver.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace core {

HostResolver::HostResolver(Lookup lookup, std::size_t capacity)
    : lookup_(std::move(lookup)), capacity_(capacity), thread_([this] {
        nameThisThread("host-resolver");
        run();
      }) {}

HostResolver::~HostResolver() { stop(); }

bool HostResolver::resolve(const std::string& host, Done done) {
  {
    core::MutexLock lock(mutex_);
    if (stopping_) return false;
    if (jobs_.size() >= capacity_) {
      spdlog::warn("host resolver: {} names wait already; {} is not looked up", jobs_.size(), host);
      return false;
    }
    jobs_.push_back({host, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

// Waiting jobs are dropped without a callback; a lookup already running is finished first, as the
// join waits for it.
void HostResolver::stop() {
  {
    core::MutexLock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HostResolver::run() {
  for (;;) {
    Job job;
    {
      core::UniqueLock lock(mutex_);
      wake_.wait(lock.native(), [this] {
        mutex_.AssertHeld();
        return stopping_ || !jobs_.empty();
      });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so a slow lookup does not block resolve. An empty address
    // gives no callback, and a standard exception is logged and the loop goes on.
    try {
      const std::string address = lookup_(job.host);
      if (!address.empty() && job.done) job.done(address);
    } catch (const std::exception& e) {
      spdlog::warn("host resolver: looking up {} failed: {}", job.host, skiffen::ReasonText(e));
    }
  }
}

}  // namespace core
