#include "engine/ip_checksum.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/byte_order.h"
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

std::uint8_t Protocol(const std::uint8_t* ip) { return IpVersion(ip) == 4 ? ip[9] : ip[6]; }

// A later IPv4 fragment carries no transport header: the bytes where it would be are
// payload, and its transport checksum sits in the first fragment.
bool HasTransportHeader(const std::uint8_t* ip) {
  if (IpVersion(ip) != 4) return true;
  return (ReadBigEndian(ip + 6, 2) & 0x1FFF) == 0;
}

void SetPort(TapFrame& frame, unsigned offset, std::uint16_t port) {
  std::uint8_t* ip = frame.Payload();
  if (!HasTransportHeader(ip)) return;
  std::uint8_t* transport = TransportHeader(frame);
  std::uint8_t newBytes[2];
  WriteBigEndian(newBytes, port, 2);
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
