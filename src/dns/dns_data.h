// core::DnsData: the DNS module's view of the organisation's DNS (gateways and the names they
// serve, the controller's own host names, address blocks behind gateways, links to gateways
// that are up), filled by the module's worker and read by the query handler's threads.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dns/dns_configuration.h"
#include "runtime/address_utils.h"
#include "runtime/annotated_mutex.h"

namespace core {

// The key of a DNS gateway: its overlay IPv4 address ("vexoIp") and device id ("deviceUuid").
struct GwInfo {
  std::string ip;
  std::string id;

  bool operator==(const GwInfo& other) const { return ip == other.ip && id == other.id; }
  bool operator!=(const GwInfo& other) const { return !(*this == other); }
};

struct GwInfoHash {
  std::size_t operator()(const GwInfo& gw) const noexcept;
};

// One gateway serving one name. Compared with another HostInfo or a GwInfo on ip and id only.
struct HostInfo {
  std::string ip;
  std::string id;
  bool isTunnel = false;
  bool isSuffixed = false;

  GwInfo gwInfo() const { return GwInfo{ip, id}; }
  bool operator==(const GwInfo& gw) const { return ip == gw.ip && id == gw.id; }
  bool operator==(const HostInfo& other) const { return ip == other.ip && id == other.id; }
};

// What one gateway serves: lower-cased names and patterns in order of arrival (duplicates
// kept), and the gateway's flags when the entry was made.
struct GwDomains {
  mutable core::Mutex mutex;
  std::vector<std::string> domains ABSL_GUARDED_BY(mutex);
  bool tunnel = false;
  bool useSuffix = false;
};

// One IPv4 block behind a gateway: address, prefix length, valid.
using StaticRoute = Cidr;

// Every container has its own mutex, taken for each access and never held while calling out
// of this class; every change of hostnameGateways or gatewayDomains holds the gatewayDomains
// mutex. All of them are taken after the query handler's mutex. Lock order, when
// several are held: gatewayDomains, then one GwDomains list, then hostnameGateways, then one
// host list, then gatewayLinks. serverHostnames and staticRoutes are never held with another.
// Names enter only through the operations below, which refuse (and log) any name that fails
// the host-name grammar (core::HostName).
class DnsData {
 public:
  // serverHostnames: name -> (IPv4 text, IPv6 text).
  using HostAddresses = std::pair<std::string, std::string>;

  DnsData() = default;
  DnsData(const DnsData&) = delete;
  DnsData& operator=(const DnsData&) = delete;

  // --- staticRoutes ---------------------------------------------------------------------
  void setStaticRoutes(std::vector<StaticRoute> routes);
  std::vector<StaticRoute> staticRoutes() const;
  // Whether the IPv4 text lies inside any static route.
  bool staticRoutesContain(const std::string& ipv4) const;
  void clearStaticRoutes();

  // --- gatewayLinks: link id -> gateway overlay address, for links that are up -----------
  void setGatewayLink(const std::string& linkId, const std::string& address);
  bool hasGatewayLink(const std::string& linkId) const;
  // True when the link was there.
  bool removeGatewayLink(const std::string& linkId);
  // Whether a link to a gateway with this overlay address is up (the address is a value).
  bool isLinkedGateway(const std::string& address) const;
  // Link ids of the up links to that address.
  std::vector<std::string> linksToGateway(const std::string& address) const;
  // Removes every entry whose address fails keep(address).
  void pruneGatewayLinks(const std::function<bool(const std::string& address)>& keep);
  // Calls fn(linkId, address) for each entry of a copy taken under the gatewayLinks mutex; no
  // lock is held while fn runs (it may send CBTs or call this class again).
  void forEachGatewayLink(
      const std::function<void(const std::string& linkId, const std::string& address)>& fn) const;
  std::unordered_map<std::string, std::string> gatewayLinks() const;
  void clearGatewayLinks();

  // --- serverHostnames ------------------------------------------------------------------
  // Replaces the table; names failing the grammar are logged and left out.
  void setServerHostnames(const std::unordered_map<std::string, HostAddresses>& hosts);
  // Exact, case-sensitive look-up.
  std::optional<HostAddresses> findServerHostname(const std::string& name) const;
  bool hasServerHostnames() const;
  std::unordered_map<std::string, HostAddresses> serverHostnames() const;
  void clearServerHostnames();

  // --- hostnameGateways and gatewayDomains ----------------------------------------------
  // Whether the name or pattern is a key of hostnameGateways (its list may be empty).
  bool hasHostnamePattern(const std::string& pattern) const;
  bool hostnameGatewaysEmpty() const;
  // A copy of the pattern's list (empty when the pattern is not a key).
  std::vector<HostInfo> hostsForPattern(const std::string& pattern) const;
  // The last HostInfo of the pattern's list whose gateway has an up link; false when none.
  bool findGateway(const std::string& pattern, HostInfo& out) const;
  // Whether the pattern's list holds a HostInfo with gw's ip and id.
  bool patternServedBy(const std::string& pattern, const GwInfo& gw) const;

