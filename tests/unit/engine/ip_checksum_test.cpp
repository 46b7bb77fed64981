// Address and port rewrites must leave every checksum exactly as a full recomputation
// would make it, for IPv4 and IPv6 with TCP, UDP and ICMP.
#include "engine/ip_checksum.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/ip_offsets.h"
#include "engine/packet_rewrite.h"
#include "engine/tap_frame.h"
#include "support/ip_packet_builder.h"

using skiffen::TapFrame;
using testsupport::AddressBytes;
using testsupport::BuildPacket;
using testsupport::Hex;
using testsupport::PacketSpec;
using testsupport::WithFreshChecksums;

namespace {

std::unique_ptr<TapFrame> FrameOf(const std::vector<std::uint8_t>& packet) {
  return std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
}

std::vector<std::uint8_t> PacketOf(const TapFrame& frame) {
  return {frame.Payload(), frame.Payload() + frame.PayloadLength()};
}

std::uint32_t Ip4(const char* text) {
  std::uint32_t address;
  inet_pton(AF_INET, text, &address);
  return address;
}

enum class Field { SourceIp, DestinationIp, SourcePort, DestinationPort };

struct RewriteCase {
  const char* name;
  int version;
  std::uint8_t protocol;
  Field field;
};

void Rewrite(TapFrame& frame, int version, Field field, const std::string& address,
             std::uint16_t port) {
  const std::vector<std::uint8_t> bytes = AddressBytes(address);
  switch (field) {
    case Field::SourceIp:
      if (version == 4) {
        std::uint32_t a;
        std::memcpy(&a, bytes.data(), 4);
        skiffen::SetSourceIp(frame, a);
      } else {
        skiffen::SetSourceIp6(frame, bytes.data());
      }
      break;
    case Field::DestinationIp:
      if (version == 4) {
        std::uint32_t a;
        std::memcpy(&a, bytes.data(), 4);
        skiffen::SetDestinationIp(frame, a);
      } else {
        skiffen::SetDestinationIp6(frame, bytes.data());
      }
      break;
    case Field::SourcePort:
      skiffen::SetSourcePort(frame, port);
      break;
    case Field::DestinationPort:
      skiffen::SetDestinationPort(frame, port);
      break;
  }
}

// Writes the expected field into a copy of the packet by hand.
std::vector<std::uint8_t> Expected(std::vector<std::uint8_t> packet, int version, Field field,
                                   const std::string& address, std::uint16_t port) {
  const std::vector<std::uint8_t> bytes = AddressBytes(address);
  const std::size_t ipHeader = version == 4 ? (packet[0] & 0x0F) * 4u : 40;
  switch (field) {
    case Field::SourceIp:
      std::copy(bytes.begin(), bytes.end(), packet.begin() + (version == 4 ? 12 : 8));
      break;
    case Field::DestinationIp:
      std::copy(bytes.begin(), bytes.end(), packet.begin() + (version == 4 ? 16 : 24));
      break;
    case Field::SourcePort:
    case Field::DestinationPort: {
      const std::size_t at = ipHeader + (field == Field::SourcePort ? 0 : 2);
      packet[at] = static_cast<std::uint8_t>(port >> 8);
      packet[at + 1] = static_cast<std::uint8_t>(port);
      break;
    }
  }
  return WithFreshChecksums(packet);
}

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, MatchesFullRecomputationAndRoundTrips) {
  const RewriteCase& c = GetParam();
  const bool v4 = c.version == 4;
  // Several payload sizes, odd ones included, and IPv4 options, so that the checksums
  // take many different starting values.
  for (std::size_t payload : {0u, 1u, 13u, 100u, 1401u}) {
    PacketSpec spec;
    spec.version = c.version;
    spec.protocol = c.protocol;
    spec.source = v4 ? "10.20.30.40" : "fd00:1::7";
    spec.destination = v4 ? "100.64.3.9" : "fd00:2::abcd:1";
    spec.sourcePort = 40001;
    spec.destinationPort = 53;
    spec.payloadSize = payload;
    spec.ipv4OptionWords = v4 && payload % 2 ? 1 : 0;
    const std::vector<std::uint8_t> original = BuildPacket(spec);
    const std::string address = v4 ? "192.168.250.1" : "2001:db8:ffff::1:2";
    const std::uint16_t port = 5353;

    auto frame = FrameOf(original);
    Rewrite(*frame, c.version, c.field, address, port);
    EXPECT_EQ(Hex(Expected(original, c.version, c.field, address, port)), Hex(PacketOf(*frame)))
        << c.name << " payload " << payload;

    // Rewriting back restores the original bytes, checksums included.
    const std::string back = c.field == Field::SourceIp        ? spec.source
                             : c.field == Field::DestinationIp ? spec.destination
                                                               : "";
    const std::uint16_t backPort =
        c.field == Field::SourcePort ? spec.sourcePort : spec.destinationPort;
    Rewrite(*frame, c.version, c.field, back.empty() ? address : back, backPort);
    EXPECT_EQ(Hex(original), Hex(PacketOf(*frame))) << c.name << " payload " << payload;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllProtocols, RewriteTest,
    ::testing::Values(RewriteCase{"v4 tcp src ip", 4, 6, Field::SourceIp},
                      RewriteCase{"v4 tcp dst ip", 4, 6, Field::DestinationIp},
                      RewriteCase{"v4 tcp src port", 4, 6, Field::SourcePort},
                      RewriteCase{"v4 tcp dst port", 4, 6, Field::DestinationPort},
                      RewriteCase{"v4 udp src ip", 4, 17, Field::SourceIp},
                      RewriteCase{"v4 udp dst ip", 4, 17, Field::DestinationIp},
                      RewriteCase{"v4 udp src port", 4, 17, Field::SourcePort},
                      RewriteCase{"v4 udp dst port", 4, 17, Field::DestinationPort},
                      RewriteCase{"v4 icmp src ip", 4, 1, Field::SourceIp},
                      RewriteCase{"v4 icmp dst ip", 4, 1, Field::DestinationIp},
                      RewriteCase{"v6 tcp src ip", 6, 6, Field::SourceIp},
                      RewriteCase{"v6 tcp dst ip", 6, 6, Field::DestinationIp},
                      RewriteCase{"v6 tcp src port", 6, 6, Field::SourcePort},
                      RewriteCase{"v6 tcp dst port", 6, 6, Field::DestinationPort},
                      RewriteCase{"v6 udp src ip", 6, 17, Field::SourceIp},
                      RewriteCase{"v6 udp dst ip", 6, 17, Field::DestinationIp},
                      RewriteCase{"v6 udp src port", 6, 17, Field::SourcePort},
                      RewriteCase{"v6 udp dst port", 6, 17, Field::DestinationPort},
                      RewriteCase{"v6 icmp6 src ip", 6, 58, Field::SourceIp},
                      RewriteCase{"v6 icmp6 dst ip", 6, 58, Field::DestinationIp}));

// Random packets of both versions, TCP, UDP and ICMP (ICMPv6), with random addresses, ports
// and payload sizes, from a fixed seed.
class RandomPackets {
 public:
  explicit RandomPackets(unsigned seed) : random(seed) {}

  unsigned Below(unsigned mod) { return static_cast<unsigned>(random() % mod); }
  std::uint16_t Port() { return static_cast<std::uint16_t>(random()); }
  std::string Address(int version) {
    char text[64];
    if (version == 4) {
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", Below(256), Below(256), Below(256),
                    Below(256));
    } else {
      std::snprintf(text, sizeof(text), "%x:%x::%x:%x", Below(65536), Below(65536), Below(65536),
                    Below(65536));
    }
    return text;
  }
  // The i-th packet: IPv4 and IPv6 in turn, each protocol in turn.
  PacketSpec Spec(int i) {
    static const std::uint8_t protocols4[] = {6, 17, 1};
    static const std::uint8_t protocols6[] = {6, 17, 58};
    PacketSpec spec;
    spec.version = i % 2 ? 6 : 4;
    spec.protocol = spec.version == 4 ? protocols4[i % 3] : protocols6[i % 3];
    spec.source = Address(spec.version);
    spec.destination = Address(spec.version);
    spec.sourcePort = Port();
    spec.destinationPort = Port();
    spec.payloadSize = random() % 64;
    return spec;
  }

 private:
  std::mt19937 random;
};

