// Splitting large TCP segments from the TUN device into packets, merging segments on their way
// into it, and completing partial checksums: every packet is compared byte for byte with one
// built independently, with checksums computed from scratch by the test's own builder.
#include "engine/os/tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/ip_packet_builder.h"

using skiffen::os::TunOffload;
using skiffen::os::VnetHeader;
using testsupport::Hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks TunOffload in three parts: Splitter cuts a large segment into packets, CompleteChecksum
// finishes a partial checksum, and Coalescer plans which packets go out in one write. The tests
// describe packets as Seg values, derive the expected neighbours from them and let the support
// builder produce the bytes, so the expectations do not come from the code under test. A splitter
// must accept a segment in Start before Write is called for each index below Count(). A coalescer
// plans a batch once; its writes are then followed from their first packet through NextMember. The
// last tests join both: a merged write, split again, must give back its packets.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

using Seg = testsupport::SegmentSpec;

// Works on a copy, so every other property of the segment, such as ports, flags and payload, stays
// the same between the IPv4 and IPv6 variants.
Seg V6(Seg s) {
  s.version = 6;
  s.source = "fd00::1";
  s.destination = "fd00::2";
  return s;
}

// Stores in network byte order, high byte first, and changes exactly two bytes.
void Put16(Bytes& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Two NOPs fill the 10-byte timestamp option up to 12 bytes, since the TCP header length counts in
// 4-byte words.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};

Bytes Build(const Seg& s) { return testsupport::BuildSegment(s); }

// The folded sum of the TCP or UDP pseudo-header, as the kernel leaves it in a partial
// checksum field, computed with the test's reference checksum.
std::uint16_t PseudoSum(const Bytes& p, std::uint8_t protocol, std::size_t transportLength) {
  Bytes pseudo;
  // IPv4 addresses are the 8 bytes from offset 12, IPv6 addresses the 32 bytes from offset 8. The
  // zeros before the protocol keep it in the low byte of a 16-bit word.
  if ((p[0] >> 4) == 4) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, protocol});
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, 0, protocol});
  }
  // The length is written as 32 bits for both versions. The IPv4 pseudo-header has only 16, but
  // the extra upper half is zero there and adds nothing to the sum.
  pseudo.push_back(static_cast<std::uint8_t>(transportLength >> 24));
  pseudo.push_back(static_cast<std::uint8_t>(transportLength >> 16));
  pseudo.push_back(static_cast<std::uint8_t>(transportLength >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(transportLength));
  // A checksum is the complement of the folded sum, so complementing it again gives the sum
  // itself, which is what a partial field holds.
  return static_cast<std::uint16_t>(~testsupport::ReferenceChecksum(pseudo.data(), pseudo.size()));
}

// The IPv4 header length is read in 4-byte words from the low nibble; for IPv6 it is the fixed 40
// bytes, so packets with extension headers must not be passed in.
std::size_t IpHeader(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 0x0F) * 4u : 40; }

// ---------------------------------------------------------------------------------------------
// Splitting

struct SplitCase {
  const char* name;
  Seg large;
  std::uint16_t gsoSize;
  std::size_t expectedCount;
};

// GoogleTest finds this overload and shows the case's name in failures, not a dump of the struct's
// bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, MatchesPacketsBuiltOneByOne) {
  const SplitCase& c = GetParam();
  Bytes large = Build(c.large);
  // The kernel leaves the checksum partial: whatever it holds, the packets get their own.
  const std::size_t t = IpHeader(large);
  // Arbitrary bytes go into the TCP checksum field, 16 bytes into the header. If the splitter
  // added them to its sum, every packet below would differ.
  large[t + 16] = 0xAB;
  large[t + 17] = 0xCD;
  VnetHeader header;
  header.flags = VnetHeader::kNeedsChecksum;
  header.gsoType = c.large.version == 4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6;
  header.gsoSize = c.gsoSize;
  header.checksumStart = static_cast<std::uint16_t>(t);
  header.checksumOffset = 16;
  TunOffload::Splitter splitter;
  // The limit of 9000 applies to each resulting packet, not to the large segment, which may be far
  // bigger.
  ASSERT_TRUE(splitter.Start(header, large.data(), large.size(), 9000));
  ASSERT_EQ(c.expectedCount, splitter.Count());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < splitter.Count(); ++i) {
    Seg expected = c.large;
    // Each packet starts where the previous payload ended. The 32-bit sum wraps: from 0xFFFFFE00
    // with 1000 bytes per packet, the second starts at 488 and the third at 1488.
    expected.seq = c.large.seq + static_cast<std::uint32_t>(offset);
    expected.payload = std::min<std::size_t>(c.gsoSize, c.large.payload - offset);
    // The IPv4 identification counts up by one per packet and wraps at 16 bits, so 0xFFFF is
    // followed by 0.
    expected.id = static_cast<std::uint16_t>(c.large.id + i);
    // PSH and FIN describe the end of the data, so only the last packet keeps them; a FIN on an
    // earlier one would end the stream too soon.
    if (i + 1 < splitter.Count()) expected.flags &= static_cast<std::uint8_t>(~(kPsh | kFin));
    // CWR answers one congestion signal, so it stays on the first packet alone.
    if (i > 0) expected.flags &= static_cast<std::uint8_t>(~kCwr);
    Bytes out(9000, 0);
    // Write returns the packet's length; cutting the buffer to it makes the comparison cover the
    // length as well as the bytes.
    out.resize(splitter.Write(i, out.data()));
    EXPECT_EQ(Hex(Build(expected)), Hex(out)) << c.name << ": packet " << i;
    offset += expected.payload;
  }
  // The expected payloads must add up to the original, so a packet count that drops or repeats the
  // tail cannot pass.
  EXPECT_EQ(c.large.payload, offset) << c.name;
}

