// skiffen::PeerNetwork: a tunnel's link bundles by link id, overlay address and announced
// route, with the gateways' DNS address mappings; it picks the bundle for each packet of the
// device and checks and translates the packets that come back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <json/json.h>

#include "engine/descriptors.h"
#include "engine/links/link_bundle.h"
#include "engine/links/packet_flow.h"
#include "engine/tap_frame.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

// Dotted text of an IPv4 address in network byte order.
std::string ipv4ToString(uint32_t address);
// Parses dotted IPv4 text to network byte order; raises "stringToIp failed".
uint32_t stringToIp(const std::string& text);
// Standard text form of a 16-byte IPv6 address.
std::string ipv6ToString(const uint8_t* address);

class PeerNetwork {
 public:
  using Ip6 = std::array<uint8_t, 16>;

  struct IPRange {
    uint32_t mask = 0;     // host byte order
    uint32_t network = 0;  // host byte order, masked
    std::shared_ptr<V2LANLink> bundle;
    IPRange(const RouteDescriptor& route, std::shared_ptr<V2LANLink> bundle);
  };

  // Throws std::invalid_argument for a VIP4 that is not dotted decimal.
  void Add(const std::shared_ptr<V2LANLink>& bundle);
  std::shared_ptr<V2LANLink> Find(const std::string& linkId);
  // Shuts the bundle down and forgets it with its ranges and the DNS mappings naming it.
  void Remove(const std::string& linkId);
  // The bundle came up: it goes before every other bundle to the same addresses and ranges,
  // so that a new link to a peer (the peer restarted, a better route) carries the traffic at
  // once, also while an older one still looks up.
  void Prefer(const std::string& linkId);
  void Clear();
  // Every bundle's id: those reachable by IPv4 address, by IPv6 address, then the rest.
  std::vector<std::string> LinkIds();

  void UpdateRules(const std::string& linkId, const Json::Value& rules);
  void UpdateLinkRoutes(const std::string& linkId, const Json::Value& routes);

  // Bundle for a packet of the device (`flow` read from it as outbound), or null: the first
  // bundle to its destination whose link is up and whose filter lets the packet out, which
  // counts it in its flows (a link test's packet is neither checked nor counted). A mapped
  // destination is rewritten in the packet and in `flow` when its gateway takes it.
  std::shared_ptr<V2LANLink> Route(TapFrame& frame, PacketFlow& flow, bool linkTest);
  // Route for a packet read here.
  std::shared_ptr<V2LANLink> Route(TapFrame& frame, bool linkTest) {
    PacketFlow flow = ReadPacketFlow(frame.Payload(), frame.PayloadLength(), true);
    return Route(frame, flow, linkTest);
  }
  // For a packet that `bundle`'s peer sent: false when its source address is not the
  // peer's (overlay address, announced routes, or a real address mapped to that gateway);
  // otherwise rewrites a mapped real source back to its static address. `flow` is read from
  // the packet (as it came from the peer).
  bool TranslateInbound(TapFrame& frame, const PacketFlow& flow, const V2LANLink& bundle);

  void SetDnsMapping(uint32_t staticIp, uint32_t realIp, const std::string& gwId);
  void SetDnsMapping(const Ip6& staticIp, const Ip6& realIp, const std::string& gwId);
  void RemoveDnsMapping(uint32_t staticIp, uint32_t realIp);
  void RemoveDnsMapping(const Ip6& staticIp, const Ip6& realIp);
  void ClearDnsMapping();
  void DnsMappingToJson(Json::Value& array);
  // "Connections": the kReportedConnections flows with the most bytes of each direction;
  // "ConnectionCount": all flows; "ConnectionsEvicted": flows removed to make room;
  // "PacketsRefused": packets from the peer the rules refused.
  static constexpr size_t kReportedConnections = 16;
  void ConnectionsToJson(const std::string& linkId, Json::Value& object);

  // Packets from peers dropped because their source address was not the peer's.
  uint64_t SpoofedDrops() const { return spoofedDrops.load(); }

 private:
  template <typename A>
  struct Mapping {
    A real;
    std::string gwId;
  };
  using List = std::vector<std::shared_ptr<V2LANLink>>;

  static bool Qualifies(V2LANLink& bundle, const PacketFlow& flow, uint32_t length, bool linkTest);
  bool SourceBelongs(const TapFrame& frame, const V2LANLink& bundle) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  // Whether `bundle` links with the device that the gateway link `gwId` links with.
  bool SameGateway(const std::string& gwId, const V2LANLink& bundle) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  template <typename A, typename M, typename R>
  static void EraseMapping(M& mappings, R& reverse, const A& staticIp);

  // Guards every container below (links, peers4/6, ranges, dns4/6, reverse4/6; spoofedDrops
  // is atomic). Held while a packet's bundle is chosen, so a bundle's own locks (is a link
  // up, do the rules allow the packet) are taken after it.
  mutable core::Mutex lock;
  absl::flat_hash_map<std::string, std::shared_ptr<V2LANLink>> links ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<uint32_t, List> peers4 ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<Ip6, List> peers6 ABSL_GUARDED_BY(lock);
  std::list<IPRange> ranges ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<uint32_t, Mapping<uint32_t>> dns4 ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<uint32_t, uint32_t> reverse4 ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<Ip6, Mapping<Ip6>> dns6 ABSL_GUARDED_BY(lock);
  absl::flat_hash_map<Ip6, Ip6> reverse6 ABSL_GUARDED_BY(lock);
  std::atomic<uint64_t> spoofedDrops{0};
};

}  // namespace skiffen