// Random packets and addresses reach the checksum values near 0x0000 and 0xFFFF where an
// incremental update most easily differs from a full computation.
TEST(RewriteRandom, ManyRandomRewritesMatchFullRecomputation) {
  RandomPackets packets(20261212);
  for (int i = 0; i < 4000; ++i) {
    const PacketSpec spec = packets.Spec(i);
    const int version = spec.version;
    const auto original = BuildPacket(spec);
    const bool ports = spec.protocol == 6 || spec.protocol == 17;
    const Field field = static_cast<Field>(packets.Below(ports ? 4 : 2));
    const std::string address = packets.Address(version);
    const auto port = packets.Port();
    auto frame = FrameOf(original);
    Rewrite(*frame, version, field, address, port);
    ASSERT_EQ(Hex(Expected(original, version, field, address, port)), Hex(PacketOf(*frame)))
        << "iteration " << i;
  }
}

// One rewrite of both addresses and both ports, with one adjustment per checksum, leaves the
// packet as a full recomputation would; a later IPv4 fragment keeps its payload bytes (no
// ports in it) and gets its header checksum right.
TEST(RewriteRandom, WholeRewritesInOnePassMatchFullRecomputation) {
  RandomPackets packets(20261216);
  for (int i = 0; i < 4000; ++i) {
    const PacketSpec spec = packets.Spec(i);
    const int version = spec.version;
    std::vector<std::uint8_t> original = BuildPacket(spec);
    const bool later = version == 4 && i % 7 == 0;
    if (later) {
      original[7] = 0x10;  // a later fragment: no transport header in it
      original = WithFreshChecksums(original);
    }
    const std::vector<std::uint8_t> source = AddressBytes(packets.Address(version));
    const std::vector<std::uint8_t> destination = AddressBytes(packets.Address(version));
    skiffen::PacketRewrite rewrite;
    if (packets.Below(4) != 0) rewrite.Source(source.data(), source.size());
    if (packets.Below(4) != 0) rewrite.Destination(destination.data(), destination.size());
    rewrite.sourcePort =
        static_cast<std::uint16_t>(packets.Below(2) ? 1 + packets.Below(65535) : 0);
    rewrite.destinationPort =
        static_cast<std::uint16_t>(packets.Below(2) ? 1 + packets.Below(65535) : 0);
    auto frame = FrameOf(original);
    skiffen::RewritePacket(*frame, skiffen::ReadPacketFlow(original.data(), original.size(), true),
                           rewrite);

    std::vector<std::uint8_t> expected = original;
    const std::size_t at = version == 4 ? 12 : 8;
    if (rewrite.setSource) std::copy(source.begin(), source.end(), expected.begin() + at);
    if (rewrite.setDestination) {
      std::copy(destination.begin(), destination.end(), expected.begin() + at + source.size());
    }
    const bool ports = !later && (spec.protocol == 6 || spec.protocol == 17);
    const std::size_t transport = version == 4 ? 20 : 40;
    if (ports && rewrite.sourcePort != 0) {
      expected[transport] = static_cast<std::uint8_t>(rewrite.sourcePort >> 8);
      expected[transport + 1] = static_cast<std::uint8_t>(rewrite.sourcePort);
    }
    if (ports && rewrite.destinationPort != 0) {
      expected[transport + 2] = static_cast<std::uint8_t>(rewrite.destinationPort >> 8);
      expected[transport + 3] = static_cast<std::uint8_t>(rewrite.destinationPort);
    }
    if (later) {
      // Only the IP header's checksum follows: the transport checksum sits in the first
      // fragment.
      expected[10] = expected[11] = 0;
      const std::uint16_t sum = skiffen::IpChecksum(expected.data(), 20);
      std::memcpy(&expected[10], &sum, 2);
    } else {
      expected = WithFreshChecksums(expected);
    }
    ASSERT_EQ(Hex(expected), Hex(PacketOf(*frame))) << "iteration " << i;
  }
}

