// Discovery answers are checked before a link uses them: the overlay address must be a unicast
// address of the overlay network and the one asked for (or a gateway serving it), and relay and
// STUN servers written as loopback, multicast, broadcast, unspecified or own addresses are
// dropped while the others are used. A refused answer ends that link only, with one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/enums.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using namespace linkchecks;

LinkPair::Discovery answerNaming(const std::string& v4, const std::string& v6 = "") {
  LinkPair::Discovery d;
  d.vexoIp = v4;
  d.vexoIp6 = v6;
  return d;
}

// ICMP answers A's engine was asked to give for a packet text.
std::vector<int> icmpCodesFor(LinkManagerHarness& h, const std::string& packet) {
  std::vector<int> codes;
  for (const auto& r : h.engine().received("InjectIcmpResponse")) {
    if (r.request["Data"].asString() == packet) codes.push_back(r.request["Code"].asInt());
  }
  return codes;
}

// Each bad overlay address ends its own link before the engine hears of it: the packet that
// asked for it is answered host unreachable, and a good answer after them all makes its link.
TEST(LinkManagerAnswerChecks, AnAnswerNamingAnAddressThatIsNotThePeersEndsThatLinkOnly) {
  LinkPair pair;
  struct Case {
    const char* name;
    std::string v4;
    std::string v6;
  };
  // Side A asks for 100.64.0.6 in the overlay 100.64.0.0/10; A itself is 100.64.0.5.
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1", ""},
      {"unspecified", "0.0.0.0", ""},
      {"multicast", "224.0.0.1", ""},
      {"broadcast", "255.255.255.255", ""},
      {"the overlay's broadcast", "100.127.255.255", ""},
      {"the overlay's network address", "100.64.0.0", ""},
      {"outside the overlay (the hub)", "198.51.100.254", ""},
      {"another device than the one asked for", "100.64.0.9", ""},
      {"this device itself", "100.64.0.5", ""},
      {"no address", "not-an-address", ""},
      {"IPv6 loopback", "100.64.0.6", "::1"},
      {"IPv6 multicast", "100.64.0.6", "ff02::1"},
      {"this device's IPv6 address", "100.64.0.6", "fd00::5"},
  };
  LogCapture logs;
  int port = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pair.queueDiscovery(kA, answerNaming(c.v4, c.v6));
    const std::string packet = "packet-" + std::to_string(port);
    pair.a().engine().notify(routeUpdate(pair, kA, LinkPair::addressOf(kB), port, packet));
    EXPECT_TRUE(eventually([&] { return !icmpCodesFor(pair.a(), packet).empty(); }, 20s))
        << "the packet was not answered";
    EXPECT_EQ(icmpCodesFor(pair.a(), packet),
              std::vector<int>{+core::IcmpUnreachableCode::DestinationHostUnreachable});
    ++port;
  }
  EXPECT_TRUE(pair.a().engine().received("CreateLink").empty())
      << "the engine got a link from a refused answer";
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kListLinks, Json::Value()).data.empty());
  // Each ended link is recorded as failed.
  EXPECT_FALSE(waitEvent(pair.a(), "", "FAILED", "INVALID_ANSWER").isNull());
  // One line for all of them.
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "is refused:"), 1u);

  // The right answer after them all makes its link: the refusals ended their own links only.
  const std::string good = linkchecks::requestLink(pair, kA, 2000);
  EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", good, 1));
}

// A gateway's answer names the gateway's own overlay address for an address in the ranges it
// serves: that is the device asked for.
TEST(LinkManagerAnswerChecks, AGatewayServingTheAddressAskedForIsAccepted) {
  LinkPair pair;
  LinkPair::Discovery gateway;
  Json::Value range(Json::objectValue);
  range["from"] = "10.9.0.0";
  range["to"] = "10.9.0.255";
  gateway.gatewayIps.append(range);
  pair.queueDiscovery(kA, gateway);
  const Seen created =
      pair.a().ask(core::link_manager_action::kCreateLink, createParams("10.9.0.20", 3000));
  ASSERT_TRUE(created.status) << created.data;
  const std::string id = created.data["linkId"].asString();
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 1));
  EXPECT_EQ(listedLink(pair.a(), id)["LinkRemoteIpv4"].asString(), LinkPair::addressOf(kB));

  // The same answer for an address outside those ranges is refused.
  pair.queueDiscovery(kA, gateway);
  const Seen outside =
      pair.a().ask(core::link_manager_action::kCreateLink, createParams("10.9.1.20", 3001));
  ASSERT_TRUE(outside.status);
  const std::string refused = outside.data["linkId"].asString();
  EXPECT_FALSE(waitEvent(pair.a(), refused, "FAILED", "INVALID_ANSWER").isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "CreateLink", refused).empty());
}

// Relay and STUN servers at addresses no relay can have are not handed to the engine; the
// others of the same answer are, in their order, and the link is made.
TEST(LinkManagerAnswerChecks, UnusableRelaysAreDroppedAndTheRestUsed) {
  LinkPair pair;
  const std::vector<std::string> bad = {
      "127.0.0.1:3479", "224.0.0.1:3478",  "255.255.255.255:3478", "0.0.0.0:3478",
      "[::1]:3478",     "[ff02::1]:3478",  "localhost:3478",       "turn.localhost:3478",
      "127.1:3478",     "2130706433:3478", "100.64.0.5:3478",      "[::]:3478"};
  const std::vector<std::string> good = {"198.51.100.7:3478", "relay.example.test:443",
                                         "[2001:db8::7]:3478"};
  Json::Value routes(Json::objectValue);
  routes["turnServerId"] = "";
  routes["override"] = false;
  routes["stunServers"] = Json::Value(Json::arrayValue);
  routes["turnServers"] = Json::Value(Json::arrayValue);
  // Good and bad ones mixed, each as a relay and as a STUN server.
  for (std::size_t i = 0; i < bad.size() || i < good.size(); ++i) {
    for (const std::vector<std::string>* list : {&bad, &good}) {
      if (i >= list->size()) continue;
      routes["stunServers"].append((*list)[i]);
      Json::Value turn(Json::objectValue);
      turn["host"] = (*list)[i];
      turn["cred"]["user"] = "u";
      turn["cred"]["token"] = "t";
      turn["isSecure"] = false;
      turn["transport"] = "udp";
      routes["turnServers"].append(turn);
    }
  }
  LinkPair::Discovery d;
  d.routes = routes;
  pair.setDiscovery(kA, d);
  LogCapture logs;
  const std::string id = linkchecks::requestLink(pair, kA, 4000);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 1));
  const Json::Value sent = engineRequests(pair.a(), "CreateLink", id)[0].request;
  std::vector<std::string> stun;
  std::vector<std::string> turn;
  for (const Json::Value& s : sent["StunServers"]) stun.push_back(s.asString());
  for (const Json::Value& t : sent["TurnServers"]) turn.push_back(t["Address"].asString());
  EXPECT_EQ(stun, good);
  EXPECT_EQ(turn, good);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "no relay can have"), 1u);
}

}  // namespace
}  // namespace orvane::test
