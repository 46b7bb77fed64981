/*
 * Tests which packets a device accepts by their destination: its own addresses, its served ranges
 * and, on a gateway, addresses its resolver has told the sending client. The helpers build real
 * UDP and DNS packets; NoteAnswer passes an answer through the flow and address readers into
 * ServedDestinations, and Accepts then judges a later packet. The learned pairs of client and
 * address are limited in age, per client and in total. Tests of those limits run on a clock
 * variable that they move by hand, and since an accepted packet also renews its pair, the order of
 * sends matters.
 */
#include "engine/served_destinations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ip_packet_builder.h"

using skiffen::ServedDestinations;
using testsupport::BuildPacket;
using testsupport::PacketSpec;

namespace {

std::vector<uint8_t> ServedUdp(const std::string& from, const std::string& to,
                               uint16_t sport = 40000, uint16_t dport = 7777, size_t payload = 16) {
  PacketSpec spec;
  spec.version = from.find(':') == std::string::npos ? 4 : 6;
  spec.protocol = 17;
  spec.source = from;
  spec.destination = to;
  spec.sourcePort = sport;
  spec.destinationPort = dport;
  spec.payloadSize = payload;
  return BuildPacket(spec);
}

// A DNS answer to "a.test" with the address records given (4 or 16 bytes each, with that TTL)
// and a CNAME record before them.
std::vector<uint8_t> ServedDnsAnswer(const std::vector<std::vector<uint8_t>>& addresses,
                                     uint32_t ttl = 60) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  // Bytes 6 and 7 hold the answer count, and the CNAME counts too: two addresses give 3. Only the
  // low byte is set, so fewer than 255 addresses fit.
  m[7] = static_cast<uint8_t>(addresses.size() + 1);
  // The question must directly follow the 12-byte header, because the records name it by the
  // compression pointer 0xC0, 12, which means offset 12 of the message.
  const std::vector<uint8_t> question = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  m.insert(m.end(), question.begin(), question.end());
  // CNAME a.test -> b.a.test: not an address, skipped.
  const std::vector<uint8_t> cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'b', 0xC0, 12};
  m.insert(m.end(), cname.begin(), cname.end());
  for (const auto& address : addresses) {
    // Type 1 is an A record and 28 an AAAA record. Any size other than 4 becomes 28, so the caller
    // must pass 4 or 16 bytes.
    const uint8_t type = address.size() == 4 ? 1 : 28;
    // The fields are in network byte order: name pointer, type, class, TTL, data length. A TTL of
    // 300 is written as 0, 0, 1, 44.
    const std::vector<uint8_t> record = {0xC0,
                                         12,
                                         0,
                                         type,
                                         0,
                                         1,
                                         static_cast<uint8_t>(ttl >> 24),
                                         static_cast<uint8_t>(ttl >> 16),
                                         static_cast<uint8_t>(ttl >> 8),
                                         static_cast<uint8_t>(ttl),
                                         0,
                                         static_cast<uint8_t>(address.size())};
    m.insert(m.end(), record.begin(), record.end());
    m.insert(m.end(), address.begin(), address.end());
  }
  return m;
}

// The answer as a UDP datagram from `from` port 53 to `to`.
std::vector<uint8_t> ServedResolverAnswer(const std::string& from, const std::string& to,
                                          const std::vector<std::vector<uint8_t>>& addresses,
                                          uint32_t ttl = 60) {
  const std::vector<uint8_t> message = ServedDnsAnswer(addresses, ttl);
  // The datagram is built with a payload of the message's size, so the length fields are right
  // before the message is copied in.
  auto packet = ServedUdp(from, to, 53, 40000, message.size());
  // The message starts after the IP header, 40 bytes for IPv6 or 20 for IPv4 without options, and
  // the 8-byte UDP header.
  const size_t header = (packet[0] >> 4) == 6 ? 40 : 20;
  std::memcpy(packet.data() + header + 8, message.data(), message.size());
  // The copy changed the payload after the packet was built, so the checksums have to be made
  // again.
  return testsupport::WithFreshChecksums(packet);
}

