/*
 * Runs the back-end hooks for the system resolver under mutex_, so that they execute one at a time
 * and find domains_ and the address settings stable. setDomains, updateDomains and disable edit
 * domains_ and call the hooks in a fixed order; setLocalAddress and the subnet setters only store
 * values, and most other operations pass through to one hook. configured_ is raised by setDomains
 * and lowered by disable, and it decides whether disable and deviceRemade do anything.
 */
#include "dns/dns_configuration.h"

#include <algorithm>

namespace core {

void IDnsConfiguration::setDomains(const std::vector<DnsDomain>& domains, bool flushFirst) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flushFirst) doFlush();
  if (!domains_.empty()) {
    // With a and b applied and c as the new list, restore is skipped if configure replaces the old
    // settings. With an empty new list it must run, because configure is not called below and
    // nothing else would undo a and b.
    if (domains.empty() || !configureReplaces()) restore();
    domains_.clear();
  }
  domains_ = domains;
  if (!domains_.empty()) configure();
  // Set for an empty list too, so a later disable still flushes and restores.
  configured_ = true;
}

void IDnsConfiguration::disable() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!configured_) return;
  doFlush();
  restore();
  domains_.clear();
  configured_ = false;
}

void IDnsConfiguration::updateDomains(const std::vector<DnsDomain>& added,
                                      const std::vector<std::string>& removed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (added.empty() && removed.empty()) return;
  for (const std::string& name : removed) {
    // Matches on the name alone, so every entry of that name goes, whatever its useSuffix. Removal
    // precedes the insert: a name in both lists ends up present.
    domains_.erase(std::remove_if(domains_.begin(), domains_.end(),
                                  [&name](const DnsDomain& d) { return d.name == name; }),
                   domains_.end());
  }
  domains_.insert(domains_.end(), added.begin(), added.end());
  afterUpdate(added, removed);
}

std::vector<std::string> IDnsConfiguration::originalServers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return doOriginalServers();
}

void IDnsConfiguration::deviceRemade() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (configured_ && !domains_.empty()) reapply();
}

void IDnsConfiguration::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  doFlush();
}

void IDnsConfiguration::setLocalAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  localAddress_ = address;
}

std::string IDnsConfiguration::localAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localAddress_;
}

void IDnsConfiguration::setDnsServerAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  onDnsServerAddress(address);
}

void IDnsConfiguration::setStaticIpv4Subnet(std::uint32_t networkHostOrder, int prefixLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  staticIpv4Network_ = networkHostOrder;
  staticIpv4Prefix_ = prefixLength;
}

void IDnsConfiguration::setStaticIpv6Subnet(const std::array<std::uint16_t, 8>& network,
                                            int prefixLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  staticIpv6Network_ = network;
  staticIpv6Prefix_ = prefixLength;
}

bool IDnsConfiguration::isSupported() {
  std::lock_guard<std::mutex> lock(mutex_);
  return doIsSupported();
}

bool IDnsConfiguration::receivesEveryQuery() {
  std::lock_guard<std::mutex> lock(mutex_);
  return doReceivesEveryQuery();
}

void IDnsConfiguration::checkSupport() {
  std::lock_guard<std::mutex> lock(mutex_);
  doCheckSupport();
}

void IDnsConfiguration::reloadSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  doReloadSettings();
}

void IDnsConfiguration::storedAddress(const std::string& address, const std::string& mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  onStoredAddress(address, mask);
}

std::string IDnsConfiguration::applyFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return doApplyFailure();
}

std::vector<DnsDomain> IDnsConfiguration::domains() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return domains_;
}

}  // namespace core
