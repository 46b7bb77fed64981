#include "runtime/network_change.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace core {

namespace {

std::atomic<std::uint64_t> networkGeneration{0};
std::mutex goneMutex;  // guards goneAddresses
std::set<std::string> goneAddresses;

bool ignoredInterface(const NetworkSnapshot::Interface& interface, const NetworkFilter& filter) {
  if (interface.flags & IFF_LOOPBACK) return true;
  for (const std::string& prefix : filter.ignoredInterfacePrefixes) {
    if (!prefix.empty() && interface.name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool usableAddress(const NetworkSnapshot::Address& address) {
  if (address.address.empty()) return false;
  if (address.family != AF_INET && address.family != AF_INET6) return false;
  if (address.scope == RT_SCOPE_HOST || address.scope == RT_SCOPE_NOWHERE) return false;
  // An IPv6 link-local address reaches no controller or peer beyond the link; a tentative one
  // cannot be used yet (it becomes usable, and is seen, when its duplicate check ends).
  if (address.family == AF_INET6 &&
      (address.scope == RT_SCOPE_LINK || (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)))) {
    return false;
  }
  return true;
}

void appendList(std::string& line, const std::string& item) {
  if (!line.empty()) line += "; ";
  line += item;
}

}  // namespace

NetworkSnapshot NetworkSnapshot::build(const std::vector<Interface>& interfaces,
                                       const std::vector<Address>& addresses,
                                       const std::vector<Route>& routes,
                                       const NetworkFilter& filter) {
  std::unordered_map<int, const Interface*> byIndex;
  for (const Interface& interface : interfaces) byIndex[interface.index] = &interface;
  // An interface the dump did not list (it came or went between the two dumps) counts under
  // its number.
  auto nameOf = [&](int index, bool* ignored) {
    auto found = byIndex.find(index);
    if (found == byIndex.end()) {
      *ignored = false;
      return "if" + std::to_string(index);
    }
    *ignored = ignoredInterface(*found->second, filter);
    return found->second->name;
  };

  NetworkSnapshot snapshot;
  for (const Address& address : addresses) {
    bool ignored = false;
    const std::string name = nameOf(address.index, &ignored);
    if (ignored || !usableAddress(address)) continue;
    snapshot.addresses_[address.address] = name;
  }
  for (const Route& route : routes) {
    if (route.dstLength != 0 || route.type != RTN_UNICAST || route.table == RT_TABLE_LOCAL)
      continue;
    if (filter.ownRouteProtocol != 0 && route.protocol == filter.ownRouteProtocol) continue;
    bool ignored = false;
    const std::string name = route.index > 0 ? nameOf(route.index, &ignored) : std::string();
    if (ignored) continue;
    std::string text = "default";
    if (!route.gateway.empty()) text += " via " + route.gateway;
    if (!name.empty()) text += " dev " + name;
    if (route.table != RT_TABLE_MAIN) text += " table " + std::to_string(route.table);
    if (route.priority != 0) text += " metric " + std::to_string(route.priority);
    if (route.family == AF_INET6 && route.gateway.empty()) text += " (IPv6)";
    snapshot.defaultRoutes_.insert(text);
  }
  return snapshot;
}

NetworkChange NetworkChange::between(const NetworkSnapshot& before, const NetworkSnapshot& after) {
  NetworkChange change;
  for (const auto& [address, name] : before.addresses()) {
    auto found = after.addresses().find(address);
    // An address that moved to another interface left the old one.
    if (found == after.addresses().end() || found->second != name) {
      change.addressesGone[address] = name;
    }
  }
  for (const auto& [address, name] : after.addresses()) {
    auto found = before.addresses().find(address);
    if (found == before.addresses().end() || found->second != name) {
      change.addressesAdded[address] = name;
    }
  }
  for (const std::string& route : before.defaultRoutes()) {
    if (!after.defaultRoutes().count(route)) change.routesGone.insert(route);
  }
  for (const std::string& route : after.defaultRoutes()) {
    if (!before.defaultRoutes().count(route)) change.routesAdded.insert(route);
  }
  return change;
}

bool NetworkChange::empty() const {
  return addressesGone.empty() && addressesAdded.empty() && routesGone.empty() &&
         routesAdded.empty();
}

std::string NetworkChange::summary() const {
  std::string line;
  for (const auto& [address, name] : addressesGone)
    appendList(line, address + " gone from " + name);
  for (const auto& [address, name] : addressesAdded)
    appendList(line, address + " added on " + name);
  for (const std::string& route : routesGone) appendList(line, route + " gone");
  for (const std::string& route : routesAdded) appendList(line, route + " added");
  return line;
}

std::uint64_t NetworkGeneration::current() {
  return networkGeneration.load(std::memory_order_acquire);
}

void NetworkGeneration::advance(const std::vector<std::string>& gone,
                                const std::vector<std::string>& added) {
  {
    std::lock_guard<std::mutex> lock(goneMutex);
    for (const std::string& address : gone) goneAddresses.insert(address);
    for (const std::string& address : added) goneAddresses.erase(address);
  }
  networkGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool NetworkGeneration::isGone(const std::string& address) {
  std::lock_guard<std::mutex> lock(goneMutex);
  return goneAddresses.count(address) != 0;
}

}  // namespace core
