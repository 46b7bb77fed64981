#include "engine/packet_rewrite.h"

#include <cstring>

#include "engine/ip_checksum.h"
#include "engine/ip_offsets.h"

namespace skiffen {
namespace {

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

// Rewrites a packet nobody has read yet.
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
