/*
 * Feeds JSON requests to the FromRequest and FromJson builders and checks the descriptors that
 * come out: a tap's, a link's together with its peer's, and a TURN server's. Each test first
 * parses its text with parseDescriptorJson, so what is under test is the reading of members, not
 * JSON syntax. Full requests fix the member names and where each value lands, while the table of
 * TapCase rows covers limits, defaults, conversions and dropped routes. A request that breaks a
 * rule must throw, either a SysException with a known message or the JSON library's own conversion
 * error.
 */
#include "engine/descriptors.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

Json::Value parseDescriptorJson(const std::string& text) { return testsupport::parseJson(text); }

TEST(TapDescriptorTest, ReadsEveryMember) {
  // The request sets no gateway member, so isGateway must come out false. Its own IP6 is set,
  // which is what lets the IPv6 route stay in the table.
  const TapDescriptor tap = TapDescriptor::FromRequest(parseDescriptorJson(R"({"TunnelId":"t1",
      "TapName":"orvane0","IP4":"100.64.0.2","IP4PrefixLen":10,"MTU4":1400,
      "IP6":"fd00::2","IP6_Prefix":64,"dnsServerAddress":"100.100.100.101",
      "RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":8,"ipv4":true},
                    {"VIp":"fd01::","IpPrefixLen":48,"ipv4":false}]})"));
  EXPECT_EQ(tap.tapName, "orvane0");
  EXPECT_EQ(tap.ip4, "100.64.0.2");
  EXPECT_EQ(tap.ip4PrefixLen, 10u);
  EXPECT_EQ(tap.mtu4, 1400u);
  EXPECT_EQ(tap.ip6, "fd00::2");
  EXPECT_EQ(tap.ip6PrefixLen, 64u);
  EXPECT_EQ(tap.dnsServerAddress, "100.100.100.101");
  EXPECT_FALSE(tap.isGateway);
  ASSERT_EQ(tap.routes.size(), 2u);
  // Routes keep the order of the request, which these checks by index rely on.
  EXPECT_EQ(tap.routes[0].vip, "10.0.0.0");
  EXPECT_EQ(tap.routes[0].prefixLen, 8u);
  EXPECT_TRUE(tap.routes[0].ipv4);
  EXPECT_EQ(tap.routes[1].vip, "fd01::");
  EXPECT_FALSE(tap.routes[1].ipv4);
}

// One row of the table: either error is empty and check judges the built descriptor, or error says
// how the build must fail and check stays null, as it is not called then. The name becomes part of
// the gtest test name, so it must be unique and free of spaces and punctuation.
struct TapCase {
  const char* name;
  const char* request;
  const char* error;  // empty: built; "json": the JSON library's conversion error
  std::function<bool(const TapDescriptor&)> check;
};

class TapCaseTest : public ::testing::TestWithParam<TapCase> {};