// An IPv6 packet with an 8-byte extension header of `type` put in after the fixed header
// (a fragment header: the first fragment of a datagram that follows whole), and the packet
// with it taken out again.
std::vector<std::uint8_t> WithExtension(std::vector<std::uint8_t> packet, std::uint8_t type) {
  std::vector<std::uint8_t> header = {packet[6], 0, 0, 0, 0, 0, 0, 0};
  if (type == 44) header = {packet[6], 0, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};  // M set
  packet[6] = type;
  const unsigned length = (packet[4] << 8 | packet[5]) + 8u;
  packet[4] = static_cast<std::uint8_t>(length >> 8);
  packet[5] = static_cast<std::uint8_t>(length);
  packet.insert(packet.begin() + 40, header.begin(), header.end());
  return packet;
}

std::vector<std::uint8_t> WithoutExtension(std::vector<std::uint8_t> packet) {
  packet[6] = packet[40];
  const unsigned length = (packet[4] << 8 | packet[5]) - 8u;
  packet[4] = static_cast<std::uint8_t>(length >> 8);
  packet[5] = static_cast<std::uint8_t>(length);
  packet.erase(packet.begin() + 40, packet.begin() + 48);
  return packet;
}

// A mapped IPv6 address rewritten in a packet behind extension headers (hop-by-hop options,
// destination options, the first fragment of a datagram): the transport checksum, which sits
// past those headers, follows the address as it does without them.
TEST(Rewrite, Ipv6ChecksumsBehindExtensionHeadersFollowTheAddress) {
  struct Case {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t extension;
  };
  for (const Case& c :
       {Case{"TCP after hop-by-hop options", 6, 0}, Case{"UDP, first fragment", 17, 44},
        Case{"ICMPv6 after destination options", 58, 60}}) {
    PacketSpec spec;
    spec.version = 6;
    spec.protocol = c.protocol;
    spec.source = "fd00:1::7";
    spec.destination = "fd00:64::10";
    spec.sourcePort = 40000;
    spec.destinationPort = 443;
    spec.payloadSize = 101;
    auto frame = FrameOf(WithExtension(BuildPacket(spec), c.extension));
    skiffen::SetDestinationIp6(*frame, AddressBytes("2001:db8:20::1").data());
    spec.destination = "2001:db8:20::1";
    EXPECT_EQ(Hex(WithFreshChecksums(BuildPacket(spec))), Hex(WithoutExtension(PacketOf(*frame))))
        << c.name;
  }
}

