/*
 * Turns the headers of an IPv4 or IPv6 packet into the PacketFlow that PacketFilter decides on.
 * LocateIpv4 or LocateIpv6 finds the transport header and the fragment details; ReadFlow then
 * fills the key as seen from the device, so both directions of a connection get the same key. For
 * an ICMP error it calls itself once on the quoted packet. Nothing is kept between packets: a
 * later fragment only carries the key under which the filter remembered its first.
 */
#include "engine/links/packet_flow.h"

#include <cstring>

#include "engine/ip_offsets.h"

namespace skiffen {

namespace {

// Any next header other than these four, such as 51 (AH), ends the walk in LocateIpv6 and is taken
// as the transport protocol.
constexpr uint8_t kIp6HopByHop = 0;
constexpr uint8_t kIp6Routing = 43;
constexpr uint8_t kIp6Fragment = 44;
constexpr uint8_t kIp6DestinationOptions = 60;
// Extension headers passed over before the transport header; more are not looked through.
constexpr int kMaxIp6ExtensionHeaders = 8;

// Where the transport header starts: its protocol and offset, and whether the packet carries
// it at all (a later fragment does not).
struct TransportPlace {
  uint8_t protocol = 0;
  size_t offset = 0;
  bool present = false;
  FragmentPart fragment = FragmentPart::kWhole;
  bool moreFragments = false;  // a fragment that is not its datagram's last
  uint32_t identification = 0;
  uint8_t fragmentProtocol = 0;  // IPv6: the fragment header's next header
};

// Needs at least one byte, since the header length is read before `length` is checked; both
// callers test for that. The packet's own total length field is not compared, so a packet cut
// short inside an ICMP error can still be read.
bool LocateIpv4(const uint8_t* packet, size_t length, TransportPlace& place) {
  // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t header = (packet[0] & 0x0F) * 4u;
  if (length < 20 || header < 20 || header > length) return false;
  place.protocol = packet[9];
  place.offset = header;
  // Counted in units of 8 bytes, which does not matter here as it is only compared with zero.
  const unsigned fragmentOffset = (packet[6] & 0x1Fu) << 8 | packet[7];
  const bool moreFragments = (packet[6] & 0x20u) != 0;
  place.present = fragmentOffset == 0;
  place.moreFragments = moreFragments;
  if (fragmentOffset != 0 || moreFragments) {
    place.fragment = fragmentOffset != 0 ? FragmentPart::kLater : FragmentPart::kFirst;
    place.identification = static_cast<uint32_t>(packet[4] << 8 | packet[5]);
    place.fragmentProtocol = place.protocol;
  }
  return true;
}

bool LocateIpv6(const uint8_t* packet, size_t length, TransportPlace& place) {
  if (length < 40) return false;
  uint8_t next = packet[6];
  size_t offset = 40;
  for (int i = 0; i < kMaxIp6ExtensionHeaders; ++i) {
    if (next == kIp6HopByHop || next == kIp6Routing || next == kIp6DestinationOptions) {
      if (offset + 2 > length) break;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. The
      // size may reach past the packet, so each pass checks `offset` again before reading.
      const size_t size = (packet[offset + 1] + 1u) * 8u;
      next = packet[offset];
      offset += size;
    } else if (next == kIp6Fragment) {
      if (offset + 8 > length) break;
      // The upper 13 bits are the offset in bytes once masked, the lowest bit says more follow:
      // 0x00B9 is offset 184 with more to come.
      const unsigned field = packet[offset + 2] << 8 | packet[offset + 3];
      const unsigned fragmentOffset = field & 0xFFF8u;
      const bool moreFragments = (field & 1u) != 0;
      place.moreFragments = moreFragments;
      // A fragment header with offset 0 and no more to follow is a complete datagram: it stays
      // kWhole and the walk goes on to its transport header.
      if (fragmentOffset != 0 || moreFragments) {
        place.fragment = fragmentOffset != 0 ? FragmentPart::kLater : FragmentPart::kFirst;
        place.identification = static_cast<uint32_t>(packet[offset + 4]) << 24 |
                               static_cast<uint32_t>(packet[offset + 5]) << 16 |
                               static_cast<uint32_t>(packet[offset + 6]) << 8 | packet[offset + 7];
        place.fragmentProtocol = packet[offset];
      }
      // A later fragment: no transport header; it stays a fragment to the rules.
      if (fragmentOffset != 0) break;
      next = packet[offset];
      offset += 8;
    } else {
      place.protocol = next;
      place.offset = offset;
      // False when an extension header claimed more bytes than the packet has.
      place.present = offset <= length;
      return true;
    }
  }
  // Too many or cut-off extension headers: the packet names no transport.
  place.protocol = next;
  place.offset = length;
  place.present = false;
  return true;
}

uint16_t ReadFlowPort(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Each ICMP protocol counts only under its own IP version; ICMPv6 inside IPv4 is handled as a
// protocol without ports.
bool IsIcmp(uint8_t protocol, unsigned version) {
  return (version == 4 && protocol == kProtoIcmp) || (version == 6 && protocol == kProtoIcmp6);
}

// Echo request or reply (true), with `request` set for a request.
bool IsEcho(uint8_t type, unsigned version, bool& request) {
  if (version == 4) {
    request = type == 8;
    return type == 8 || type == 0;
  }
  request = type == 128;
  return type == 128 || type == 129;
}

bool IsError(uint8_t type, unsigned version) {
  if (version == 4) return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
  return type >= 1 && type <= 4;
}

// `quoting`: this packet is quoted inside an ICMP error; an error inside an error is not read.
PacketFlow ReadFlow(const uint8_t* packet, size_t length, bool outbound, bool quoting) {
  PacketFlow flow;
  if (length < 1) return flow;
  const unsigned version = IpVersion(packet);
  TransportPlace place;
  if (version == 4) {
    if (!LocateIpv4(packet, length, place)) return flow;
    // The remote address is the destination (byte 16) of an outgoing packet and the source (byte
    // 12) of an incoming one, so a reply produces the key of the packet it answers.
    std::memcpy(&flow.key.remoteIpv4, packet + (outbound ? 16 : 12), 4);
    std::memcpy(&flow.key.localIpv4, packet + (outbound ? 12 : 16), 4);
  } else if (version == 6) {
    if (!LocateIpv6(packet, length, place)) return flow;
    std::memcpy(flow.key.remoteIpv6.data(), packet + (outbound ? 24 : 8), 16);
    std::memcpy(flow.key.localIpv6.data(), packet + (outbound ? 8 : 24), 16);
  } else {
    return flow;
  }
  // Valid from here on, even if the transport header is cut off; portsRead tells whether the ports
  // were really found.
  flow.valid = true;
  flow.version = static_cast<uint8_t>(version);
  flow.transportOffset = static_cast<uint32_t>(place.offset);
  flow.key.protocol = place.protocol;
  flow.fragment = place.fragment;
  if (place.fragment != FragmentPart::kWhole) {
    const size_t size = version == 4 ? 4 : 16;
    // Source and destination stay as they are in the packet, not turned to local and remote; the
    // filter has a separate map for each direction.
    std::memcpy(flow.fragmentKey.source.data(), packet + (version == 4 ? 12 : 8), size);
    std::memcpy(flow.fragmentKey.destination.data(), packet + (version == 4 ? 16 : 24), size);
    flow.fragmentKey.identification = place.identification;
    // A later IPv6 fragment has place.protocol 44, which its first fragment does not, so the key
    // takes the fragment header's next header instead.
    flow.fragmentKey.protocol = place.fragmentProtocol;
    flow.fragmentKey.version = static_cast<uint8_t>(version);
  }
  const uint8_t* transport = packet + place.offset;
  // Testing `present` first keeps the subtraction from wrapping when the offset lies beyond the
  // packet.
  const size_t left = place.present ? length - place.offset : 0;
  if (place.protocol == kProtoTcp || place.protocol == kProtoUdp) {
    if (left < 4) return flow;
    const uint16_t source = ReadFlowPort(transport);
    const uint16_t destination = ReadFlowPort(transport + 2);
    flow.key.localPort = outbound ? source : destination;
    flow.key.remotePort = outbound ? destination : source;
    flow.portsRead = true;
    // The flags are byte 13 of the TCP header, so a shorter piece gives ports without flags.
    if (place.protocol == kProtoTcp && left >= 14) flow.tcpFlags = transport[13];
    return flow;
  }
  if (!IsIcmp(place.protocol, version) || left < 8) return flow;
  const uint8_t type = transport[0];
  bool request = false;
  if (IsEcho(type, version, request)) {
    // Echoes have no ports: their identifier stands in for the local one, which keeps concurrent
    // pings apart.
    flow.key.localPort = ReadFlowPort(transport + 4);
    // An outgoing request and an incoming reply both give kEchoOpenedByDevice, an incoming request
    // and an outgoing reply kEchoOpenedByPeer, so a reply lands on its request's flow.
    flow.key.remotePort = request == outbound ? kEchoOpenedByDevice : kEchoOpenedByPeer;
    if (place.fragment == FragmentPart::kWhole) {
      flow.echo = request ? TapFrame::Echo::kRequest : TapFrame::Echo::kReply;
    }
  } else if (IsError(type, version)) {
    // An error about an error is never sent: such a quote matches nothing.
    if (quoting) {
      flow.valid = false;
      return flow;
    }
    flow.icmpError = true;
    // The quoted packet travelled the other way, so the direction is flipped to get the key its
    // flow was opened with. A quote of 20 header bytes plus 8 is enough, as the ports need only 4.
    const PacketFlow inner = ReadFlow(transport + 8, left - 8, !outbound, true);
    flow.quotedValid = inner.valid && IpVersion(transport + 8) == version;
    flow.quoted = inner.key;
  }
  return flow;
}

}  // namespace

PacketFlow ReadPacketFlow(const uint8_t* packet, size_t length, bool outbound) {
  return ReadFlow(packet, length, outbound, false);
}

// True for a first or middle fragment, false for the last, for a whole packet and for one whose
// headers cannot be read.
bool MoreFragmentsFollow(const uint8_t* packet, size_t length) {
  if (length < 1) return false;
  TransportPlace place;
  const unsigned version = IpVersion(packet);
  if (version == 4) return LocateIpv4(packet, length, place) && place.moreFragments;
  return version == 6 && LocateIpv6(packet, length, place) && place.moreFragments;
}

}  // namespace skiffen
