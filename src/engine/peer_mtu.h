// What a packet too large for one peer's path becomes: the device is told the path MTU to that
// destination (ICMP "fragmentation needed" or ICMPv6 "packet too big", written back to the
// device), so one peer's narrow path lowers only the packets sent to that peer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skiffen {

// The largest answer BuildTooBigAnswer writes (an IPv6 packet of the minimum MTU).
constexpr size_t kTooBigAnswerMax = 1280;

// The MTU to tell the sender of `packet` (a whole IPv4 or IPv6 packet of `length` bytes for a
// peer whose path carries packets of at most `peerMtu` bytes; 0: not known), or 0 when the
// packet goes as it is: it fits, it may be fragmented (IPv4 without "don't fragment"), it is
// itself an ICMP error, or (IPv6) it is no larger than the 1280 bytes every path must carry.
uint16_t TooBigAnswerMtu(const uint8_t* packet, size_t length, uint16_t peerMtu);

// Writes to `out` (room for kTooBigAnswerMax bytes) the ICMP answer telling the sender of
// `packet` the MTU `mtu`, from `destination` (the packet's destination as the device sent
// it, before any address translation; 4 or 16 bytes) to the packet's source, quoting the
// packet with that destination. Returns its length.
size_t BuildTooBigAnswer(const uint8_t* packet, size_t length, const uint8_t* destination,
                         uint16_t mtu, uint8_t* out);

}  // namespace skiffen
