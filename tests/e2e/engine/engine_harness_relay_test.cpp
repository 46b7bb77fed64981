// Two engines whose namespaces reach each other only through a third one that routes
// between them and runs the TURN server: a link forced through the relay, and fail-over to
// the TURN-over-TCP link when UDP stops passing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/coturn.h"
#include "support/engine/engine_harness_driver.h"
#include "support/netns.h"

using testsupport::EngineHarness;
using testsupport::IsAnswerFor;

namespace {

bool IsState(const Json::Value& e, const std::string& state) {
  return e["Request"]["Command"] == "LinkStateChange" && e["Request"]["Data"] == state;
}

class EngineRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<testsupport::NetNs>("h10ra");
    b = std::make_unique<testsupport::NetNs>("h10rb");
    c = std::make_unique<testsupport::NetNs>("h10rc");
    ac = std::make_unique<testsupport::VethPair>(*a, "h10ra0", "192.168.81.1/24", *c, "h10rc0",
                                                 "192.168.81.254/24");
    bc = std::make_unique<testsupport::VethPair>(*b, "h10rb0", "192.168.82.1/24", *c, "h10rc1",
                                                 "192.168.82.254/24");
    c->check({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    a->check({testsupport::NetNs::ipTool(), "route", "add", "default", "via", "192.168.81.254"});
    b->check({testsupport::NetNs::ipTool(), "route", "add", "default", "via", "192.168.82.254"});
    testsupport::Coturn::Options options;
    options.listenAddress = "192.168.81.254";
    options.allowTcpRelay = true;
    options.netns = c.get();
    turn = std::make_unique<testsupport::Coturn>(options);
    ea = std::make_unique<EngineHarness>(*a, "a", dir);
    eb = std::make_unique<EngineHarness>(*b, "b", dir);
    CreateTunnel(*ea, "10.79.0.1");
    CreateTunnel(*eb, "10.79.0.2");
  }
  void TearDown() override {
    if (HasFailure() && ea && eb) {
      std::cerr << "--- engine a\n" << ea->Log() << "\n--- engine b\n" << eb->Log() << "\n";
    }
    ea.reset();
    eb.reset();
    turn.reset();
    ac.reset();
    bc.reset();
  }

  static void CreateTunnel(EngineHarness& e, const std::string& ip) {
    const Json::Value answer = e.CreateTunnel("orvr", ip);
    ASSERT_TRUE(answer["Response"]["Success"].asBool()) << answer.toStyledString();
  }

  Json::Value CreateLink(const std::string& peerVip, const Json::Value& peerTexts, bool turnOnly,
                         bool withTcp) {
    Json::Value r;
    r["Command"] = "CreateLink";
    r["TunnelId"] = "t";
    r["LinkId"] = "L";
    r["TurnOnly"] = turnOnly;
    for (const char* transport : {"udp", "tcp"}) {
      if (std::string(transport) == "tcp" && !withTcp) continue;
      Json::Value server;
      server["Address"] = turn->address();
      server["User"] = turn->options().user;
      server["Password"] = turn->options().password;
      server["Transport"] = transport;
      server["Secure"] = false;
      r["TurnServers"].append(server);
    }
    r["PeerInfo"]["UID"] = "peer";
    r["PeerInfo"]["VIP4"] = peerVip;
    r["PeerInfo"]["CAS"] = peerTexts.isObject() ? peerTexts["CAS"].asString() : "";
    r["PeerInfo"]["FPR"] = peerTexts.isObject() ? peerTexts["FPR"].asString() : "";
    r["PeerInfo"]["CasDone"] = peerTexts.isObject() && peerTexts["CasDone"].asBool();
    return r;
  }

  void Connect(bool turnOnly, bool withTcp) {
    ea->Send(CreateLink("10.79.0.2", Json::Value(), turnOnly, withTcp));
    Json::Value fromA =
        ea->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "CreateLink"); });
    ASSERT_TRUE(fromA["Response"]["Success"].asBool()) << fromA.toStyledString();
    eb->Send(CreateLink("10.79.0.1", fromA["Response"]["Message"], turnOnly, withTcp));
    Json::Value fromB =
        eb->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "CreateLink"); });
    ASSERT_TRUE(fromB["Response"]["Success"].asBool()) << fromB.toStyledString();
    ea->Send(CreateLink("10.79.0.2", fromB["Response"]["Message"], turnOnly, withTcp));
    auto up = [](const Json::Value& v) { return IsState(v, "LINK_STATE_UP"); };
    upA = ea->WaitFor(up, std::chrono::seconds(40));
    ASSERT_FALSE(upA.isNull());
    ASSERT_FALSE(eb->WaitFor(up, std::chrono::seconds(40)).isNull());
  }

  int Ping(const std::string& to, int count = 3) {
    return a->run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, nullptr,
                  std::chrono::seconds(30));
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::NetNs> a, b, c;
  std::unique_ptr<testsupport::VethPair> ac, bc;
  std::unique_ptr<testsupport::Coturn> turn;
  std::unique_ptr<EngineHarness> ea, eb;
  Json::Value upA;
};

TEST_F(EngineRelayTest, ForcedRelayCarriesPingAndTcp) {
  Connect(true, false);
  EXPECT_FALSE(upA["Request"]["P2P"].asBool());
  ASSERT_EQ(Ping("10.79.0.2"), 0);
  auto server = b->start({"iperf3", "-s", "-1", "-B", "10.79.0.2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string output;
  EXPECT_EQ(a->run({"iperf3", "-c", "10.79.0.2", "-t", "2"}, &output, std::chrono::seconds(30)), 0)
      << output;
  server->stop();
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(EngineRelayTest, TrafficContinuesOverTheTcpLinkWhenUdpIsDropped) {
  Connect(false, true);
  ASSERT_EQ(Ping("10.79.0.2"), 0);
  // Give every kind the time to come up before UDP stops passing.
  ASSERT_FALSE(
      ea->WaitFor([](const Json::Value&) { return false; }, std::chrono::seconds(8)).isObject());
  c->check({"nft", "add", "table", "inet", "h10drop"});
  c->check({"nft", "add chain inet h10drop cin { type filter hook input priority 0 ; }"});
  c->check({"nft", "add chain inet h10drop cfwd { type filter hook forward priority 0 ; }"});
  c->check({"nft", "add rule inet h10drop cin meta l4proto udp drop"});
  c->check({"nft", "add rule inet h10drop cfwd meta l4proto udp drop"});
  // The ICE links notice the loss within their keep-alive time (about 15 s); pings go on
  // over the TCP link through all of it, at most briefly interrupted by the switch.
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    answered +=
        a->run({"ping", "-c", "1", "-W", "2", "10.79.0.2"}, nullptr, std::chrono::seconds(5)) == 0;
  }
  EXPECT_GT(answered, 10);
  EXPECT_EQ(Ping("10.79.0.2"), 0);
  for (const auto& e : ea->Events())
    EXPECT_FALSE(IsState(e, "LINK_STATE_DOWN")) << e.toStyledString();
  Json::Value stats;
  stats["Command"] = "QueryLinkStats";
  ea->Send(stats);
  Json::Value answer =
      ea->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "QueryLinkStats"); });
  EXPECT_EQ(answer["Response"]["Message"][0]["Links"][0]["Status"].asString(), "ONLINE")
      << answer.toStyledString();
  c->run({"nft", "delete", "table", "inet", "h10drop"});
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

}  // namespace