TEST_P(TapCaseTest, BuildsOrFails) {
  const TapCase& c = GetParam();
  const Json::Value request = parseDescriptorJson(c.request);
  if (std::string(c.error).empty()) {
    const TapDescriptor tap = TapDescriptor::FromRequest(request);
    EXPECT_TRUE(c.check(tap)) << c.request;
    return;
  }
  try {
    TapDescriptor::FromRequest(request);
    // Reached only when nothing was thrown. FAIL records the failure and returns, so the handlers
    // below do not see it.
    FAIL() << "built, expected " << c.error;
  } catch (const SysException& e) {
    // Handlers are tried in order, so a SysException is judged here, by a part of its message.
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    // Any other exception passes only for a row marked json; a row that expects a message fails
    // here whatever the text says.
    EXPECT_STREQ(c.error, "json") << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapCaseTest,
    ::testing::Values(
        TapCase{"Mtu9000", R"({"MTU4":9000})", "", [](auto& t) { return t.mtu4 == 9000u; }},
        TapCase{"Mtu9001", R"({"MTU4":9001})", "The requested mtu is larger than max allowed",
                nullptr},
        TapCase{"MtuNegative", R"({"MTU4":-1})", "json", nullptr},
        TapCase{"MtuText", R"({"MTU4":"1400"})", "json", nullptr},
        TapCase{"GatewayWithoutInterface", R"({"isGateway":true,"natDisabled":false})",
                "Gateway requires interface name", nullptr},
        TapCase{"GatewayWithoutNat", R"({"isGateway":true,"natDisabled":true})", "",
                [](auto& t) { return t.isGateway && t.natDisabled && t.interfaceName.empty(); }},
        TapCase{"GatewayWithInterface", R"({"isGateway":true,"interfaceName":"eth0"})", "",
                [](auto& t) { return t.interfaceName == "eth0" && !t.natDisabled; }},
        TapCase{"NotGatewayIgnoresGatewayMembers",
                R"({"isGateway":false,"interfaceName":"eth0","natDisabled":true})", "",
                [](auto& t) { return t.interfaceName.empty() && !t.natDisabled; }},
        TapCase{"Ipv6RouteDroppedWithoutIpv6",
                R"({"RouteTable":[{"VIp":"fd01::","IpPrefixLen":48,"ipv4":false},
                                  {"VIp":"10.1.0.0","IpPrefixLen":16,"ipv4":true}]})",
                "", [](auto& t) { return t.routes.size() == 1 && t.routes[0].ipv4; }},
        TapCase{"Ipv6RouteDroppedWithEmptyIpv6",
                R"({"IP6":"","RouteTable":[{"VIp":"fd01::","IpPrefixLen":48,"ipv4":false}]})", "",
                [](auto& t) { return t.routes.empty(); }},
        TapCase{"DnsServerNull", R"({"dnsServerAddress":null})", "",
                [](auto& t) { return t.dnsServerAddress.empty(); }},
        TapCase{"NumbersAndBooleansAsText", R"({"TapName":5,"IP4":true})", "",
                [](auto& t) { return t.tapName == "5" && t.ip4 == "true"; }},
        TapCase{"TextArrayFails", R"({"TapName":["a"]})", "json", nullptr},
        TapCase{"RouteTableNotAnArray", R"({"RouteTable":{"VIp":"10.0.0.0"}})",
                "\"RouteTable\" is not an array", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The request has no IP6 of its own, yet the fd02:: route must survive: TapDescriptor would drop
// it, LinkDescriptors does not. RouteTable stands beside PeerInfo in the request but ends up in
// the peer descriptor.
TEST(LinkDescriptorsTest, ReadsLinkPeerTurnServersAndUnfilteredRoutes) {
  const LinkDescriptors d = LinkDescriptors::FromRequest(parseDescriptorJson(R"({"LinkId":"L1",
      "StunServers":["stun1:3478","stun2:3478"],
      "TurnServers":[{"Address":"t1:3478","User":"u1","Password":"p1","Transport":"udp","Secure":false},
                     {"Address":"t2:443","User":"u2","Password":"p2","Transport":"tcp","Secure":true}],
      "TurnOnly":true,
      "PeerInfo":{"UID":"peer","VIP4":"100.64.0.3","VIP6":"fd00::3","CAS":"{}","FPR":"{\"P2P\":1}",
                  "CasDone":true},
      "RouteTable":[{"VIp":"fd02::","IpPrefixLen":64,"ipv4":false}]})"));
  EXPECT_EQ(d.link->uid, "L1");
  EXPECT_EQ(d.link->stunServers, (std::vector<std::string>{"stun1:3478", "stun2:3478"}));
  ASSERT_EQ(d.link->turnServers.size(), 2u);
  const TurnDescriptor& first = d.link->turnServers.front();
  EXPECT_EQ(first.address, "t1:3478");
  EXPECT_EQ(first.user, "u1");
  EXPECT_EQ(first.password, "p1");
  EXPECT_EQ(first.transport, "udp");
  EXPECT_FALSE(first.secure);
  EXPECT_TRUE(d.link->turnServers.back().secure);
  EXPECT_TRUE(d.link->turnOnly);
  EXPECT_EQ(d.peer->uid, "peer");
  EXPECT_EQ(d.peer->vip4, "100.64.0.3");
  EXPECT_EQ(d.peer->vip6, "fd00::3");
  EXPECT_EQ(d.peer->cas, "{}");
  EXPECT_EQ(d.peer->fingerprint, "{\"P2P\":1}");
  EXPECT_TRUE(d.peer->casDone);
  ASSERT_EQ(d.peer->routes.size(), 1u) << "IPv6 routes of a peer are never filtered";
  EXPECT_FALSE(d.peer->routes.front().ipv4);
}

TEST(LinkDescriptorsTest, AbsentOrNullOptionalsReadAsEmpty) {
  // TurnOnly is present but null, the other optional members are absent, and both must give
  // defaults instead of an error. PeerInfo is missing too, and a peer descriptor is still created,
  // with empty members.
  const LinkDescriptors d =
      LinkDescriptors::FromRequest(parseDescriptorJson(R"({"LinkId":"L2","TurnOnly":null})"));
  EXPECT_EQ(d.link->uid, "L2");
  EXPECT_FALSE(d.link->turnOnly);
  EXPECT_TRUE(d.link->stunServers.empty());
  EXPECT_TRUE(d.peer->uid.empty());
  EXPECT_TRUE(d.peer->cas.empty());
  EXPECT_FALSE(d.peer->casDone);
  EXPECT_TRUE(d.peer->routes.empty());
}

// The exception type depends on the mistake: a list given as plain text is a SysException, while a
// value that does not convert only has to throw some std::exception.
TEST(LinkDescriptorsTest, WrongKindsFailTheCommand) {
  EXPECT_THROW(LinkDescriptors::FromRequest(parseDescriptorJson(R"({"TurnOnly":"yes"})")),
               std::exception);
  EXPECT_THROW(LinkDescriptors::FromRequest(parseDescriptorJson(R"({"TurnServers":"t1:3478"})")),
               SysException);
  EXPECT_THROW(LinkDescriptors::FromRequest(parseDescriptorJson(R"({"StunServers":[{}]})")),
               std::exception);
}

TEST(TurnDescriptorTest, ReadsTurnTestServer) {
  const TurnDescriptor turn = TurnDescriptor::FromJson(parseDescriptorJson(
      R"({"Address":"turn:3478","User":"u","Password":"p","Transport":"tcp","Secure":1})"));
  EXPECT_EQ(turn.address, "turn:3478");
  EXPECT_EQ(turn.transport, "tcp");
  // Secure came as the number 1, which reads as true.
  EXPECT_TRUE(turn.secure);
}

}  // namespace
}  // namespace skiffen
