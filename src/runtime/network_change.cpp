/*
 * Turns dumps of interfaces, addresses and routes into a snapshot of what counts, compares two
 * snapshots, and keeps process-wide state that tells whether an address or a named connection
 * still holds. The snapshot passed to setNetwork and the look-up passed to setRouteLookup feed
 * moved and connectionKept; until both are there, moved can answer true only for an address that
 * advance recorded as gone. The state lives in file-scope variables behind separate mutexes. Route
 * look-ups and loss listeners run with none of these held, while the remotes listener runs under
 * listenerMutex.
 */
#include "runtime/network_change.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace core {

namespace {

// Only ever incremented, so a caller that kept an earlier value sees by a difference that the
// network changed since.
std::atomic<std::uint64_t> networkGeneration{0};
std::atomic<std::uint64_t> pathStateLosses{0};
std::mutex lossListenersMutex;
std::vector<void (*)()> lossListeners;  // guarded by lossListenersMutex
std::mutex goneMutex;                   // guards goneAddresses
// An address stays here until a later advance lists it as added.
std::set<std::string> goneAddresses;

// The route look-up, the latest look at the network, the remotes and the named connections.
std::mutex pathMutex;
NetworkPath::RouteLookup routeLookup;
// Each address of the latest look with its interface index, including those that do not count;
// underlay holds only the ones that do.
std::map<std::string, int> addressIndexes;
std::vector<std::string> underlay;
// Distinct addresses, the least recently noted first, at most kMaxRemotes of them.
std::deque<std::string> remoteList;
std::map<std::string, std::pair<std::string, std::string>> connections;
// Held while the listener runs, so that it is never called once it was taken away.
std::mutex listenerMutex;
// It must not call setRemotesListener or note a new remote: both lock listenerMutex, which its
// caller already holds and which is not recursive.
std::function<void()> remotesListener;

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Never part of the underlay, whatever its routes: loopback, the service's own devices and
// the ones the user ignores.
bool ignoredInterface(const NetworkSnapshot::Interface& interface, const NetworkFilter& filter) {
  if (interface.flags & IFF_LOOPBACK) return true;
  for (const std::string& prefix : filter.ignoredInterfacePrefixes) {
    // An empty prefix would compare equal to the start of every name and so ignore every
    // interface.
    if (!prefix.empty() && interface.name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return listed(filter.ignoredInterfaces, interface.name);
}

// A destination length of 0 marks a default route. Routes carrying the service's own protocol
// number are left out, unless that number is 0, which switches the test off.
bool usableDefaultRoute(const NetworkSnapshot::Route& route, const NetworkFilter& filter) {
  if (route.dstLength != 0 || route.type != RTN_UNICAST || route.table == RT_TABLE_LOCAL) {
    return false;
  }
  return filter.ownRouteProtocol == 0 || route.protocol != filter.ownRouteProtocol;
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

// An address or route counts by its interface: one named in onlyInterfaces when that list is
// filled, otherwise one that has a usable default route or is in routed.
NetworkSnapshot NetworkSnapshot::build(const std::vector<Interface>& interfaces,
                                       const std::vector<Address>& addresses,
                                       const std::vector<Route>& routes,
                                       const NetworkFilter& filter, const std::set<int>& routed) {
  // The pointers refer into the caller's vector, which outlives this call.
  std::unordered_map<int, const Interface*> byIndex;
  for (const Interface& interface : interfaces) byIndex[interface.index] = &interface;
  // Interfaces that carry a default route of their own.
  std::set<int> withDefault;
  for (const Route& route : routes) {
    if (usableDefaultRoute(route, filter) && route.index > 0) withDefault.insert(route.index);
  }
  // Whether the interface counts, and its name. One the dump did not list (it came or went
  // between the two dumps) goes by its number; it counts by its routes alone.
  auto counts = [&](int index, std::string* name) {
    auto found = byIndex.find(index);
    *name = found == byIndex.end() ? "if" + std::to_string(index) : found->second->name;
    // Tested before onlyInterfaces, so an interface that is both ignored and listed there stays
    // out.
    if (found != byIndex.end() && ignoredInterface(*found->second, filter)) return false;
    if (!filter.onlyInterfaces.empty()) return listed(filter.onlyInterfaces, *name);
    return withDefault.count(index) != 0 || routed.count(index) != 0;
  };

  NetworkSnapshot snapshot;
  for (const Address& address : addresses) {
    if (address.address.empty()) continue;
    // Recorded before the filter, so that between can tell an address that merely stopped counting
    // from one that left the machine.
    snapshot.allAddresses_[address.address] = address.index;
    std::string name;
    if (!usableAddress(address) || !counts(address.index, &name)) continue;
    snapshot.addresses_[address.address] = name;
  }
  for (const Route& route : routes) {
    if (!usableDefaultRoute(route, filter)) continue;
    std::string name;
    // A route without an interface index skips the interface test and is kept, with no "dev" part
    // in its text.
    if (route.index > 0 && !counts(route.index, &name)) continue;
    // The text is the route's identity in the comparison. Gateway G on eth0 in the main table with
    // priority 100 gives "default via G dev eth0 metric 100"; a new metric therefore shows as one
    // route gone and another added.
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

// An address whose interface name differs between the two looks is in both addressesGone and
// addressesAdded.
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
  // On the same interface in both looks.
  const auto stayed = [&](const std::string& address) {
    // Looks in allAddresses, because an address that stopped counting is missing from addresses()
    // though it is still there.
    const auto then = before.allAddresses().find(address);
    const auto now = after.allAddresses().find(address);
    return then != before.allAddresses().end() && now != after.allAddresses().end() &&
           then->second == now->second;
  };
  // True when no default route changed and each listed address kept its interface index, as when
  // an interface drops out of routed while its address remains. It is also true when nothing
  // changed at all, so empty() has to be asked separately.
  change.onlyCounting = change.routesGone.empty() && change.routesAdded.empty();
  for (const auto& entry : change.addressesAdded) change.onlyCounting &= stayed(entry.first);
  for (const auto& entry : change.addressesGone) change.onlyCounting &= stayed(entry.first);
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
    // Erasing after inserting matters for an address that moved between interfaces: it is in both
    // lists and must end up not gone.
    for (const std::string& address : added) goneAddresses.erase(address);
  }
  // Raised after the set is updated, so a thread that reads the new generation also finds the new
  // gone addresses.
  networkGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t PathStateLoss::count() { return pathStateLosses.load(std::memory_order_acquire); }

void PathStateLoss::note() {
  // Counted before the listeners run, so that a listener calling count() sees this loss included.
  pathStateLosses.fetch_add(1, std::memory_order_acq_rel);
  std::vector<void (*)()> listeners;
  {
    std::lock_guard<std::mutex> lock(lossListenersMutex);
    // Calling from a copy lets a listener add another without deadlock; one added during the calls
    // first hears of the next loss.
    listeners = lossListeners;
  }
  for (void (*listener)() : listeners) listener();
}

void PathStateLoss::addListener(void (*listener)()) {
  std::lock_guard<std::mutex> lock(lossListenersMutex);
  lossListeners.push_back(listener);
}

bool NetworkGeneration::isGone(const std::string& address) {
  std::lock_guard<std::mutex> lock(goneMutex);
  return goneAddresses.count(address) != 0;
}

void NetworkPath::setRouteLookup(RouteLookup lookup) {
  std::lock_guard<std::mutex> lock(pathMutex);
  routeLookup = std::move(lookup);
}

std::optional<RouteAnswer> NetworkPath::route(const std::string& remote, const std::string& local) {
  RouteLookup lookup;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    // Copied so that a slow look-up does not block the other users of pathMutex. A look-up already
    // copied may still run after setRouteLookup has replaced it.
    lookup = routeLookup;
  }
  if (!lookup || remote.empty()) return std::nullopt;
  return lookup(remote, local);
}

void NetworkPath::setNetwork(const NetworkSnapshot& snapshot) {
  std::vector<std::string> counted;
  for (const auto& entry : snapshot.addresses()) counted.push_back(entry.first);
  // Both values change under one lock, so no reader finds the indexes of one look beside the
  // underlay of another.
  std::lock_guard<std::mutex> lock(pathMutex);
  addressIndexes = snapshot.allAddresses();
  underlay = std::move(counted);
}

std::vector<std::string> NetworkPath::underlayAddresses() {
  std::lock_guard<std::mutex> lock(pathMutex);
  return underlay;
}

// The listener runs for an address not in the list, not for a mere change of order: with A, B, C
// kept, noting A gives B, C, A and no call. An address dropped from a full list counts as new when
// noted again.
void NetworkPath::noteRemote(const std::string& address) {
  if (address.empty()) return;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    auto found = std::find(remoteList.begin(), remoteList.end(), address);
    if (found != remoteList.end()) {
      // Known: it only becomes the most recent.
      if (found != remoteList.end() - 1) {
        remoteList.erase(found);
        remoteList.push_back(address);
      }
      return;
    }
    remoteList.push_back(address);
    if (remoteList.size() > kMaxRemotes) remoteList.pop_front();
  }
  // pathMutex is released by now, so the listener can call remotes().
  std::lock_guard<std::mutex> lock(listenerMutex);
  if (remotesListener) remotesListener();
}

// Waits for a running listener to end, so after the return the old one is no longer in use. An
// empty function takes the listener away.
void NetworkPath::setRemotesListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  remotesListener = std::move(listener);
}

std::vector<std::string> NetworkPath::remotes() {
  std::lock_guard<std::mutex> lock(pathMutex);
  return {remoteList.begin(), remoteList.end()};
}

// Missing knowledge answers false: an empty end, no look yet, no route look-up, or a local address
// the latest look does not have.
bool NetworkPath::moved(const std::string& local, const std::string& remote) {
  if (local.empty() || remote.empty()) return false;
  // Asked first, since a gone address is usually absent from addressIndexes too and would be
  // answered false below.
  if (NetworkGeneration::isGone(local)) return true;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    if (addressIndexes.empty() || !routeLookup) return false;
    auto found = addressIndexes.find(local);
    // Not in the last look (made since, or gone before it: a gone one is told by isGone).
    if (found == addressIndexes.end()) return false;
    index = found->second;
  }
  // Called after the block above because route() locks pathMutex itself.
  const std::optional<RouteAnswer> answer = route(remote, local);
  // With the local address on index 2, an answer of index 2 means not moved and index 3 means
  // moved; no route at all also counts as moved.
  return !answer || answer->interfaceIndex != index;
}

void NetworkPath::noteConnection(const std::string& name, const std::string& local,
                                 const std::string& remote) {
  // Before the lock, as noteRemote takes pathMutex too. A name noted again replaces its earlier
  // pair of ends.
  noteRemote(remote);
  std::lock_guard<std::mutex> lock(pathMutex);
  connections[name] = {local, remote};
}

void NetworkPath::forgetConnection(const std::string& name) {
  std::lock_guard<std::mutex> lock(pathMutex);
  connections.erase(name);
}

// An unknown or forgotten name is not kept, whereas a known one whose ends moved cannot judge is.
bool NetworkPath::connectionKept(const std::string& name) {
  std::pair<std::string, std::string> ends;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    auto found = connections.find(name);
    if (found == connections.end()) return false;
    ends = found->second;
  }
  return !moved(ends.first, ends.second);
}

}  // namespace core
