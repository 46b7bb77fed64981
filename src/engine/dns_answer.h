// Reading the address records of a DNS answer, as a resolver on this device sends it to a
// client: the tunnel reads such an answer once, where the packet leaves the device, for
// whoever learns from it (the destinations a gateway serves its clients, the addresses the
// route-request gate knows by name).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/links/packet_flow.h"

namespace skiffen {

// The port a DNS server answers from.
constexpr uint16_t kDnsServerPort = 53;

// An answer's TTL is held within these bounds (seconds): a TTL of 0 still lets the client
// connect, and a week-long TTL does not keep an unused address for a week.
constexpr int64_t kMinAnswerSeconds = 60;
constexpr int64_t kMaxAnswerSeconds = 86400;

// An address a DNS answer hands out, and for how long it may be held: the record's TTL within
// kMinAnswerSeconds to kMaxAnswerSeconds.
struct AnsweredAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  uint8_t size = 0;                 // 4 or 16
  int64_t seconds = 0;
};

// The address records of the DNS answer that a UDP packet carries (`flow` read from it; a
// whole datagram or its first piece, which holds the start of the message); none for any
// other packet.
std::vector<AnsweredAddress> ReadUdpAnswerAddresses(const PacketFlow& flow, const uint8_t* packet,
                                                    size_t length);

// The address records (A and AAAA, class IN) of a DNS answer message, each as its 4 or 16
// bytes in `out` and, when `ttls` is given, its TTL at the same place in `ttls`; false when
// the message cannot be read (what was read stays in `out`).
bool ReadAnswerAddresses(const uint8_t* message, size_t length,
                         std::vector<std::vector<uint8_t>>& out,
                         std::vector<uint32_t>* ttls = nullptr);

}  // namespace skiffen
