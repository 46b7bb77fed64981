// BasicTunnel: packets from the device that no peer takes. One for this device's resolver,
// its own address or the tunnel's socket test goes back into the device; one for an address
// of the tunnel's ranges asks the core for a route (within the route-request gate's bounds);
// the rest is dropped.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"

namespace skiffen {
namespace {

// Whether the first `prefix` bits of `address` are those of `net` (both `bytes` long).
bool RouteRequestPrefixHolds(const uint8_t* net, const uint8_t* address, size_t bytes,
                             uint32_t prefix) {
  prefix = std::min<uint32_t>(prefix, static_cast<uint32_t>(bytes * 8));
  const size_t whole = prefix / 8;
  if (std::memcmp(net, address, whole) != 0) return false;
  const uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (net[whole] & mask) == (address[whole] & mask);
}

// Four bytes as they stand, as a 32-bit number in network byte order.
uint32_t RouteRequestRaw32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

}  // namespace

bool BasicTunnel::TurnToDevice(std::unique_ptr<TapFrame>& frame, const OutgoingPacket& packet) {
  const PacketFlow& flow = packet.flow;
  PacketRewrite rewrite;
  const bool resolver = RedirectToResolver(packet, rewrite);
  const bool own = flow.version == 6 ? flow.key.localIpv6 == flow.key.remoteIpv6
                                     : flow.key.localIpv4 == flow.key.remoteIpv4;
  if (!resolver && !own && !packet.test) return false;
  if (resolver) RewritePacket(*frame, flow, rewrite);
  frame->ArmForAdapterWrite(flow.echo);
  WriteToAdapter(std::move(frame));
  return true;
}

bool BasicTunnel::RedirectToResolver(const OutgoingPacket& packet, PacketRewrite& rewrite) {
  // Only UDP and TCP carry DNS; other protocols to that address are not redirected.
  const PacketFlow& flow = packet.flow;
  const uint32_t resolver = dnsAddress.load();
  const uint8_t protocol = flow.key.protocol;
  if (flow.version != 4 || resolver == 0 || flow.key.remoteIpv4 != resolver ||
      (protocol != kProtoTcp && protocol != kProtoUdp)) {
    return false;
  }
  const uint32_t own = ownIp4.load();
  rewrite.Source(reinterpret_cast<const uint8_t*>(&resolver), 4);
  rewrite.Destination(reinterpret_cast<const uint8_t*>(&own), 4);
  // A later piece of a datagram carries no ports. A query goes to the resolver's own port;
  // an answer comes from the resolver's address and port.
  if (!flow.portsRead) return true;
  if (flow.key.remotePort == dnsPort.load()) {
    rewrite.destinationPort = dnsFakePort.load();
    return true;
  }
  rewrite.sourcePort = dnsPort.load();
  // The answer of this device's resolver to one of its programs: the addresses in the
  // tunnel's ranges that it hands out are named, for the records' time (bounded).
  for (const AnsweredAddress& address : packet.answer) {
    if (!InOverlayRanges(address.bytes.data(), address.size == 16)) continue;
    routeRequests.NoteNamed(address.bytes.data(), address.size, address.seconds * 1000);
  }
  return true;
}

bool BasicTunnel::InOverlayRanges(const uint8_t* destination, bool v6) {
  const size_t bytes = v6 ? 16 : 4;
  // The resolver's address is routed into the tunnel by the service itself.
  if (!v6 && dnsAddress.load() != 0 && RouteRequestRaw32(destination) == dnsAddress.load()) {
    return true;
  }
  const auto holds = [&](const std::string& text, uint32_t prefix) {
    uint8_t net[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), net) != 1) return false;
    return RouteRequestPrefixHolds(net, destination, bytes, prefix);
  };
  if (tapDescriptor) {
    if (!v6 && !tapDescriptor->ip4.empty() &&
        holds(tapDescriptor->ip4, tapDescriptor->ip4PrefixLen)) {
      return true;
    }
    if (v6 && !tapDescriptor->ip6.empty() &&
        holds(tapDescriptor->ip6, tapDescriptor->ip6PrefixLen)) {
      return true;
    }
  }
  core::MutexLock lock(routesMutex);
  for (const auto& route : routes) {
    if (route.second.ipv4 != !v6) continue;
    if (holds(route.first.first, route.first.second)) return true;
  }
  return false;
}

