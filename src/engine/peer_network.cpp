/*
 * Keeps the tunnel's table of peers and picks the bundle that carries each packet. Add files a
 * bundle under its id, its virtual addresses and its IPv4 routes. Route looks up an outgoing
 * destination there and then in the DNS mappings; TranslateInbound checks an incoming source
 * against the same tables before it turns a mapped real address back into the static one. One lock
 * guards the tables, and SourceBelongs, SameGateway and EraseMapping take no lock themselves but
 * count on their caller holding it. Addresses stay in network byte order, except in the ranges,
 * which compare in host order.
 */
#include "engine/peer_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/engine_log.h"
#include "engine/ip_offsets.h"
#include "engine/packet_rewrite.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// The result is in network byte order, the form in which Route looks up peers4.
uint32_t ParseVip4(const std::string& text) {
  // Dotted decimal only; anything else is refused before the bundle is added.
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid VIP4 address: " + text);
  }
  return address.s_addr;
}

// Unlike ParseVip4 this does not throw: text that is not an IPv6 address gives sixteen zero bytes.
PeerNetwork::Ip6 ParseIp6(const std::string& text) {
  PeerNetwork::Ip6 address{};
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) address.fill(0);
  return address;
}

PeerNetwork::Ip6 ReadIp6(const uint8_t* bytes) {
  PeerNetwork::Ip6 address;
  std::memcpy(address.data(), bytes, 16);
  return address;
}

// Copies the bytes because an address inside a packet need not be aligned for a 32-bit read. The
// order stays as on the wire, which matches the keys of peers4, dns4 and reverse4.
uint32_t ReadIp4(const uint8_t* bytes) {
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

template <typename L>
void EraseFrom(L& list, const std::string& linkId) {
  // remove_if only moves the bundles to keep to the front; the erase then cuts off the leftover
  // tail.
  list.erase(
      std::remove_if(list.begin(), list.end(),
                     [&](const std::shared_ptr<V2LANLink>& b) { return b->LinkId() == linkId; }),
      list.end());
}

}  // namespace

std::string ipv4ToString(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

uint32_t stringToIp(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("stringToIp failed");
  }
  return address.s_addr;
}

std::string ipv6ToString(const uint8_t* address) {
  // Longer than the longest IPv6 text (46 bytes with its terminator), so inet_ntop does not run
  // out of room.
  char text[65] = {0};
  inet_ntop(AF_INET6, address, text, sizeof(text));
  return text;
}

// A range holds its network and mask in host byte order and shares ownership of its bundle, so a
// bundle lives at least as long as its ranges.
PeerNetwork::IPRange::IPRange(const RouteDescriptor& route, std::shared_ptr<V2LANLink> b)
    : bundle(std::move(b)) {
  if (!route.ipv4) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::PeerNetwork::IPRange::IPRange",
                "trying to create iprange from ipv6 route");
    mask = 0xFFFFFFFFu;
    network = 0;
    return;
  }
  in_addr address{};
  if (inet_pton(AF_INET, route.vip.c_str(), &address) != 1) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::PeerNetwork::IPRange::IPRange",
                "A peer's route {} is not an IPv4 address: it matches nothing", route.vip);
    address.s_addr = 0;
  }
  const uint32_t prefix = std::min<uint32_t>(route.prefixLen, 32);
  mask = prefix == 0 ? 0 : 0xFFFFFFFFu << ((32 - prefix) % 32);
  network = ntohl(address.s_addr) & mask;
}

void PeerNetwork::Add(const std::shared_ptr<V2LANLink>& bundle) {
  const PeerDescriptor& peer = bundle->Peer();
  const bool hasVip4 = !peer.vip4.empty() && peer.vip4 != "0.0.0.0";
  // Parsed before the lock and before any table changes, so a bad address throws without leaving
  // the bundle half added.
  const uint32_t vip4 = hasVip4 ? ParseVip4(peer.vip4) : 0;
  core::MutexLock guard(lock);
  if (hasVip4) peers4[vip4].push_back(bundle);
  if (!peer.vip6.empty()) peers6[ParseIp6(peer.vip6)].push_back(bundle);
  links.emplace(bundle->LinkId(), bundle);
  for (const auto& route : peer.routes) {
    // IPv6 routes are left out here, so the range step of Route serves IPv4 alone.
    if (route.ipv4) ranges.emplace_back(route, bundle);
  }
}

