// The access checks of a link bundle in both directions, as a table of cases: a side whose
// rules let it open TCP 80 and ICMP towards the peer ("opener": allowOutgoing, not
// allowIncoming) and the side that is opened to ("opened": allowIncoming only, same rules).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/links/link_bundle.h"
#include "engine/links/packet_flow.h"
#include "engine/os/tap_dev_linux.h"
#include "support/engine/engine_fakes.h"

// A named namespace: the test programs compile several files as one unit, and these short
// helper names are common.
namespace link_access_test {

using skiffen::TapFrame;
using skiffen::V2LANLink;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDevice4 = "10.0.0.1";
constexpr const char* kPeer4 = "10.0.0.5";
constexpr const char* kDevice6 = "fd00::1";
constexpr const char* kPeer6 = "fd00::5";

void Put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// An IP header (no checksums: the checks do not read them) followed by `transport`.
Bytes Ip4(bool fromDevice, uint8_t protocol, const Bytes& transport, uint16_t fragment = 0) {
  Bytes p(20, 0);
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(20 + transport.size()));
  Put16(p, 6, fragment);
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, fromDevice ? kDevice4 : kPeer4, p.data() + 12);
  inet_pton(AF_INET, fromDevice ? kPeer4 : kDevice4, p.data() + 16);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// IPv6 with the extension headers `extensions` (each a {next header, bytes} chain element
// given as its own protocol number and its 8-byte body) before `transport`.
Bytes Ip6(bool fromDevice, uint8_t protocol, const Bytes& transport,
          const std::vector<std::pair<uint8_t, Bytes>>& extensions = {}) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = extensions.empty() ? protocol : extensions.front().first;
  p[7] = 64;
  inet_pton(AF_INET6, fromDevice ? kDevice6 : kPeer6, p.data() + 8);
  inet_pton(AF_INET6, fromDevice ? kPeer6 : kDevice6, p.data() + 24);
  for (size_t i = 0; i < extensions.size(); ++i) {
    Bytes body = extensions[i].second;
    body[0] = i + 1 < extensions.size() ? extensions[i + 1].first : protocol;
    p.insert(p.end(), body.begin(), body.end());
  }
  Put16(p, 4, static_cast<uint16_t>(p.size() - 40 + transport.size()));
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

Bytes Ports(uint16_t source, uint16_t destination, size_t size) {
  Bytes t(size, 0);
  Put16(t, 0, source);
  Put16(t, 2, destination);
  return t;
}
Bytes Tcp(uint16_t source, uint16_t destination) { return Ports(source, destination, 20); }
Bytes Udp(uint16_t source, uint16_t destination) { return Ports(source, destination, 9); }
Bytes Icmp(uint8_t type, uint16_t id, const Bytes& quoted = {}) {
  Bytes t(8, 0);
  t[0] = type;
  Put16(t, 4, id);
  t.insert(t.end(), quoted.begin(), quoted.end());
  return t;
}
// The first 8 bytes of the quoted packet's transport header, as an ICMP error carries them.
Bytes Quote(Bytes packet) {
  const size_t header = (packet[0] >> 4) == 4 ? 20 : 40;
  packet.resize(header + 8);
  return packet;
}

const Bytes kHopByHop(8, 0);
// An IPv6 fragment header at `offset` (8-byte units) of datagram `id`, more to come or not.
Bytes Fragment(uint16_t offset, bool more = false, uint16_t id = 0) {
  Bytes f(8, 0);
  Put16(f, 2, static_cast<uint16_t>(offset << 3 | (more ? 1 : 0)));
  Put16(f, 6, id);
  return f;
}
// An IPv4 fragment of datagram `id`: its flags-and-offset field `fragment`.
Bytes Ip4Fragment(bool fromDevice, uint8_t protocol, const Bytes& transport, uint16_t fragment,
                  uint16_t id) {
  Bytes p = Ip4(fromDevice, protocol, transport, fragment);
  Put16(p, 4, id);
  return p;
}
constexpr uint16_t kMoreFragments = 0x2000;

enum class Side { kOpener, kOpened, kMeshTcp80 };
enum class Dir { kOut, kIn };

struct Case {
  const char* name;
  Side side;
  std::vector<std::pair<Dir, Bytes>> before;  // packets admitted and counted first
  Dir dir;
  Bytes packet;
  bool allowed;
};

