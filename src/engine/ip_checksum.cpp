#include "engine/ip_checksum.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/ip_offsets.h"

namespace skiffen {

namespace {

// Adds with the carry out of bit 63 brought back in (end-around carry).
inline std::uint64_t AddCarry(std::uint64_t sum, std::uint64_t value) {
  sum += value;
  return sum + (sum < value);
}

// Adds the last bytes (fewer than 16) of a range to a sum of 32-bit words: zeros after them
// add nothing, and an odd last byte stays where the first byte of a word lies in memory (its
// high byte in network order, whatever the host's order).
inline std::uint64_t AddTail(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t w[4] = {0, 0, 0, 0};
  std::memcpy(w, bytes, count);
  return sum + w[0] + w[1] + w[2] + w[3];
}

// Where a packet's addresses and ports lie, and the checksums that cover them.
struct RewritePlaces {
  std::uint8_t* source;
  std::uint8_t* destination;
  std::size_t addressSize;
  // The IPv4 header checksum, or ICMPv6's (its pseudo-header holds the addresses); null when
  // no checksum covers the addresses alone.
  std::uint8_t* addressChecksum = nullptr;
  // TCP or UDP: the transport header (null when the packet does not hold it up to its
  // checksum: a later fragment, a cut-off header, another protocol) and its checksum.
  std::uint8_t* transport = nullptr;
  std::uint8_t* transportChecksum = nullptr;
  bool udp = false;
};

RewritePlaces PlacesOf(std::uint8_t* ip, std::size_t length, const PacketFlow& flow) {
  RewritePlaces places{};
  const std::uint8_t protocol = flow.key.protocol;
  std::uint8_t* transport = ip + flow.transportOffset;
  const bool whole = flow.fragment != FragmentPart::kLater;
  // Whether the packet holds the transport header's first `bytes`.
  const auto holds = [&](std::size_t bytes) {
    return whole && flow.transportOffset <= length && bytes <= length - flow.transportOffset;
  };
  if (flow.version == 4) {
    const IpOffsets offsets(ip);
    places = {offsets.SourceAddress(), offsets.DestinationAddress(), 4, offsets.ChecksumField()};
  } else {
    const Ip6Offsets offsets(ip);
    places = {offsets.SourceAddress(), offsets.DestinationAddress(), 16};
    if (protocol == kProtoIcmp6 && holds(kIcmpChecksumOffset + 2)) {
      places.addressChecksum = transport + kIcmpChecksumOffset;
    }
  }
  const bool udp = protocol == kProtoUdp;
  const unsigned checksum = udp ? kUdpChecksumOffset : kTcpChecksumOffset;
  if ((udp || protocol == kProtoTcp) && holds(checksum + 2)) {
    places.transport = transport;
    places.udp = udp;
    places.transportChecksum = transport + checksum;
  }
  return places;
}

// The bytes a rewrite replaces, old and new side by side, so that one adjustment per
// checksum takes them all: the addresses first, then the ports.
struct Replaced {
  std::uint8_t oldBytes[36];
  std::uint8_t newBytes[36];
  std::size_t count = 0;

  void Add(const std::uint8_t* field, const std::uint8_t* value, std::size_t size) {
    std::memcpy(oldBytes + count, field, size);
    std::memcpy(newBytes + count, value, size);
    count += size;
  }
};

}  // namespace

namespace {

// 32-bit words are summed into four 64-bit lanes without carries (each lane has room for
// 2^32 words), which the compiler can run side by side; the lanes and the running sum are
// joined with end-around carries. With kCopy the bytes are also copied to `out` in the same
// pass.
template <bool kCopy>
std::uint64_t SumWords(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                       std::size_t count) {
  std::uint64_t lanes[4] = {0, 0, 0, 0};
  while (count >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, bytes, 16);
    if constexpr (kCopy) {
      std::memcpy(out, w, 16);
      out += 16;
    }
    for (int i = 0; i < 4; ++i) lanes[i] += w[i];
    bytes += 16;
    count -= 16;
  }
  if constexpr (kCopy) std::memcpy(out, bytes, count);
  lanes[0] = AddTail(lanes[0], bytes, count);
  for (std::uint64_t lane : lanes) sum = AddCarry(sum, lane);
  return sum;
}

}  // namespace

std::uint64_t ChecksumAdd(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count) {
  return SumWords<false>(sum, nullptr, bytes, count);
}

std::uint64_t ChecksumCopy(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                           std::size_t count) {
  return SumWords<true>(sum, out, bytes, count);
}

std::uint16_t ChecksumFold(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t IpChecksum(const std::uint8_t* bytes, std::size_t count) {
  // Starting at 0xFFFF (one's-complement zero, the same in either byte order) keeps the
  // folded sum in 1..0xFFFF, so a range of zeros yields 0x0000 and the result is never
  // 0xFFFF.
  return static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0xFFFF, bytes, count)));
}

