// skiffen::ReadPacketFlow: what the access rules and flow tables look at in one IP packet: its
// flow key from the device's point of view and, for an ICMP error, the flow of the packet it
// quotes. Reads only within the given length and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/links/flow_table.h"

namespace skiffen {

struct PacketFlow {
  // Version 4 or 6 with a whole IP header; anything else matches no flow and no rule.
  bool valid = false;
  FlowKey key;
  // An ICMP or ICMPv6 error (unreachable, time exceeded, ...): it belongs to the flow of the
  // packet it quotes, `quoted`, which travelled the other way; `quotedValid` is false when
  // the quoted header cannot be read.
  bool icmpError = false;
  bool quotedValid = false;
  FlowKey quoted;
};

// Flow of `packet` (`length` bytes), from the device (`outbound`) or from the peer.
// - TCP and UDP: the ports. IPv6 hop-by-hop, routing, destination-options headers and the
//   fragment header of a first fragment are passed over; a later fragment (IPv4 or IPv6)
//   carries no transport header and gets ports 0 (IPv6: protocol 44, as before).
// - ICMP and ICMPv6 echo: the identifier as local port and, as remote port, which side opened
//   the exchange (kEchoOpenedByDevice or kEchoOpenedByPeer), so that one side's pings never
//   open the way for the other side's.
PacketFlow ReadPacketFlow(const uint8_t* packet, size_t length, bool outbound);

constexpr uint16_t kEchoOpenedByDevice = 1;
constexpr uint16_t kEchoOpenedByPeer = 2;

}  // namespace skiffen
