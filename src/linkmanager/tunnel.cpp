/*
 * Keeps a tunnel's links in a hash table by id and answers which link leads to an address. Both
 * searches share one test of reach: a link's remote addresses first, then its routes. Age is
 * measured on the steady clock from the last touch. The class takes no lock, so callers that share
 * a tunnel between threads must serialize their calls.
 */
#include "linkmanager/tunnel.h"

#include <utility>

#include "runtime/clock.h"

namespace core {

namespace {

bool reaches(const Link& link, const std::string& address) {
  // A link a peer started carries the addresses the peer claims until the controller's
  // discovery answer replaces them: until then it reaches nothing.
  if (!link.initiator && link.getState() == +LinkState::B_CREATE_LINK) return false;
  if (link.remoteIpv4 == address || link.remoteIpv6 == address) return true;
  for (const auto& route : link.routes) {
    if (route.contains(address)) return true;
  }
  return false;
}

}  // namespace

// The broadcast address is computed from this->ipv4 because the parameter has been moved from.
// This needs ipv4 to stay declared before broadcastAddress, as members are initialized in
// declaration order.
Tunnel::Tunnel(std::string id, std::string interfaceName, std::string ipv4,
               std::int32_t ipv4PrefixLength, std::string ipv6, std::int32_t ipv6PrefixLength,
               double timeout)
    : id(std::move(id)),
      interfaceName(std::move(interfaceName)),
      ipv4(std::move(ipv4)),
      ipv4PrefixLength(ipv4PrefixLength),
      ipv6(ipv6.empty() ? std::string() : AddressUtils::escapeIpv6(ipv6)),
      ipv6PrefixLength(ipv6PrefixLength),
      broadcastAddress(broadcastOf(this->ipv4, ipv4PrefixLength)),
      timeout(timeout),
      stateTime_(steadyMs()) {}

std::string Tunnel::broadcastOf(const std::string& ipv4, std::int32_t prefixLength) {
  const std::uint32_t address = AddressUtils::ipv4FromString(ipv4, true);
  return AddressUtils::ipv4ToString(address | ~AddressUtils::netmask(prefixLength), true);
}

void Tunnel::touch() { stateTime_ = steadyMs(); }

bool Tunnel::isTimedOut() const { return isTimedOutAt(steadyMs()); }

bool Tunnel::isTimedOutAt(std::int64_t steadyNowMs) const {
  // Both times are cut to whole seconds before subtracting. With a timeout of 10, a touch at 1999
  // ms and a reading at 12000 ms give 12 - 1 = 11, so it has timed out.
  return static_cast<double>(steadyNowMs / 1000 - stateTime_ / 1000) > timeout;
}

void Tunnel::putLink(const LinkPtr& link) {
  // 0 means not numbered yet, as nextOrder starts at 1. Putting a link again keeps its number.
  if (link->createdOrder == 0) link->createdOrder = nextOrder();
  links_[link->id] = link;
}

Tunnel::LinkPtr Tunnel::findLink(const std::string& linkId) const {
  const auto it = links_.find(linkId);
  return it == links_.end() ? LinkPtr() : it->second;
}

void Tunnel::eraseLink(const std::string& linkId) { links_.erase(linkId); }

void Tunnel::forEachLink(const std::function<void(const LinkPtr&)>& fn) const {
  // The copied pointers also keep a link alive if fn erases it.
  std::vector<LinkPtr> snapshot;
  snapshot.reserve(links_.size());
  for (const auto& entry : links_) snapshot.push_back(entry.second);
  for (const auto& link : snapshot) fn(link);
}

void Tunnel::removeTimedOutLinks(const std::function<void(const LinkPtr&)>& fn) {
  std::vector<LinkPtr> expired;
  for (const auto& entry : links_) {
    if (!entry.second->isConnected() && entry.second->isTimedOut()) expired.push_back(entry.second);
  }
  // Erasing in the first loop would invalidate its iterator. fn runs while the link can still be
  // found in the table.
  for (const auto& link : expired) {
    fn(link);
    links_.erase(link->id);
  }
}

Tunnel::LinkPtr Tunnel::findLinkForTarget(const std::string& address, std::int32_t transportId,
                                          std::int32_t port) const {
  // The table is unordered, so when several links match, which one comes first does not follow
  // createdOrder.
  for (const auto& entry : links_) {
    const Link& link = *entry.second;
    if (!reaches(link, address)) continue;
    if (transportId == -1 || link.allowsService(transportId, port)) return entry.second;
  }
  return nullptr;
}

Tunnel::LinkPtr Tunnel::findOtherLinkForAddress(const std::string& address,
                                                const std::string& v2lanId,
                                                const std::string& excludedLinkId) const {
  for (const auto& entry : links_) {
    const Link& link = *entry.second;
    if (link.v2lan.v2lanId == v2lanId && link.id != excludedLinkId && reaches(link, address)) {
      return entry.second;
    }
  }
  return nullptr;
}

}  // namespace core