void AdjustChecksum(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                    const std::uint8_t* newBytes, std::size_t newCount) {
  // Taking an old word out is adding its complement with an end-around carry, and a chain of
  // such 16-bit additions folds to the same value as their wide sum: the field becomes
  // 0xFFFF only when the complement of the old field and every word added are all zero.
  // A trailing odd byte is not part of a word and is left out.
  std::uint16_t word;
  std::memcpy(&word, field, 2);
  std::uint64_t sum = static_cast<std::uint16_t>(~word);
  for (std::size_t i = 0; i + 1 < oldCount; i += 2) {
    std::memcpy(&word, oldBytes + i, 2);
    sum += static_cast<std::uint16_t>(~word);
  }
  sum = ChecksumAdd(sum, newBytes, newCount & ~static_cast<std::size_t>(1));
  word = static_cast<std::uint16_t>(~ChecksumFold(sum));
  std::memcpy(field, &word, 2);
}

std::uint8_t* TransportHeader(TapFrame& frame) {
  std::uint8_t* ip = frame.Payload();
  if (IpVersion(ip) == 4) return IpOffsets(ip).Transport();
  return Ip6Offsets(ip).Transport();
}

void PacketRewrite::Source(const std::uint8_t* address, std::size_t size) {
  std::memcpy(source.data(), address, size);
  setSource = true;
}

void PacketRewrite::Destination(const std::uint8_t* address, std::size_t size) {
  std::memcpy(destination.data(), address, size);
  setDestination = true;
}

void RewritePacket(TapFrame& frame, const PacketFlow& flow, const PacketRewrite& rewrite) {
  if (!flow.valid) return;
  const RewritePlaces places = PlacesOf(frame.Payload(), frame.PayloadLength(), flow);
  Replaced replaced;
  if (rewrite.setSource) replaced.Add(places.source, rewrite.source.data(), places.addressSize);
  if (rewrite.setDestination) {
    replaced.Add(places.destination, rewrite.destination.data(), places.addressSize);
  }
  const std::size_t addressBytes = replaced.count;
  std::uint8_t ports[4] = {static_cast<std::uint8_t>(rewrite.sourcePort >> 8),
                           static_cast<std::uint8_t>(rewrite.sourcePort),
                           static_cast<std::uint8_t>(rewrite.destinationPort >> 8),
                           static_cast<std::uint8_t>(rewrite.destinationPort)};
  std::uint8_t* transport = places.transport;
  if (transport != nullptr && rewrite.sourcePort != 0) {
    replaced.Add(transport + kSourcePortOffset, ports, 2);
  }
  if (transport != nullptr && rewrite.destinationPort != 0) {
    replaced.Add(transport + kDestinationPortOffset, ports + 2, 2);
  }
  if (places.addressChecksum != nullptr && addressBytes != 0) {
    AdjustChecksum(places.addressChecksum, replaced.oldBytes, addressBytes, replaced.newBytes,
                   addressBytes);
  }
  std::uint8_t* field = places.transportChecksum;
  // Over IPv4 a zero UDP checksum means "not computed"; adjusting it would make the receiver
  // drop the datagram as corrupt.
  const bool uncomputed =
      places.udp && places.addressSize == 4 && field != nullptr && field[0] == 0 && field[1] == 0;
  if (field != nullptr && !uncomputed && replaced.count != 0) {
    AdjustChecksum(field, replaced.oldBytes, replaced.count, replaced.newBytes, replaced.count);
    // A computed UDP checksum of zero is sent as all ones (zero is reserved for "none").
    if (places.udp && field[0] == 0 && field[1] == 0) field[0] = field[1] = 0xFF;
  }
  if (rewrite.setSource) std::memcpy(places.source, rewrite.source.data(), places.addressSize);
  if (rewrite.setDestination) {
    std::memcpy(places.destination, rewrite.destination.data(), places.addressSize);
  }
  if (transport != nullptr && rewrite.sourcePort != 0) {
    std::memcpy(transport + kSourcePortOffset, ports, 2);
  }
  if (transport != nullptr && rewrite.destinationPort != 0) {
    std::memcpy(transport + kDestinationPortOffset, ports + 2, 2);
  }
}

namespace {

void Rewrite(TapFrame& frame, const PacketRewrite& rewrite) {
  RewritePacket(frame, ReadPacketFlow(frame.Payload(), frame.PayloadLength(), true), rewrite);
}

}  // namespace

void SetSourcePort(TapFrame& frame, std::uint16_t port) {
  PacketRewrite rewrite;
  rewrite.sourcePort = port;
  Rewrite(frame, rewrite);
}

void SetDestinationPort(TapFrame& frame, std::uint16_t port) {
  PacketRewrite rewrite;
  rewrite.destinationPort = port;
  Rewrite(frame, rewrite);
}

void SetSourceIp(TapFrame& frame, std::uint32_t address) {
  PacketRewrite rewrite;
  rewrite.Source(reinterpret_cast<const std::uint8_t*>(&address), 4);
  Rewrite(frame, rewrite);
}

void SetDestinationIp(TapFrame& frame, std::uint32_t address) {
  PacketRewrite rewrite;
  rewrite.Destination(reinterpret_cast<const std::uint8_t*>(&address), 4);
  Rewrite(frame, rewrite);
}

void SetSourceIp6(TapFrame& frame, const std::uint8_t* address) {
  PacketRewrite rewrite;
  rewrite.Source(address, 16);
  Rewrite(frame, rewrite);
}

void SetDestinationIp6(TapFrame& frame, const std::uint8_t* address) {
  PacketRewrite rewrite;
  rewrite.Destination(address, 16);
  Rewrite(frame, rewrite);
}

}  // namespace skiffen
