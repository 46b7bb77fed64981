// The link tests between two engines in two namespaces joined by a direct veth pair (the only
// path of their P2P link) and each joined to a third namespace that runs the TURN server and
// routes nothing: a slowed direct path hands the traffic to the relay and takes it back, a
// link whose packets are all dropped is taken out after two silent cycles, the socket tests
// choose a reliable link, and traffic that moved to the TCP link when UDP stopped passing
// moves back once UDP passes again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/engine/routed_namespaces.h"
#include "support/engine/two_engines.h"
#include "support/eventually.h"

using testsupport::EngineHarness;

namespace {

using Clock = std::chrono::steady_clock;

class LinkQualityTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    testsupport::RoutedNamespaces::Options options;
    options.tag = "lq";
    options.subnetA = 91;
    options.subnetB = 92;
    net = std::make_unique<testsupport::RoutedNamespaces>(options);
    ab = std::make_unique<testsupport::VethPair>(net->a(), "lqad", "192.168.93.1/24", net->b(),
                                                 "lqbd", "192.168.93.2/24");
    // b reaches the TURN server's address through the router's own interface.
    net->b().check({testsupport::NetNs::ipTool(), "route", "add", net->middleAddressA() + "/32",
                    "via", net->middleAddressB()});
    turn = net->StartTurn(true);
    // The engines' lines about tests and the echo server are at debug.
    StartEngines(net->a(), net->b(), {"HARNESS_DEBUG=1"}, {"HARNESS_DEBUG=1"});
    Json::Value tune;
    tune["TestIntervalMilli"] = 1000;
    tune["TestWaitTime"] = 500;
    tune["LinkTestWaitTime"] = 4000;
    tune["LinkTestNumMessagesThroughput"] = 30;
    tune["LinkTestNumMessagesLatency"] = 20;
    tune["LinkTestNumMessagesIgnore"] = 2;
    ASSERT_TRUE(Tune(tune));
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvq", "10.89.0.1", "10.89.0.2"));
  }
  void TearDown() override {
    TwoEnginesTest::TearDown();
    turn.reset();
    ab.reset();
    net.reset();
  }

  void Connect(bool tcp) {
    links = {turn.get(), false, tcp};
    TwoEnginesTest::Connect(links, std::chrono::seconds(40));
  }

  // Plays the link manager: every later candidate update of one engine goes to the other as
  // a CreateLink for the same link.
  void ForwardCasUpdates() {
    auto forward = [this](EngineHarness& from, EngineHarness& to, size_t& done,
                          const std::string& peerVip) {
      std::vector<Json::Value> updates;
      for (const auto& e : from.Events()) {
        if (e["Request"]["Command"] == "CasUpdate") updates.push_back(e["Request"]);
      }
      for (; done < updates.size(); ++done) {
        Json::Value texts;
        texts["CAS"] = updates[done]["CAS"];
        texts["FPR"] = updates[done]["FPR"];
        texts["CasDone"] = updates[done]["CasDone"];
        to.Send(testsupport::CreateLinkRequest(peerVip, texts, links));
      }
    };
    forward(*ea, *eb, forwardedFromA, "10.89.0.1");
    forward(*eb, *ea, forwardedFromB, "10.89.0.2");
  }

  // The link statistics of "L" as QueryLinkStats reports them.
  Json::Value Stats(EngineHarness& e) {
    ForwardCasUpdates();
    Json::Value query;
    query["Command"] = "QueryLinkStats";
    return Ask(e, query)["Response"]["Message"][0]["Links"][0];
  }

  // The kinds the link tests reported on last, and the one carrying the traffic ("" when no
  // test has run yet).
  static std::string Active(const Json::Value& stats) {
    for (const char* kind : {"P2P", "RELAY", "ATCP"}) {
      if (stats["Stats"]["speed"][kind]["primary"].asBool()) return kind;
    }
    return "";
  }
  static bool Tested(const Json::Value& stats, const char* kind) {
    return stats["Stats"]["speed"].isMember(kind);
  }

  // Polls the statistics of `e` until `done` holds; the last statistics seen, and whether
  // `done` held within the time.
  bool WaitStats(EngineHarness& e, const std::function<bool(const Json::Value&)>& done,
                 std::chrono::seconds timeout, Json::Value* last = nullptr) {
    Json::Value stats;
    const bool held = orvane::test::eventually(
        [&] {
          stats = Stats(e);
          return done(stats);
        },
        timeout, std::chrono::milliseconds(250));
    if (last != nullptr) *last = stats;
    return held;
  }

  // Both engines have tested every kind in `kinds` and carry their traffic on `active`.
  void WaitSettled(const std::vector<const char*>& kinds, const std::string& active,
                   std::chrono::seconds timeout) {
    for (EngineHarness* e : {ea.get(), eb.get()}) {
      Json::Value stats;
      EXPECT_TRUE(WaitStats(
          *e,
          [&](const Json::Value& s) {
            for (const char* k : kinds) {
              if (!Tested(s, k)) return false;
            }
            return Active(s) == active;
          },
          timeout, &stats))
          << stats.toStyledString();
    }
  }

  void ExpectNoLinkDown() {
    for (EngineHarness* e : {ea.get(), eb.get()}) {
      for (const auto& event : e->Events()) {
        EXPECT_FALSE(testsupport::IsLinkState(event, "LINK_STATE_DOWN")) << event.toStyledString();
      }
    }
  }

  int Ping(const std::string& to, int count = 3) {
    return net->a().run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, nullptr,
                        std::chrono::seconds(30));
  }

  // Slows the direct path, both ways: 80 ms of netem delay, or, on a kernel without netem,
  // a 1 Mbit/s shaper whose queue delays each test burst by a few hundred milliseconds.
  void SlowDirectPath(bool on) {
    const std::pair<const testsupport::NetNs*, const char*> ends[] = {{&net->a(), "lqad"},
                                                                      {&net->b(), "lqbd"}};
    for (const auto& [ns, dev] : ends) {
      if (!on) {
        ns->run({"tc", "qdisc", "del", "dev", dev, "root"});
        continue;
      }
      if (ns->run({"tc", "qdisc", "add", "dev", dev, "root", "netem", "delay", "80ms"}) != 0) {
        ns->check({"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "1mbit", "burst",
                   "3000", "latency", "1s"});
      }
    }
  }

  // Drop rules in a's namespace: chains "cin" (input) and "cout" (output) of table lqdrop.
  void Nft(const std::vector<std::string>& rules) {
    net->a().check({"nft", "add", "table", "inet", "lqdrop"});
    net->a().check({"nft", "add chain inet lqdrop cin { type filter hook input priority 0 ; }"});
    net->a().check({"nft", "add chain inet lqdrop cout { type filter hook output priority 0 ; }"});
    for (const auto& rule : rules) net->a().check({"nft", rule});
  }
  void NftClear() { net->a().run({"nft", "delete", "table", "inet", "lqdrop"}); }

  std::unique_ptr<testsupport::RoutedNamespaces> net;
  std::unique_ptr<testsupport::VethPair> ab;
  size_t forwardedFromA = 0, forwardedFromB = 0;
  std::unique_ptr<testsupport::Coturn> turn;
  testsupport::LinkOptions links;
};

