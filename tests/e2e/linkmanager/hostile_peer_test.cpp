// A hostile device of the organisation posts through the test controller's device-to-device
// relay to a of the two-service fixture. The relay passes on only link set-up messages and
// names their sender itself, as a sound controller does; some posts go through a relay that
// checks nothing, to show what a does on its own. Forged organisation, network and device-kind
// bodies, a log upload to an address of the sender's choosing, DNS changes, a link that claims
// b's IPv6 address or b's device id, a push for the live a-b link, a 300 kB link id and 300 new
// link ids: none changes a's routes, rules, posture, DNS view or links, nothing is uploaded,
// and a holds no more of the flood's links than its bound.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core_utils.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr int kPerDevice = 4;
constexpr const char* kHostile = "c0000000-0000-4000-8000-0000000000c3";
constexpr const char* kHostileUser = "user-hostile";
constexpr const char* kHostileIpv4 = "100.64.3.3";
constexpr const char* kHostileIpv6 = "fd00::c3";

using Relay = TestController::Relay;

// A link or tunnel id of the controller's shape, numbered.
std::string guid(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "e0000000-0000-4000-8000-%012d", n);
  return text;
}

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

  // a's device id, asked of the controller once (a flood of pushes asks for it at each).
  const std::string& victimDevice() {
    if (victim_.empty()) victim_ = deviceOf(sides_[0]);
    return victim_;
  }

  // A link push from the hostile device that starts link `id`, claiming these addresses.
  Json::Value sip(const std::string& id, const std::string& ipv4, const std::string& ipv6) {
    Json::Value m(Json::objectValue);
    m["contextType"] = "SIP";
    m["SenderId"] = kHostile;
    m["RemoteId"] = victimDevice();
    m["TunnelId"] = guid(999999);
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

  static Json::Value parsed(const std::string& text) {
    Json::Value body;
    std::string error;
    EXPECT_TRUE(core::CoreUtils::parseJson(text, body, error)) << error << text;
    return body;
  }

  // The known hostile device at its own overlay addresses in the controller's discovery.
  void knowHostileDevice() { knowDevice(kHostileIpv4, kHostileIpv6, kHostileUser); }

  std::size_t refusedByTheRelay() { return controller_->state()["refused_pushes"].size(); }

  // The requests a made to the controller whose path starts with `prefix`.
  std::size_t requestsOfA(const std::string& prefix) {
    const std::string device = deviceOf(sides_[0]);
    std::size_t count = 0;
    for (const auto& r : controller_->requestsTo(prefix)) {
      count += r["path"].asString().find("/devices/" + device + "/") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::size_t historyBytes() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(
        sides_[0].fixture->file("logs/orvane_connection_history_db.json"), error);
    return error ? 0 : static_cast<std::size_t>(size);
  }

  // The pushes a posted to the hostile device, as the controller took them.
  std::vector<Json::Value> pushesToHostile() {
    std::vector<Json::Value> out;
    // The state is kept: a loop over a member of a temporary would read freed memory.
    const Json::Value state = controller_->state();
    for (const Json::Value& push : state["pushes"]) {
      if (push["to"].asString() != kHostile) continue;
      Json::Value message;
      std::string error;
      if (core::CoreUtils::parseJson(push["text"].asString(), message, error)) {
        out.push_back(message);
      }
    }
    return out;
  }

  std::string victim_;
};

TEST_F(HostilePeerTest, ForgedPushesThroughTheRelayChangeNothingAndFloodsAreBounded) {
  knowHostileDevice();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string before = routes();
  const std::string victim = victimDevice();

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
  for (const std::string& text : forged) bodies.push_back(parsed(text));
  // The controller's relay refuses them all; through a relay that checks nothing, a drops them
  // on its own.
  const std::size_t refused = refusedByTheRelay();
  controller_->forgePushes(kHostile, kHostileUser, victim, bodies);
  EXPECT_EQ(refusedByTheRelay(), refused + bodies.size());
  controller_->forgePushes(kHostile, kHostileUser, victim, bodies, Relay::Unchecked);
  // One line a minute for each reason: the second network push is counted, not logged.
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "push dropped:") >= 3; }, 30s)) << logs();
  EXPECT_EQ(logCount(sides_[0], "push dropped: a \"orgs\" push may not come on this topic"), 1u);
  EXPECT_EQ(logCount(sides_[0], "push dropped: a \"v2lans\" push may not come on this topic"), 1u);
  EXPECT_EQ(logCount(sides_[0], "push dropped: a \"dnsv2lans\" push may not come on this topic"),
            1u);

  // 2. A link whose push claims b's IPv6 address is refused; a sends it no link data.
  const std::string claimsV6 = guid(1);
  controller_->forgePushes(kHostile, kHostileUser, victim,
                           {sip(claimsV6, kHostileIpv4, sides_[1].ipv6)});
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], claimsV6 + " refused") == 1; }, 30s))
      << logs();

  // 3. 300 new link ids (with the hostile device's own addresses), a push for the refused link,
  // then one whose link id is no id at all: a handles link pushes one after the other, so the
  // line that drops the last shows that a handled all of them. (Whether the refused link is
  // still among the links a remembers as removed depends on how many of the flood's links
  // failed before it came, so its own line cannot serve as that mark.)
  std::vector<Json::Value> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(sip(guid(100 + i), kHostileIpv4, kHostileIpv6));
  flood.push_back(sip(claimsV6, kHostileIpv4, sides_[1].ipv6));
  const std::string last = "the last push of the flood";
  flood.push_back(sip(last, kHostileIpv4, kHostileIpv6));
  controller_->forgePushes(kHostile, kHostileUser, victim, flood);
  const std::string lastDropped =
      "its \"LinkId\" of " + std::to_string(last.size()) + " bytes is no GUID";
  ASSERT_TRUE(waitFor([&] { return logCount(sides_[0], lastDropped) == 1; }, 60s))
      << logs() << controller_->state()["relay_errors"].toStyledString();
  EXPECT_EQ(
      logCount(sides_[0], std::string("handlePushSip: new links from ") + kHostile + " dropped"),
      1u)
      << logs();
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
    if (push["LinkId"].asString() != claimsV6) continue;
    EXPECT_EQ(push["contextType"].asString(), "LINK_ERROR") << push.toStyledString();
  }
}

