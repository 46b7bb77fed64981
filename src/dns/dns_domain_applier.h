// core::DnsDomainApplier: hands the names learnt from gateway answers (and the learnt names
// given up again) to the system resolver's configuration on a thread of its own, a batch at a
// time, so that the query handler never waits for the system resolver (resolvectl can take
// a while) while it holds its lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_configuration.h"

namespace core {

class DnsDomainApplier {
 public:
  explicit DnsDomainApplier(IDnsConfiguration& configuration);
  // Applies nothing more; what is still queued is dropped.
  ~DnsDomainApplier();
  DnsDomainApplier(const DnsDomainApplier&) = delete;
  DnsDomainApplier& operator=(const DnsDomainApplier&) = delete;

  // Queue a name to add, or the name of a learnt one to take out again; they are applied
  // together with whatever else is queued by then.
  void add(const DnsDomain& domain);
  void remove(const std::string& name);
  // Drops what is queued and not yet applied (a logout).
  void discard();
  // Waits until everything queued before the call has been applied (tests, orderly stops).
  void drain();
  // Batches applied so far.
  size_t batches() const;

 private:
  void loop();

  IDnsConfiguration& configuration_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::vector<DnsDomain> added_;
  std::vector<std::string> removed_;
  bool stop_ = false;
  bool applying_ = false;
  size_t batches_ = 0;
  std::thread thread_;
};

}  // namespace core