std::vector<uint8_t> ServedV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// The device sends `packet` to a peer.
void NoteAnswer(ServedDestinations& served, const std::vector<uint8_t>& packet) {
  const auto flow = skiffen::ReadPacketFlow(packet.data(), packet.size(), true);
  // The flow goes along with the addresses because both of its ends matter: an answer counts only
  // if it comes from the device's own resolver, and only for the client it is sent to.
  served.NoteResolverAnswer(flow,
                            skiffen::ReadUdpAnswerAddresses(flow, packet.data(), packet.size()));
}

// A gateway at 10.0.0.1 / fd00::1 serving 10.77.0.0/16, whose resolver told the client
// 10.0.0.2 the addresses 10.78.0.9 and 10.99.5.5 (and fd00:99::9 to fd00::2).
void MakeGateway(ServedDestinations& served, bool gateway) {
  served.SetOwn("10.0.0.1", "fd00::1");
  served.SetGateway(gateway);
  served.SetRanges({{"10.77.0.0", 16, true}, {"fd00:77::", 64, false}, {"bad", 8, true}});
  const auto answer4 = ServedResolverAnswer("10.0.0.1", "10.0.0.2",
                                            {ServedV4(10, 78, 0, 9), ServedV4(10, 99, 5, 5)});
  NoteAnswer(served, answer4);
  // Bytes 2 and 3 form the second group, 0x0099, and byte 15 ends the last one, which gives
  // fd00:99::9.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[3] = 0x99;
  v6[15] = 9;
  const auto answer6 = ServedResolverAnswer("fd00::1", "fd00::2", {v6});
  NoteAnswer(served, answer6);
  // Answers not from this device's resolver teach nothing.
  const auto relayed = ServedResolverAnswer("10.77.0.53", "10.0.0.2", {ServedV4(10, 66, 0, 1)});
  NoteAnswer(served, relayed);
}

// One packet, judged after MakeGateway has set up the same addresses, ranges and answers with the
// row's gateway flag; `what` only names the row in a failure.
struct DestinationCase {
  const char* what;
  bool gateway;
  const char* from;
  const char* to;
  bool accepted;
};

class ServedDestinationsCases : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ServedDestinationsCases, OnlyServedDestinationsPass) {
  const DestinationCase& c = GetParam();
  ServedDestinations served;
  MakeGateway(served, c.gateway);
  const auto packet = ServedUdp(c.from, c.to);
  EXPECT_EQ(served.Accepts(packet.data(), packet.size()), c.accepted)
      << c.what << ": " << c.from << " -> " << c.to;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServedDestinationsCases,
    ::testing::Values(
        DestinationCase{"own overlay address", false, "10.0.0.2", "10.0.0.1", true},
        DestinationCase{"own IPv6 overlay address", false, "fd00::2", "fd00::1", true},
        DestinationCase{"our underlay address", false, "10.0.0.2", "192.168.1.1", false},
        DestinationCase{"another overlay address", false, "10.0.0.2", "10.0.0.3", false},
        DestinationCase{"broadcast", false, "10.0.0.2", "255.255.255.255", false},
        DestinationCase{"another IPv6 address", false, "fd00::2", "fd00::3", false},
        // Ranges are the device's own: served whatever the gateway flag.
        DestinationCase{"served range", false, "10.0.0.2", "10.77.200.1", true},
        DestinationCase{"served range, gateway", true, "10.0.0.2", "10.77.0.5", true},
        DestinationCase{"next to the range", true, "10.0.0.2", "10.76.255.255", false},
        DestinationCase{"answered to this client", true, "10.0.0.2", "10.78.0.9", true},
        DestinationCase{"second answer record", true, "10.0.0.2", "10.99.5.5", true},
        DestinationCase{"answered to another client", true, "10.0.0.3", "10.78.0.9", false},
        DestinationCase{"answered, not a gateway", false, "10.0.0.2", "10.78.0.9", false},
        DestinationCase{"relayed answer teaches nothing", true, "10.0.0.2", "10.66.0.1", false},
        DestinationCase{"IPv6 answered", true, "fd00::2", "fd00:99::9", true},
        DestinationCase{"IPv6 answered, other client", true, "fd00::3", "fd00:99::9", false},
        DestinationCase{"the gateway's hub", true, "10.0.0.2", "10.99.3.254", false}));