// PSH is set by default, so the plain cases also show that it moves to the last packet.
Seg Large(std::size_t payload, std::uint8_t flags = kAck | kPsh) {
  Seg s;
  s.payload = payload;
  s.flags = flags;
  s.id = 0x1234;
  return s;
}

// Adds 12 bytes of TCP options and two words, 8 bytes, of IPv4 options, which makes both headers
// longer than their minimum of 20.
Seg WithOptions(Seg s) {
  s.tcpOptions = kTimestamps;
  s.ipv4OptionWords = 2;
  return s;
}

Seg At(Seg s, std::uint32_t seq, std::uint16_t id) {
  s.seq = seq;
  s.id = id;
  return s;
}

// The counts are the payload divided by the segment size, rounded up: 4000 at 1400 gives 3. The
// largest case is a 65535-byte IPv6 packet: minus 40 for the IP header and 32 for TCP with
// options, 65463 bytes remain, and 47 * 1388 = 65236 leaves 227 for the 48th packet.
INSTANTIATE_TEST_SUITE_P(
    TunOffload, Split,
    ::testing::Values(
        SplitCase{"ipv4, last packet short", Large(4000), 1400, 3},
        SplitCase{"ipv4 and tcp options, equal packets", WithOptions(Large(2000)), 1000, 2},
        SplitCase{"ipv6, odd last byte", V6(Large(3001)), 1000, 4},
        SplitCase{"fin, psh and cwr", Large(2500, kAck | kPsh | kFin | kCwr), 1000, 3},
        SplitCase{"sequence and identification wrap", At(Large(3000), 0xFFFFFE00u, 0xFFFF), 1000,
                  3},
        SplitCase{"one packet", Large(800), 1000, 1},
        SplitCase{"ipv6 with options, largest", V6(WithOptions(Large(65535 - 40 - 32))), 1388, 48}),
    [](const ::testing::TestParamInfo<SplitCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        // Test names may hold only letters, digits and underscores, while the case names contain
        // spaces and commas. Names must still be distinct after the replacement.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(TunOffload, SplitRefusesWhatIsNotATcpSegmentItCanSplit) {
  const Bytes v4 = Build(Large(3000));
  const Bytes v6 = Build(V6(Large(3000)));
  Seg udp = Large(3000);
  udp.protocol = 17;
  const Bytes udp4 = Build(udp);
  struct Case {
    const char* name;
    // A reference and not a copy, so the packets built above have to outlive the table.
    const Bytes& packet;
    std::uint8_t type;
    std::uint16_t gsoSize;
    std::size_t maxPacket;
    // The limit counts whole packets: 20 bytes of IP, 20 of TCP and 1000 of payload make 1040, so
    // 1040 is accepted and 1039 refused. The ECN bit may accompany the TCP type without changing
    // the outcome.
    bool accepted;
  } cases[] = {
      {"tcpv4", v4, VnetHeader::kGsoTcp4, 1000, 9000, true},
      {"tcpv4 with ecn", v4, VnetHeader::kGsoTcp4 | VnetHeader::kGsoEcn, 1000, 9000, true},
      {"tcpv6 type on ipv4", v4, VnetHeader::kGsoTcp6, 1000, 9000, false},
      {"tcpv4 type on ipv6", v6, VnetHeader::kGsoTcp4, 1000, 9000, false},
      {"udp segmentation", udp4, 3, 1000, 9000, false},
      {"tcp type on udp", udp4, VnetHeader::kGsoTcp4, 1000, 9000, false},
      {"segment size 0", v4, VnetHeader::kGsoTcp4, 0, 9000, false},
      {"packets over the limit", v4, VnetHeader::kGsoTcp4, 1000, 1039, false},
      {"packets at the limit", v4, VnetHeader::kGsoTcp4, 1000, 1040, true},
  };
  for (const Case& c : cases) {
    VnetHeader header;
    header.gsoType = c.type;
    header.gsoSize = c.gsoSize;
    TunOffload::Splitter splitter;
    EXPECT_EQ(c.accepted, splitter.Start(header, c.packet.data(), c.packet.size(), c.maxPacket))
        << c.name;
  }
  TunOffload::Splitter splitter;
  VnetHeader header;
  header.gsoType = VnetHeader::kGsoTcp4;
  header.gsoSize = 1000;
  // The headers take 20 + 20 = 40 bytes, so 39 cuts off the last header byte.
  EXPECT_FALSE(splitter.Start(header, v4.data(), 39, 9000)) << "cut inside the TCP header";
  // After a refused Start there is nothing to write, and a loop over Count() does no work.
  EXPECT_EQ(0u, splitter.Count());
}

// ---------------------------------------------------------------------------------------------
// Partial checksums

TEST(TunOffload, CompletesPartialChecksums) {
  Seg udp4 = Large(333);
  udp4.protocol = 17;
  Seg udp6 = V6(udp4);
  // Covers both protocols over both IP versions, with odd and even payload lengths; an odd length
  // leaves a last byte that has to be summed as the high half of a word.
  for (const Seg& s : {Large(1201), V6(Large(64)), udp4, udp6}) {
    const Bytes expected = Build(s);
    Bytes partial = expected;
    const std::size_t t = IpHeader(partial);
    // The checksum field lies 16 bytes into a TCP header and 6 bytes into a UDP header.
    const std::size_t offset = s.protocol == 6 ? 16 : 6;
    const std::uint16_t pseudo = PseudoSum(partial, s.protocol, partial.size() - t);
    // With the pseudo-header sum already in the field, summing from checksumStart to the end
    // includes the addresses, protocol and length. Completing therefore needs nothing from the IP
    // header.
    Put16(partial, t + offset, pseudo);
    VnetHeader header;
    header.flags = VnetHeader::kNeedsChecksum;
    header.checksumStart = static_cast<std::uint16_t>(t);
    header.checksumOffset = static_cast<std::uint16_t>(offset);
    ASSERT_TRUE(TunOffload::CompleteChecksum(header, partial.data(), partial.size()));
    EXPECT_EQ(Hex(expected), Hex(partial)) << "protocol " << int(s.protocol) << " v" << s.version;
  }
}

TEST(TunOffload, UdpChecksumThatComesOutZeroIsSentAsAllOnes) {
  Seg s = Large(100);
  s.protocol = 17;
  Bytes p = Build(s);
  const std::size_t t = IpHeader(p);
  const std::uint16_t pseudo = PseudoSum(p, 17, p.size() - t);
  // The field is cleared because the pseudo sum is added separately below and must count once. The
  // last two bytes are cleared because their final value is solved for.
  Put16(p, t + 6, 0);
  Put16(p, p.size() - 2, 0);
  // The last two bytes make the whole sum negative zero, so the checksum computes to zero.
  Bytes covered(p.begin() + t, p.end());
  covered.push_back(static_cast<std::uint8_t>(pseudo >> 8));
  covered.push_back(static_cast<std::uint8_t>(pseudo));
  const std::uint16_t rest =
      static_cast<std::uint16_t>(~testsupport::ReferenceChecksum(covered.data(), covered.size()));
  // Adding the complement of a sum gives 0xFFFF: if the rest is 0x1234, the bytes become 0xEDCB.
  // This relies on an even payload length, 100 here, so that the two bytes form one word of the
  // sum.
  Put16(p, p.size() - 2, static_cast<std::uint16_t>(~rest));
  Put16(p, t + 6, pseudo);
  VnetHeader header;
  header.flags = VnetHeader::kNeedsChecksum;
  header.checksumStart = static_cast<std::uint16_t>(t);
  header.checksumOffset = 6;
  ASSERT_TRUE(TunOffload::CompleteChecksum(header, p.data(), p.size()));
  // In UDP over IPv4 a zero field means that no checksum was computed, so a result of zero is sent
  // as 0xFFFF, its equal in ones' complement arithmetic.
  EXPECT_EQ(0xFF, p[t + 6]);
  EXPECT_EQ(0xFF, p[t + 7]);
}

TEST(TunOffload, PartialChecksumOutsideThePacketIsRefused) {
  Bytes p = Build(Large(10));
  VnetHeader header;
  header.flags = VnetHeader::kNeedsChecksum;
  // The field would take the last byte of the packet and one beyond it. Both bytes must lie
  // inside, so a start within the packet is not enough.
  header.checksumStart = static_cast<std::uint16_t>(p.size() - 1);
  header.checksumOffset = 0;
  EXPECT_FALSE(TunOffload::CompleteChecksum(header, p.data(), p.size()));
  // Here the start is valid but start plus offset is not: the packet has 50 bytes and the field
  // would begin at 70.
  header.checksumStart = 20;
  header.checksumOffset = static_cast<std::uint16_t>(p.size());
  EXPECT_FALSE(TunOffload::CompleteChecksum(header, p.data(), p.size()));
}

// ---------------------------------------------------------------------------------------------
// Merging

struct MergeCase {
  const char* name;
  std::vector<Seg> packets;
  std::vector<std::vector<int>> writes;  // the packets of each write, in write order
};

// What the kernel receives for one write: the merged segment as a sender would have built
// it, with the pseudo-header sum in its checksum field.
Bytes ExpectedMerged(const std::vector<Seg>& members) {
  // Everything but payload length and PSH comes from the first member, including sequence number
  // and identification. Build then derives the IP length and header checksum from the merged size.
  Seg merged = members.front();
  merged.payload = 0;
  for (const Seg& m : members) merged.payload += m.payload;
  merged.flags = static_cast<std::uint8_t>(merged.flags | (members.back().flags & kPsh));
  Bytes p = Build(merged);
  const std::size_t t = IpHeader(p);
  // The pseudo-header sum must use the merged length, since the length is part of what is summed.
  Put16(p, t + 16, PseudoSum(p, 6, p.size() - t));
  return p;
}

// The segment that continues s directly: its sequence number advances by the payload of s and its
// identification by one. Header fields are inherited, but flags are not; they default to a plain
// ACK.
Seg Next(const Seg& s, std::size_t payload = 1000, std::uint8_t flags = kAck) {
  Seg n = s;
  n.seq = s.seq + static_cast<std::uint32_t>(s.payload);
  n.id = static_cast<std::uint16_t>(s.id + 1);
  n.payload = payload;
  n.flags = flags;
  return n;
}

std::vector<Seg> Flow(Seg first, const std::vector<std::size_t>& payloads) {
  std::vector<Seg> out = {first};
  for (std::size_t i = 1; i < payloads.size(); ++i) out.push_back(Next(out.back(), payloads[i]));
  out.front().payload = payloads.front();
  // The first payload is set only after the chain was built, so the sequence numbers are computed
  // again from the final payloads. The list of payloads must not be empty.
  for (std::size_t i = 1; i < out.size(); ++i) out[i].seq = out[i - 1].seq + out[i - 1].payload;
  return out;
}

// Takes the segment by value, so a case can vary one field without touching the shared base
// segment.
template <typename F>
Seg Changed(Seg s, F change) {
  change(s);
  return s;
}

std::vector<MergeCase> MergeCases() {
  const Seg a;
  // Differs from a in its source port alone as far as the flow is concerned, which is enough to
  // make it a separate flow; the distant sequence number keeps the two streams distinguishable.
  Seg b = a;
  b.sourcePort = 40001;
  b.seq = 900000;
  std::vector<MergeCase> cases;
  cases.push_back({"one flow, psh on the last",
                   {a, Next(a), Next(Next(a)), Next(Next(Next(a)), 1000, kAck | kPsh)},
                   {{0, 1, 2, 3}}});
  // A segment shorter than the first may join but must be the last one, because splitting at the
  // first's size can only yield a short packet at the end. The fourth packet therefore starts a
  // new write.
  cases.push_back({"short segment ends the write",
                   {a, Next(a), Next(Next(a), 500), Next(Next(Next(a), 500))},
                   {{0, 1, 2}, {3}}});
  cases.push_back(
      {"flows interleaved", {a, b, Next(a), Next(b), Next(Next(a))}, {{0, 2, 4}, {1, 3}}});
  Seg udp = a;
  udp.protocol = 17;
  udp.payload = 200;
  Seg icmpLike = a;
  icmpLike.protocol = 17;
  icmpLike.sourcePort = 53;
  cases.push_back({"other packets between", {a, udp, Next(a), icmpLike}, {{0, 2}, {1}, {3}}});
  cases.push_back({"gap in sequence", {a, Next(Next(a))}, {{0}, {1}}});
  // The empty segment stands alone and also closes the write before it: packet 3 has the next
  // sequence number but does not join packets 0 and 1, which would send it ahead of the ACK.
  cases.push_back({"pure ack of the flow between",
                   {a, Next(a), Next(Next(a), 0), Next(Next(a))},
                   {{0, 1}, {2}, {3}}});
  cases.push_back({"first with psh stands alone",
                   {Changed(a, [](Seg& s) { s.flags = kAck | kPsh; }), Next(a), Next(Next(a))},
                   {{0}, {1, 2}}});
  // Next gives the second packet 1000 bytes after a first of 500. Cutting at 500 could not give it
  // back whole, so it must not be merged.
  cases.push_back({"larger than the first",
                   {Changed(a, [](Seg& s) { s.payload = 500; }),
                    Next(Changed(a, [](Seg& s) { s.payload = 500; }))},
                   {{0}, {1}}});
  // Each entry changes one property of the second packet that a merged segment could not express,
  // since it has a single set of headers.
  const std::pair<const char*, void (*)(Seg&)> differences[] = {
      {"ack", [](Seg& s) { s.ack += 1; }},
      {"window", [](Seg& s) { s.window += 1; }},
      {"ttl", [](Seg& s) { s.ttl -= 1; }},
      {"tos", [](Seg& s) { s.tos = 0x02; }},
      {"df", [](Seg& s) { s.dontFragment = false; }},
      {"ip options", [](Seg& s) { s.ipv4OptionWords = 1; }},
      {"tcp options", [](Seg& s) { s.tcpOptions = kTimestamps; }},
      {"fin", [](Seg& s) { s.flags = kAck | kFin; }},
      {"syn", [](Seg& s) { s.flags = kSyn | kAck; }},
      {"cwr", [](Seg& s) { s.flags = kAck | kCwr; }},
      {"no ack", [](Seg& s) { s.flags = 0; }},
      {"fragment", [](Seg& s) { s.moreFragments = true; }},
  };
  for (const auto& [name, change] : differences) {
    // The third packet, made by Next, keeps the changed header fields but has its flags set back
    // to ACK. In the flag cases it is an ordinary segment whose sequence number follows packet 1
    // and not packet 0, so it cannot continue packet 0's write.
    Seg second = Next(a);
    change(second);
    cases.push_back({name, {a, second, Next(second)}, {{0}, {1}, {2}}});
  }
  // The third packet carries the second's change: a flag or a fragment keeps it apart too,
  // other differences start a write of their own that it joins.
  for (MergeCase& c : cases) {
    // Cases are picked by name, so renaming an entry above also changes which writes are expected
    // of it. Cases added after this loop are not affected.
    const std::string name = c.name;
    if (name == "ack" || name == "window" || name == "ttl" || name == "tos" || name == "df" ||
        name == "ip options" || name == "tcp options") {
      c.writes = {{0}, {1, 2}};
    }
  }
  cases.push_back({"ipv6 flow", {V6(a), Next(V6(a)), Next(Next(V6(a)), 10)}, {{0, 1, 2}}});
  cases.push_back({"ipv6 traffic class differs",
                   {V6(a), Changed(Next(V6(a)), [](Seg& s) { s.tos = 0x20; })},
                   {{0}, {1}}});
  cases.push_back({"ipv4 and tcp options", Flow(WithOptions(a), {1000, 1000, 1000}), {{0, 1, 2}}});
  // The starts are 0xFFFFFC00, 0xFFFFFFE8 and, after the wrap, 976: continuity has to be judged in
  // 32-bit arithmetic.
  cases.push_back({"sequence wraps", Flow(At(a, 0xFFFFFC00u, 9), {1000, 1000, 1000}), {{0, 1, 2}}});
  cases.push_back({"one packet", {a}, {{0}}});
  // 50 segments of 1400 bytes: at most 65,535 bytes of IP packet, so 46 then 4.
  std::vector<std::size_t> many(50, 1400);
  std::vector<int> first, second;
  // 46 * 1400 + 40 header bytes is 64440; a 47th segment would make it 65840, more than the 16-bit
  // IP length can state.
  for (int i = 0; i < 50; ++i) (i < 46 ? first : second).push_back(i);
  cases.push_back({"largest merged packet", Flow(a, many), {first, second}});
  return cases;
}

TEST(TunOffload, MergesLikeTheKernelsReceiveOffload) {
  for (const MergeCase& c : MergeCases()) {
    std::vector<Bytes> packets;
    for (const Seg& s : c.packets) packets.push_back(Build(s));
    // Planning rewrites the headers of a merged write's first packet in place, so the untouched
    // bytes are kept for comparing the packets that stay alone.
    const std::vector<Bytes> original = packets;
    std::vector<std::uint8_t*> pointers;
    std::vector<std::uint32_t> lengths;
    for (Bytes& p : packets) {
      pointers.push_back(p.data());
      lengths.push_back(static_cast<std::uint32_t>(p.size()));
    }
    TunOffload::Coalescer coalescer;
    coalescer.Plan(pointers.data(), lengths.data(), packets.size());
    const auto& writes = coalescer.Writes();
    ASSERT_EQ(c.writes.size(), writes.size()) << c.name;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      std::vector<int> members;
      // The members form a linked list: each index leads to the next, and a negative value ends
      // it. This lets the packets of interleaved flows stay where they are.
      for (std::int32_t m = static_cast<std::int32_t>(writes[w].first); m >= 0;
           m = coalescer.NextMember(static_cast<std::uint32_t>(m))) {
        members.push_back(m);
      }
      ASSERT_EQ(c.writes[w], members) << c.name << ": write " << w;
      ASSERT_EQ(members.size(), writes[w].count) << c.name;
      // The bytes the kernel gets: the first packet whole, the others without headers.
      Bytes written = packets[members[0]];
      for (std::size_t i = 1; i < members.size(); ++i) {
        const Bytes& p = packets[members[i]];
        // skip is the length of the IP and TCP headers, so only the payload of the later members
        // is appended.
        written.insert(written.end(), p.begin() + writes[w].skip, p.end());
      }
      const VnetHeader& header = writes[w].header;
      if (members.size() == 1) {
        // A write of one packet goes out unchanged, with its complete checksum and an empty
        // offload header.
        EXPECT_EQ(Hex(original[members[0]]), Hex(written)) << c.name << ": write " << w;
        EXPECT_EQ(0, header.flags);
        EXPECT_EQ(VnetHeader::kGsoNone, header.gsoType);
        continue;
      }
      std::vector<Seg> segs;
      for (int m : members) segs.push_back(c.packets[m]);
      EXPECT_EQ(Hex(ExpectedMerged(segs)), Hex(written)) << c.name << ": write " << w;
      const std::size_t ipHeader = IpHeader(written);
      const std::size_t tcpHeader = 20 + segs[0].tcpOptions.size();
      EXPECT_EQ(VnetHeader::kNeedsChecksum, header.flags) << c.name;
      EXPECT_EQ(segs[0].version == 4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6, header.gsoType)
          << c.name;
      // The first payload becomes the cutting size, which works because all members but the last
      // are equally long.
      EXPECT_EQ(segs[0].payload, header.gsoSize) << c.name;
      EXPECT_EQ(ipHeader + tcpHeader, header.headerLength) << c.name;
      EXPECT_EQ(ipHeader, header.checksumStart) << c.name;
      EXPECT_EQ(16, header.checksumOffset) << c.name;
      EXPECT_EQ(ipHeader + tcpHeader, writes[w].skip) << c.name;
      EXPECT_LE(written.size(), 65535u) << c.name;
    }
  }
}

