// Two engines whose namespaces reach each other only through a third one that routes
// between them and runs the TURN server: a link forced through the relay, and fail-over to
// the TURN-over-TCP link when UDP stops passing.
#include <gtest/gtest.h>

#include <chrono>

#include "support/engine/routed_namespaces.h"
#include "support/engine/two_engines.h"
#include "support/eventually.h"

using testsupport::IsAnswerFor;

namespace {

class EngineRelayTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    testsupport::RoutedNamespaces::Options options;
    options.tag = "h10r";
    options.subnetA = 81;
    options.subnetB = 82;
    options.forward = true;
    net = std::make_unique<testsupport::RoutedNamespaces>(options);
    turn = net->StartTurn(true);
    StartEngines(net->a(), net->b());
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvr", "10.79.0.1", "10.79.0.2"));
  }
  void TearDown() override {
    TwoEnginesTest::TearDown();
    turn.reset();
    net.reset();
  }

  void Connect(bool turnOnly, bool withTcp) {
    TwoEnginesTest::Connect({turn.get(), turnOnly, withTcp}, std::chrono::seconds(40), &upA);
  }

  // Whether the link's TURN-over-TCP kind has finished its DTLS handshake, as QueryLinkStats
  // of `e` reports it: in the kind's own entry, or in the link's main one when it carries the
  // traffic.
  bool TcpKindConnected(testsupport::EngineHarness& e) {
    Json::Value query;
    query["Command"] = "QueryLinkStats";
    const Json::Value stats = Ask(e, query)["Response"]["Message"][0]["Links"][0]["Stats"];
    const Json::Value& tcp = stats["protocol"] == "tcp" ? stats : stats["secondary-ATCP"];
    return tcp["DTLSState"] == "Connected";
  }

  int Ping(const std::string& to, int count = 3) {
    return net->a().run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, nullptr,
                        std::chrono::seconds(30));
  }

  std::unique_ptr<testsupport::RoutedNamespaces> net;
  std::unique_ptr<testsupport::Coturn> turn;
  Json::Value upA;
};

TEST_F(EngineRelayTest, ForcedRelayCarriesPingAndTcp) {
  Connect(true, false);
  EXPECT_FALSE(upA["Request"]["P2P"].asBool());
  ASSERT_EQ(Ping("10.79.0.2"), 0);
  std::string output;
  EXPECT_EQ(testsupport::RunIperf(net->a(), net->b(), "10.79.0.2", &output), 0) << output;
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(EngineRelayTest, TrafficContinuesOverTheTcpLinkWhenUdpIsDropped) {
  Connect(false, true);
  ASSERT_EQ(Ping("10.79.0.2"), 0);
  // The TCP kind is up on both sides before UDP stops passing.
  for (testsupport::EngineHarness* e : {ea.get(), eb.get()}) {
    ASSERT_TRUE(orvane::test::eventually([&] { return TcpKindConnected(*e); },
                                         std::chrono::seconds(40), std::chrono::milliseconds(250)));
  }
  net->middle().check({"nft", "add", "table", "inet", "h10drop"});
  net->middle().check(
      {"nft", "add chain inet h10drop cin { type filter hook input priority 0 ; }"});
  net->middle().check(
      {"nft", "add chain inet h10drop cfwd { type filter hook forward priority 0 ; }"});
  net->middle().check({"nft", "add rule inet h10drop cin meta l4proto udp drop"});
  net->middle().check({"nft", "add rule inet h10drop cfwd meta l4proto udp drop"});
  // The ICE links notice the loss within their keep-alive time (about 15 s); pings go on
  // over the TCP link through all of it, at most briefly interrupted by the switch.
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    answered += net->a().run({"ping", "-c", "1", "-W", "2", "10.79.0.2"}, nullptr,
                             std::chrono::seconds(5)) == 0;
  }
  EXPECT_GT(answered, 10);
  EXPECT_EQ(Ping("10.79.0.2"), 0);
  for (const auto& e : ea->Events())
    EXPECT_FALSE(testsupport::IsLinkState(e, "LINK_STATE_DOWN")) << e.toStyledString();
  Json::Value stats;
  stats["Command"] = "QueryLinkStats";
  ea->Send(stats);
  Json::Value answer =
      ea->WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "QueryLinkStats"); });
  EXPECT_EQ(answer["Response"]["Message"][0]["Links"][0]["Status"].asString(), "ONLINE")
      << answer.toStyledString();
  net->middle().run({"nft", "delete", "table", "inet", "h10drop"});
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

}  // namespace