// Admit gives a verdict and also counts refusals: the accepted packet leaves Drops alone, and the
// same refused packet sent twice counts twice.
TEST(ServedDestinations, AdmitCountsWhatItRefuses) {
  ServedDestinations served;
  served.SetOwn("10.0.0.1", "");
  const auto ours = ServedUdp("10.0.0.2", "10.0.0.1");
  const auto underlay = ServedUdp("10.0.0.2", "192.168.1.1");
  EXPECT_TRUE(served.Admit(ours.data(), ours.size(), "L"));
  EXPECT_FALSE(served.Admit(underlay.data(), underlay.size(), "L"));
  EXPECT_FALSE(served.Admit(underlay.data(), underlay.size(), "L"));
  EXPECT_EQ(served.Drops(), 2u);
}

TEST(ServedDestinations, AnsweredAddressesAreBounded) {
  ServedDestinations served;
  served.SetOwn("10.0.0.1", "");
  served.SetGateway(true);
  // The loop index is spread over the three low address bytes, so each answer carries a new
  // address: 300 becomes 10.0.1.44.
  for (size_t i = 0; i < ServedDestinations::kMaxAnswered + 100; ++i) {
    const auto answer =
        ServedResolverAnswer("10.0.0.1", "10.0.0.2",
                             {ServedV4(10, static_cast<uint8_t>(i >> 16),
                                       static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))});
    NoteAnswer(served, answer);
  }
  // This is an upper bound and not an exact count, since all answers go to one client, which is
  // also held to its own share.
  EXPECT_LE(served.AnsweredCount(), ServedDestinations::kMaxAnswered);
  // The newest answer is kept.
  const size_t last = ServedDestinations::kMaxAnswered + 99;
  const auto packet = ServedUdp("10.0.0.2", "10." + std::to_string((last >> 16) & 0xFF) + "." +
                                                std::to_string((last >> 8) & 0xFF) + "." +
                                                std::to_string(last & 0xFF));
  EXPECT_TRUE(served.Accepts(packet.data(), packet.size()));
}

TEST(ServedDestinations, DamagedAnswersAreReadSafely) {
  std::vector<std::vector<uint8_t>> out;
  const auto whole = ServedDnsAnswer({ServedV4(1, 2, 3, 4), ServedV4(5, 6, 7, 8)});
  EXPECT_TRUE(skiffen::ReadAnswerAddresses(whole.data(), whole.size(), out));
  EXPECT_EQ(out, (std::vector<std::vector<uint8_t>>{ServedV4(1, 2, 3, 4), ServedV4(5, 6, 7, 8)}));
  // Every cut of the message reads without running past it; what it yields is a prefix.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::vector<std::vector<uint8_t>> part;
    // False says that the message was not whole, not that nothing was read: a cut inside the last
    // record may leave the first address in `part`.
    EXPECT_FALSE(skiffen::ReadAnswerAddresses(whole.data(), cut, part)) << cut;
    EXPECT_LE(part.size(), 2u);
  }
  auto query = whole;
  // The top bit of byte 2 marks a response. Turning 0x81 into 0x01 clears it, so the same records
  // now sit in a query and none may be taken.
  query[2] = 0x01;  // not an answer
  out.clear();
  EXPECT_FALSE(skiffen::ReadAnswerAddresses(query.data(), query.size(), out));
  EXPECT_TRUE(out.empty());
  auto looping = whole;
  // Byte 12 is the first label length of the question. Its top bits are now 10, neither a plain
  // length (00) nor a pointer (11), so the name cannot be skipped to reach the records.
  looping[12] = 0x80;  // a label length with reserved bits
  out.clear();
  EXPECT_FALSE(skiffen::ReadAnswerAddresses(looping.data(), looping.size(), out));
}