  // Whether gatewayDomains holds the gateway (it is "known").
  bool isKnownGateway(const GwInfo& gw) const;
  std::vector<GwInfo> knownGateways() const;
  // A copy of the gateway's domains (empty when unknown).
  std::vector<std::string> gatewayDomainNames(const GwInfo& gw) const;

  // Appends name to the domains of gatewayDomains[g] (made with g's flags when new) and g to
  // hostnameGateways[name] (made when new). False, with nothing changed, when the name fails
  // the grammar.
  bool addGatewayName(const HostInfo& g, const std::string& name);
  // A name learnt from an answer (a CNAME, MX or SRV target): when target is not yet a key of
  // hostnameGateways, it is added for h and to h's domains, and true is returned. False when it
  // was a key already or fails the grammar (then nothing changes but a learnt name counting as
  // learnt now). At most maxLearntNames learnt names are kept: the one learnt longest ago is
  // given up for a new one and appended to dropped.
  bool learnGatewayName(const HostInfo& h, const std::string& target,
                        std::vector<std::string>* dropped = nullptr);
  // The bound of learnt names (at least 1); names over it are given up at the next learning.
  void setMaxLearntNames(std::size_t maximum);
  std::size_t learntNameCount() const;
  // Takes g out of gatewayDomains and out of the list of each of its names; names whose list
  // became empty are dropped when dropEmptyNames, else kept with an empty list. Returns
  // whether g was known.
  bool removeGateway(const GwInfo& g, bool dropEmptyNames);
  // Empties gatewayDomains, then hostnameGateways.
  void clearGateways();

  // One DnsDomain per domain of every gateway (flag = that gateway's useSuffix), then one per
  // name of serverHostnames (flag false).
  std::vector<DnsDomain> collectDomains() const;
  // Whether any gateway serves the name "*" (every name).
  bool servesEveryName() const;

  // Answers of the "dns_mapping" request for the types "settings", "compatibility" and
  // "connected_gw".
  Json::Value settingsJson() const;
  Json::Value compatibilityJson() const;
  Json::Value connectedGatewaysJson() const;

 private:
  struct HostList {
    mutable core::Mutex mutex;
    std::vector<HostInfo> hosts ABSL_GUARDED_BY(mutex);
  };
  using HostListPtr = std::shared_ptr<HostList>;
  using GwDomainsPtr = std::shared_ptr<GwDomains>;

  // Callers hold gatewayDomainsMutex_; takes the entry's list, then hostnameGateways, then
  // the name's host list.
  void appendNameLocked(const HostInfo& g, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(gatewayDomainsMutex_);

  // Declared in the lock order; a list's own mutex (GwDomains, HostList) comes right after
  // the mutex of the map that holds it.
  mutable core::Mutex gatewayDomainsMutex_;
  std::unordered_map<GwInfo, GwDomainsPtr, GwInfoHash> gatewayDomains_
      ABSL_GUARDED_BY(gatewayDomainsMutex_);
  // Learnt names, the one learnt longest ago first.
  std::list<std::pair<GwInfo, std::string>> learnt_ ABSL_GUARDED_BY(gatewayDomainsMutex_);
  std::unordered_map<std::string, std::list<std::pair<GwInfo, std::string>>::iterator> learntByName_
      ABSL_GUARDED_BY(gatewayDomainsMutex_);
  std::size_t maxLearntNames_ ABSL_GUARDED_BY(gatewayDomainsMutex_) = 1024;

  mutable core::Mutex hostnameGatewaysMutex_ ABSL_ACQUIRED_AFTER(gatewayDomainsMutex_);
  std::unordered_map<std::string, HostListPtr> hostnameGateways_
      ABSL_GUARDED_BY(hostnameGatewaysMutex_);

  mutable core::Mutex gatewayLinksMutex_ ABSL_ACQUIRED_AFTER(hostnameGatewaysMutex_);
  std::unordered_map<std::string, std::string> gatewayLinks_ ABSL_GUARDED_BY(gatewayLinksMutex_);

  mutable core::Mutex serverHostnamesMutex_;
  std::unordered_map<std::string, HostAddresses> serverHostnames_
      ABSL_GUARDED_BY(serverHostnamesMutex_);

  mutable core::Mutex staticRoutesMutex_;
  std::vector<StaticRoute> staticRoutes_ ABSL_GUARDED_BY(staticRoutesMutex_);
};

}  // namespace core
