// Two engines in two namespaces, joined by a veth pair, with the test playing the link
// manager between them: tunnel creation, the candidate exchange, traffic over the P2P link,
// access rules, BlockLink, route requests and tear-down while traffic runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/two_engines.h"
#include "support/netns.h"

using testsupport::IsAnswerFor;

namespace {

class EngineP2PTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    a = std::make_unique<testsupport::NetNs>("h10a");
    b = std::make_unique<testsupport::NetNs>("h10b");
    veth = std::make_unique<testsupport::VethPair>(*a, "h10va", "192.168.77.1/24", *b, "h10vb",
                                                   "192.168.77.2/24");
    // The links' lines about consent are at debug.
    StartEngines(*a, *b, {"HARNESS_DEBUG=1"}, {"HARNESS_DEBUG=1"});
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvt", "10.77.0.1", "10.77.0.2"));
  }
  void TearDown() override {
    TwoEnginesTest::TearDown();
    veth.reset();
  }

  // The exchange link management carries between the two devices, over P2P only.
  void Connect() { TwoEnginesTest::Connect({}, std::chrono::seconds(30)); }

  int Ping(const testsupport::NetNs& ns, const std::string& to, int count = 3) {
    return ns.run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, nullptr,
                  std::chrono::seconds(20));
  }

  std::unique_ptr<testsupport::NetNs> a, b;
  std::unique_ptr<testsupport::VethPair> veth;
};

TEST_F(EngineP2PTest, TrafficFlowsOverTheP2PLinkAndRulesBlockLinkAndRoutesWork) {
  Connect();
  ASSERT_EQ(Ping(*a, "10.77.0.2"), 0);
  ASSERT_EQ(Ping(*b, "10.77.0.1"), 0);

  // iperf3 TCP through the tunnel.
  std::string output;
  EXPECT_EQ(testsupport::RunIperf(*a, *b, "10.77.0.2", &output, {"-J"}), 0) << output;

  // A gateway mapping: the static address reaches the peer as its real address, and the
  // answers come back from the static address; the kernels check every checksum.
  b->check({testsupport::NetNs::ipTool(), "addr", "add", "192.168.99.1/32", "dev", "lo"});
  // b serves that address (as a gateway serves its LAN): only then do its packets reach it.
  Json::Value served;
  served["Command"] = "UpdateStaticRoute";
  served["TunnelId"] = "t";
  served["RouteTable"] = Json::Value(Json::arrayValue);
  Json::Value lan;
  lan["VIp"] = "192.168.99.1";
  lan["IpPrefixLen"] = 32;
  lan["ipv4"] = true;
  served["ServedRanges"].append(lan);
  ASSERT_TRUE(Ask(*eb, served)["Response"]["Success"].asBool());
  Json::Value mapping;
  mapping["Command"] = "SetDnsMapping";
  mapping["TunnelId"] = "t";
  mapping["ipv4"] = true;
  mapping["gwId"] = "L";
  mapping["realIp"] = "192.168.99.1";
  mapping["staticIp"] = "100.64.0.10";
  ea->Send(mapping);
  Json::Value routes;
  routes["Command"] = "UpdateStaticRoute";
  routes["TunnelId"] = "t";
  Json::Value route;
  route["VIp"] = "100.64.0.0";
  route["IpPrefixLen"] = 24;
  route["ipv4"] = true;
  routes["RouteTable"].append(route);
  ea->Send(routes);
  ASSERT_TRUE(ea->WaitFor([](const Json::Value& v) {
                  return IsAnswerFor(v, "UpdateStaticRoute");
                })["Response"]["Success"]
                  .asBool());
  EXPECT_EQ(Ping(*a, "100.64.0.10"), 0);
  auto mapped = testsupport::StartIperfServer(*b, "192.168.99.1");
  EXPECT_EQ(a->run({"iperf3", "-c", "100.64.0.10", "-t", "1"}, &output, std::chrono::seconds(30)),
            0)
      << output;
  mapped->stop();

  // A packet to an overlay address without a link: one route request however many packets.
  Ping(*a, "10.77.0.99", 4);
  int requests = 0;
  for (const auto& e : ea->Events()) {
    requests += e["Request"]["Command"] == "ReqRouteUpdate" && e["Request"]["VIP4"] == "10.77.0.99";
  }
  EXPECT_EQ(requests, 1);

  // Only TCP 22 allowed from A: ping no longer passes.
  Json::Value rules;
  rules["Command"] = "UpdateRules";
  rules["TunnelId"] = "t";
  rules["LinkId"] = "L";
  rules["AllowOutgoing"] = true;
  rules["AllowIncoming"] = true;
  Json::Value rule;
  rule["TransportId"] = 6;
  rule["PortFrom"] = 22;
  rule["PortTo"] = 22;
  rules["Rules"].append(rule);
  ea->Send(rules);
  ASSERT_FALSE(
      ea->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "UpdateRules"); }).isNull());
  EXPECT_NE(Ping(*a, "10.77.0.2", 2), 0);

  // BlockLink: the peer's core hears of it as an ICC.
  Json::Value block;
  block["Command"] = "BlockLink";
  block["TunnelId"] = "t";
  block["LinkId"] = "L";
  block["Block"] = true;
  ea->Send(block);
  Json::Value icc = eb->WaitFor([](const Json::Value& v) {
    return v["Request"]["Command"] == "ICC" &&
           v["Request"]["Data"].asString().find("PeerLinkBlocked") != std::string::npos;
  });
  ASSERT_FALSE(icc.isNull());
  EXPECT_EQ(icc["Request"]["LinkId"].asString(), "L");

  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