void BasicTunnel::RequestRoute(const OutgoingPacket& packet, const TapFrame& frame) {
  const PacketFlow& flow = packet.flow;
  const uint8_t* destination = packet.destination.data();
  const bool v6 = flow.version == 6;
  // No peer can be outside the tunnel's subnet and routes: such packets never reach the core,
  // nor spend what the addresses inside may ask.
  if (!InOverlayRanges(destination, v6)) {
    const uint64_t outside = ++counters.routeRequestsOutsideRanges;
    // The kernel's own link-local multicast on the device (router solicitations, listener
    // reports to ff02::/16) is no one's traffic to act on.
    const bool linkLocalMulticast = v6 && destination[0] == 0xff && (destination[1] & 0x0f) == 2;
    if (const auto held = routeRequestLog.pass(linkLocalMulticast ? "link-local" : "outside")) {
      SKIFFEN_LOG(linkLocalMulticast ? spdlog::level::debug : spdlog::level::warn,
                  "skiffen::BasicTunnel::RequestRoute",
                  "Tunnel {}: packets for addresses outside the tunnel's ranges dropped, such as "
                  "{} ({} since the last report, {} in all)",
                  Id(),
                  v6 ? ipv6ToString(destination) : ipv4ToString(RouteRequestRaw32(destination)),
                  *held + 1, outside);
    }
    return;
  }
  const RouteRequestGate::Decision decision = routeRequests.Admit(
      destination, v6 ? 16 : 4,
      {Tunables::RouteRequestIntervalMilli.Get(), Tunables::RouteRequestsPerSecond.Get(),
       Tunables::RouteRequestBurst.Get()});
  const RouteRequestGate::Verdict verdict = decision.verdict;
  if (verdict == RouteRequestGate::Verdict::kOverBound) {
    const uint64_t dropped = ++counters.routeRequestsOverBound;
    if (const auto held = routeRequestLog.pass("bound")) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::RequestRoute",
                  "Tunnel {}: route requests past their bound ({} a second, {} at once, for "
                  "each of peers, returning and new addresses): packets for addresses without a "
                  "link dropped ({} since the last report, {} in all)",
                  Id(), Tunables::RouteRequestsPerSecond.Get(), Tunables::RouteRequestBurst.Get(),
                  *held + 1, dropped);
    }
  }
  if (verdict != RouteRequestGate::Verdict::kAsk) return;
  ++counters.routeRequests;
  // The core needs the addresses, protocol and ports only: the IP header and the start of the
  // transport header, never the packet's data.
  const size_t ipHeader = v6 ? 40 : flow.transportOffset;
  const size_t shown = std::min<size_t>(frame.PayloadLength(), ipHeader + 20);
  Json::Value request;
  request["Command"] = "ReqRouteUpdate";
  request["TunnelId"] = Id();
  request["Data"] = toHexString(frame.Payload(), shown, 0, false);
  if (v6) {
    request["VIP6"] = ipv6ToString(destination);
  } else {
    request["VIP4"] = ipv4ToString(flow.key.remoteIpv4);
  }
  request["Protocol"] = flow.key.protocol;
  // The core puts peers and returning addresses ahead of new ones.
  request["Standing"] = RouteRequestGate::Name(decision.standing);
  if (flow.portsRead) {
    request["DestinationPort"] = static_cast<uint32_t>(flow.key.remotePort);
    request["SourcePort"] = static_cast<uint32_t>(flow.key.localPort);
  }
  Deliver(std::move(request));
}

void BasicTunnel::ReleaseRouteRequests(const V2LANLink& bundle) {
  const PeerDescriptor& peer = bundle.Peer();
  in_addr v4{};
  if (!peer.vip4.empty() && inet_pton(AF_INET, peer.vip4.c_str(), &v4) == 1) {
    routeRequests.Release(reinterpret_cast<const uint8_t*>(&v4), 4);
  }
  in6_addr v6{};
  if (!peer.vip6.empty() && inet_pton(AF_INET6, peer.vip6.c_str(), &v6) == 1) {
    routeRequests.Release(reinterpret_cast<const uint8_t*>(&v6), 16);
  }
}

}  // namespace skiffen