// What the kernel does with a merged write when it forwards it: cut it again at the
// segment size. That gives back the packets that were merged, checksums included.
TEST(TunOffload, SplittingAMergedWriteGivesBackItsPackets) {
  Seg first = WithOptions(Seg{});
  first.id = 500;
  std::vector<Seg> segs = Flow(first, {1200, 1200, 1200, 700});
  // Only the last segment has PSH, since that is where splitting puts it; set anywhere else, it
  // could not come back in the same place.
  segs.back().flags = kAck | kPsh;
  // The splitter numbers its packets upwards from the first identification, so the originals need
  // consecutive ones to be recovered exactly.
  for (std::size_t i = 0; i < segs.size(); ++i) segs[i].id = static_cast<std::uint16_t>(500 + i);
  std::vector<Bytes> packets;
  std::vector<std::uint8_t*> pointers;
  std::vector<std::uint32_t> lengths;
  for (const Seg& s : segs) packets.push_back(Build(s));
  for (Bytes& p : packets) {
    pointers.push_back(p.data());
    lengths.push_back(static_cast<std::uint32_t>(p.size()));
  }
  TunOffload::Coalescer coalescer;
  coalescer.Plan(pointers.data(), lengths.data(), packets.size());
  ASSERT_EQ(1u, coalescer.Writes().size());
  const auto& write = coalescer.Writes()[0];
  Bytes merged = packets[0];
  for (std::size_t i = 1; i < packets.size(); ++i) {
    merged.insert(merged.end(), packets[i].begin() + write.skip, packets[i].end());
  }
  TunOffload::Splitter splitter;
  // The header made by the coalescer goes to the splitter as it is, so the two must agree on
  // segment size, header lengths and checksum position.
  ASSERT_TRUE(splitter.Start(write.header, merged.data(), merged.size(), 9000));
  ASSERT_EQ(segs.size(), splitter.Count());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    Bytes out(9000);
    out.resize(splitter.Write(i, out.data()));
    EXPECT_EQ(Hex(Build(segs[i])), Hex(out)) << "packet " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// UDP datagrams merged into one large datagram (UDP segmentation offload)

// A datagram of `payload` bytes whose bytes follow on from the previous one's.
Seg Datagram(std::size_t payload, std::uint32_t at = 1000, std::uint16_t id = 1) {
  Seg s;
  s.protocol = 17;
  s.payload = payload;
  s.seq = at;
  s.id = id;
  return s;
}
Seg After(const Seg& s, std::size_t payload) {
  Seg n = s;
  n.seq = s.seq + static_cast<std::uint32_t>(s.payload);
  n.id = static_cast<std::uint16_t>(s.id + 1);
  n.payload = payload;
  return n;
}
// The first payload is set before the chain is built, so each datagram starts at the right
// position without a second pass. The list must not be empty.
std::vector<Seg> Datagrams(Seg first, const std::vector<std::size_t>& payloads) {
  first.payload = payloads.front();
  std::vector<Seg> out = {first};
  for (std::size_t i = 1; i < payloads.size(); ++i) out.push_back(After(out.back(), payloads[i]));
  return out;
}

// Keeps the packets, the pointers into them and the coalescer together, because the pointers stay
// valid only while the packet buffers do, and Restore needs both later.
struct Planned {
  std::vector<Bytes> packets;  // as Plan left them
  std::vector<std::uint8_t*> pointers;
  TunOffload::Coalescer coalescer;
  std::vector<std::vector<int>> members;  // per write
};

void PlanAll(const std::vector<Seg>& segs, bool udp, Planned& out) {
  for (const Seg& s : segs) out.packets.push_back(Build(s));
  std::vector<std::uint32_t> lengths;
  for (Bytes& p : out.packets) {
    out.pointers.push_back(p.data());
    lengths.push_back(static_cast<std::uint32_t>(p.size()));
  }
  // lengths ends with this function while the coalescer is used afterwards, so Plan must be
  // finished with that array when it returns.
  out.coalescer.Plan(out.pointers.data(), lengths.data(), out.packets.size(), udp);
  for (const auto& write : out.coalescer.Writes()) {
    std::vector<int> members;
    for (std::int32_t m = static_cast<std::int32_t>(write.first); m >= 0;
         m = out.coalescer.NextMember(static_cast<std::uint32_t>(m))) {
      members.push_back(m);
    }
    out.members.push_back(members);
  }
}

TEST(TunOffload, MergesEqualSizedDatagramsOfAUdpFlowOnlyWhenAsked) {
  const Seg a = Datagram(1200);
  Seg b = Datagram(1200, 50000, 90);
  b.sourcePort = 40001;
  const Seg tcp;
  std::vector<std::size_t> many(70, 100);
  std::vector<int> first64, last6;
  // There are two separate limits: 70 small datagrams stop at 64 by count, although they are far
  // below the size limit.
  for (int i = 0; i < 70; ++i) (i < 64 ? first64 : last6).push_back(i);
  std::vector<std::size_t> large(60, 1400);
  std::vector<int> first46, last14;
  // Here the size decides: 46 * 1400 + 28 header bytes is 64428, while 47 would give 65828.
  for (int i = 0; i < 60; ++i) (i < 46 ? first46 : last14).push_back(i);
  struct Case {
    const char* name;
    std::vector<Seg> packets;
    std::vector<std::vector<int>> writes;
  };
  const std::pair<const char*, void (*)(Seg&)> differences[] = {
      {"ttl", [](Seg& s) { s.ttl -= 1; }},
      {"tos", [](Seg& s) { s.tos = 0x02; }},
      {"df", [](Seg& s) { s.dontFragment = false; }},
      {"ip options", [](Seg& s) { s.ipv4OptionWords = 1; }},
      {"destination port", [](Seg& s) { s.destinationPort += 1; }},
      {"source address", [](Seg& s) { s.source = "10.1.0.3"; }},
  };
  std::vector<Case> cases = {
      {"one size, the last shorter", Datagrams(a, {1200, 1200, 1200, 300}), {{0, 1, 2, 3}}},
      {"a shorter one ends the write", Datagrams(a, {1200, 800, 1200}), {{0, 1}, {2}}},
      {"a larger one starts its own", Datagrams(a, {800, 1200, 1200}), {{0}, {1, 2}}},
      {"flows interleaved", {a, b, After(a, 1200), After(b, 1200)}, {{0, 2}, {1, 3}}},
      {"tcp between", {a, tcp, After(a, 1200)}, {{0, 2}, {1}}},
      {"an empty datagram stands alone", Datagrams(a, {1200, 0, 1200}), {{0}, {1}, {2}}},
      {"a fragment stands alone",
       {a, Changed(After(a, 1200), [](Seg& s) { s.moreFragments = true; }),
        After(After(a, 1200), 1200)},
       {{0}, {1}, {2}}},
      {"ipv6", Datagrams(V6(a), {1200, 1200, 10}), {{0, 1, 2}}},
      {"at most 64 datagrams", Datagrams(a, many), {first64, last6}},
      {"at most 65,535 bytes", Datagrams(a, large), {first46, last14}},
      {"one datagram", {a}, {{0}}},
  };
  for (const auto& [name, change] : differences) {
    Seg second = After(a, 1200);
    change(second);
    // The changed datagram starts a write of its own, which the next one (changed alike) joins.
    Seg third = After(second, 1200);
    cases.push_back({name, {a, second, third}, {{0}, {1, 2}}});
  }
  for (const Case& c : cases) {
    // Each case runs in both modes, so the same packets show that merging UDP depends on the flag
    // alone.
    for (const bool udp : {true, false}) {
      Planned planned;
      PlanAll(c.packets, udp, planned);
      if (!udp) {
        // Without UDP offload every datagram goes as it is (TCP still merges).
        for (std::size_t w = 0; w < planned.members.size(); ++w) {
          // A write that starts with a UDP datagram must hold nothing else. Looking at its first
          // member is enough, as the size is then required to be 1.
          const int m = planned.members[w][0];
          if (c.packets[m].protocol == 17) {
            ASSERT_EQ(1u, planned.members[w].size()) << c.name;
          }
        }
        continue;
      }
      ASSERT_EQ(c.writes, planned.members) << c.name;
      const auto& writes = planned.coalescer.Writes();
      for (std::size_t w = 0; w < writes.size(); ++w) {
        const auto& members = planned.members[w];
        const VnetHeader& header = writes[w].header;
        if (members.size() == 1) {
          EXPECT_EQ(Hex(Build(c.packets[members[0]])), Hex(planned.packets[members[0]])) << c.name;
          EXPECT_EQ(VnetHeader::kGsoNone, header.gsoType) << c.name;
          continue;
        }
        Bytes written = planned.packets[members[0]];
        for (std::size_t i = 1; i < members.size(); ++i) {
          const Bytes& p = planned.packets[members[i]];
          written.insert(written.end(), p.begin() + writes[w].skip, p.end());
        }
        // The kernel gets one datagram as their sender would have built it, with the
        // pseudo-header sum in its checksum field.
        Seg merged = c.packets[members[0]];
        // Sums the members' payloads under the first one's headers. UDP headers hold a length too,
        // so Build has to set it for the merged size along with the IP length.
        merged.payload = 0;
        for (int m : members) merged.payload += c.packets[m].payload;
        Bytes expected = Build(merged);
        const std::size_t t = IpHeader(expected);
        Put16(expected, t + 6, PseudoSum(expected, 17, expected.size() - t));
        EXPECT_EQ(Hex(expected), Hex(written)) << c.name << ": write " << w;
        EXPECT_EQ(VnetHeader::kNeedsChecksum, header.flags) << c.name;
        EXPECT_EQ(VnetHeader::kGsoUdpL4, header.gsoType) << c.name;
        // The receiver finds the datagram boundaries from this size alone, so all members except
        // the last must have exactly this payload.
        EXPECT_EQ(c.packets[members[0]].payload, header.gsoSize) << c.name;
        EXPECT_EQ(t + 8, header.headerLength) << c.name;
        EXPECT_EQ(t, header.checksumStart) << c.name;
        EXPECT_EQ(6, header.checksumOffset) << c.name;
        EXPECT_EQ(t + 8, writes[w].skip) << c.name;
        EXPECT_LE(written.size(), 65535u) << c.name;

        // The kernel cuts it again: the datagrams that were merged, checksums included.
        TunOffload::Splitter splitter;
        ASSERT_TRUE(splitter.Start(header, written.data(), written.size(), 9000)) << c.name;
        ASSERT_EQ(members.size(), splitter.Count()) << c.name;
        for (std::size_t i = 0; i < members.size(); ++i) {
          Seg want = c.packets[members[i]];
          // The splitter counts identifications up from the first member's, whatever the others
          // carried.
          want.id = static_cast<std::uint16_t>(c.packets[members[0]].id + i);
          Bytes out(9000);
          out.resize(splitter.Write(i, out.data()));
          EXPECT_EQ(Hex(Build(want)), Hex(out)) << c.name << ": datagram " << i;
        }
        // A kernel that refuses the write gets the datagrams one by one, as they came.
        ASSERT_TRUE(planned.coalescer.Restore(writes[w], planned.pointers.data()));
        EXPECT_EQ(Hex(Build(c.packets[members[0]])), Hex(planned.packets[members[0]])) << c.name;
      }
    }
  }
}

TEST(TunOffload, RestoreLeavesEveryWriteButAMergedUdpOneAlone) {
  Planned planned;
  PlanAll(Flow(Seg{}, {1000, 1000}), true, planned);
  ASSERT_EQ(1u, planned.coalescer.Writes().size());
  const Bytes merged = planned.packets[0];
  // For a merged TCP write Restore returns false and leaves the merged headers in place, so a
  // caller must not go on to send those packets singly.
  EXPECT_FALSE(planned.coalescer.Restore(planned.coalescer.Writes()[0], planned.pointers.data()));
  EXPECT_EQ(Hex(merged), Hex(planned.packets[0]));
}

TEST(TunOffload, SplitRefusesAUdpDatagramThatIsNotOne) {
  VnetHeader header;
  header.gsoType = VnetHeader::kGsoUdpL4;
  header.gsoSize = 500;
  TunOffload::Splitter splitter;
  Bytes small = Build(Datagram(1500));
  // The accepted case comes first: 1500 bytes at 500 give 3 datagrams. It shows that the header is
  // valid, so the next two refusals are due to the packet alone.
  EXPECT_TRUE(splitter.Start(header, small.data(), small.size(), 9000));
  EXPECT_EQ(3u, splitter.Count());
  Bytes tcp = Build(Seg{});
  EXPECT_FALSE(splitter.Start(header, tcp.data(), tcp.size(), 9000)) << "a TCP segment";
  // The IP and UDP headers need 20 + 8 = 28 bytes, and only 24 are offered.
  EXPECT_FALSE(splitter.Start(header, small.data(), 24, 9000)) << "shorter than its headers";
  header.gsoSize = 0;
  EXPECT_FALSE(splitter.Start(header, small.data(), small.size(), 9000)) << "no segment size";
  header.gsoSize = 1400;
  // Each datagram would take 1400 + 28 = 1428 bytes, above the limit of 1000.
  EXPECT_FALSE(splitter.Start(header, small.data(), small.size(), 1000)) << "segments too large";
}

}  // namespace
