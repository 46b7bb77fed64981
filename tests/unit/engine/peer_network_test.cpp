/*
 * Exercises the step between the device's packets and the link bundles, in both directions.
 * Outgoing frames go through Route, which picks a bundle by overlay address, routed range or
 * address mapping, asks that bundle's rules, and rewrites a mapped destination inside the frame.
 * Incoming frames go through TranslateInbound, which accepts only sources belonging to the peer
 * that sent them and puts the mapped address back. Bundles run over fake links, so the fake
 * registry has to be installed before the first bundle is made.
 */
#include "engine/peer_network.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/links/packet_flow.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"
#include "support/engine/engine_fakes.h"
#include "support/ip_packet_builder.h"

using skiffen::PeerNetwork;
using skiffen::TapFrame;
using skiffen::V2LANLink;
using testsupport::BuildPacket;
using testsupport::PacketSpec;

namespace {

class PeerNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { links.Install(); }
  void TearDown() override { testsupport::FakeLinkRegistry::Uninstall(); }

  // Makes an initialized bundle and, unless `up` is false, raises its P2P link; a bundle left down
  // is one that Route has to pass over. Without `peerUid` each id gets a peer of its own, so two
  // bundles belong to the same peer only when a test gives both the same uid.
  std::shared_ptr<V2LANLink> MakeBundle(const std::string& id, const std::string& vip4,
                                        std::vector<skiffen::RouteDescriptor> routes = {},
                                        bool up = true, const std::string& peerUid = "") {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = id;
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = peerUid.empty() ? "peer-" + id : peerUid;
    peer->vip4 = vip4;
    peer->routes.assign(routes.begin(), routes.end());
    auto bundle = std::make_shared<V2LANLink>(std::move(vlink), std::move(peer));
    bundle->Initialize(true, {});
    if (up) links.Kind("P2P")->GoUp();
    return bundle;
  }

  static std::unique_ptr<TapFrame> Frame(const std::vector<uint8_t>& packet) {
    auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
    return frame;
  }

  // The flow of a packet from a peer, as the tunnel reads it where it enters.
  static skiffen::PacketFlow FromPeer(const TapFrame& frame) {
    // The last argument is the direction: false for a packet from the peer, true for one the
    // device sends.
    return skiffen::ReadPacketFlow(frame.Payload(), frame.PayloadLength(), false);
  }

  static std::vector<uint8_t> Bytes(const TapFrame& frame) {
    return std::vector<uint8_t>(frame.Payload(), frame.Payload() + frame.PayloadLength());
  }

  // The payload size is fixed, so two packets built from the same addresses and ports are equal
  // byte for byte. The translation tests rely on this when they compare a rewritten frame with one
  // built directly.
  static PacketSpec Tcp(const std::string& from, const std::string& to, uint16_t sport,
                        uint16_t dport) {
    PacketSpec spec;
    spec.protocol = 6;
    spec.source = from;
    spec.destination = to;
    spec.sourcePort = sport;
    spec.destinationPort = dport;
    spec.payloadSize = 32;
    return spec;
  }

  // Declared before the network, so it is destroyed after it and outlives the bundles the network
  // still holds.
  testsupport::FakeLinkRegistry links;
  PeerNetwork network;
};

TEST_F(PeerNetworkTest, RoutesByAddressToTheFirstBundleWhoseLinkIsUp) {
  auto down = MakeBundle("a", "10.0.0.2", {}, false);
  auto up = MakeBundle("b", "10.0.0.2");
  network.Add(down);
  network.Add(up);
  auto frame = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.2", 5000, 80)));
  EXPECT_EQ(network.Route(*frame, false), up);
  auto other = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.9", 5000, 80)));
  EXPECT_EQ(network.Route(*other, false), nullptr);
}

TEST_F(PeerNetworkTest, RangesMatchByPrefixAndOnlyQualifyingBundles) {
  struct Case {
    std::string vip;
    uint32_t prefix;
    std::string destination;
    bool match;
  };
  const Case cases[] = {{"0.0.0.0", 0, "203.0.113.7", true},
                        {"192.168.5.4", 32, "192.168.5.4", true},
                        {"192.168.5.4", 32, "192.168.5.5", false},
                        {"172.16.0.0", 12, "172.31.255.1", true},
                        {"172.16.0.0", 12, "172.32.0.1", false}};
  for (const auto& c : cases) {
    PeerNetwork net;
    auto bundle = MakeBundle("r", "", {{c.vip, c.prefix, true}});
    net.Add(bundle);
    auto frame = Frame(BuildPacket(Tcp("10.0.0.1", c.destination, 1, 2)));
    EXPECT_EQ(net.Route(*frame, false) != nullptr, c.match)
        << c.vip << "/" << c.prefix << " " << c.destination;
  }
}

