/*
 * Decides whether a packet larger than its peer's path calls for an ICMP error, and writes that
 * error. TooBigAnswerMtu comes first and gives the MTU to report; a nonzero result also means that
 * the packet holds at least its fixed IP header, which BuildTooBigAnswer relies on without looking
 * itself. Neither keeps state between calls.
 */
#include "engine/peer_mtu.h"

#include <algorithm>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/ip_checksum.h"
#include "engine/ip_offsets.h"

namespace skiffen {
namespace {

constexpr uint8_t kPeerMtuIcmp = 1;
constexpr uint8_t kPeerMtuIcmp6 = 58;
constexpr uint16_t kIpv6MinimumMtu = 1280;
constexpr uint16_t kIpv4MinimumMtu = 68;
// An ICMPv4 error carries at most a 576-byte datagram (RFC 1812).
constexpr size_t kIpv4AnswerMax = 576;

bool IsIcmpError(const uint8_t* packet, size_t length, bool v6) {
  if (v6) return length > 40 && packet[6] == kPeerMtuIcmp6 && packet[40] < 128;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so the ICMP type is at
  // packet[20].
  const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (packet[9] != kPeerMtuIcmp || length <= header) return false;
  const uint8_t type = packet[header];
  // Echo reply and request, router messages, timestamps and the like are queries.
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

}  // namespace

uint16_t TooBigAnswerMtu(const uint8_t* packet, size_t length, uint16_t peerMtu) {
  if (peerMtu == 0 || length <= peerMtu || length < 20) return 0;
  const unsigned version = IpVersion(packet);
  if (version == 4) {
    const bool dontFragment = (packet[6] & 0x40) != 0;
    if (!dontFragment || IsIcmpError(packet, length, false)) return 0;
    return std::max(peerMtu, kIpv4MinimumMtu);
  }
  if (version == 6) {
    // With a peerMtu of 1200, a 1280-byte packet goes unanswered and a 1400-byte one is answered
    // with 1280.
    if (length <= kIpv6MinimumMtu || length < 40 || IsIcmpError(packet, length, true)) return 0;
    return std::max(peerMtu, kIpv6MinimumMtu);
  }
  return 0;
}

size_t BuildTooBigAnswer(const uint8_t* packet, size_t length, const uint8_t* destination,
                         uint16_t mtu, uint8_t* out) {
  const bool v6 = IpVersion(packet) == 6;
  const size_t header = v6 ? 40 : 20;
  // The quote may take 1280 - 40 - 8 = 1232 bytes for IPv6 and 576 - 20 - 8 = 548 for IPv4; a
  // shorter packet is quoted whole.
  const size_t quoted = std::min(length, (v6 ? kTooBigAnswerMax : kIpv4AnswerMax) - header - 8);
  const size_t total = header + 8 + quoted;
  // The checksum fields must read zero while their sums are taken below.
  std::memset(out, 0, header + 8);
  uint8_t* icmp = out + header;
  std::memcpy(icmp + 8, packet, quoted);
  if (v6) {
    // The quote must name the address the device itself used, or the device could not match the
    // error to its own traffic.
    std::memcpy(icmp + 8 + 24, destination, 16);
    out[0] = 0x60;
    WriteBigEndian(out + 4, static_cast<uint16_t>(total - 40), 2);
    out[6] = kPeerMtuIcmp6;
    out[7] = 64;
    std::memcpy(out + 8, destination, 16);  // from the destination, as a router on the way
    std::memcpy(out + 24, packet + 8, 16);
    icmp[0] = 2;  // packet too big
    WriteBigEndian(icmp + 4, uint32_t{mtu}, 4);
    // Checksum over the pseudo header (addresses, length, next header) and the message.
    uint8_t pseudo[8] = {0};
    WriteBigEndian(pseudo, static_cast<uint32_t>(total - 40), 4);
    pseudo[7] = kPeerMtuIcmp6;
    uint64_t sum = ChecksumAdd(0, out + 8, 32);
    sum = ChecksumAdd(sum, pseudo, sizeof(pseudo));
    sum = ChecksumAdd(sum, icmp, total - 40);
    const uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(sum));
    std::memcpy(icmp + 2, &checksum, 2);
    return total;
  }
  std::memcpy(icmp + 8 + 16, destination, 4);
  out[0] = 0x45;
  WriteBigEndian(out + 2, static_cast<uint16_t>(total), 2);
  out[8] = 64;
  out[9] = kPeerMtuIcmp;
  std::memcpy(out + 12, destination, 4);
  std::memcpy(out + 16, packet + 12, 4);
  // The sum covers the header alone, so every header field has to be in place by now.
  const uint16_t headerSum = IpChecksum(out, 20);
  std::memcpy(out + 10, &headerSum, 2);
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed and "don't fragment" set
  WriteBigEndian(icmp + 6, mtu, 2);
  const uint16_t icmpSum = IpChecksum(icmp, total - 20);
  std::memcpy(icmp + 2, &icmpSum, 2);
  return total;
}

}  // namespace skiffen