// The answer's address records with their TTLs held within the bounds, from a whole datagram
// or its first piece only (a later piece holds no message start), of UDP only.
TEST(ServedDestinations, UdpAnswersGiveTheirAddressesForBoundedTimes) {
  struct Case {
    const char* what;
    uint32_t ttl;
    int fragmentField;  // IPv4 flags and offset
    uint8_t protocol;
    int64_t seconds;  // -1: no address
  };
  // In the IPv4 field 0x2000 is the more-fragments flag with offset 0, so the UDP header and the
  // message start are there. 0x0010 is an offset of 16 units of 8 bytes, so the piece starts 128
  // bytes into the datagram.
  const Case cases[] = {
      {"a TTL of 0 lasts the shortest time", 0, 0, 17, ServedDestinations::kMinPairSeconds},
      {"a TTL within the bounds", 300, 0, 17, 300},
      {"a week lasts a day", 7 * 86400, 0, 17, ServedDestinations::kMaxPairSeconds},
      {"the first piece of a datagram", 300, 0x2000, 17, 300},
      {"a later piece", 300, 0x0010, 17, -1},
      {"TCP", 300, 0, 6, -1},
  };
  for (const Case& c : cases) {
    auto packet = ServedResolverAnswer("10.0.0.1", "10.0.0.2", {ServedV4(10, 9, 0, 7)}, c.ttl);
    // Bytes 6, 7 and 9 of the IPv4 header are the fragment field and the protocol. They are set
    // after the checksums were made, so the first-piece row needs readers that do not refuse a
    // stale header checksum.
    packet[6] = static_cast<uint8_t>(c.fragmentField >> 8);
    packet[7] = static_cast<uint8_t>(c.fragmentField);
    packet[9] = c.protocol;
    const auto flow = skiffen::ReadPacketFlow(packet.data(), packet.size(), true);
    const auto answered = skiffen::ReadUdpAnswerAddresses(flow, packet.data(), packet.size());
    if (c.seconds < 0) {
      EXPECT_TRUE(answered.empty()) << c.what;
      continue;
    }
    // Stops the test here if the count is wrong, because the checks below index the first element.
    // The CNAME in the message must not add an entry.
    ASSERT_EQ(answered.size(), 1u) << c.what;
    EXPECT_EQ(answered[0].size, 4u) << c.what;
    EXPECT_EQ(ServedV4(answered[0].bytes[0], answered[0].bytes[1], answered[0].bytes[2],
                       answered[0].bytes[3]),
              ServedV4(10, 9, 0, 7))
        << c.what;
    EXPECT_EQ(answered[0].seconds, c.seconds) << c.what;
  }
}

// The tests' clock (seconds), read by the ServedDestinations they make.
int64_t servedNow = 1000;
// It takes no arguments, so the time has to live outside the fixture. Tests age pairs by adding to
// servedNow and never wait.
int64_t ServedTestClock() { return servedNow; }

// 10.<n>.<n>.<n>: a distinct address for each n below 2^24.
std::vector<uint8_t> ServedNth(size_t n) {
  return ServedV4(10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n));
}

// Reads the first four bytes, so it is for IPv4 addresses only.
std::string ServedText(const std::vector<uint8_t>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// The gateway 10.0.0.1 answers `client` with `address`.
void ServedAnswer(ServedDestinations& served, const std::string& client,
                  const std::vector<uint8_t>& address, uint32_t ttl = 3600) {
  const auto answer = ServedResolverAnswer("10.0.0.1", client, {address}, ttl);
  NoteAnswer(served, answer);
}

// This is more than a query: an accepted packet counts as use of the pair and can prolong its
// life, so an extra call can change what later checks see.
bool ServedSends(ServedDestinations& served, const std::string& client,
                 const std::vector<uint8_t>& address) {
  const auto packet = ServedUdp(client, ServedText(address));
  return served.Accepts(packet.data(), packet.size());
}

// Gives each test a gateway without learned pairs, as a learned address is accepted only with the
// gateway flag on.
class ServedPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock variable is shared by all tests in the process, so the time an earlier test added
    // must be taken back.
    servedNow = 1000;
    served.SetOwn("10.0.0.1", "");
    served.SetGateway(true);
  }
  ServedDestinations served{&ServedTestClock};
};