TEST(UdpChecksum, ZeroChecksumOverIpv4StaysZero) {
  PacketSpec spec;
  spec.protocol = 17;
  spec.source = "10.0.0.1";
  spec.destination = "10.0.0.2";
  spec.sourcePort = 1000;
  spec.destinationPort = 53;
  spec.payloadSize = 12;
  auto packet = BuildPacket(spec);
  packet[26] = packet[27] = 0;  // sender did not compute a UDP checksum
  auto frame = FrameOf(packet);
  skiffen::SetDestinationIp(*frame, Ip4("10.9.9.9"));
  skiffen::SetDestinationPort(*frame, 5353);
  const auto after = PacketOf(*frame);
  EXPECT_EQ(0, after[26]);
  EXPECT_EQ(0, after[27]);
  EXPECT_EQ(Hex(WithFreshChecksums(after)), Hex(after));  // header checksum still right
}

// A TCP or UDP header cut off before its checksum field: the addresses are still rewritten
// (with the IPv4 header's checksum), but neither a port nor a checksum is written, so nothing
// lands past the packet's last byte.
TEST(Rewrite, AHeaderCutOffBeforeItsChecksumIsNotWrittenPastThePacket) {
  for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
    SCOPED_TRACE(protocol == 6 ? "tcp" : "udp");
    PacketSpec spec;
    spec.protocol = protocol;
    spec.source = "10.0.0.1";
    spec.destination = "10.0.0.2";
    spec.sourcePort = 1000;
    spec.destinationPort = 2000;
    spec.payloadSize = 0;
    auto packet = BuildPacket(spec);
    // Keep the ports and cut the header before its checksum (TCP's at 16, UDP's at 6).
    packet.resize(20 + (protocol == 6 ? 16 : 6));
    packet[2] = 0;
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[10] = packet[11] = 0;
    const std::uint16_t headerChecksum = testsupport::ReferenceChecksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(headerChecksum >> 8);
    packet[11] = static_cast<std::uint8_t>(headerChecksum);
    auto frame = FrameOf(packet);
    std::memset(frame->PayloadEnd(), 0xA5, 64);
    skiffen::SetDestinationIp(*frame, Ip4("10.9.9.9"));
    skiffen::SetDestinationPort(*frame, 53);
    const auto after = PacketOf(*frame);
    EXPECT_EQ(Hex(AddressBytes("10.9.9.9")), Hex({after.begin() + 16, after.begin() + 20}));
    EXPECT_EQ(0, testsupport::ReferenceChecksum(after.data(), 20)) << "header checksum broken";
    EXPECT_EQ(Hex({packet.begin() + 20, packet.end()}), Hex({after.begin() + 20, after.end()}));
    const std::vector<std::uint8_t> beyond(frame->PayloadEnd(), frame->PayloadEnd() + 64);
    EXPECT_EQ(Hex(std::vector<std::uint8_t>(64, 0xA5)), Hex(beyond));
  }
}

