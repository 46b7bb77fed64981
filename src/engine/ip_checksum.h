// The Internet checksum and the in-place rewrites of addresses and ports in a frame's IP
// packet that keep every checksum covering them valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/links/packet_flow.h"
#include "engine/tap_frame.h"

namespace skiffen {

// One's-complement sums of the Internet checksum, taken over the bytes as they lie in memory:
// words summed in host byte order and folded give the byte-swapped fold of the network-order
// words, so a folded value is stored into a packet as it is (memcpy), never swapped.
//
// Adds `count` bytes to the running `sum`; the bytes start at an even offset of the
// checksummed range, and an odd last byte counts as the high byte (in network order) of a
// word whose low byte is zero. Sums of consecutive ranges add up.
std::uint64_t ChecksumAdd(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count);
// The same, while copying the bytes to `out` (one pass over them).
std::uint64_t ChecksumCopy(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                           std::size_t count);
// Folds a running sum to 16 bits (host order as above); 0 only when every word summed was 0.
std::uint16_t ChecksumFold(std::uint64_t sum);

// RFC 1071 checksum of `count` bytes, returned in network byte order (store it as is); never
// 0xFFFF: a range of zeros gives 0x0000.
std::uint16_t IpChecksum(const std::uint8_t* bytes, std::size_t count);

// RFC 1624 incremental update of the big-endian checksum at `field` for `oldBytes`
// replaced by `newBytes` (even counts).
void AdjustChecksum(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                    const std::uint8_t* newBytes, std::size_t newCount);

// Start of the transport header of the frame's packet (IPv6: after the fixed header).
std::uint8_t* TransportHeader(TapFrame& frame);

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

// The same operations on the owning pointers that the engine passes frames around in.
inline void SetSourcePort(const std::unique_ptr<TapFrame>& f, std::uint16_t p) {
  SetSourcePort(*f, p);
}
inline void SetDestinationPort(const std::unique_ptr<TapFrame>& f, std::uint16_t p) {
  SetDestinationPort(*f, p);
}
inline void SetSourceIp(const std::unique_ptr<TapFrame>& f, std::uint32_t a) { SetSourceIp(*f, a); }
inline void SetDestinationIp(const std::unique_ptr<TapFrame>& f, std::uint32_t a) {
  SetDestinationIp(*f, a);
}

}  // namespace skiffen
