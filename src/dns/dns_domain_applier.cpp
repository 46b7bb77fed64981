/*
 * Callers queue names under one mutex, and a single worker thread swaps both queues out as a batch
 * and calls updateDomains with the mutex released, so queuing does not wait for that call. One
 * condition variable serves both directions: it wakes the worker for new work or a stop, and drain
 * when a batch has ended.
 */
#include "dns/dns_domain_applier.h"
#include "runtime/sys_exception.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace core {

// thread_ is declared last in the class, so the mutex, queues and flags exist before loop starts
// to use them.
DnsDomainApplier::DnsDomainApplier(IDnsConfiguration& configuration)
    : configuration_(configuration), thread_(&DnsDomainApplier::loop, this) {}

DnsDomainApplier::~DnsDomainApplier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DnsDomainApplier::add(const DnsDomain& domain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A name queued for removal and learnt again before the batch ran stays.
    removed_.erase(std::remove(removed_.begin(), removed_.end(), domain.name), removed_.end());
    added_.push_back(domain);
  }
  wake_.notify_all();
}

void DnsDomainApplier::remove(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto queued = std::remove_if(added_.begin(), added_.end(),
                                       [&name](const DnsDomain& d) { return d.name == name; });
    if (queued != added_.end()) {
      // Never applied: nothing to take out.
      added_.erase(queued, added_.end());
      return;
    }
    removed_.push_back(name);
  }
  wake_.notify_all();
}

void DnsDomainApplier::discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  added_.clear();
  removed_.clear();
}

void DnsDomainApplier::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return stop_ || (added_.empty() && removed_.empty() && !applying_); });
}

size_t DnsDomainApplier::batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

void DnsDomainApplier::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !added_.empty() || !removed_.empty(); });
    if (stop_) return;
    std::vector<DnsDomain> added;
    std::vector<std::string> removed;
    added.swap(added_);
    removed.swap(removed_);
    // The swap has emptied both queues, so only this flag keeps drain waiting until the batch has
    // been handed over.
    applying_ = true;
    lock.unlock();
    // An exception leaving a thread function ends the process. A failed batch is logged, not
    // queued again, and still counted in batches_.
    try {
      configuration_.updateDomains(added, removed);
    } catch (const std::exception& e) {
      spdlog::error("DNS configure: learnt names not applied: {}", skiffen::ReasonText(e));
    }
    lock.lock();
    applying_ = false;
    ++batches_;
    wake_.notify_all();
  }
}

}  // namespace core