TEST(Fragments, LaterIpv4FragmentKeepsItsPayloadBytes) {
  PacketSpec spec;
  spec.protocol = 17;
  spec.source = "10.0.0.1";
  spec.destination = "10.0.0.2";
  spec.sourcePort = 1000;
  spec.destinationPort = 2000;
  spec.payloadSize = 40;
  auto packet = BuildPacket(spec);
  packet[6] = 0x00;
  packet[7] = 0xB9;  // fragment offset 185 * 8 bytes: no UDP header here
  packet = WithFreshChecksums(packet);
  const std::vector<std::uint8_t> data(packet.begin() + 20, packet.end());
  auto frame = FrameOf(packet);
  skiffen::SetSourceIp(*frame, Ip4("172.16.0.5"));
  skiffen::SetDestinationPort(*frame, 53);
  const auto after = PacketOf(*frame);
  EXPECT_EQ(Hex(data), Hex({after.begin() + 20, after.end()}));
  EXPECT_EQ(Hex(AddressBytes("172.16.0.5")), Hex({after.begin() + 12, after.begin() + 16}));
  EXPECT_EQ(0, testsupport::ReferenceChecksum(after.data(), 20)) << "header checksum broken";
}

TEST(IpChecksum, KnownValues) {
  // Header from RFC 1071 style example: a valid IPv4 header sums to zero.
  const auto header = testsupport::HexBytes("45000073 00004000 4011b861 c0a80001 c0a800c7");
  EXPECT_EQ(0x0000, ntohs(skiffen::IpChecksum(header.data(), header.size())));
  auto cleared = header;
  cleared[10] = cleared[11] = 0;
  const std::uint16_t sum = skiffen::IpChecksum(cleared.data(), cleared.size());
  EXPECT_EQ(0xB861, ntohs(sum));
  std::uint8_t stored[2];
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(0xB8, stored[0]) << "result must be stored as is, in network order";

  const std::uint8_t zeros[8] = {};
  EXPECT_EQ(0x0000, skiffen::IpChecksum(zeros, sizeof(zeros)));
  const std::uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(static_cast<std::uint16_t>(~0x0402), ntohs(skiffen::IpChecksum(odd, 3)));
  EXPECT_EQ(testsupport::ReferenceChecksum(odd, 3), ntohs(skiffen::IpChecksum(odd, 3)));
}