// Unlimited-rate UDP in each direction overruns the receiving engine, which must drop what
// it cannot carry and nothing else: right after each flood the link carries a ping at once.
TEST_F(EngineP2PTest, LinkCarriesTrafficRightAfterUnlimitedRateUdpFloods) {
  Connect();
  const std::vector<std::string> flood = {"-u", "-b", "0", "-l", "1200", "-t", "1"};
  std::vector<std::string> reverse = flood;
  reverse.push_back("-R");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string output;
    // The floods' own results do not matter (their control connection shares the flooded
    // link); what matters is the link afterwards.
    testsupport::RunIperf(*a, *b, "10.77.0.2", &output, flood);
    testsupport::RunIperf(*a, *b, "10.77.0.2", &output, reverse);
    // One reply within a second (ping sends every 0.2 s until one comes back).
    std::string pinged;
    ASSERT_EQ(a->run({"ping", "-c", "1", "-w", "1", "-i", "0.2", "10.77.0.2"}, &pinged,
                     std::chrono::seconds(20)),
              0)
        << pinged << "\nlast flood:\n"
        << output;
    ASSERT_EQ(b->run({"ping", "-c", "1", "-w", "1", "-i", "0.2", "10.77.0.1"}, &pinged,
                     std::chrono::seconds(20)),
              0)
        << pinged << "\nlast flood:\n"
        << output;
  }
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

// Every STUN message that reaches B is lost for longer than consent lasts (as when a flood
// overruns B's socket), while pings pass: both engines' agents give up on consent, yet the
// peers answer each other inside the session, so the link stays up and carries the pings
// throughout, and afterwards answers within a second.
TEST_F(EngineP2PTest, LinkStaysUpThroughLostConsentChecksWhileThePeerAnswers) {
  // With the agents checking consent themselves (as engines did before the pings took over).
  Json::Value agentChecks;
  agentChecks["NiceConsentChecks"] = 1;
  ASSERT_TRUE(Tune(agentChecks));
  Connect();
  b->check({"/usr/sbin/nft", "add table inet h10stun"});
  b->check({"/usr/sbin/nft",
            "add chain inet h10stun in { type filter hook input priority 0; policy accept; }"});
  b->check({"/usr/sbin/nft",
            "add rule inet h10stun in udp length >= 28 @th,96,32 0x2112a442 counter drop"});
  std::string pinged;
  // 25 s of pings: consent is lost after about 10 s without answers to the checks.
  const int status = a->run({"ping", "-c", "125", "-i", "0.2", "-W", "1", "10.77.0.2"}, &pinged,
                            std::chrono::seconds(60));
  const std::string rules = b->check({"/usr/sbin/nft", "list table inet h10stun"});
  b->check({"/usr/sbin/nft", "delete table inet h10stun"});
  EXPECT_EQ(status, 0) << pinged;
  EXPECT_EQ(rules.find("packets 0 "), std::string::npos) << "no STUN message was dropped\n"
                                                         << rules;
  // At most the odd ping lost; a link that went down would lose ten or more.
  const auto at = pinged.find(" received");
  const auto from = pinged.rfind(", ", at);
  ASSERT_TRUE(at != std::string::npos && from != std::string::npos) << pinged;
  EXPECT_GE(std::stoi(pinged.substr(from + 2, at - from - 2)), 122) << pinged;
  for (const auto* engine : {ea.get(), eb.get()}) {
    for (const auto& e : engine->Events()) {
      EXPECT_FALSE(testsupport::IsLinkState(e, "LINK_STATE_DOWN")) << e.toStyledString();
    }
  }
  EXPECT_NE(ea->Log().find("consent lost under load, link kept up"), std::string::npos);
  EXPECT_NE(eb->Log().find("consent lost under load, link kept up"), std::string::npos);
  ASSERT_EQ(a->run({"ping", "-c", "1", "-w", "1", "-i", "0.2", "10.77.0.2"}, &pinged,
                   std::chrono::seconds(20)),
            0)
      << pinged;
  ASSERT_EQ(b->run({"ping", "-c", "1", "-w", "1", "-i", "0.2", "10.77.0.1"}, &pinged,
                   std::chrono::seconds(20)),
            0)
      << pinged;
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(EngineP2PTest, RemoveLinkRemoveTunnelAndQuitWhileTrafficRuns) {
  Connect();
  auto server = testsupport::StartIperfServer(*b, "10.77.0.2");
  auto client = a->start({"iperf3", "-c", "10.77.0.2", "-t", "20"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Json::Value removeLink;
  removeLink["Command"] = "RemoveLink";
  removeLink["TunnelId"] = "t";
  removeLink["LinkId"] = "L";
  ea->Send(removeLink);
  ASSERT_FALSE(
      ea->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "RemoveLink"); }).isNull());
  Json::Value removeTunnel;
  removeTunnel["Command"] = "RemoveTunnel";
  removeTunnel["TunnelId"] = "t";
  eb->Send(removeTunnel);
  ASSERT_FALSE(
      eb->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "RemoveTunnel"); }).isNull());
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
  client->stop();
  server->stop();
}

}  // namespace
