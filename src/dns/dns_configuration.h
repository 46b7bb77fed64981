// core::IDnsConfiguration: keeps the system resolver pointed at our local resolver for the
// organisation's domain names while the device is logged in, and puts it back afterwards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace core {

// One name handed to the system resolver. useSuffix: the name is a suffix domain of its
// gateway (also a search domain); names from the controller's host-name list carry false.
struct DnsDomain {
  std::string name;
  bool useSuffix = false;

  bool operator==(const DnsDomain& other) const {
    return name == other.name && useSuffix == other.useSuffix;
  }
};

// Every public operation is serialised by the object's own mutex, so the DNS module's worker
// and the query handler's threads may call it at any time. Lock order: the query handler's
// mutex (when held) before this one; no DnsData lock is held while calling in. The virtual
// hooks run with that mutex held and must not call the public operations.
class IDnsConfiguration {
 public:
  IDnsConfiguration() = default;
  virtual ~IDnsConfiguration() = default;

  IDnsConfiguration(const IDnsConfiguration&) = delete;
  IDnsConfiguration& operator=(const IDnsConfiguration&) = delete;

  // Applies a new list of names: flush first when asked; when names were applied, restore and
  // forget them; take the new list; when it is not empty, configure. Configured afterwards.
  void setDomains(const std::vector<DnsDomain>& domains, bool flushFirst);
  // When configured: flush, restore, forget the names; not configured afterwards.
  void disable();
  // Adds the names learnt from gateways' answers and takes out the learnt names given up,
  // applying the result once.
  void updateDomains(const std::vector<DnsDomain>& added, const std::vector<std::string>& removed);
  // Flushes the system resolver's cache.
  void flush();
  // The tunnel device was made again after it was lost. Settings the system resolver kept on
  // the old device went with it: while configured with names, they are applied again.
  void deviceRemade();

  // The tunnel's IPv4 address, where our resolver listens (set by the query handler).
  void setLocalAddress(const std::string& address);
  std::string localAddress() const;
  // The overlay DNS server address of the login ("dnsServerAddress"); kept for the back ends.
  void setDnsServerAddress(const std::string& address);
  // The static IPv4 and IPv6 subnets of mapped answers (set by the query handler).
  void setStaticIpv4Subnet(std::uint32_t networkHostOrder, int prefixLength);
  void setStaticIpv6Subnet(const std::array<std::uint16_t, 8>& network, int prefixLength);

  // Whether the system resolver can be configured at all on this machine.
  bool isSupported();
  // Whether, while configured, every query of the machine reaches our resolver (a resolver
  // without per-domain routing, such as a plain resolv.conf), not only the organisation's names.
  bool receivesEveryQuery();
  // While every query reaches our resolver: the name servers the machine had before, in their
  // order, to which names outside the organisation belong. Empty otherwise or when it had none.
  std::vector<std::string> originalServers();
  // Run once at the module's start: finds out what the system offers (and repairs what an
  // earlier run left behind).
  void checkSupport();
  // The Dns settings may have changed: a back end that reads them takes the new ones, putting
  // back what the old one applied and applying the names with the new one.
  void reloadSettings();
  // The tunnel address and mask kept from the last login, handed over at the module's start.
  void storedAddress(const std::string& address, const std::string& mask);

  // Why the names the system resolver is to send to our resolver are not in effect: "" when
  // they are, or when none are wanted.
  std::string applyFailure() const;

  bool isConfigured() const { return configured_; }
  std::vector<DnsDomain> domains() const;

 protected:
  // Back-end hooks, called with mutex_ held.
  virtual void doFlush() = 0;
  virtual void configure() = 0;
  virtual void restore() = 0;
  virtual void afterAdd(const DnsDomain& domain) = 0;
  // After updateDomains changed the list; by default afterAdd for each added name.
  virtual void afterUpdate(const std::vector<DnsDomain>& added,
                           const std::vector<std::string>& removed) {
    (void)removed;
    for (const DnsDomain& domain : added) afterAdd(domain);
  }
  virtual std::vector<std::string> doOriginalServers() { return {}; }
  // Applies the names again after deviceRemade (only while configured with names). Nothing by
  // default: settings that do not live on the device outlast it.
  virtual void reapply() {}
  virtual bool doIsSupported() { return true; }
  virtual bool doReceivesEveryQuery() { return false; }
  virtual void doCheckSupport() {}
  virtual void doReloadSettings() {}
  virtual void onDnsServerAddress(const std::string& address) { (void)address; }
  virtual std::string doApplyFailure() const { return std::string(); }
  // Whether configure replaces what was applied before, so that a new list of names needs no
  // restore first (which would put the system's settings back for a moment).
  virtual bool configureReplaces() const { return false; }
  virtual void onStoredAddress(const std::string& address, const std::string& mask) {
    (void)address;
    (void)mask;
  }

  // Guards every member below and serialises the hooks.
  mutable std::mutex mutex_;
  std::string localAddress_;
  std::vector<DnsDomain> domains_;
  std::uint32_t staticIpv4Network_ = 0;
  int staticIpv4Prefix_ = 0;
  std::array<std::uint16_t, 8> staticIpv6Network_{};
  int staticIpv6Prefix_ = 0;

 private:
  std::atomic<bool> configured_{false};
};

}  // namespace core
