// A system-resolver configuration for tests that changes nothing on the machine and records
// what the DNS code asked of it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dns/dns_configuration.h"

namespace testsupport {

class RecordingDnsConfiguration : public core::IDnsConfiguration {
 public:
  int flushes() const { return flushes_; }
  int configures() const { return configures_; }
  // Names handed over one by one (learnt from answers).
  std::vector<std::string> added() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return added_;
  }
  // Whether every query of the machine is to reach the resolver.
  std::atomic<bool> everyQuery{false};

 protected:
  void doFlush() override { ++flushes_; }
  void configure() override { ++configures_; }
  void restore() override {}
  void afterAdd(const core::DnsDomain& domain) override {
    std::lock_guard<std::mutex> lock(recordMutex_);
    added_.push_back(domain.name);
  }
  bool doReceivesEveryQuery() override { return everyQuery; }

 private:
  std::atomic<int> flushes_{0};
  std::atomic<int> configures_{0};
  mutable std::mutex recordMutex_;  // guards added_
  std::vector<std::string> added_;
};

}  // namespace testsupport