TEST_F(LinkQualityTest, ADelayedDirectPathHandsTheTrafficToTheRelayAndTakesItBack) {
  Connect(false);
  WaitSettled({"P2P", "RELAY"}, "P2P", std::chrono::seconds(30));
  SlowDirectPath(true);
  // A cycle takes about 1.5 s; from its saturated preference P2P gives way after three lost
  // comparisons.
  Json::Value stats;
  EXPECT_TRUE(WaitStats(
      *ea, [](const Json::Value& s) { return Active(s) == "RELAY"; }, std::chrono::seconds(12),
      &stats))
      << stats.toStyledString();
  EXPECT_GE(stats["Stats"]["speed"]["P2P"]["latencyAvg"].asUInt64(), 80u) << stats.toStyledString();
  EXPECT_EQ(Ping("10.89.0.2"), 0);
  SlowDirectPath(false);
  EXPECT_TRUE(WaitStats(
      *ea, [](const Json::Value& s) { return Active(s) == "P2P"; }, std::chrono::seconds(12),
      &stats))
      << stats.toStyledString();
  EXPECT_EQ(Ping("10.89.0.2"), 0);
  ExpectNoLinkDown();
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(LinkQualityTest, ALinkWhosePacketsAreAllDroppedIsTakenOutAfterTwoSilentCycles) {
  // No socket tests: a socket test through the dead link would hold the cycle for its whole
  // wait, and ICE would then notice the loss first.
  Json::Value tune;
  tune["LinkTestNumMessagesThroughput"] = 0;
  tune["LinkTestNumMessagesLatency"] = 0;
  ASSERT_TRUE(Tune(tune));
  Connect(false);
  WaitSettled({"P2P", "RELAY"}, "P2P", std::chrono::seconds(30));
  const auto dropped = Clock::now();
  // Everything on the direct veth, IPv6 link-local candidates included.
  Nft({"add rule inet lqdrop cin iifname lqad drop",
       "add rule inet lqdrop cout oifname lqad drop"});
  // Two silent cycles of about 1.5 s each, the first one possibly already under way; ICE
  // itself takes longer to give up on the path.
  Json::Value stats;
  EXPECT_TRUE(WaitStats(
      *ea, [](const Json::Value& s) { return !Tested(s, "P2P") && Active(s) == "RELAY"; },
      std::chrono::seconds(8), &stats))
      << stats.toStyledString();
  EXPECT_LT(Clock::now() - dropped, std::chrono::seconds(8));
  EXPECT_EQ(stats["Status"].asString(), "ONLINE");
  EXPECT_NE(ea->Log().find("stopped answering link tests"), std::string::npos) << ea->Log();
  // b's tests run on a cycle of their own and may find the loss a cycle later: until then its
  // replies still take the dead direct path.
  EXPECT_TRUE(WaitStats(
      *eb, [](const Json::Value& s) { return !Tested(s, "P2P") && Active(s) == "RELAY"; },
      std::chrono::seconds(15), &stats))
      << stats.toStyledString();
  EXPECT_EQ(Ping("10.89.0.2"), 0);
  ExpectNoLinkDown();
  NftClear();
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(LinkQualityTest, WithTwoConnectedKindsTheSocketTestChoosesAReliableLink) {
  Connect(false);
  Json::Value stats;
  EXPECT_TRUE(WaitStats(
      *ea, [](const Json::Value& s) { return s["Stats"]["reliable"].asString() != "none"; },
      std::chrono::seconds(40), &stats))
      << stats.toStyledString();
  const std::string reliable = stats["Stats"]["reliable"].asString();
  EXPECT_TRUE(reliable == "P2P" || reliable == "RELAY") << reliable;
  // The socket tests reached the peer's echo server through each link in turn.
  const std::string log = eb->Log();
  EXPECT_NE(log.find("ACCEPT"), std::string::npos);
  EXPECT_EQ(ea->Log().find("socket test L-"), std::string::npos) << "a socket test failed";
  // TCP through the tunnel still works with the reliable link carrying it.
  std::string output;
  EXPECT_EQ(testsupport::RunIperf(net->a(), net->b(), "10.89.0.2", &output), 0) << output;
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

TEST_F(LinkQualityTest, TrafficMovedToTheTcpLinkWhenUdpStoppedMovesBackWhenItPassesAgain) {
  // Quick cycles and no socket tests, so that the link tests find the UDP links silent well
  // before ICE gives up on them (after about six seconds): they stay connected underneath,
  // are tested on, and come back when they answer again.
  Json::Value tune;
  tune["TestIntervalMilli"] = 500;
  tune["TestWaitTime"] = 300;
  tune["LinkTestNumMessagesThroughput"] = 0;
  tune["LinkTestNumMessagesLatency"] = 0;
  ASSERT_TRUE(Tune(tune));
  Connect(true);
  WaitSettled({"P2P", "RELAY", "ATCP"}, "P2P", std::chrono::seconds(40));
  Nft({"add rule inet lqdrop cin meta l4proto udp drop",
       "add rule inet lqdrop cout meta l4proto udp drop"});
  // Both UDP kinds found silent by the link tests; the TCP link carries the traffic.
  Json::Value stats;
  EXPECT_TRUE(WaitStats(
      *ea,
      [](const Json::Value& s) {
        return !Tested(s, "P2P") && !Tested(s, "RELAY") && Active(s) == "ATCP";
      },
      std::chrono::seconds(5), &stats))
      << stats.toStyledString();
  EXPECT_EQ(Ping("10.89.0.2", 1), 0);
  NftClear();
  // They answer again and are back; P2P carries the traffic again.
  EXPECT_TRUE(WaitStats(
      *ea,
      [](const Json::Value& s) {
        return Tested(s, "P2P") && Tested(s, "RELAY") && Active(s) == "P2P";
      },
      std::chrono::seconds(10), &stats))
      << stats.toStyledString();
  EXPECT_NE(ea->Log().find("vlink P2P answers again"), std::string::npos);
  EXPECT_EQ(Ping("10.89.0.2"), 0);
  ExpectNoLinkDown();
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

}  // namespace