struct AgeCase {
  uint32_t ttl;
  int64_t after;  // seconds after the answer that the first packet is sent
  bool accepted;
};

class ServedPairAges : public ServedPairs, public ::testing::WithParamInterface<AgeCase> {};

// The limit itself is already too late: answered at 1000 with a TTL of 120, the pair passes at
// 1119 and is refused at 1120. Each row sends a single packet, since an accepted one would prolong
// the pair.
TEST_P(ServedPairAges, AnUnusedPairLastsForItsBoundedTtl) {
  const AgeCase& c = GetParam();
  ServedAnswer(served, "10.0.0.2", ServedV4(10, 78, 0, 9), c.ttl);
  servedNow += c.after;
  EXPECT_EQ(ServedSends(served, "10.0.0.2", ServedV4(10, 78, 0, 9)), c.accepted)
      << "TTL " << c.ttl << ", " << c.after << " s later";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServedPairAges,
    ::testing::Values(AgeCase{120, 119, true}, AgeCase{120, 120, false},
                      // A TTL of 0 (or a few seconds) still leaves the client time to connect.
                      AgeCase{0, ServedDestinations::kMinPairSeconds - 1, true},
                      AgeCase{0, ServedDestinations::kMinPairSeconds, false},
                      // A TTL of a week lasts a day unused.
                      AgeCase{604800, ServedDestinations::kMaxPairSeconds - 1, true},
                      AgeCase{604800, ServedDestinations::kMaxPairSeconds, false}));

TEST_F(ServedPairs, APairInUseOutlivesItsTtlAndAgesOutOnceIdle) {
  // On the clock, the answer comes at 1000 and the packets at 1050, 1250, 1450 and 1650. The steps
  // of 200 s must stay below kInUseSeconds, or the pair would end inside the loop.
  ServedAnswer(served, "10.0.0.2", ServedV4(10, 78, 0, 9), 60);
  servedNow += 50;
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedV4(10, 78, 0, 9)));
  // Then a packet every 200 s keeps it for ten minutes more, ten times its TTL.
  for (int i = 0; i < 3; ++i) {
    servedNow += 200;
    EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedV4(10, 78, 0, 9))) << i;
  }
  // The last use was at 1650, and a pair idle for exactly kInUseSeconds is already over. It also
  // leaves the count.
  servedNow += ServedDestinations::kInUseSeconds;
  EXPECT_FALSE(ServedSends(served, "10.0.0.2", ServedV4(10, 78, 0, 9)));
  EXPECT_EQ(served.AnsweredCount(), 0u);
}

TEST_F(ServedPairs, OneClientsFloodLeavesAnotherClientsPair) {
  ServedAnswer(served, "10.0.0.3", ServedV4(10, 200, 0, 1));
  EXPECT_TRUE(ServedSends(served, "10.0.0.3", ServedV4(10, 200, 0, 1)));
  // The same second, and spread over the next minutes: the other client's pair stays.
  for (size_t i = 0; i < ServedDestinations::kMaxAnswered; ++i) {
    // The clock moves 30 s at every 4096th answer, so the flood is not all of one age. The other
    // client's pair has a TTL of 3600 s to live through it.
    if (i % 4096 == 4095) servedNow += 30;
    ServedAnswer(served, "10.0.0.2", ServedNth(i));
  }
  EXPECT_TRUE(ServedSends(served, "10.0.0.3", ServedV4(10, 200, 0, 1)));
  // The flooding client's full share, plus the one pair of 10.0.0.3.
  EXPECT_LE(served.AnsweredCount(), ServedDestinations::kMaxPerClient + 1);
  // The flooding client keeps its newest answers.
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedNth(ServedDestinations::kMaxAnswered - 1)));
  EXPECT_FALSE(ServedSends(served, "10.0.0.2", ServedNth(0)));
}