std::shared_ptr<V2LANLink> PeerNetwork::Find(const std::string& linkId) {
  core::MutexLock guard(lock);
  auto it = links.find(linkId);
  // The returned pointer shares ownership, so the caller may go on using the bundle after the lock
  // is released, even if Remove drops it from the tables meanwhile.
  return it == links.end() ? nullptr : it->second;
}

// Deletes one static address and keeps the reverse table in step. If A and B both map to R and the
// reverse entry names B, removing A leaves it alone, while removing B makes it name A. The caller
// must hold the lock.
template <typename A, typename M, typename R>
void PeerNetwork::EraseMapping(M& mappings, R& reverse, const A& staticIp) {
  auto it = mappings.find(staticIp);
  if (it == mappings.end()) return;
  // Copied because the erase below destroys the entry it is read from.
  const A real = it->second.real;
  mappings.erase(it);
  auto rev = reverse.find(real);
  if (rev == reverse.end() || !(rev->second == staticIp)) return;
  // Another static address of the same real address keeps the reverse entry alive.
  for (const auto& entry : mappings) {
    if (entry.second.real == real) {
      rev->second = entry.first;
      return;
    }
  }
  reverse.erase(rev);
}

void PeerNetwork::Remove(const std::string& linkId) {
  std::shared_ptr<V2LANLink> bundle = Find(linkId);
  if (!bundle) return;
  // Shutdown runs while this method holds no lock: Find has released it, and it is taken again
  // only to clean the tables.
  bundle->Shutdown();
  core::MutexLock guard(lock);
  links.erase(linkId);
  for (auto it = peers4.begin(); it != peers4.end();) {
    EraseFrom(it->second, linkId);
    if (it->second.empty()) {
      // The iterator steps on before the entry is erased; an address with no bundle left must go,
      // since the table keeps no empty lists.
      peers4.erase(it++);
    } else {
      ++it;
    }
  }
  for (auto it = peers6.begin(); it != peers6.end();) {
    EraseFrom(it->second, linkId);
    if (it->second.empty()) {
      peers6.erase(it++);
    } else {
      ++it;
    }
  }
  ranges.remove_if([&](const IPRange& r) { return r.bundle->LinkId() == linkId; });
  // The keys are collected first because EraseMapping erases from dns4, which would pull the entry
  // from under a loop still standing on it.
  std::vector<uint32_t> gone4;
  for (const auto& entry : dns4) {
    if (entry.second.gwId == linkId) gone4.push_back(entry.first);
  }
  for (uint32_t s : gone4) EraseMapping<uint32_t>(dns4, reverse4, s);
  std::vector<Ip6> gone6;
  for (const auto& entry : dns6) {
    if (entry.second.gwId == linkId) gone6.push_back(entry.first);
  }
  for (const Ip6& s : gone6) EraseMapping<Ip6>(dns6, reverse6, s);
}

// Route takes the first bundle that qualifies, so moving this one to the front makes it the first
// choice wherever it shares an address or a range with others. An id that is not filed changes
// nothing.
void PeerNetwork::Prefer(const std::string& linkId) {
  core::MutexLock guard(lock);
  auto toFront = [&](List& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<V2LANLink>& b) {
      return b->LinkId() == linkId;
    });
    // Rotating keeps the order of the others: preferring c in a, b, c gives c, a, b.
    if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  };
  for (auto& entry : peers4) toFront(entry.second);
  for (auto& entry : peers6) toFront(entry.second);
  std::list<IPRange> preferred;
  for (auto it = ranges.begin(); it != ranges.end();) {
    // Taken before the splice, which moves the node into the other list; stepping on from it
    // afterwards would walk that list instead.
    auto next = std::next(it);
    if (it->bundle->LinkId() == linkId) preferred.splice(preferred.end(), ranges, it);
    it = next;
  }
  ranges.splice(ranges.begin(), preferred);
}

// Unlike Remove, this calls no Shutdown on the bundles; it just lets go of the table's references
// to them.
void PeerNetwork::Clear() {
  core::MutexLock guard(lock);
  links.clear();
  peers4.clear();
  peers6.clear();
  ranges.clear();
  dns4.clear();
  reverse4.clear();
  dns6.clear();
  reverse6.clear();
}