std::vector<Case> Cases() {
  const auto O = Dir::kOut;
  const auto I = Dir::kIn;
  return {
      // The side opened to takes what the rules let the other side open, and nothing else.
      {"tcp to the allowed port", Side::kOpened, {}, I, Ip4(false, 6, Tcp(40000, 80)), true},
      {"tcp to a refused port", Side::kOpened, {}, I, Ip4(false, 6, Tcp(40000, 22)), false},
      {"tcp from the link-test port", Side::kOpened, {}, I, Ip4(false, 6, Tcp(5803, 22)), false},
      {"udp to the tcp port", Side::kOpened, {}, I, Ip4(false, 17, Udp(40000, 80)), false},
      {"tcp header cut short", Side::kOpened, {}, I, Ip4(false, 6, Bytes{0, 80}), false},
      // A later fragment carries no ports: it passes when its datagram's first fragment
      // passed (same addresses, protocol and identification), and only then.
      {"later fragment", Side::kOpened, {}, I, Ip4(false, 6, Tcp(0, 80), 0x2001), false},
      {"later fragment after its first",
       Side::kOpened,
       {{I, Ip4Fragment(false, 6, Tcp(40000, 80), kMoreFragments, 7)}},
       I,
       Ip4Fragment(false, 6, Tcp(0, 0), 3, 7),
       true},
      {"later fragment of another datagram",
       Side::kOpened,
       {{I, Ip4Fragment(false, 6, Tcp(40000, 80), kMoreFragments, 7)}},
       I,
       Ip4Fragment(false, 6, Tcp(0, 0), 3, 8),
       false},
      {"later fragment of another protocol",
       Side::kOpened,
       {{I, Ip4Fragment(false, 6, Tcp(40000, 80), kMoreFragments, 7)}},
       I,
       Ip4Fragment(false, 17, Tcp(0, 0), 3, 7),
       false},
      {"later fragment the other way",
       Side::kOpened,
       {{I, Ip4Fragment(false, 6, Tcp(40000, 80), kMoreFragments, 7)}},
       O,
       Ip4Fragment(true, 6, Tcp(0, 0), 3, 7),
       false},
      {"later fragment of a reply from the peer",
       Side::kOpener,
       {{O, Ip4(true, 6, Tcp(40000, 80))},
        {I, Ip4Fragment(false, 6, Tcp(80, 40000), kMoreFragments, 9)}},
       I,
       Ip4Fragment(false, 6, Tcp(0, 0), 185, 9),
       true},
      {"later fragment of a reply to the peer",
       Side::kOpened,
       {{I, Ip4(false, 6, Tcp(40000, 80))},
        {O, Ip4Fragment(true, 6, Tcp(80, 40000), kMoreFragments, 5)}},
       O,
       Ip4Fragment(true, 6, Tcp(0, 0), 185, 5),
       true},
      {"ipv6 later fragment after its first",
       Side::kOpened,
       {{I, Ip6(false, 6, Tcp(40000, 80), {{44, Fragment(0, true, 3)}})}},
       I,
       Ip6(false, 6, Tcp(0, 0), {{44, Fragment(2, false, 3)}}),
       true},
      {"ipv6 later fragment of another datagram",
       Side::kOpened,
       {{I, Ip6(false, 6, Tcp(40000, 80), {{44, Fragment(0, true, 3)}})}},
       I,
       Ip6(false, 6, Tcp(0, 0), {{44, Fragment(2, false, 4)}}),
       false},
      {"ipv6 tcp to the allowed port", Side::kOpened, {}, I, Ip6(false, 6, Tcp(40000, 80)), true},
      {"ipv6 hop-by-hop to the allowed port",
       Side::kOpened,
       {},
       I,
       Ip6(false, 6, Tcp(40000, 80), {{0, kHopByHop}}),
       true},
      {"ipv6 hop-by-hop to a refused port",
       Side::kOpened,
       {},
       I,
       Ip6(false, 6, Tcp(40000, 22), {{0, kHopByHop}}),
       false},
      {"ipv6 first fragment to the allowed port",
       Side::kOpened,
       {},
       I,
       Ip6(false, 6, Tcp(40000, 80), {{0, kHopByHop}, {44, Fragment(0)}}),
       true},
      {"ipv6 first fragment to a refused port",
       Side::kOpened,
       {},
       I,
       Ip6(false, 6, Tcp(40000, 22), {{44, Fragment(0)}}),
       false},
      {"ipv6 later fragment",
       Side::kOpened,
       {},
       I,
       Ip6(false, 6, Tcp(40000, 80), {{44, Fragment(9)}}),
       false},
      {"ping allowed by the icmp rule", Side::kOpened, {}, I, Ip4(false, 1, Icmp(8, 7)), true},
      {"its own reply goes out",
       Side::kOpened,
       {{I, Ip4(false, 1, Icmp(8, 7))}},
       O,
       Ip4(true, 1, Icmp(0, 7)),
       true},
      {"its own ping does not",
       Side::kOpened,
       {{I, Ip4(false, 1, Icmp(8, 7))}},
       O,
       Ip4(true, 1, Icmp(8, 7)),
       false},
      {"reply to the peer's connection goes out",
       Side::kOpened,
       {{I, Ip4(false, 6, Tcp(40000, 80))}},
       O,
       Ip4(true, 6, Tcp(80, 40000)),
       true},
      {"its own connection does not", Side::kOpened, {}, O, Ip4(true, 6, Tcp(40000, 80)), false},
      // An error about the peer's connection goes back; one about nothing does not.
      {"port unreachable for the peer's datagram",
       Side::kOpened,
       {{I, Ip4(false, 6, Tcp(40000, 80))}},
       O,
       Ip4(true, 1, Icmp(3, 0, Quote(Ip4(false, 6, Tcp(40000, 80))))),
       true},
      {"port unreachable quoting nothing known",
       Side::kOpened,
       {},
       O,
       Ip4(true, 1, Icmp(3, 0, Quote(Ip4(false, 6, Tcp(40000, 22))))),
       false},

      // The opening side takes only replies.
      {"connection from the peer", Side::kOpener, {}, I, Ip4(false, 6, Tcp(80, 40000)), false},
      {"reply to our connection",
       Side::kOpener,
       {{O, Ip4(true, 6, Tcp(40000, 80))}},
       I,
       Ip4(false, 6, Tcp(80, 40000)),
       true},
      {"reply from another port",
       Side::kOpener,
       {{O, Ip4(true, 6, Tcp(40000, 80))}},
       I,
       Ip4(false, 6, Tcp(81, 40000)),
       false},
      {"connection to a refused port", Side::kOpener, {}, O, Ip4(true, 6, Tcp(40000, 22)), false},
      {"connection from the link-test port",
       Side::kOpener,
       {},
       O,
       Ip4(true, 6, Tcp(5803, 22)),
       false},
      {"ipv6 hop-by-hop out to the allowed port",
       Side::kOpener,
       {},
       O,
       Ip6(true, 6, Tcp(40000, 80), {{0, kHopByHop}}),
       true},
      {"echo reply to our ping",
       Side::kOpener,
       {{O, Ip4(true, 1, Icmp(8, 7))}},
       I,
       Ip4(false, 1, Icmp(0, 7)),
       true},
      {"echo reply of another identifier",
       Side::kOpener,
       {{O, Ip4(true, 1, Icmp(8, 7))}},
       I,
       Ip4(false, 1, Icmp(0, 8)),
       false},
      {"peer's ping with our identifier after our ping",
       Side::kOpener,
       {{O, Ip4(true, 1, Icmp(8, 7))}},
       I,
       Ip4(false, 1, Icmp(8, 7)),
       false},
      {"ipv6 echo reply to our ping",
       Side::kOpener,
       {{O, Ip6(true, 58, Icmp(128, 9))}},
       I,
       Ip6(false, 58, Icmp(129, 9)),
       true},
      {"ipv6 peer's ping after ours",
       Side::kOpener,
       {{O, Ip6(true, 58, Icmp(128, 9))}},
       I,
       Ip6(false, 58, Icmp(128, 9)),
       false},
      {"unreachable quoting our connection",
       Side::kOpener,
       {{O, Ip4(true, 6, Tcp(40000, 80))}},
       I,
       Ip4(false, 1, Icmp(3, 3, Quote(Ip4(true, 6, Tcp(40000, 80))))),
       true},
      {"unreachable quoting another connection",
       Side::kOpener,
       {{O, Ip4(true, 6, Tcp(40000, 80))}},
       I,
       Ip4(false, 1, Icmp(3, 3, Quote(Ip4(true, 6, Tcp(40001, 80))))),
       false},
      {"unreachable after our ping quoting nothing",
       Side::kOpener,
       {{O, Ip4(true, 1, Icmp(8, 7))}},
       I,
       Ip4(false, 1, Icmp(3, 3, Quote(Ip4(true, 17, Udp(40000, 53))))),
       false},
      {"time exceeded quoting our ping",
       Side::kOpener,
       {{O, Ip4(true, 1, Icmp(8, 7))}},
       I,
       Ip4(false, 1, Icmp(11, 0, Quote(Ip4(true, 1, Icmp(8, 7))))),
       true},
      {"ipv6 unreachable quoting our connection",
       Side::kOpener,
       {{O, Ip6(true, 6, Tcp(40000, 80))}},
       I,
       Ip6(false, 58, Icmp(1, 4, Quote(Ip6(true, 6, Tcp(40000, 80))))),
       true},
      {"ipv6 unreachable quoting another",
       Side::kOpener,
       {{O, Ip6(true, 6, Tcp(40000, 80))}},
       I,
       Ip6(false, 58, Icmp(1, 4, Quote(Ip6(true, 6, Tcp(40000, 81))))),
       false},

      // Both sides may open TCP 80: each takes the other's connections there.
      {"mesh: connection to the allowed port",
       Side::kMeshTcp80,
       {},
       I,
       Ip4(false, 6, Tcp(40000, 80)),
       true},
      {"mesh: connection to another port",
       Side::kMeshTcp80,
       {},
       I,
       Ip4(false, 6, Tcp(40000, 81)),
       false},
      {"not ip at all", Side::kMeshTcp80, {}, I, Bytes(40, 0), false},
  };
}

class LinkAccessTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { links.Install(); }
  void TearDown() override { testsupport::FakeLinkRegistry::Uninstall(); }

  std::shared_ptr<V2LANLink> Bundle(Side side) {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = "L";
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = kPeer4;
    auto bundle = std::make_shared<V2LANLink>(std::move(vlink), std::move(peer));
    std::vector<skiffen::RuleKey> rules{{6, 80, 80}};
    if (side != Side::kMeshTcp80) rules.push_back({1, 0, 0});
    if (side != Side::kMeshTcp80) rules.push_back({58, 0, 0});
    bundle->Filter().UpdateRules(side != Side::kOpened, side != Side::kOpener, rules);
    return bundle;
  }

  static std::unique_ptr<TapFrame> Frame(const Bytes& packet) {
    return std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
  }

  // Admits (and counts) a packet the way the tunnel does; whether it was let through.
  static bool Pass(V2LANLink& bundle, Dir dir, const Bytes& packet) {
    const auto owned = Frame(packet);
    const TapFrame& frame = *owned;
    const bool out = dir == Dir::kOut;
    const auto flow = skiffen::ReadPacketFlow(frame.Payload(), frame.PayloadLength(), out);
    skiffen::PacketFilter& filter = bundle.Filter();
    return out ? filter.Outbound(flow, frame.PayloadLength())
               : filter.Inbound(flow, frame.PayloadLength());
  }

  testsupport::FakeLinkRegistry links;
};