TEST(AdjustChecksum, MatchesRecomputationForEveryWord) {
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint8_t buffer[8];
    for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
    if (i % 5 == 0) buffer[0] = buffer[1] = 0xFF;
    buffer[6] = buffer[7] = 0;
    std::uint16_t sum = skiffen::IpChecksum(buffer, 8);
    std::memcpy(buffer + 6, &sum, 2);
    const std::uint8_t oldWord[2] = {buffer[2], buffer[3]};
    const std::uint8_t newWord[2] = {static_cast<std::uint8_t>(random()),
                                     static_cast<std::uint8_t>(i % 3 ? random() : 0)};
    skiffen::AdjustChecksum(buffer + 6, oldWord, 2, newWord, 2);
    std::memcpy(buffer + 2, newWord, 2);
    std::uint8_t check[8];
    std::memcpy(check, buffer, 8);
    check[6] = check[7] = 0;
    sum = skiffen::IpChecksum(check, 8);
    ASSERT_EQ(0, std::memcmp(&sum, buffer + 6, 2)) << "iteration " << i;
  }
}

// The incremental update word by word (RFC 1624 with the borrow and carry rules the engine
// has always applied), as the reference for the wide one.
void ReferenceAdjust(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                     const std::uint8_t* newBytes, std::size_t newCount) {
  std::int32_t sum = static_cast<std::uint16_t>(~(field[0] << 8 | field[1]));
  for (std::size_t i = 0; i + 1 < oldCount; i += 2) {
    sum -= oldBytes[i] << 8 | oldBytes[i + 1];
    if (sum <= 0) sum = (sum - 1) & 0xFFFF;
  }
  for (std::size_t i = 0; i + 1 < newCount; i += 2) {
    sum += newBytes[i] << 8 | newBytes[i + 1];
    if (sum & 0x10000) sum = (sum + 1) & 0xFFFF;
  }
  field[0] = static_cast<std::uint8_t>(~sum >> 8);
  field[1] = static_cast<std::uint8_t>(~sum);
}

// Every length and alignment the wide sum's lanes and tail take apart, with contents whose
// sums land on the edges (zero, all ones, carries out of every lane).
TEST(WideSum, AgreesWithTheWordByWordSumForEveryLengthAndAlignment) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> source(400), copy(400);
  enum Fill { kRandom, kZeros, kOnes, kHighBytes };
  for (const Fill fill : {kRandom, kZeros, kOnes, kHighBytes}) {
    for (std::size_t length = 0; length <= 300; ++length) {
      for (std::size_t at = 0; at < 8; ++at) {
        for (std::size_t i = 0; i < length; ++i) {
          source[at + i] = fill == kRandom  ? static_cast<std::uint8_t>(random())
                           : fill == kZeros ? 0
                           : fill == kOnes  ? 0xFF
                                            : (i % 2 == 0 ? 0xFF : 0x00);
        }
        const std::uint8_t* bytes = source.data() + at;
        const bool allZero =
            std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
        // Zeros give 0x0000 (never 0xFFFF); everything else what the word-by-word sum gives.
        const std::uint16_t expected = allZero ? 0 : testsupport::ReferenceChecksum(bytes, length);
        ASSERT_EQ(expected, ntohs(skiffen::IpChecksum(bytes, length)))
            << "fill " << fill << " length " << length << " at " << at;

        const std::uint64_t whole = skiffen::ChecksumAdd(0, bytes, length);
        std::fill(copy.begin(), copy.end(), 0xA5);
        const std::uint64_t copied =
            skiffen::ChecksumCopy(0, copy.data() + (7 - at), bytes, length);
        ASSERT_EQ(skiffen::ChecksumFold(whole), skiffen::ChecksumFold(copied)) << length;
        ASSERT_TRUE(std::equal(bytes, bytes + length, copy.begin() + (7 - at))) << length;
        ASSERT_EQ(0xA5, copy[7 - at + length]) << "wrote past the end, length " << length;
        // Sums of consecutive ranges cut at an even offset add up to the whole.
        const std::size_t cut = (length / 3) & ~std::size_t{1};
        const std::uint64_t parts =
            skiffen::ChecksumAdd(skiffen::ChecksumAdd(0, bytes, cut), bytes + cut, length - cut);
        ASSERT_EQ(skiffen::ChecksumFold(whole), skiffen::ChecksumFold(parts)) << length;
      }
    }
  }
}

