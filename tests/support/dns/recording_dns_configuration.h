// A system-resolver configuration for tests that changes nothing on the machine and records
// what the DNS code asked of it.
#pragma once

#include <atomic>
#include <functional>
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
  // The machine's name servers before ours, handed out while everyQuery is set.
  void setOriginalServers(std::vector<std::string> servers) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    originals_ = std::move(servers);
  }
  // Batches of learnt names applied (updateDomains calls).
  int updates() const { return updates_; }
  // Times the names were applied again to a tunnel device made anew.
  int reapplies() const { return reapplies_; }
  // Called at the start of every batch, where a back end would run resolvectl: a test may
  // block it to show that the resolver does not wait for it.
  std::function<void()> onUpdate;

 protected:
  void doFlush() override { ++flushes_; }
  void configure() override { ++configures_; }
  void restore() override {}
  void reapply() override { ++reapplies_; }
  void afterAdd(const core::DnsDomain& domain) override {
    std::lock_guard<std::mutex> lock(recordMutex_);
    added_.push_back(domain.name);
  }
  bool doReceivesEveryQuery() override { return everyQuery; }
  std::vector<std::string> doOriginalServers() override {
    if (!everyQuery) return {};
    std::lock_guard<std::mutex> lock(recordMutex_);
    return originals_;
  }
  void afterUpdate(const std::vector<core::DnsDomain>& added,
                   const std::vector<std::string>& removed) override {
    if (onUpdate) onUpdate();
    ++updates_;
    core::IDnsConfiguration::afterUpdate(added, removed);
  }

 private:
  std::atomic<int> flushes_{0};
  std::atomic<int> configures_{0};
  std::atomic<int> updates_{0};
  std::atomic<int> reapplies_{0};
  std::vector<std::string> originals_;
  mutable std::mutex recordMutex_;  // guards added_
  std::vector<std::string> added_;
};

}  // namespace testsupport
