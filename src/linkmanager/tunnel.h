// core::Tunnel: the record of one tunnel of the engine (its adapter, overlay addresses, gateway
// routes and state) with the table of its links.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "linkmanager/link.h"
#include "runtime/address_utils.h"

namespace core {

class Tunnel {
 public:
  using LinkPtr = std::shared_ptr<Link>;

  // State values.
  static constexpr std::int32_t kCreated = 0;
  static constexpr std::int32_t kUp = 1;
  static constexpr std::int32_t kClosing = 2;

  // State created, state time now; ipv6 is kept in canonical form; computes the broadcast
  // address of the IPv4 subnet.
  Tunnel(std::string id, std::string interfaceName, std::string ipv4, std::int32_t ipv4PrefixLength,
         std::string ipv6, std::int32_t ipv6PrefixLength, double timeout);

  // The IPv4 broadcast address of ipv4/prefixLength (the address itself for 32).
  static std::string broadcastOf(const std::string& ipv4, std::int32_t prefixLength);

  void setState(std::int32_t state) { state_ = state; }
  std::int32_t getState() const { return state_; }
  bool isUp() const { return state_ == kUp; }
  void touch();
  // Whole seconds since the state time greater than timeout, on the monotonic clock.
  bool isTimedOut() const;
  // The same at a reading of core::steadyMs.
  bool isTimedOutAt(std::int64_t steadyNowMs) const;
  std::int64_t getStateTime() const { return stateTime_; }

  void setRoutes(const std::vector<Cidr>& list) { routes = list; }

  // Puts the link into the table; a link new to the tunnel gets its createdOrder.
  void putLink(const LinkPtr& link);
  // The next number of the tunnel's order of link events: later events get larger numbers,
  // whatever the clock does.
  std::uint64_t nextOrder() { return ++order_; }
  LinkPtr findLink(const std::string& linkId) const;
  void eraseLink(const std::string& linkId);
  void clearLinks() { links_.clear(); }
  std::size_t linkCount() const { return links_.size(); }
  // Calls fn for every link (on a snapshot, so fn may add or erase links).
  void forEachLink(const std::function<void(const LinkPtr&)>& fn) const;
  // For every link that is not connected and has timed out: fn, then the link is removed.
  void removeTimedOutLinks(const std::function<void(const LinkPtr&)>& fn);
  // First link whose remote address is `address` or whose routes contain it and which, unless
  // transportId is -1, admits (transportId, port).
  LinkPtr findLinkForTarget(const std::string& address, std::int32_t transportId,
                            std::int32_t port) const;
  // First link of the v2lan other than `excludedLinkId` that reaches `address`.
  LinkPtr findOtherLinkForAddress(const std::string& address, const std::string& v2lanId,
                                  const std::string& excludedLinkId) const;

  std::string id;
  std::string interfaceName;
  std::string ipv4;
  std::int32_t ipv4PrefixLength;
  std::string ipv6;
  std::int32_t ipv6PrefixLength;
  std::string broadcastAddress;
  double timeout;
  std::vector<Cidr> routes;
  bool gateway = false;
  std::string gatewayInterfaceName;
  bool natDisabled = false;

 private:
  std::int32_t state_ = kCreated;
  std::int64_t stateTime_;  // core::steadyMs at construction and at the last touch
  std::unordered_map<std::string, LinkPtr> links_;
  std::uint64_t order_ = 0;
};

}  // namespace core
