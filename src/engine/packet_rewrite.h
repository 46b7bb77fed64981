// skiffen::RewritePacket: the in-place rewrites of addresses and ports in a frame's IP packet
// that keep every checksum covering them valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/links/packet_flow.h"
#include "engine/tap_frame.h"

namespace skiffen {

// What one rewrite of a packet sets: its addresses (4 or 16 bytes, the packet's family; IPv4 in
// the first four) where marked, and its ports (host byte order) where not 0.
struct PacketRewrite {
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  bool setSource = false;
  bool setDestination = false;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;

  void Source(const std::uint8_t* address, std::size_t size);
  void Destination(const std::uint8_t* address, std::size_t size);
};

// Sets the addresses and ports of the frame's packet (`flow` read from it) and brings every
// checksum that covers them (the IPv4 header's, TCP's, UDP's and ICMPv6's, behind any IPv6
// extension headers) up to date in one pass: each checksum is adjusted once, for all the words
// that change. Ports are set, and the transport checksum adjusted, only where the packet holds
// its TCP or UDP header up to that checksum (not in a later fragment).
void RewritePacket(TapFrame& frame, const PacketFlow& flow, const PacketRewrite& rewrite);

// One field at a time, through RewritePacket, for a packet nobody has read yet (it is read
// here). Ports in host byte order.
void SetSourcePort(TapFrame& frame, std::uint16_t port);
void SetDestinationPort(TapFrame& frame, std::uint16_t port);

// IPv4 addresses in network byte order.
void SetSourceIp(TapFrame& frame, std::uint32_t address);
void SetDestinationIp(TapFrame& frame, std::uint32_t address);

// IPv6 addresses, 16 bytes.
void SetSourceIp6(TapFrame& frame, const std::uint8_t* address);
void SetDestinationIp6(TapFrame& frame, const std::uint8_t* address);

}  // namespace skiffen