// Ids come in order of preference by kind: IPv4 peers, then IPv6 peers, then the remaining links.
// Each Add files its bundle under at most one IPv4 address, so only the later steps look for
// duplicates.
std::vector<std::string> PeerNetwork::LinkIds() {
  core::MutexLock guard(lock);
  std::vector<std::string> ids;
  auto addUnique = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& entry : peers4) {
    for (const auto& bundle : entry.second) ids.push_back(bundle->LinkId());
  }
  for (const auto& entry : peers6) {
    for (const auto& bundle : entry.second) addUnique(bundle->LinkId());
  }
  // Bundles reachable only by route or DNS mapping are links of the tunnel as well.
  for (const auto& entry : links) addUnique(entry.first);
  return ids;
}

void PeerNetwork::UpdateRules(const std::string& linkId, const Json::Value& rules) {
  std::shared_ptr<V2LANLink> bundle = Find(linkId);
  if (!bundle) return;
  // Rules that are not a JSON object count as both directions disallowed with an empty rule list.
  const bool allowOutgoing = rules.isObject() && rules["AllowOutgoing"].asBool();
  const bool allowIncoming = rules.isObject() && rules["AllowIncoming"].asBool();
  std::vector<RuleKey> keys;
  if (rules.isObject() && rules["Rules"].isArray()) {
    for (const auto& rule : rules["Rules"]) keys.push_back(RuleKey::FromJson(rule));
  }
  bundle->Filter().UpdateRules(allowOutgoing, allowIncoming, keys);
}

void PeerNetwork::UpdateLinkRoutes(const std::string& linkId, const Json::Value& routes) {
  core::MutexLock guard(lock);
  auto it = links.find(linkId);
  if (it == links.end()) return;
  std::shared_ptr<V2LANLink> bundle = it->second;
  // The new ranges are complete before the old ones are dropped, so an entry whose conversion
  // throws leaves the current routes in force. Routes that are not an array leave the bundle with
  // none.
  std::list<IPRange> fresh;
  if (routes.isArray()) {
    for (const auto& entry : routes) {
      if (!entry["ipv4"].asBool()) continue;
      RouteDescriptor route;
      route.vip = entry["VIp"].asString();
      route.prefixLen = entry["IpPrefixLen"].asUInt();
      route.ipv4 = true;
      fresh.emplace_back(route, bundle);
    }
  }
  ranges.remove_if([&](const IPRange& r) { return r.bundle.get() == bundle.get(); });
  // The new ranges go behind those of the other bundles, wherever Prefer had put the old ones.
  ranges.splice(ranges.end(), fresh);
}

bool PeerNetwork::Qualifies(V2LANLink& bundle, const PacketFlow& flow, uint32_t length,
                            bool linkTest) {
  // The order matters: a bundle whose link is down is passed over before its filter sees the
  // packet. A link test skips the filter altogether.
  return bundle.IsActiveLinkUp() && (linkTest || bundle.Filter().Outbound(flow, length));
}

// Tries exact peer addresses, then ranges in list order, then DNS mappings, and returns the first
// bundle that qualifies. A peer that is down or refuses the packet does not end the search: the
// next step is still tried. Only a mapped destination changes the frame and flow.
std::shared_ptr<V2LANLink> PeerNetwork::Route(TapFrame& frame, PacketFlow& flow, bool linkTest) {
  const uint32_t length = frame.PayloadLength();
  core::MutexLock guard(lock);
  if (flow.version == 4) {
    const uint32_t destination = flow.key.remoteIpv4;
    auto it = peers4.find(destination);
    if (it != peers4.end()) {
      for (const auto& bundle : it->second) {
        if (Qualifies(*bundle, flow, length, linkTest)) return bundle;
      }
    }
    const uint32_t host = ntohl(destination);
    for (const auto& range : ranges) {
      if ((host & range.mask) == range.network &&
          Qualifies(*range.bundle, flow, length, linkTest)) {
        return range.bundle;
      }
    }
    auto mapped = dns4.find(destination);
    if (mapped != dns4.end()) {
      // A mapped destination is counted by the real address it is sent to.
      auto gw = links.find(mapped->second.gwId);
      // Worked on as a copy, so that frame and flow stay untouched if the gateway is gone or does
      // not qualify.
      PacketFlow real = flow;
      real.key.remoteIpv4 = mapped->second.real;
      // An ICMP error also carries the flow it quotes, whose remote address must be the real one
      // too when the filter looks at it.
      if (real.icmpError) real.quoted.remoteIpv4 = mapped->second.real;
      if (gw != links.end() && Qualifies(*gw->second, real, length, linkTest)) {
        PacketRewrite rewrite;
        rewrite.Destination(reinterpret_cast<const uint8_t*>(&mapped->second.real), 4);
        RewritePacket(frame, flow, rewrite);
        // From here on the caller sees the real destination, in line with the rewritten frame.
        flow = real;
        return gw->second;
      }
    }
  } else if (flow.version == 6) {
    const Ip6 destination = flow.key.remoteIpv6;
    auto it = peers6.find(destination);
    if (it != peers6.end()) {
      for (const auto& bundle : it->second) {
        if (Qualifies(*bundle, flow, length, linkTest)) return bundle;
      }
    }
    auto mapped = dns6.find(destination);
    if (mapped != dns6.end()) {
      auto gw = links.find(mapped->second.gwId);
      PacketFlow real = flow;
      real.key.remoteIpv6 = mapped->second.real;
      if (real.icmpError) real.quoted.remoteIpv6 = mapped->second.real;
      if (gw != links.end() && Qualifies(*gw->second, real, length, linkTest)) {
        PacketRewrite rewrite;
        rewrite.Destination(mapped->second.real.data(), 16);
        RewritePacket(frame, flow, rewrite);
        flow = real;
        return gw->second;
      }
    }
  }
  // No bundle took the packet, or it is neither IPv4 nor IPv6.
  return nullptr;
}