// Controller messages posted by another device: a log upload to an address of its choosing
// and DNS changes that would make it a's DNS gateway, remove the real one or make a fetch the
// DNS configuration 200 times. The relay refuses them; through a relay that checks nothing, a
// uploads nothing and asks the controller once, whose DNS configuration stays a's view.
TEST_F(HostilePeerTest, ControllerMessagesFromAnotherDeviceAreNotObeyed) {
  knowHostileDevice();
  // b is the organisation's DNS gateway for intranet.corp.test.
  Json::Value gateway(Json::objectValue);
  gateway["user"] = sides_[1].user;
  gateway["vexoIp"] = sides_[1].ipv4;
  gateway["dnsConfig"]["tunnel"] = true;
  gateway["dnsConfig"]["useSuffix"] = false;
  gateway["dnsConfig"]["dnsHostnames"].append("intranet.corp.test");
  Json::Value state(Json::objectValue);
  state["dns"]["dnsDevices"].append(gateway);
  state["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string victim = victimDevice();
  std::string view;
  ASSERT_TRUE(waitFor(
      [&] {
        return cli(sides_[0], "--dns=settings", &view) == 0 &&
               view.find("intranet.corp.test") != std::string::npos;
      },
      60s))
      << view << logs();
  const std::size_t fetches = requestsOfA("/device-dns");

  // An "outside" HTTPS address: the controller's other address, which a never uses.
  const std::string outside = "https://" + net_->middleAddressB() + ":" +
                              std::to_string(controller_->port()) + "/uploads/stolen";
  Json::Value upload(Json::objectValue);
  upload["contextType"] = "devices";
  upload["messageType"] = "FileUploadMsg";
  upload["method"] = "PUT";
  upload["url"] = outside;
  Json::Value update(Json::objectValue);
  update["contextType"] = "devices";
  update["messageType"] = "DnsUpdateMsg";
  update["dnsDevice"]["deviceUuid"] = kHostile;
  update["dnsDevice"]["vexoIp"] = kHostileIpv4;
  update["dnsDevice"]["dnsConfig"]["tunnel"] = true;
  update["dnsDevice"]["dnsConfig"]["dnsHostnames"].append("www.bank.test");
  update["dnsDevice"]["dnsConfig"]["dnsHostnames"].append("*");
  Json::Value remove(Json::objectValue);
  remove["contextType"] = "dnsv2lans";
  remove["messageType"] = "DnsDeleteMsg";
  remove["dnsDeviceUuid"] = deviceOf(sides_[1]);
  std::vector<Json::Value> bodies = {upload, update, remove};
  for (int i = 0; i < 200; ++i) {
    bodies.push_back(parsed(R"({"contextType":"devices","messageType":"DnsInvalidateMsg"})"));
  }

  // The relay refuses every one of them.
  const std::size_t refused = refusedByTheRelay();
  controller_->forgePushes(kHostile, kHostileUser, victim, bodies);
  EXPECT_EQ(refusedByTheRelay(), refused + bodies.size());

  // Through a relay that checks nothing: no upload, one line; one fetch of the configuration,
  // whose answer is the view a keeps.
  controller_->forgePushes(kHostile, kHostileUser, victim, bodies, Relay::Unchecked);
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "log upload refused") >= 1; }, 30s))
      << logs();
  ASSERT_TRUE(waitFor([&] { return requestsOfA("/device-dns") > fetches; }, 30s)) << logs();
  std::string after;
  ASSERT_TRUE(
      waitFor([&] { return cli(sides_[0], "--dns=settings", &after) == 0 && after == view; }, 30s))
      << view << "\n"
      << after;
  EXPECT_EQ(requestsOfA("/device-dns"), fetches + 1) << "one fetch for 202 DNS pushes";
  EXPECT_EQ(after.find("www.bank.test"), std::string::npos);
  EXPECT_EQ(after.find(kHostileIpv4), std::string::npos);
  EXPECT_EQ(logCount(sides_[0], "log upload refused"), 1u);
  EXPECT_TRUE(controller_->requestsTo("/uploads/stolen").empty());
  const Json::Value last = controller_->state();
  for (const Json::Value& stored : last["uploads"]) {
    EXPECT_NE(stored["name"].asString(), "stolen");
  }
}

