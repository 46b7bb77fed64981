/*
 * Checks what a device is told when its packet is larger than the measured path to the peer. The
 * first test covers the decision alone, an MTU to report or 0 for no answer; the second builds the
 * ICMP error for IPv4 and IPv6 and compares its addresses, type, size and quoted packet with the
 * packet that caused it.
 */
#include "engine/peer_mtu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ip_packet_builder.h"

using testsupport::BuildPacket;
using testsupport::PacketSpec;
using testsupport::WithFreshChecksums;

namespace {

// `payload` leaves out the headers: with UDP, IPv4 adds 28 bytes and IPv6 adds 48. The ICMP type
// and the don't-fragment bit are written over the finished packet, so the checksums must be
// computed after them.
std::vector<uint8_t> MtuPacket(int version, uint8_t protocol, size_t payload, bool dontFragment,
                               uint8_t icmpType = 8) {
  PacketSpec spec;
  spec.version = version;
  spec.protocol = protocol;
  spec.source = version == 4 ? "10.0.0.1" : "fd00::1";
  spec.destination = version == 4 ? "10.0.0.2" : "fd00::2";
  spec.sourcePort = 40000;
  spec.destinationPort = 7777;
  spec.payloadSize = payload;
  auto p = BuildPacket(spec);
  const size_t header = version == 4 ? 20 : 40;
  if (protocol == 1 || protocol == 58) p[header] = icmpType;
  if (version == 4 && dontFragment) p[6] |= 0x40;
  return WithFreshChecksums(p);
}

struct MtuCase {
  const char* what;
  std::vector<uint8_t> packet;
  uint16_t peerMtu;
  uint16_t answer;
};

// Sizes count the whole IP packet: a payload of 1300 - 28 makes exactly 1300 bytes and fits, while
// 1400 makes 1428 and is answered with 1300. The answer never goes below the protocol's minimum
// MTU, so a path of 40 gives 68, and one of 1260 gives 1280 over IPv6.
TEST(PeerMtu, DecisionTable) {
  const MtuCase cases[] = {
      {"no measurement", MtuPacket(4, 17, 1400, true), 0, 0},
      {"fits", MtuPacket(4, 17, 1300 - 28, true), 1300, 0},
      {"too big, don't fragment", MtuPacket(4, 17, 1400, true), 1300, 1300},
      {"too big TCP", MtuPacket(4, 6, 1400, true), 1300, 1300},
      {"too big, may be fragmented", MtuPacket(4, 17, 1400, false), 1300, 0},
      {"too big echo request", MtuPacket(4, 1, 1400, true, 8), 1300, 1300},
      {"ICMP error is never answered", MtuPacket(4, 1, 1400, true, 3), 1300, 0},
      {"tiny path: at least 68", MtuPacket(4, 17, 1400, true), 40, 68},
      {"IPv6 too big", MtuPacket(6, 17, 1400, false), 1300, 1300},
      {"IPv6 of 1280 bytes always goes", MtuPacket(6, 17, 1280 - 48, false), 1260, 0},
      {"IPv6 path below 1280: 1280", MtuPacket(6, 17, 1400, false), 1260, 1280},
      {"ICMPv6 error is never answered", MtuPacket(6, 58, 1400, false, 1), 1300, 0},
      {"ICMPv6 echo is answered", MtuPacket(6, 58, 1400, false, 128), 1300, 1300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skiffen::TooBigAnswerMtu(c.packet.data(), c.packet.size(), c.peerMtu), c.answer)
        << c.what;
  }
}

TEST(PeerMtu, AnswerIsAValidIcmpErrorFromTheDestination) {
  for (const int version : {4, 6}) {
    const auto packet = MtuPacket(version, 17, 1400, true);
    // The device addressed 10.0.0.99 (a mapped address the route translated).
    const std::vector<uint8_t> before =
        version == 4 ? std::vector<uint8_t>{10, 0, 0, 99}
                     : std::vector<uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    uint8_t out[skiffen::kTooBigAnswerMax];
    const size_t size =
        skiffen::BuildTooBigAnswer(packet.data(), packet.size(), before.data(), 1300, out);
    const std::vector<uint8_t> answer(out, out + size);
    // Computing the checksums again changes no byte only if they were right already.
    EXPECT_EQ(answer, WithFreshChecksums(answer)) << "checksums valid, IPv" << version;
    const size_t header = version == 4 ? 20 : 40;
    const size_t addr = version == 4 ? 4 : 16;
    const size_t srcAt = version == 4 ? 12 : 8;
    const size_t dstAt = version == 4 ? 16 : 24;
    EXPECT_EQ(std::vector<uint8_t>(out + srcAt, out + srcAt + addr), before);
    EXPECT_EQ(std::vector<uint8_t>(out + dstAt, out + dstAt + addr),
              std::vector<uint8_t>(packet.begin() + srcAt, packet.begin() + srcAt + addr));
    if (version == 4) {
      // The quoted packet is cut so that the whole error fits 576 bytes, or 1280 for IPv6; the
      // packets quoted have 1428 and 1448.
      EXPECT_EQ(size, 576u);
      EXPECT_EQ(out[header], 3);
      EXPECT_EQ(out[header + 1], 4);
      // The MTU is big-endian at the end of the ICMP header: 0x05 and 0x14 make 1300.
      EXPECT_EQ(out[header + 6] << 8 | out[header + 7], 1300);
    } else {
      EXPECT_EQ(size, 1280u);
      EXPECT_EQ(out[6], 58);
      EXPECT_EQ(out[header], 2);
      EXPECT_EQ(out[header + 6] << 8 | out[header + 7], 1300);
    }
    // The quoted packet: the start of the one the device sent, with its own destination.
    const uint8_t* quoted = out + header + 8;
    EXPECT_EQ(std::vector<uint8_t>(quoted + dstAt, quoted + dstAt + addr), before);
    // Source port 40000 starts with byte 0x9c, and destination port 7777 ends with 0x61 three
    // bytes later.
    EXPECT_EQ(quoted[header], packet[header]) << "the ports follow";
    EXPECT_EQ(quoted[header + 3], packet[header + 3]);
  }
}

}  // namespace