// Accepts a source that is the bundle's own virtual address, lies in one of its ranges, or is a
// real address mapped through its gateway. The caller must hold the lock.
bool PeerNetwork::SourceBelongs(const TapFrame& frame, const V2LANLink& bundle) const {
  const uint8_t* packet = frame.Payload();
  if (IpVersion(packet) == 4) {
    const uint32_t source = ReadIp4(packet + 12);
    auto it = peers4.find(source);
    if (it != peers4.end()) {
      for (const auto& b : it->second) {
        if (b.get() == &bundle) return true;
      }
    }
    const uint32_t host = ntohl(source);
    for (const auto& range : ranges) {
      if (range.bundle.get() == &bundle && (host & range.mask) == range.network) return true;
    }
    // A real address the device asked for through this gateway (mappings are few).
    if (reverse4.contains(source)) {
      // reverse4 names one static address per real one and no gateway, so it only tells whether a
      // search is worthwhile; the mappings themselves say which gateway each goes through.
      for (const auto& entry : dns4) {
        if (entry.second.real == source && SameGateway(entry.second.gwId, bundle)) return true;
      }
    }
    return false;
  }
  if (IpVersion(packet) == 6) {
    const Ip6 source = ReadIp6(packet + 8);
    auto it = peers6.find(source);
    if (it != peers6.end()) {
      for (const auto& b : it->second) {
        if (b.get() == &bundle) return true;
      }
    }
    for (const auto& entry : dns6) {
      if (entry.second.real == source && SameGateway(entry.second.gwId, bundle)) return true;
    }
    return false;
  }
  return false;
}

bool PeerNetwork::SameGateway(const std::string& gwId, const V2LANLink& bundle) const {
  if (gwId == bundle.LinkId()) return true;
  // The gateway may answer over a newer link of its own while the one the mapping was made
  // through still stands (a link made again to bring UDP back): the same device, so the same
  // gateway.
  auto gw = links.find(gwId);
  // An empty uid must not match, or two peers without one would pass for the same device.
  return gw != links.end() && !bundle.Peer().uid.empty() &&
         gw->second->Peer().uid == bundle.Peer().uid;
}

bool PeerNetwork::TranslateInbound(TapFrame& frame, const PacketFlow& flow,
                                   const V2LANLink& bundle) {
  uint8_t* packet = frame.Payload();
  core::MutexLock guard(lock);
  // This has to come before the rewrite, which replaces the very source address it checks.
  if (!SourceBelongs(frame, bundle)) {
    const uint64_t drops = ++spoofedDrops;
    if (LogPacketFailure(drops)) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::PeerNetwork::TranslateInbound",
                  "Dropped packet from link {} with a source address not of its peer ({} so far)",
                  bundle.LinkId(), drops);
    }
    return false;
  }
  // A real address the device asked for under a mapped one goes back as the mapped one.
  PacketRewrite rewrite;
  if (IpVersion(packet) == 4) {
    auto rev = reverse4.find(ReadIp4(packet + 12));
    if (rev != reverse4.end()) rewrite.Source(reinterpret_cast<const uint8_t*>(&rev->second), 4);
  } else {
    // This can only be IPv6, as SourceBelongs refuses every other version.
    auto rev = reverse6.find(ReadIp6(packet + 8));
    if (rev != reverse6.end()) rewrite.Source(rev->second.data(), 16);
  }
  if (rewrite.setSource) RewritePacket(frame, flow, rewrite);
  return true;
}