TEST_F(PeerNetworkTest, GatewayMappingRewritesBothWaysWithValidChecksums) {
  auto gateway = MakeBundle("gw", "10.0.0.5");
  network.Add(gateway);
  const uint32_t staticIp = skiffen::stringToIp("100.64.0.10");
  const uint32_t realIp = skiffen::stringToIp("192.168.1.20");
  // The device knows only the static address; the real one lies behind the gateway. Out, the
  // destination changes from static to real; back, the source changes from real to static.
  network.SetDnsMapping(staticIp, realIp, "gw");

  auto out = Frame(BuildPacket(Tcp("10.0.0.1", "100.64.0.10", 40000, 443)));
  ASSERT_EQ(network.Route(*out, false), gateway);
  const auto sent = Bytes(*out);
  // Route changed the frame in place, so it must now equal a packet sent to the real address from
  // the start, checksums included.
  EXPECT_EQ(sent, testsupport::WithFreshChecksums(
                      BuildPacket(Tcp("10.0.0.1", "192.168.1.20", 40000, 443))));

  auto back = Frame(BuildPacket(Tcp("192.168.1.20", "10.0.0.1", 443, 40000)));
  // The flow is read from the frame before the translation, so it still holds the real source
  // address.
  ASSERT_TRUE(network.TranslateInbound(*back, FromPeer(*back), *gateway));
  EXPECT_EQ(Bytes(*back), BuildPacket(Tcp("100.64.0.10", "10.0.0.1", 443, 40000)));
}

// A source is accepted if it is the peer's overlay address or lies in one of its ranges. The
// refused ones are another peer's overlay address, the real address of a mapping made through
// another peer, and an address of nobody here; these three make up the drop count.
TEST_F(PeerNetworkTest, InboundFromAnAddressNotOfThePeerIsDroppedAndCounted) {
  auto peer = MakeBundle("p", "10.0.0.5", {{"192.168.50.0", 24, true}});
  auto other = MakeBundle("q", "10.0.0.6");
  network.Add(peer);
  network.Add(other);
  network.SetDnsMapping(skiffen::stringToIp("100.64.0.1"), skiffen::stringToIp("172.20.0.1"), "q");
  struct Case {
    std::string source;
    bool accepted;
  };
  for (const Case& c :
       {Case{"10.0.0.5", true}, Case{"192.168.50.77", true}, Case{"10.0.0.6", false},
        Case{"172.20.0.1", false}, Case{"8.8.8.8", false}}) {
    auto frame = Frame(BuildPacket(Tcp(c.source, "10.0.0.1", 1, 2)));
    EXPECT_EQ(network.TranslateInbound(*frame, FromPeer(*frame), *peer), c.accepted) << c.source;
  }
  EXPECT_EQ(network.SpoofedDrops(), 3u);
}

TEST_F(PeerNetworkTest, AnswersFromAMappedAddressComeOverAnyLinkOfThatGatewayOnly) {
  // A link to the gateway made again (to bring UDP back) while the one the mapping was made
  // through still stands: the gateway answers over its newer link. Another device's link
  // still cannot bring the real address in.
  auto first = MakeBundle("gw-1", "10.0.0.5", {}, true, "gateway");
  // Shares the peer uid and overlay address with the first bundle but not the link id the mapping
  // was made under, so a check by link id alone would refuse its answers.
  auto again = MakeBundle("gw-2", "10.0.0.5", {}, true, "gateway");
  auto other = MakeBundle("other", "10.0.0.6", {}, true, "someone-else");
  network.Add(first);
  network.Add(again);
  network.Add(other);
  network.SetDnsMapping(skiffen::stringToIp("100.64.0.10"), skiffen::stringToIp("192.168.1.20"),
                        "gw-1");
  struct Case {
    std::shared_ptr<V2LANLink> bundle;
    bool accepted;
  };
  for (const Case& c : {Case{first, true}, Case{again, true}, Case{other, false}}) {
    // A fresh frame for each bundle, because an accepted one has its source rewritten in place.
    auto back = Frame(BuildPacket(Tcp("192.168.1.20", "10.0.0.1", 443, 40000)));
    EXPECT_EQ(network.TranslateInbound(*back, FromPeer(*back), *c.bundle), c.accepted)
        << c.bundle->LinkId();
    if (c.accepted) {
      EXPECT_EQ(Bytes(*back), BuildPacket(Tcp("100.64.0.10", "10.0.0.1", 443, 40000)));
    }
  }
}

// Two static addresses lead to one real address, so the way back from real to static has two
// candidates. Removing the second must leave the first usable for answers; clearing the way back
// by real address alone would lose both.
TEST_F(PeerNetworkTest, RemovingOneMappingKeepsAnotherOfTheSameRealAddress) {
  auto gateway = MakeBundle("gw", "10.0.0.5");
  network.Add(gateway);
  const uint32_t real = skiffen::stringToIp("192.168.1.20");
  const uint32_t first = skiffen::stringToIp("100.64.0.10");
  const uint32_t second = skiffen::stringToIp("100.64.0.11");
  network.SetDnsMapping(first, real, "gw");
  network.SetDnsMapping(second, real, "gw");
  network.RemoveDnsMapping(second, real);

  auto back = Frame(BuildPacket(Tcp("192.168.1.20", "10.0.0.1", 443, 40000)));
  ASSERT_TRUE(network.TranslateInbound(*back, FromPeer(*back), *gateway));
  EXPECT_EQ(Bytes(*back), BuildPacket(Tcp("100.64.0.10", "10.0.0.1", 443, 40000)));
  Json::Value map(Json::arrayValue);
  network.DnsMappingToJson(map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0]["staticIp"].asString(), "100.64.0.10");
}