TEST_F(ServedPairs, AClientOverItsShareLosesItsOwnLeastRecentlyUsed) {
  for (size_t i = 0; i < ServedDestinations::kMaxPerClient; ++i) {
    ServedAnswer(served, "10.0.0.2", ServedNth(i));
  }
  // Moves time on so that the use of the first pair is later than the answers of all the others,
  // which makes it the most recently used.
  servedNow += 10;
  // The first answer is in use; the next ones are not.
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedNth(0)));
  ServedAnswer(served, "10.0.0.2", ServedNth(ServedDestinations::kMaxPerClient));
  EXPECT_LE(served.AnsweredCount(), ServedDestinations::kMaxPerClient);
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedNth(0)));
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedNth(ServedDestinations::kMaxPerClient)));
  // Counts the survivors among the kMaxPerClient - 1 pairs never used. At least one must have made
  // room; how many go at once is left open.
  size_t idleKept = 0;
  for (size_t i = 1; i < ServedDestinations::kMaxPerClient; ++i) {
    idleKept += ServedSends(served, "10.0.0.2", ServedNth(i)) ? 1 : 0;
  }
  EXPECT_LT(idleKept, ServedDestinations::kMaxPerClient - 1);
}

TEST_F(ServedPairs, AFullTableNeverGivesUpAnotherClientsPairInUse) {
  // This many clients with a full share each fill the table exactly, provided the total divides by
  // the share without remainder; the ASSERT_EQ below depends on it.
  const size_t clients = ServedDestinations::kMaxAnswered / ServedDestinations::kMaxPerClient;
  for (size_t c = 0; c < clients; ++c) {
    const std::string client = "10.0.1." + std::to_string(c + 1);
    for (size_t i = 0; i < ServedDestinations::kMaxPerClient; ++i) {
      // The offset per client keeps the addresses distinct across clients: the second client
      // starts at kMaxPerClient.
      ServedAnswer(served, client, ServedNth(c * ServedDestinations::kMaxPerClient + i));
    }
  }
  ASSERT_EQ(served.AnsweredCount(), ServedDestinations::kMaxAnswered);
  // Every pair was answered just now: all are in use, so a newcomer's answer is not kept.
  ServedAnswer(served, "10.0.0.9", ServedV4(10, 250, 0, 1));
  EXPECT_FALSE(ServedSends(served, "10.0.0.9", ServedV4(10, 250, 0, 1)));
  EXPECT_EQ(served.AnswersNotKept(), 1u);
  EXPECT_TRUE(ServedSends(served, "10.0.1.1", ServedNth(0)));
  // Later only the first client keeps using its first pair; the idle ones make the room.
  servedNow += ServedDestinations::kInUseSeconds - 1;
  EXPECT_TRUE(ServedSends(served, "10.0.1.1", ServedNth(0)));
  // The idle pairs are now kInUseSeconds + 1 past their answers and may be given up, while the
  // first pair was used 2 s ago and must stay.
  servedNow += 2;
  ServedAnswer(served, "10.0.0.9", ServedV4(10, 250, 0, 1));
  EXPECT_TRUE(ServedSends(served, "10.0.0.9", ServedV4(10, 250, 0, 1)));
  EXPECT_TRUE(ServedSends(served, "10.0.1.1", ServedNth(0)));
  EXPECT_LE(served.AnsweredCount(), ServedDestinations::kMaxAnswered);
}

TEST_F(ServedPairs, AddressesOfTheServedRangesTakeNoRoom) {
  // The range is set before the answer arrives, so the answer adds nothing new: no pair is stored,
  // and the packet passes by the range alone.
  served.SetRanges({{"10.77.0.0", 16, true}});
  ServedAnswer(served, "10.0.0.2", ServedV4(10, 77, 1, 1));
  EXPECT_EQ(served.AnsweredCount(), 0u);
  EXPECT_TRUE(ServedSends(served, "10.0.0.2", ServedV4(10, 77, 1, 1)));
}

}  // namespace
