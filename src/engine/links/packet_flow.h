// skiffen::ReadPacketFlow: one IP packet read once where it enters the tunnel (from the device or
// from a link), for every later stage: its version and where its transport header starts, its
// flow key from the device's point of view (what the access rules and flow tables look at)
// and, for an ICMP error, the flow of the packet it quotes. Reads only within the given length
// and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/links/flow_table.h"
#include "engine/tap_frame.h"

namespace skiffen {

// Which piece of a datagram a packet is.
enum class FragmentPart : uint8_t { kWhole, kFirst, kLater };

// The datagram a fragment belongs to: source, destination, protocol (IPv6: the fragment
// header's next header) and identification, as the receiving host reassembles by them.
struct FragmentKey {
  std::array<uint8_t, 16> source{};       // IPv4 in the first four bytes
  std::array<uint8_t, 16> destination{};  // IPv4 in the first four bytes
  uint32_t identification = 0;
  uint8_t protocol = 0;
  uint8_t version = 0;

  friend bool operator==(const FragmentKey& a, const FragmentKey& b) {
    return a.source == b.source && a.destination == b.destination &&
           a.identification == b.identification && a.protocol == b.protocol &&
           a.version == b.version;
  }
  template <typename H>
  friend H AbslHashValue(H h, const FragmentKey& k) {
    return H::combine(std::move(h), k.source, k.destination, k.identification, k.protocol,
                      k.version);
  }
};

struct PacketFlow {
  // Version 4 or 6 with a whole IP header; anything else matches no flow and no rule.
  bool valid = false;
  uint8_t version = 0;  // 4 or 6 when valid
  // TCP and UDP: the ports were read (the packet holds the transport header's first bytes; a
  // later fragment does not).
  bool portsRead = false;
  // Where the transport header starts (IPv6: past the extension headers passed over).
  uint32_t transportOffset = 0;
  FlowKey key;
  // TCP: the header's flags (FIN, SYN, RST, ACK, ...); 0 for anything else.
  uint8_t tcpFlags = 0;
  // A fragment and its datagram (`fragmentKey` only for kFirst and kLater).
  FragmentPart fragment = FragmentPart::kWhole;
  FragmentKey fragmentKey;
  // An ICMP or ICMPv6 error (unreachable, time exceeded, ...): it belongs to the flow of the
  // packet it quotes, `quoted`, which travelled the other way; `quotedValid` is false when
  // the quoted header cannot be read.
  bool icmpError = false;
  bool quotedValid = false;
  FlowKey quoted;
  // A whole (unfragmented) ICMP or ICMPv6 echo request or reply; kNone for anything else.
  TapFrame::Echo echo = TapFrame::Echo::kNone;
};

// Flow of `packet` (`length` bytes), from the device (`outbound`) or from the peer.
// - TCP and UDP: the ports. IPv6 hop-by-hop, routing, destination-options headers and the
//   fragment header of a first fragment are passed over; a later fragment (IPv4 or IPv6)
//   carries no transport header and gets ports 0 (IPv6: protocol 44, as before), and names
//   its datagram in `fragmentKey`, as a first fragment does.
// - ICMP and ICMPv6 echo: the identifier as local port and, as remote port, which side opened
//   the exchange (kEchoOpenedByDevice or kEchoOpenedByPeer), so that one side's pings never
//   open the way for the other side's.
PacketFlow ReadPacketFlow(const uint8_t* packet, size_t length, bool outbound);

// Whether `packet` is a fragment (IPv4, or IPv6 with a fragment header) that is not the last
// of its datagram: more of it follows.
bool MoreFragmentsFollow(const uint8_t* packet, size_t length);

constexpr uint16_t kEchoOpenedByDevice = 1;
constexpr uint16_t kEchoOpenedByPeer = 2;

}  // namespace skiffen
