// A hostile device of the organisation posts through the test controller's device-to-device
// relay to a of the two-service fixture: forged organisation, network and device-kind bodies,
// a link that claims b's IPv6 address, and 300 new link ids. None changes a's routes, rules or
// posture, the claim gets no link, and a holds no more of the flood's links than its bound.
#include <string>
#include <vector>

#include "runtime/core_utils.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr int kPerDevice = 4;
constexpr const char* kHostile = "dev-hostile";
constexpr const char* kHostileUser = "user-hostile";
constexpr const char* kHostileIpv4 = "100.64.3.3";
constexpr const char* kHostileIpv6 = "fd00::c3";

class HostilePeerTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lmh", 77, 78); }

  void moreSections(Json::Value& sections) const override {
    sections["LinkManager"]["MaxPendingPeerLinksPerDevice"] = kPerDevice;
  }

  std::string deviceOf(const Side& side) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == side.user) return id;
    }
    return "";
  }

  // a's routes, IPv4 and IPv6, as `ip` lists them.
  std::string routes() const {
    std::string v4, v6;
    net_->a().run({NetNs::ipTool(), "-o", "route", "show"}, &v4);
    net_->a().run({NetNs::ipTool(), "-o", "-6", "route", "show"}, &v6);
    return v4 + v6;
  }

  std::size_t logCount(const Side& side, const std::string& text) const {
    const std::string log = readFile(side.fixture->file("logs/orvane.log"));
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // A link push from the hostile device that starts link `id`, claiming these addresses.
  Json::Value sip(const std::string& id, const std::string& ipv4, const std::string& ipv6) {
    Json::Value m(Json::objectValue);
    m["contextType"] = "SIP";
    m["SenderId"] = kHostile;
    m["RemoteId"] = deviceOf(sides_[0]);
    m["TunnelId"] = "hostile-tunnel";
    m["LinkId"] = id;
    m["LinkIpv4"] = ipv4;
    m["LinkIpv6"] = ipv6;
    m["LinkCas"] = "cas-hostile";
    m["LinkCasDone"] = true;
    m["LinkFingerprint"] = "fpr-hostile";
    return m;
  }

  // The discovery requests a sent for an overlay address.
  std::size_t discoveriesOf(const std::string& address) {
    std::size_t count = 0;
    for (const auto& r : controller_->requestsTo("/device-access")) {
      count += r["path"].asString().find("/ips/ipv4/" + address) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  // The pushes a posted to the hostile device, as the controller took them.
  std::vector<Json::Value> pushesToHostile() {
    std::vector<Json::Value> out;
    for (const Json::Value& push : controller_->state()["pushes"]) {
      if (push["to"].asString() != kHostile) continue;
      Json::Value message;
      std::string error;
      if (core::CoreUtils::parseJson(push["text"].asString(), message, error)) {
        out.push_back(message);
      }
    }
    return out;
  }
};

TEST_F(HostilePeerTest, ForgedPushesThroughTheRelayChangeNothingAndFloodsAreBounded) {
  // The controller knows the hostile device at its own overlay addresses.
  Side hostile;
  hostile.ipv4 = kHostileIpv4;
  hostile.ipv6 = kHostileIpv6;
  Json::Value state(Json::objectValue);
  state["discovery"] = controller_->state()["discovery"];
  state["discovery"][kHostileIpv4]["user"] = kHostileUser;
  state["discovery"][kHostileIpv4]["answer"] = discoveryAnswer(hostile);
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string before = routes();
  const std::string victim = deviceOf(sides_[0]);

  // 1. Organisation, network and device-kind bodies on a's device topic: a gateway route
  // for 198.51.100.0/24 through the hostile device, the same range on b's link, and a
  // network update that would demand an antivirus agent (a posture block: a has none).
  const std::string range = R"([{"from":"198.51.100.0","to":"198.51.100.255"}])";
  const std::string network = std::string(R"({"v2lanId":")") + kV2lanId +
                              R"(","name":"office","mesh":true,"policy":{"sourceContext":)" +
                              R"({"antivirus":{"antivirusId":"any"}}}})";
  const std::vector<std::string> forged = {
      std::string(R"({"contextType":"orgs","messageType":"GatewayIpsUpdateMsg","gateways":)") +
          R"([{"vexoIp":"100.64.3.3","ips":)" + range + "}]}",
      std::string(R"({"contextType":"v2lans","messageType":"V2lanGatewayIpsUpdateMsg",)") +
          R"("contextUuid":")" + kV2lanId + R"(","deviceUuid":")" + deviceOf(sides_[1]) +
          R"(","gatewayIps":)" + range + "}",
      R"({"contextType":"v2lans","messageType":"V2lanUpdateMsg","v2lan":)" + network + "}",
      R"({"contextType":"dnsv2lans","messageType":"DnsInvalidateMsg"})",
      // Device-kind bodies are the device topic's own: they carry no network change.
      std::string(R"({"contextType":"devices","messageType":"V2lanGatewayIpsUpdateMsg",)") +
          R"("contextUuid":")" + kV2lanId + R"(","deviceUuid":")" + deviceOf(sides_[1]) +
          R"(","gatewayIps":)" + range + "}",
      R"({"contextType":"devices","messageType":"V2lanUpdateMsg","v2lan":)" + network + "}",
  };
  std::vector<Json::Value> bodies;
  for (const std::string& text : forged) {
    Json::Value body;
    std::string error;
    ASSERT_TRUE(core::CoreUtils::parseJson(text, body, error)) << error << text;
    bodies.push_back(body);
  }
  controller_->forgePushes(kHostile, kHostileUser, victim, bodies);
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "push dropped:") >= 4; }, 30s)) << logs();
  EXPECT_EQ(logCount(sides_[0], "push dropped: a \"orgs\" push may not come on this topic"), 1u);
  EXPECT_EQ(logCount(sides_[0], "push dropped: a \"v2lans\" push may not come on this topic"), 2u);

  // 2. A link whose push claims b's IPv6 address is refused; a sends it no link data.
  controller_->forgePushes(kHostile, kHostileUser, victim,
                           {sip("hostile-claims-v6", kHostileIpv4, sides_[1].ipv6)});
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "hostile-claims-v6 refused") == 1; }, 30s))
      << logs();

  // 3. 300 new link ids (with the hostile device's own addresses), then a push for the refused
  // link, whose log line shows that a handled all of them.
  std::vector<Json::Value> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(sip("hostile-" + std::to_string(i), kHostileIpv4, kHostileIpv6));
  }
  flood.push_back(sip("hostile-claims-v6", kHostileIpv4, sides_[1].ipv6));
  controller_->forgePushes(kHostile, kHostileUser, victim, flood);
  ASSERT_TRUE(waitFor(
      [&] { return logCount(sides_[0], "handlePushSip: link found in removedConnections") >= 1; },
      60s))
      << logs();
  EXPECT_EQ(logCount(sides_[0], "handlePushSip: new links from dev-hostile dropped"), 1u) << logs();
  // The links held for the hostile device never pass the bound: the engine holds no more of
  // them, and the flood asked the controller for a few discoveries, not for 300. (Its links
  // fail in the engine on their forged candidates, so a few more than the bound are made over
  // the whole flood, never more at once.)
  std::string connections;
  ASSERT_EQ(cli(sides_[0], "--connections", &connections), 0) << connections;
  std::size_t held = 0;
  for (std::size_t at = connections.find(kHostileIpv4); at != std::string::npos;
       at = connections.find(kHostileIpv4, at + 1)) {
    ++held;
  }
  EXPECT_LE(held, static_cast<std::size_t>(kPerDevice)) << connections;
  EXPECT_LT(discoveriesOf(kHostileIpv4), 30u) << logs();

  // Nothing the hostile device posted changed a: its routes, its link to b (neither blocked
  // nor given the forged range), and nothing of ours went out for the refused link.
  EXPECT_EQ(routes(), before);
  std::string route;
  net_->a().run({NetNs::ipTool(), "route", "get", "198.51.100.7"}, &route);
  EXPECT_EQ(route.find(kTunnel), std::string::npos) << route;
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  EXPECT_EQ(output(sides_[0]).find("blocked by policy"), std::string::npos) << output(sides_[0]);
  for (const Json::Value& push : pushesToHostile()) {
    if (push["LinkId"].asString() != "hostile-claims-v6") continue;
    EXPECT_EQ(push["contextType"].asString(), "LINK_ERROR") << push.toStyledString();
  }
}

}  // namespace
}  // namespace orvane::test
