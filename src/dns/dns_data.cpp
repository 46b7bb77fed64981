/*
 * Stores the DNS tables and answers look-ups with copies, so callers keep no reference into a
 * locked container. Gateway names live in two maps that mirror each other, gateway to names and
 * name to gateways; appendNameLocked fills both, and removeGateway and the eviction in
 * learnGatewayName take names out of both. Names learnt from answers are also tracked in learnt_,
 * ordered by last use, with learntByName_ pointing at its nodes. findGateway joins a name's
 * gateways with the links that are up. The JSON methods report the same tables.
 */
#include "dns/dns_data.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dns/host_name.h"

namespace core {

namespace {

// Gate for names entering the tables; source only labels the log line. The callers run it before
// taking a lock, so a refused name costs no locking and changes nothing.
bool acceptName(const std::string& name, const char* source) {
  if (HostName::isValid(name)) return true;
  spdlog::warn("DnsData: {} name refused, not a host name: \"{}\"", source,
               HostName::printable(name));
  return false;
}

}  // namespace

std::size_t GwInfoHash::operator()(const GwInfo& gw) const noexcept {
  const std::uint64_t h1 = std::hash<std::string>{}(gw.ip);
  const std::uint64_t h2 = std::hash<std::string>{}(gw.id);
  // The shifts of h1 make the result depend on which string is the ip and which the id; a plain h1
  // ^ h2 would be 0 whenever both were equal. It uses the same two fields as GwInfo's operator==,
  // so equal keys hash alike.
  return static_cast<std::size_t>(h1 ^ (h2 + 0x9e3779b9ULL + (h1 << 6) + (h1 >> 2)));
}

// --- staticRoutes -------------------------------------------------------------------------

void DnsData::setStaticRoutes(std::vector<StaticRoute> routes) {
  core::MutexLock lock(staticRoutesMutex_);
  staticRoutes_ = std::move(routes);
}

std::vector<StaticRoute> DnsData::staticRoutes() const {
  core::MutexLock lock(staticRoutesMutex_);
  return staticRoutes_;
}

bool DnsData::staticRoutesContain(const std::string& ipv4) const {
  core::MutexLock lock(staticRoutesMutex_);
  for (const StaticRoute& route : staticRoutes_) {
    if (route.contains(ipv4)) return true;
  }
  return false;
}

void DnsData::clearStaticRoutes() {
  core::MutexLock lock(staticRoutesMutex_);
  staticRoutes_.clear();
}

// --- gatewayLinks -------------------------------------------------------------------------

void DnsData::setGatewayLink(const std::string& linkId, const std::string& address) {
  core::MutexLock lock(gatewayLinksMutex_);
  // A link id has one address, so setting it again overwrites the old one. Several links may share
  // an address, which is why look-ups by address scan the values.
  gatewayLinks_[linkId] = address;
}

bool DnsData::hasGatewayLink(const std::string& linkId) const {
  core::MutexLock lock(gatewayLinksMutex_);
  return gatewayLinks_.count(linkId) != 0;
}

bool DnsData::removeGatewayLink(const std::string& linkId) {
  core::MutexLock lock(gatewayLinksMutex_);
  return gatewayLinks_.erase(linkId) != 0;
}

bool DnsData::isLinkedGateway(const std::string& address) const {
  core::MutexLock lock(gatewayLinksMutex_);
  for (const auto& entry : gatewayLinks_) {
    if (entry.second == address) return true;
  }
  return false;
}

std::vector<std::string> DnsData::linksToGateway(const std::string& address) const {
  std::vector<std::string> links;
  core::MutexLock lock(gatewayLinksMutex_);
  for (const auto& entry : gatewayLinks_) {
    if (entry.second == address) links.push_back(entry.first);
  }
  return links;
}

// keep runs with the gatewayLinks mutex held, so it must not call the gatewayLinks operations of
// this class, nor take a mutex that comes earlier in the lock order.
void DnsData::pruneGatewayLinks(const std::function<bool(const std::string&)>& keep) {
  core::MutexLock lock(gatewayLinksMutex_);
  for (auto it = gatewayLinks_.begin(); it != gatewayLinks_.end();) {
    if (keep(it->second)) {
      ++it;
    } else {
      // erase returns the next entry; advancing the erased iterator instead would be undefined.
      it = gatewayLinks_.erase(it);
    }
  }
}

void DnsData::forEachGatewayLink(
    const std::function<void(const std::string&, const std::string&)>& fn) const {
  // The loop keeps the temporary copy alive to its end. Links set or removed meanwhile, even by fn
  // itself, do not alter what is visited.
  for (const auto& entry : gatewayLinks()) fn(entry.first, entry.second);
}

std::unordered_map<std::string, std::string> DnsData::gatewayLinks() const {
  core::MutexLock lock(gatewayLinksMutex_);
  return gatewayLinks_;
}

void DnsData::clearGatewayLinks() {
  core::MutexLock lock(gatewayLinksMutex_);
  gatewayLinks_.clear();
}

// --- serverHostnames ----------------------------------------------------------------------

void DnsData::setServerHostnames(const std::unordered_map<std::string, HostAddresses>& hosts) {
  // The new table is built before locking, so readers are held up only for the swap and see either
  // the old table or the new one whole. If every name is refused, the table ends up empty.
  std::unordered_map<std::string, HostAddresses> accepted;
  for (const auto& entry : hosts) {
    if (acceptName(entry.first, "controller host")) accepted.insert(entry);
  }
  core::MutexLock lock(serverHostnamesMutex_);
  serverHostnames_ = std::move(accepted);
}

std::optional<DnsData::HostAddresses> DnsData::findServerHostname(const std::string& name) const {
  core::MutexLock lock(serverHostnamesMutex_);
  const auto it = serverHostnames_.find(name);
  if (it == serverHostnames_.end()) return std::nullopt;
  return it->second;
}

bool DnsData::hasServerHostnames() const {
  core::MutexLock lock(serverHostnamesMutex_);
  return !serverHostnames_.empty();
}

std::unordered_map<std::string, DnsData::HostAddresses> DnsData::serverHostnames() const {
  core::MutexLock lock(serverHostnamesMutex_);
  return serverHostnames_;
}

void DnsData::clearServerHostnames() {
  core::MutexLock lock(serverHostnamesMutex_);
  serverHostnames_.clear();
}

// --- hostnameGateways and gatewayDomains --------------------------------------------------

bool DnsData::hasHostnamePattern(const std::string& pattern) const {
  core::MutexLock lock(hostnameGatewaysMutex_);
  return hostnameGateways_.count(pattern) != 0;
}

bool DnsData::hostnameGatewaysEmpty() const {
  core::MutexLock lock(hostnameGatewaysMutex_);
  return hostnameGateways_.empty();
}

std::vector<HostInfo> DnsData::hostsForPattern(const std::string& pattern) const {
  core::MutexLock mapLock(hostnameGatewaysMutex_);
  const auto it = hostnameGateways_.find(pattern);
  if (it == hostnameGateways_.end()) return {};
  // The map's mutex stays held while the list is copied, so the key cannot be erased and its
  // HostList destroyed under this lock.
  core::MutexLock listLock(it->second->mutex);
  return it->second->hosts;
}

// Joins the pattern's hosts with the up links by overlay address. pattern must be a key exactly as
// stored; no wildcard matching happens here. out is left untouched when false is returned.
bool DnsData::findGateway(const std::string& pattern, HostInfo& out) const {
  core::MutexLock mapLock(hostnameGatewaysMutex_);
  const auto it = hostnameGateways_.find(pattern);
  if (it == hostnameGateways_.end()) return false;
  core::MutexLock listLock(it->second->mutex);
  core::MutexLock linksLock(gatewayLinksMutex_);
  bool found = false;
  for (const HostInfo& host : it->second->hosts) {
    for (const auto& link : gatewayLinks_) {
      if (link.second == host.ip) {
        // The search goes on after a match, so a later host overwrites an earlier one: with hosts
        // A, B, C and links to A and B, the result is B.
        out = host;
        found = true;
      }
    }
  }
  return found;
}

bool DnsData::patternServedBy(const std::string& pattern, const GwInfo& gw) const {
  core::MutexLock mapLock(hostnameGatewaysMutex_);
  const auto it = hostnameGateways_.find(pattern);
  if (it == hostnameGateways_.end()) return false;
  core::MutexLock listLock(it->second->mutex);
  for (const HostInfo& host : it->second->hosts) {
    if (host == gw) return true;
  }
  return false;
}

bool DnsData::isKnownGateway(const GwInfo& gw) const {
  core::MutexLock lock(gatewayDomainsMutex_);
  return gatewayDomains_.count(gw) != 0;
}

std::vector<GwInfo> DnsData::knownGateways() const {
  std::vector<GwInfo> gateways;
  core::MutexLock lock(gatewayDomainsMutex_);
  for (const auto& entry : gatewayDomains_) gateways.push_back(entry.first);
  return gateways;
}

std::vector<std::string> DnsData::gatewayDomainNames(const GwInfo& gw) const {
  core::MutexLock mapLock(gatewayDomainsMutex_);
  const auto it = gatewayDomains_.find(gw);
  if (it == gatewayDomains_.end()) return {};
  core::MutexLock listLock(it->second->mutex);
  return it->second->domains;
}

// Writes one gateway and name pair into both maps, without checking for duplicates or grammar;
// callers do that where they need it.
void DnsData::appendNameLocked(const HostInfo& g, const std::string& name) {
  GwDomainsPtr& domains = gatewayDomains_[g.gwInfo()];
  if (!domains) {
    domains = std::make_shared<GwDomains>();
    // The flags are taken only when the entry is made. If g comes again with isSuffixed changed,
    // useSuffix here keeps its first value, while the HostInfo appended below carries the new one.
    domains->tunnel = g.isTunnel;
    domains->useSuffix = g.isSuffixed;
  }
  core::MutexLock listLock(domains->mutex);
  domains->domains.push_back(name);
  core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
  HostListPtr& hosts = hostnameGateways_[name];
  if (!hosts) hosts = std::make_shared<HostList>();
  core::MutexLock hostsLock(hosts->mutex);
  hosts->hosts.push_back(g);
}

bool DnsData::addGatewayName(const HostInfo& g, const std::string& name) {
  if (!acceptName(name, "gateway domain")) return false;
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  // A name the controller hands out is no longer a learnt one that may be given up.
  const auto learnt = learntByName_.find(name);
  // Only the learnt bookkeeping goes: the gateway it was learnt for stays in the name's host list
  // and g is appended after it. The list node is erased first, because erasing the map entry
  // destroys the iterator that finds it.
  if (learnt != learntByName_.end()) {
    learnt_.erase(learnt->second);
    learntByName_.erase(learnt);
  }
  appendNameLocked(g, name);
  return true;
}

bool DnsData::learnGatewayName(const HostInfo& h, const std::string& target,
                               std::vector<std::string>* dropped) {
  if (!acceptName(target, "learnt target")) return false;
  // Every change of hostnameGateways holds the gatewayDomains mutex, so the look-up stays
  // true until the append below.
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  {
    core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
    if (hostnameGateways_.count(target) != 0) {
      // Learnt again: the name is in use, so it is given up last.
      const auto learnt = learntByName_.find(target);
      // splice moves the node to the back without invalidating iterators, so the one in
      // learntByName_ stays right.
      if (learnt != learntByName_.end()) learnt_.splice(learnt_.end(), learnt_, learnt->second);
      return false;
    }
  }
  // A loop, because the bound may have been lowered: with 5 learnt names and a bound of 3, three
  // are given up, leaving 2, and the new one makes 3.
  while (learnt_.size() >= maxLearntNames_) {
    // A copy, since pop_front destroys the node while gw and name are still needed below.
    const auto [gw, name] = learnt_.front();
    learntByName_.erase(name);
    learnt_.pop_front();
    const auto domains = gatewayDomains_.find(gw);
    if (domains != gatewayDomains_.end()) {
      // Released before appendNameLocked, which may lock this same list when h is the gateway
      // losing the name. The gateway's entry stays even if its list becomes empty, so it remains
      // known.
      core::MutexLock listLock(domains->second->mutex);
      auto& list = domains->second->domains;
      list.erase(std::remove(list.begin(), list.end(), name), list.end());
    }
    {
      core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
      // Dropping the whole key loses no other gateway: a learnt name has just the host it was
      // learnt for, as addGatewayName ends its learnt status before adding another.
      hostnameGateways_.erase(name);
    }
    if (dropped != nullptr) dropped->push_back(name);
  }
  appendNameLocked(h, target);
  learnt_.emplace_back(h.gwInfo(), target);
  // Points at the node just appended; list iterators survive changes to other nodes, so it holds
  // until this node is erased.
  learntByName_[target] = std::prev(learnt_.end());
  return true;
}

void DnsData::setMaxLearntNames(std::size_t maximum) {
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  // With a bound of 0 the loop in learnGatewayName would go on to read the front of an empty list.
  maxLearntNames_ = std::max<std::size_t>(maximum, 1);
}

std::size_t DnsData::learntNameCount() const {
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  return learnt_.size();
}

bool DnsData::removeGateway(const GwInfo& g, bool dropEmptyNames) {
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  const auto it = gatewayDomains_.find(g);
  if (it == gatewayDomains_.end()) return false;
  // Keeps the GwDomains alive past the erase from gatewayDomains_ at the end; otherwise its mutex
  // would be destroyed while listLock still holds it.
  const GwDomainsPtr domains = it->second;
  core::MutexLock listLock(domains->mutex);
  core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
  for (const std::string& name : domains->domains) {
    const auto hostsIt = hostnameGateways_.find(name);
    // A name listed twice may already have been dropped on its first turn.
    if (hostsIt == hostnameGateways_.end()) continue;
    bool empty = false;
    {
      // The inner block ends this lock before the key is erased, since the erase can destroy the
      // HostList together with its mutex.
      core::MutexLock hostsLock(hostsIt->second->mutex);
      auto& hosts = hostsIt->second->hosts;
      hosts.erase(std::remove(hosts.begin(), hosts.end(), g), hosts.end());
      empty = hosts.empty();
    }
    if (empty && dropEmptyNames) hostnameGateways_.erase(hostsIt);
  }
  for (auto learnt = learnt_.begin(); learnt != learnt_.end();) {
    if (learnt->first == g) {
      // The map entry goes first, because its key is read from the list node erased next.
      learntByName_.erase(learnt->second);
      learnt = learnt_.erase(learnt);
    } else {
      ++learnt;
    }
  }
  gatewayDomains_.erase(it);
  return true;
}

void DnsData::clearGateways() {
  core::MutexLock domainsLock(gatewayDomainsMutex_);
  // Both mutexes are held across the clearing, so no reader of either map finds one emptied and
  // the other still filled once it holds both.
  core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
  gatewayDomains_.clear();
  hostnameGateways_.clear();
  learnt_.clear();
  learntByName_.clear();
}

std::vector<DnsDomain> DnsData::collectDomains() const {
  std::vector<DnsDomain> list;
  {
    // The block releases this mutex before serverHostnames is locked, as those two are never held
    // together. A name served by two gateways appears twice in the list.
    core::MutexLock mapLock(gatewayDomainsMutex_);
    for (const auto& entry : gatewayDomains_) {
      core::MutexLock listLock(entry.second->mutex);
      for (const std::string& name : entry.second->domains) {
        list.push_back(DnsDomain{name, entry.second->useSuffix});
      }
    }
  }
  core::MutexLock lock(serverHostnamesMutex_);
  for (const auto& entry : serverHostnames_) list.push_back(DnsDomain{entry.first, false});
  return list;
}

bool DnsData::servesEveryName() const {
  core::MutexLock mapLock(gatewayDomainsMutex_);
  for (const auto& entry : gatewayDomains_) {
    core::MutexLock listLock(entry.second->mutex);
    for (const std::string& name : entry.second->domains) {
      // Only the bare "*" counts; a pattern such as "*.example" does not.
      if (name == "*") return true;
    }
  }
  return false;
}

Json::Value DnsData::settingsJson() const {
  Json::Value result;
  core::MutexLock mapLock(gatewayDomainsMutex_);
  for (const auto& entry : gatewayDomains_) {
    Json::Value domains(Json::arrayValue);
    {
      core::MutexLock listLock(entry.second->mutex);
      for (const std::string& name : entry.second->domains) {
        core::MutexLock hostnamesLock(hostnameGatewaysMutex_);
        const auto it = hostnameGateways_.find(name);
        if (it == hostnameGateways_.end()) continue;
        core::MutexLock hostsLock(it->second->mutex);
        for (const HostInfo& host : it->second->hosts) {
          // A name's list may hold other gateways, which are reported under their own entry. The
          // flags written below come from this HostInfo, not from the gateway's GwDomains.
          if (!(host == entry.first)) continue;
          Json::Value item(Json::objectValue);
          item["hostname"] = name;
          item["isTunnel"] = host.isTunnel;
          item["isSuffixed"] = host.isSuffixed;
          domains.append(item);
        }
      }
    }
    if (domains.empty()) continue;
    Json::Value gateway(Json::objectValue);
    gateway["ip"] = entry.first.ip;
    gateway["domains"] = domains;
    // The first append creates the "settings" array, so with no gateway to report the result stays
    // JSON null.
    result["settings"].append(gateway);
  }
  return result;
}

Json::Value DnsData::compatibilityJson() const {
  Json::Value result(Json::objectValue);
  // Set to null first so that the key is present even with no host names; the first append turns
  // it into an array.
  result["compatibility"] = Json::Value();
  core::MutexLock lock(serverHostnamesMutex_);
  for (const auto& entry : serverHostnames_) {
    Json::Value item(Json::objectValue);
    item["name"] = entry.first;
    item["ip"] = entry.second.first;
    item["ipv6"] = entry.second.second;
    result["compatibility"].append(item);
  }
  return result;
}

Json::Value DnsData::connectedGatewaysJson() const {
  Json::Value result(Json::objectValue);
  // As in compatibilityJson, the key is present with a null value when no link is up.
  result["connected_gw"] = Json::Value();
  core::MutexLock lock(gatewayLinksMutex_);
  for (const auto& entry : gatewayLinks_) {
    Json::Value item(Json::objectValue);
    item["link"] = entry.first;
    item["gw"] = entry.second;
    result["connected_gw"].append(item);
  }
  return result;
}

}  // namespace core