// Checks each thing a removed link leaves behind: its entry, its range, its mapping and its
// connection. The mapping of `b` has to survive.
TEST_F(PeerNetworkTest, RemoveForgetsRangesAndMappingsOfThatLinkOnly) {
  auto a = MakeBundle("a", "10.0.0.5", {{"192.168.50.0", 24, true}});
  auto b = MakeBundle("b", "10.0.0.6");
  network.Add(a);
  network.Add(b);
  network.SetDnsMapping(skiffen::stringToIp("100.64.0.1"), skiffen::stringToIp("172.20.0.1"), "a");
  network.SetDnsMapping(skiffen::stringToIp("100.64.0.2"), skiffen::stringToIp("172.20.0.2"), "b");
  network.Remove("a");
  EXPECT_EQ(network.Find("a"), nullptr);
  auto ranged = Frame(BuildPacket(Tcp("10.0.0.1", "192.168.50.3", 1, 2)));
  EXPECT_EQ(network.Route(*ranged, false), nullptr);
  Json::Value map(Json::arrayValue);
  network.DnsMappingToJson(map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0]["gwId"].asString(), "b");
  // `a` was made first, so the first fake link is its own; it is disconnected exactly once.
  EXPECT_EQ(links.made.front()->disconnects, 1);
}

TEST_F(PeerNetworkTest, LinkIdsCoverBundlesWithoutAnOverlayAddress) {
  network.Add(MakeBundle("addressed", "10.0.0.5"));
  network.Add(MakeBundle("routed-only", "0.0.0.0", {{"192.168.50.0", 24, true}}));
  // Sorted because the test makes no claim about the order in which ids come back.
  auto ids = network.LinkIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"addressed", "routed-only"}));
}

TEST_F(PeerNetworkTest, InvalidVip4IsRefusedBeforeAnythingIsAdded) {
  EXPECT_THROW(network.Add(MakeBundle("x", "10.0.x.1")), skiffen::SysException);
  // The bad address must be noticed before the bundle is stored, or a link whose Add failed would
  // still be listed.
  EXPECT_TRUE(network.LinkIds().empty());
}

TEST_F(PeerNetworkTest, RulesGovernNewFlowsWhileRepliesPass) {
  auto bundle = MakeBundle("a", "10.0.0.5");
  network.Add(bundle);
  // The peer opens TCP 443 -> device 50000; the device's reply passes whatever the rules.
  auto in = Frame(BuildPacket(Tcp("10.0.0.5", "10.0.0.1", 443, 50000)));
  skiffen::PacketFilter& filter = bundle->Filter();
  // No rules have been set yet, and in that state the filter lets both the peer's and the device's
  // new flow through.
  ASSERT_TRUE(filter.Inbound(skiffen::ReadPacketFlow(in->Payload(), in->PayloadLength(), false),
                             in->PayloadLength()));
  auto ssh = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.5", 40000, 22)));
  ASSERT_TRUE(filter.Outbound(skiffen::ReadPacketFlow(ssh->Payload(), ssh->PayloadLength(), true),
                              ssh->PayloadLength()));

  Json::Value rules;
  rules["AllowOutgoing"] = true;
  rules["AllowIncoming"] = true;
  Json::Value rule;
  rule["TransportId"] = 6;
  rule["PortFrom"] = 443;
  rule["PortTo"] = 443;
  rules["Rules"].append(rule);
  // The update checks standing flows again: the peer's goes to device port 50000 and the device's
  // to port 22, and neither lies within 443 to 443.
  network.UpdateRules("a", rules);

  EXPECT_EQ(filter.FlowCount(), 0u);  // neither flow is allowed by the new rules
  auto reply = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.5", 50000, 443)));
  // The peer's flow is gone, so this packet is judged as a new outgoing one; it passes because its
  // destination port, 443, is in the rule.
  EXPECT_NE(network.Route(*reply, false), nullptr);
  auto again = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.5", 40000, 22)));
  EXPECT_EQ(network.Route(*again, false), nullptr);
  auto https = Frame(BuildPacket(Tcp("10.0.0.1", "10.0.0.5", 40001, 443)));
  EXPECT_NE(network.Route(*https, false), nullptr);

  rules["AllowIncoming"] = false;
  rules["AllowOutgoing"] = false;
  // With both directions shut, the rule for port 443 no longer helps: a packet that was routed
  // just before is now refused.
  network.UpdateRules("a", rules);
  EXPECT_EQ(filter.FlowCount(), 0u);
  EXPECT_EQ(network.Route(*https, false), nullptr);
}

}  // namespace
