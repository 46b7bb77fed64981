#include "engine/ip_checksum.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/ip_offsets.h"

namespace skiffen {

namespace {

std::uint16_t ReadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteBe16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t Protocol(const std::uint8_t* ip) { return IpVersion(ip) == 4 ? ip[9] : ip[6]; }

// A later IPv4 fragment carries no transport header: the bytes where it would be are
// payload, and its transport checksum sits in the first fragment.
bool HasTransportHeader(const std::uint8_t* ip) {
  if (IpVersion(ip) != 4) return true;
  return (ReadBe16(ip + 6) & 0x1FFF) == 0;
}

void SetPort(TapFrame& frame, unsigned offset, std::uint16_t port) {
  std::uint8_t* ip = frame.Payload();
  if (!HasTransportHeader(ip)) return;
  std::uint8_t* transport = TransportHeader(frame);
  std::uint8_t newBytes[2];
  WriteBe16(newBytes, port);
  const std::uint8_t protocol = Protocol(ip);
  if (protocol == kProtoTcp) {
    UpdateTcpChecksum(frame, newBytes, 2, transport + offset, 2);
  } else if (protocol == kProtoUdp) {
    UpdateUdpChecksum(frame, newBytes, 2, transport + offset, 2);
  }
  std::memcpy(transport + offset, newBytes, 2);
}

void SetAddress(TapFrame& frame, std::uint8_t* field, const std::uint8_t* address,
                std::size_t length) {
  const std::uint8_t protocol = Protocol(frame.Payload());
  UpdateAddressChecksums(frame, field, address, length, protocol == kProtoTcp,
                         protocol == kProtoUdp);
  std::memcpy(field, address, length);
}

}  // namespace

std::uint16_t IpChecksum(const std::uint8_t* bytes, std::size_t count) {
  // Starting at 0xFFFF (one's-complement zero) keeps the folded sum in 1..0xFFFF, so a
  // buffer of zeros yields 0x0000 and the result is never 0xFFFF.
  std::uint64_t sum = 0xFFFF;
  std::size_t i = 0;
  for (; i + 1 < count; i += 2) sum += ReadBe16(bytes + i);
  if (i < count) sum += static_cast<std::uint64_t>(bytes[i]) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum & 0xFFFF));
}

void AdjustChecksum(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                    const std::uint8_t* newBytes, std::size_t newCount) {
  std::int32_t sum = static_cast<std::uint16_t>(~ReadBe16(field));
  for (std::size_t i = 0; i + 1 < oldCount; i += 2) {
    sum -= ReadBe16(oldBytes + i);
    if (sum <= 0) sum = (sum - 1) & 0xFFFF;
  }
  for (std::size_t i = 0; i + 1 < newCount; i += 2) {
    sum += ReadBe16(newBytes + i);
    if (sum & 0x10000) sum = (sum + 1) & 0xFFFF;
  }
  WriteBe16(field, static_cast<std::uint16_t>(~sum & 0xFFFF));
}

std::uint8_t* TransportHeader(TapFrame& frame) {
  std::uint8_t* ip = frame.Payload();
  if (IpVersion(ip) == 4) return IpOffsets(ip).Transport();
  return Ip6Offsets(ip).Transport();
}

void SetSourcePort(TapFrame& frame, std::uint16_t port) { SetPort(frame, kSourcePortOffset, port); }

void SetDestinationPort(TapFrame& frame, std::uint16_t port) {
  SetPort(frame, kDestinationPortOffset, port);
}

void SetSourceIp(TapFrame& frame, std::uint32_t address) {
  SetAddress(frame, IpOffsets(frame.Payload()).SourceAddress(),
             reinterpret_cast<const std::uint8_t*>(&address), 4);
}

void SetDestinationIp(TapFrame& frame, std::uint32_t address) {
  SetAddress(frame, IpOffsets(frame.Payload()).DestinationAddress(),
             reinterpret_cast<const std::uint8_t*>(&address), 4);
}

void SetSourceIp6(TapFrame& frame, const std::uint8_t* address) {
  SetAddress(frame, Ip6Offsets(frame.Payload()).SourceAddress(), address, 16);
}

void SetDestinationIp6(TapFrame& frame, const std::uint8_t* address) {
  SetAddress(frame, Ip6Offsets(frame.Payload()).DestinationAddress(), address, 16);
}

void UpdateAddressChecksums(TapFrame& frame, const std::uint8_t* oldBytes,
                            const std::uint8_t* newBytes, std::size_t length, bool tcp, bool udp) {
  std::uint8_t* ip = frame.Payload();
  if (IpVersion(ip) == 4) {
    AdjustChecksum(IpOffsets(ip).ChecksumField(), oldBytes, length, newBytes, length);
  } else if (ip[6] == kProtoIcmp6) {
    // The ICMPv6 checksum covers the pseudo-header with both addresses.
    AdjustChecksum(Ip6Offsets(ip).Transport() + kIcmpChecksumOffset, oldBytes, length, newBytes,
                   length);
  }
  if (!HasTransportHeader(ip)) return;
  if (tcp) {
    UpdateTcpChecksum(frame, newBytes, length, oldBytes, length);
  } else if (udp) {
    UpdateUdpChecksum(frame, newBytes, length, oldBytes, length);
  }
}

void UpdateTcpChecksum(TapFrame& frame, const std::uint8_t* newBytes, std::size_t newLength,
                       const std::uint8_t* oldBytes, std::size_t oldLength) {
  AdjustChecksum(TransportHeader(frame) + kTcpChecksumOffset, oldBytes, oldLength, newBytes,
                 newLength);
}

void UpdateUdpChecksum(TapFrame& frame, const std::uint8_t* newBytes, std::size_t newLength,
                       const std::uint8_t* oldBytes, std::size_t oldLength) {
  std::uint8_t* field = TransportHeader(frame) + kUdpChecksumOffset;
  const bool ipv4 = IpVersion(frame.Payload()) == 4;
  // Over IPv4 a zero UDP checksum means "not computed"; adjusting it would make the
  // receiver drop the datagram as corrupt.
  if (ipv4 && field[0] == 0 && field[1] == 0) return;
  AdjustChecksum(field, oldBytes, oldLength, newBytes, newLength);
  // A computed UDP checksum of zero is sent as all ones (zero is reserved for "none").
  if (field[0] == 0 && field[1] == 0) field[0] = field[1] = 0xFF;
}

}  // namespace skiffen