// Link pushes through the controller's relay, which names their sender: one that claims b's
// device id and addresses, one for the live a-b link and one with a 300 kB link id. No link is
// made or changed, each leaves one line, and the large id costs no post and no history.
TEST_F(HostilePeerTest, LinkPushesClaimingAnotherDeviceOrItsLinkChangeNothing) {
  knowHostileDevice();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string victim = victimDevice();
  const std::string bob = deviceOf(sides_[1]);
  // The live link: the one the pushes between a and b name.
  std::string live;
  const Json::Value state = controller_->state();
  for (const Json::Value& push : state["pushes"]) {
    const std::string from = push["from"].asString();
    const std::string to = push["to"].asString();
    if ((from == victim && to == bob) || (from == bob && to == victim)) {
      live = parsed(push["text"].asString())["LinkId"].asString();
    }
  }
  ASSERT_FALSE(live.empty()) << logs();

  // 1. b's device id and addresses: the relay names the hostile device as the sender, and
  // a's discovery of b's address finds b, not the sender.
  const std::string claim = guid(1);
  Json::Value asBob = sip(claim, sides_[1].ipv4, sides_[1].ipv6);
  asBob["SenderId"] = bob;
  controller_->forgePushes(kHostile, kHostileUser, victim, {asBob});
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], claim + " refused") == 1; }, 30s)) << logs();

  // 2. The live link's id, claiming to be b: the relay names the sender, who is not the
  // link's peer.
  Json::Value onLive = sip(live, sides_[1].ipv4, sides_[1].ipv6);
  onLive["SenderId"] = bob;
  controller_->forgePushes(kHostile, kHostileUser, victim, {onLive, onLive, onLive});
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "who is not its peer") >= 1; }, 30s))
      << logs();

  // 3. A 300 kB link id, then a marker claim: once the marker is refused, the large one has
  // been handled (a handles pushes in order).
  const std::size_t history = historyBytes();
  const std::size_t discoveries = requestsOfA("/device-access");
  const std::string marker = guid(2);
  // Two posts: the relay delivers them in order.
  controller_->forgePushes(kHostile, kHostileUser, victim,
                           {sip(std::string(300 * 1024, 'x'), kHostileIpv4, kHostileIpv6)});
  controller_->forgePushes(kHostile, kHostileUser, victim,
                           {sip(marker, kHostileIpv4, sides_[1].ipv6)});
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], marker + " refused") == 1; }, 30s))
      << logs();
  EXPECT_EQ(logCount(sides_[0], "is no GUID"), 1u);
  // The marker's own discovery is the only one; nothing a sent carries the large id.
  EXPECT_LE(requestsOfA("/device-access"), discoveries + 1);
  for (const auto& r : controller_->requests()) {
    EXPECT_EQ(r["body"].asString().find("xxxxxxxxxxxxxxxx"), std::string::npos) << r["path"];
  }
  EXPECT_LT(historyBytes(), history + 1000);

  // Each kind left one line; the live link still carries traffic, and no link pushes went
  // from a to the hostile device but the two refusals' link errors.
  EXPECT_EQ(logCount(sides_[0], claim + " refused"), 1u);
  EXPECT_EQ(logCount(sides_[0], "who is not its peer"), 1u);
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  for (const Json::Value& push : pushesToHostile()) {
    EXPECT_EQ(push["contextType"].asString(), "LINK_ERROR") << push.toStyledString();
    EXPECT_NE(push["LinkId"].asString(), live);
  }
}

}  // namespace
}  // namespace orvane::test