TEST_P(LinkAccessTest, Decides) {
  const Case& c = GetParam();
  auto bundle = Bundle(c.side);
  for (const auto& [dir, packet] : c.before) ASSERT_TRUE(Pass(*bundle, dir, packet));
  EXPECT_EQ(Pass(*bundle, c.dir, c.packet), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkAccessTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A flow table holds the flows whichever way they are reported: the same TCP connection read
// from either side gives one key.
TEST(PacketFlowTest, BothDirectionsOfAConnectionShareOneKey) {
  const Bytes out = Ip6(true, 17, Udp(40000, 53), {{0, kHopByHop}, {60, Bytes(8, 0)}});
  const Bytes in = Ip6(false, 17, Udp(53, 40000));
  const auto a = skiffen::ReadPacketFlow(out.data(), out.size(), true);
  const auto b = skiffen::ReadPacketFlow(in.data(), in.size(), false);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(a.key.protocol, 17);
  EXPECT_EQ(a.key.localPort, 40000);
  EXPECT_EQ(a.key.remotePort, 53);
  EXPECT_TRUE(a.key == b.key);
}

// A hop-by-hop header claiming more bytes than the packet has names no transport.
TEST(PacketFlowTest, ExtensionHeaderPastTheEndNamesNoPorts) {
  Bytes hop(8, 0);
  hop[1] = 200;
  const Bytes p = Ip6(false, 6, Tcp(40000, 80), {{0, hop}});
  const auto flow = skiffen::ReadPacketFlow(p.data(), p.size(), false);
  ASSERT_TRUE(flow.valid);
  EXPECT_EQ(flow.key.localPort, 0);
}

// The device's writer reads answers after writing a packet as the parse's echo mark says:
// none after an echo reply, one after an echo request, up to the limit after anything else
// (a fragment shows no whole message). Where the bytes show the type plainly, reading them
// says the same; behind an IPv6 extension header only the parse sees the echo.
TEST(PacketFlowTest, EchoMarkTellsTheDeviceWriterWhatToRead) {
  using Echo = TapFrame::Echo;
  constexpr uint32_t kLimit = 4;
  struct Row {
    const char* name;
    Bytes packet;
    Echo echo;
    uint32_t answers;
    bool bytesAgree;
  } rows[] = {
      {"v4 request", Ip4(false, 1, Icmp(8, 7)), Echo::kRequest, 1, true},
      {"v4 reply", Ip4(false, 1, Icmp(0, 7)), Echo::kReply, 0, true},
      {"v6 request", Ip6(false, 58, Icmp(128, 7)), Echo::kRequest, 1, true},
      {"v6 reply", Ip6(false, 58, Icmp(129, 7)), Echo::kReply, 0, true},
      {"v4 unreachable", Ip4(false, 1, Icmp(3, 0, Ip4(true, 17, Udp(40000, 53)))), Echo::kNone,
       kLimit, true},
      {"v4 udp", Ip4(false, 17, Udp(53, 40000)), Echo::kNone, kLimit, true},
      {"v4 reply first fragment", Ip4(false, 1, Icmp(0, 7), 0x2000), Echo::kNone, kLimit, true},
      {"v6 reply behind hop-by-hop", Ip6(false, 58, Icmp(129, 7), {{0, kHopByHop}}), Echo::kReply,
       0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto flow = skiffen::ReadPacketFlow(row.packet.data(), row.packet.size(), false);
    ASSERT_TRUE(flow.valid);
    EXPECT_EQ(flow.echo, row.echo);
    TapFrame frame(TapFrame::kPayload, row.packet.data(), row.packet.size());
    frame.ArmForAdapterWrite(flow.echo);
    EXPECT_EQ(skiffen::os::TapDevLinux::AnswersToRead(frame, kLimit), row.answers);
    // Unparsed, the writer reads the bytes.
    frame.ArmForAdapterWrite();
    EXPECT_EQ(skiffen::os::TapDevLinux::AnswersToRead(frame, kLimit) == row.answers,
              row.bytesAgree);
  }
}

// A datagram larger than the MTU crosses each stage the way its first piece went: whether more
// of it follows a packet. Only a fragment before its datagram's last says so, in either
// version and behind other extension headers; a whole packet, the last piece and a header cut
// short do not.
TEST(PacketFlowTest, MoreFragmentsFollowOnlyAPieceBeforeItsDatagramsLast) {
  const Bytes udp = Udp(40000, 53);
  const Bytes rest(64, 0);
  Bytes cut = Ip4Fragment(true, 17, udp, kMoreFragments, 7);
  cut.resize(12);
  const struct Row {
    const char* name;
    Bytes packet;
    bool more;
  } rows[] = {
      {"v4 whole", Ip4(true, 17, udp), false},
      {"v4 don't fragment", Ip4(true, 17, udp, 0x4000), false},
      {"v4 first piece", Ip4Fragment(true, 17, udp, kMoreFragments, 7), true},
      {"v4 middle piece", Ip4Fragment(true, 17, rest, kMoreFragments | 185, 7), true},
      {"v4 last piece", Ip4Fragment(true, 17, rest, 370, 7), false},
      {"v4 cut short", cut, false},
      {"v6 whole", Ip6(true, 17, udp), false},
      {"v6 first piece", Ip6(true, 17, udp, {{44, Fragment(0, true, 7)}}), true},
      {"v6 middle piece", Ip6(true, 17, rest, {{44, Fragment(185, true, 7)}}), true},
      {"v6 last piece", Ip6(true, 17, rest, {{44, Fragment(370, false, 7)}}), false},
      {"v6 first piece behind hop-by-hop",
       Ip6(true, 17, udp, {{0, kHopByHop}, {44, Fragment(0, true, 7)}}), true},
      {"nothing", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(skiffen::MoreFragmentsFollow(row.packet.data(), row.packet.size()), row.more);
  }
}

}  // namespace link_access_test