TEST(AdjustChecksum, KeepsTheWordByWordResultAtTheEdges) {
  const std::uint16_t edges[] = {0x0000, 0xFFFF, 0x0001, 0xFFFE, 0x8000, 0x7FFF, 0x1234};
  auto put = [](std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  };
  // One and two words out and in, every combination of the edge values.
  for (const std::uint16_t field : edges) {
    for (const std::uint16_t oldA : edges) {
      for (const std::uint16_t oldB : edges) {
        for (const std::uint16_t newA : edges) {
          for (const std::uint16_t newB : edges) {
            std::uint8_t oldBytes[4], newBytes[4], wide[2], reference[2];
            put(oldBytes, oldA);
            put(oldBytes + 2, oldB);
            put(newBytes, newA);
            put(newBytes + 2, newB);
            for (const std::size_t count : {2, 4}) {
              put(wide, field);
              put(reference, field);
              skiffen::AdjustChecksum(wide, oldBytes, count, newBytes, count);
              ReferenceAdjust(reference, oldBytes, count, newBytes, count);
              ASSERT_EQ(Hex({reference, reference + 2}), Hex({wide, wide + 2}))
                  << std::hex << "field " << field << " old " << oldA << " " << oldB << " new "
                  << newA << " " << newB << " count " << std::dec << count;
            }
          }
        }
      }
    }
  }
  // IPv6 addresses (16 bytes), and counts that differ or end in an odd byte.
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    std::uint8_t oldBytes[17], newBytes[17], wide[2], reference[2];
    for (auto& b : oldBytes) b = static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : random());
    for (auto& b : newBytes) b = static_cast<std::uint8_t>(i % 5 == 0 ? 0 : random());
    put(wide, static_cast<std::uint16_t>(i % 3 == 0 ? 0xFFFF : random()));
    std::memcpy(reference, wide, 2);
    const std::size_t oldCount = i % 4 == 0 ? 17 : 16, newCount = i % 6 == 0 ? 3 : 16;
    skiffen::AdjustChecksum(wide, oldBytes, oldCount, newBytes, newCount);
    ReferenceAdjust(reference, oldBytes, oldCount, newBytes, newCount);
    ASSERT_EQ(Hex({reference, reference + 2}), Hex({wide, wide + 2})) << "iteration " << i;
  }
}

TEST(Offsets, FieldsOfBothVersions) {
  std::uint8_t header[60] = {0x46};
  skiffen::IpOffsets v4(header);
  EXPECT_EQ(24, v4.HeaderLength());
  EXPECT_EQ(header + 24, v4.Transport());
  EXPECT_EQ(header + 9, v4.ProtocolField());
  EXPECT_EQ(header + 8, v4.HopLimitField());
  header[0] = 0x60;
  skiffen::Ip6Offsets v6(header);
  const skiffen::IpOffsets& view = v6;
  EXPECT_EQ(40, view.HeaderLength());
  EXPECT_EQ(header + 4, view.LengthField());
  EXPECT_EQ(header + 7, view.HopLimitField());
  EXPECT_EQ(header + 6, view.ProtocolField());
  EXPECT_EQ(header + 8, view.SourceAddress());
  EXPECT_EQ(header + 24, view.DestinationAddress());
  EXPECT_EQ(header + 40, view.Transport());
}

}  // namespace
