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

// A DNS answer to "a.test" with the address records given (4 or 16 bytes each) and a CNAME
// record before them.
std::vector<uint8_t> ServedDnsAnswer(const std::vector<std::vector<uint8_t>>& addresses) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  m[7] = static_cast<uint8_t>(addresses.size() + 1);
  const std::vector<uint8_t> question = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  m.insert(m.end(), question.begin(), question.end());
  // CNAME a.test -> b.a.test: not an address, skipped.
  const std::vector<uint8_t> cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'b', 0xC0, 12};
  m.insert(m.end(), cname.begin(), cname.end());
  for (const auto& address : addresses) {
    const uint8_t type = address.size() == 4 ? 1 : 28;
    const std::vector<uint8_t> record = {
        0xC0, 12, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(address.size())};
    m.insert(m.end(), record.begin(), record.end());
    m.insert(m.end(), address.begin(), address.end());
  }
  return m;
}

// The answer as a UDP datagram from `from` port 53 to `to`.
std::vector<uint8_t> ServedResolverAnswer(const std::string& from, const std::string& to,
                                          const std::vector<std::vector<uint8_t>>& addresses) {
  const std::vector<uint8_t> message = ServedDnsAnswer(addresses);
  auto packet = ServedUdp(from, to, 53, 40000, message.size());
  const size_t header = (packet[0] >> 4) == 6 ? 40 : 20;
  std::memcpy(packet.data() + header + 8, message.data(), message.size());
  return testsupport::WithFreshChecksums(packet);
}

std::vector<uint8_t> ServedV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// A gateway at 10.0.0.1 / fd00::1 serving 10.77.0.0/16, whose resolver told the client
// 10.0.0.2 the addresses 10.78.0.9 and 10.99.5.5 (and fd00:99::9 to fd00::2).
void MakeGateway(ServedDestinations& served, bool gateway) {
  served.SetOwn("10.0.0.1", "fd00::1");
  served.SetGateway(gateway);
  served.SetRanges({{"10.77.0.0", 16, true}, {"fd00:77::", 64, false}, {"bad", 8, true}});
  const auto answer4 = ServedResolverAnswer("10.0.0.1", "10.0.0.2",
                                            {ServedV4(10, 78, 0, 9), ServedV4(10, 99, 5, 5)});
  served.NoteResolverAnswer(answer4.data(), answer4.size());
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[3] = 0x99;
  v6[15] = 9;
  const auto answer6 = ServedResolverAnswer("fd00::1", "fd00::2", {v6});
  served.NoteResolverAnswer(answer6.data(), answer6.size());
  // Answers not from this device's resolver teach nothing.
  const auto relayed = ServedResolverAnswer("10.77.0.53", "10.0.0.2", {ServedV4(10, 66, 0, 1)});
  served.NoteResolverAnswer(relayed.data(), relayed.size());
}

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
  for (size_t i = 0; i < ServedDestinations::kMaxAnswered + 100; ++i) {
    const auto answer =
        ServedResolverAnswer("10.0.0.1", "10.0.0.2",
                             {ServedV4(10, static_cast<uint8_t>(i >> 16),
                                       static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))});
    served.NoteResolverAnswer(answer.data(), answer.size());
  }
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
    EXPECT_FALSE(skiffen::ReadAnswerAddresses(whole.data(), cut, part)) << cut;
    EXPECT_LE(part.size(), 2u);
  }
  auto query = whole;
  query[2] = 0x01;  // not an answer
  out.clear();
  EXPECT_FALSE(skiffen::ReadAnswerAddresses(query.data(), query.size(), out));
  EXPECT_TRUE(out.empty());
  auto looping = whole;
  looping[12] = 0x80;  // a label length with reserved bits
  out.clear();
  EXPECT_FALSE(skiffen::ReadAnswerAddresses(looping.data(), looping.size(), out));
}

}  // namespace