void PeerNetwork::SetDnsMapping(uint32_t staticIp, uint32_t realIp, const std::string& gwId) {
  core::MutexLock guard(lock);
  dns4[staticIp] = Mapping<uint32_t>{realIp, gwId};
  // If several static addresses share a real one, the last one set is the one replies are
  // translated to.
  reverse4[realIp] = staticIp;
}

void PeerNetwork::SetDnsMapping(const Ip6& staticIp, const Ip6& realIp, const std::string& gwId) {
  core::MutexLock guard(lock);
  dns6[staticIp] = Mapping<Ip6>{realIp, gwId};
  reverse6[realIp] = staticIp;
}

// The real address passed in is ignored; EraseMapping takes it from the stored mapping.
void PeerNetwork::RemoveDnsMapping(uint32_t staticIp, uint32_t) {
  core::MutexLock guard(lock);
  EraseMapping<uint32_t>(dns4, reverse4, staticIp);
}

void PeerNetwork::RemoveDnsMapping(const Ip6& staticIp, const Ip6&) {
  core::MutexLock guard(lock);
  EraseMapping<Ip6>(dns6, reverse6, staticIp);
}

void PeerNetwork::ClearDnsMapping() {
  core::MutexLock guard(lock);
  dns4.clear();
  reverse4.clear();
  dns6.clear();
  reverse6.clear();
}

// Appends to whatever the array already holds, IPv4 mappings before IPv6 ones.
void PeerNetwork::DnsMappingToJson(Json::Value& array) {
  core::MutexLock guard(lock);
  for (const auto& entry : dns4) {
    Json::Value item;
    item["gwId"] = entry.second.gwId;
    item["realIp"] = ipv4ToString(entry.second.real);
    auto rev = reverse4.find(entry.second.real);
    if (rev != reverse4.end()) item["staticIp"] = ipv4ToString(rev->second);
    array.append(item);
  }
  for (const auto& entry : dns6) {
    Json::Value item;
    item["gwId"] = entry.second.gwId;
    item["realIp"] = ipv6ToString(entry.second.real.data());
    auto rev = reverse6.find(entry.second.real);
    if (rev != reverse6.end()) item["staticIp"] = ipv6ToString(rev->second.data());
    array.append(item);
  }
}

void PeerNetwork::ConnectionsToJson(const std::string& linkId, Json::Value& object) {
  // Holding a reference of its own keeps the bundle alive, so the lock can be released before the
  // flows are walked.
  std::shared_ptr<V2LANLink> bundle;
  {
    core::MutexLock guard(lock);
    auto it = links.find(linkId);
    if (it == links.end()) return;
    bundle = it->second;
  }
  // A link may carry thousands of flows: the report names the busiest ones and counts the
  // rest, so that a status poll costs the same whatever the traffic.
  Json::Value& connections = object["Connections"];
  // Records are added to an array that is already there; anything else is replaced by an empty
  // one.
  if (!connections.isArray()) connections = Json::Value(Json::arrayValue);
  const PacketFilter& filter = bundle->Filter();
  filter.ForEachTop(kReportedConnections,
                    [&connections](bool outgoing, uint8_t protocol, uint16_t remotePort,
                                   uint16_t localPort, uint64_t sent, uint64_t received) {
                      const bool ports = protocol == kProtoTcp || protocol == kProtoUdp;
                      Json::Value record;
                      record["EtherType"] = "0x0800";
                      record["TransportId"] = protocol;
                      // The destination is the peer's side even for an incoming flow: remote port
                      // 443 and local port 50000 report 443 here and 50000 as the source.
                      // Protocols without ports, such as ICMP, report 0 for both.
                      record["DestinationPort"] = ports ? remotePort : 0;
                      record["SourcePort"] = ports ? localPort : 0;
                      record["Outgoing"] = outgoing;
                      record["AmountSent"] = static_cast<Json::UInt64>(sent);
                      record["AmountReceived"] = static_cast<Json::UInt64>(received);
                      connections.append(record);
                    });
  object["ConnectionCount"] = static_cast<Json::UInt64>(filter.FlowCount());
  object["ConnectionsEvicted"] = static_cast<Json::UInt64>(filter.Evicted());
  object["PacketsRefused"] = static_cast<Json::UInt64>(filter.Refused());
}

}  // namespace skiffen
