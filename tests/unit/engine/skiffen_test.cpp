#include "engine/skiffen.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <algorithm>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/tunables.h"
#include "support/engine/engine_fakes.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Thread stacks mapped in this process (read/write mappings of the default stack size): a thread
// that ended keeps its stack until it is joined; glibc keeps a few of joined ones for reuse.
std::size_t MappedThreadStacks() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stackSize = 0;
  pthread_attr_getstacksize(&attr, &stackSize);
  pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t count = 0;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const auto dash = range.find('-');
    const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (perms.compare(0, 2, "rw") == 0 && end - start == stackSize) ++count;
  }
  return count;
}

// Threads of this process now.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class SkiffenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Install();
    engine.SetAdapterFactory([] { return std::make_unique<testsupport::FakeTapDev>(); });
    engine.Start(&controller);
  }
  void TearDown() override {
    engine.Shutdown();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  // Sends one request through the dispatcher and returns its transaction id.
  uint64_t Send(Json::Value request) {
    const uint64_t id = ++transaction;
    Json::Value envelope;
    Json::Value& header = envelope["ORVANE"];
    header["ProtocolVersion"] = 6;
    header["TransactionId"] = Json::UInt64(id);
    header["ControlType"] = "SkiffenRequest";
    request["TransactionId"] = Json::UInt64(id);
    header["Request"] = request;
    (*controller.dispatch)(envelope);
    return id;
  }

  // Every answer delivered so far for that transaction.
  std::vector<Json::Value> Answers(uint64_t id) {
    std::vector<Json::Value> out;
    for (const auto& e : delivered) {
      if (e["ORVANE"]["ControlType"].asString() == "SkiffenResponse" &&
          e["ORVANE"]["TransactionId"].asUInt64() == id) {
        out.push_back(e["ORVANE"]["Response"]);
      }
    }
    return out;
  }

  void Collect() {
    for (auto& e : controller.Take()) delivered.push_back(e);
  }

  uint64_t CreateTunnel(const std::string& id, const std::string& ip) {
    Json::Value r;
    r["Command"] = "CreateTunnel";
    r["TunnelId"] = id;
    r["TapName"] = "orv-" + id;
    r["IP4"] = ip;
    r["IP4PrefixLen"] = 24;
    r["MTU4"] = 1400;
    return Send(r);
  }

  uint64_t CreateLink(const std::string& tunnel, const std::string& link, const std::string& vip4,
                      const std::string& cas = "") {
    Json::Value r;
    r["Command"] = "CreateLink";
    r["TunnelId"] = tunnel;
    r["LinkId"] = link;
    r["PeerInfo"]["UID"] = "peer-" + link;
    r["PeerInfo"]["VIP4"] = vip4;
    r["PeerInfo"]["CAS"] = cas;
    return Send(r);
  }

  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  skiffen::Skiffen engine;
  std::vector<Json::Value> delivered;
  uint64_t transaction = 1000;
};

TEST_F(SkiffenTest, CreateTunnelAnswersItsInfoAndRefusesADuplicate) {
  const uint64_t first = CreateTunnel("t1", "10.1.0.2");
  const uint64_t again = CreateTunnel("t1", "10.1.0.2");
  Collect();
  ASSERT_EQ(Answers(first).size(), 1u);
  EXPECT_TRUE(Answers(first)[0]["Success"].asBool());
  EXPECT_EQ(Answers(first)[0]["Message"]["Ipv4"].asString(), "10.1.0.2");
  EXPECT_TRUE(Answers(first)[0]["Message"]["Vlinks"].isArray());
  ASSERT_EQ(Answers(again).size(), 1u);
  EXPECT_FALSE(Answers(again)[0]["Success"].asBool());
}

TEST_F(SkiffenTest, CreateLinkIsAnsweredByTheFirstCandidatesThenCasUpdates) {
  CreateTunnel("t1", "10.1.0.2");
  const uint64_t link = CreateLink("t1", "l1", "10.1.0.3");
  Collect();
  EXPECT_TRUE(Answers(link).empty());
  registry.Kind("P2P")->Gather("cand-1", false);
  registry.Kind("P2P")->Gather("cand-2", false);
  Collect();
  const auto answers = Answers(link);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]["Success"].asBool());
  EXPECT_NE(answers[0]["Message"]["CAS"].asString().find("cand-1"), std::string::npos);
  int updates = 0;
  for (const auto& e : delivered) updates += e["ORVANE"]["Request"]["Command"] == "CasUpdate";
  EXPECT_EQ(updates, 1);

  // The peer's answer for the existing link is answered at once with the current texts.
  const uint64_t second = CreateLink("t1", "l1", "10.1.0.3", R"({"P2P": "peer-cas"})");
  Collect();
  ASSERT_EQ(Answers(second).size(), 1u);
  EXPECT_TRUE(Answers(second)[0]["Success"].asBool());
  EXPECT_NE(Answers(second)[0]["Message"]["CAS"].asString().find("cand-2"), std::string::npos);
  EXPECT_EQ(registry.Kind("P2P")->remoteCandidates, "peer-cas");
}

TEST_F(SkiffenTest, DeferredCreateLinkIsAnsweredOnceWhenItsTunnelGoes) {
  CreateTunnel("t1", "10.1.0.2");
  const uint64_t link = CreateLink("t1", "l1", "10.1.0.3");
  Json::Value remove;
  remove["Command"] = "RemoveTunnel";
  remove["TunnelId"] = "t1";
  Send(remove);
  Collect();
  const auto answers = Answers(link);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]["Success"].asBool());
  engine.Shutdown();
  Collect();
  EXPECT_EQ(Answers(link).size(), 1u);
}

TEST_F(SkiffenTest, FailedCreateLinkIsAnsweredExactlyOnce) {
  CreateTunnel("t1", "10.1.0.2");
  const uint64_t bad = CreateLink("t1", "l1", "10.1.x.3");
  const uint64_t unknown = CreateLink("nope", "l2", "10.1.0.3");
  engine.Shutdown();
  Collect();
  ASSERT_EQ(Answers(bad).size(), 1u);
  EXPECT_FALSE(Answers(bad)[0]["Success"].asBool());
  ASSERT_EQ(Answers(unknown).size(), 1u);
}

TEST_F(SkiffenTest, ParkedCreateLinkIsAnsweredWhenTheLinkIsRemovedOrTheEngineStops) {
  CreateTunnel("t1", "10.1.0.2");
  const uint64_t removed = CreateLink("t1", "l1", "10.1.0.3");
  const uint64_t stopped = CreateLink("t1", "l2", "10.1.0.4");
  Json::Value r;
  r["Command"] = "RemoveLink";
  r["TunnelId"] = "t1";
  r["LinkId"] = "l1";
  Send(r);
  engine.Shutdown();
  Collect();
  ASSERT_EQ(Answers(removed).size(), 1u);
  EXPECT_FALSE(Answers(removed)[0]["Success"].asBool());
  ASSERT_EQ(Answers(stopped).size(), 1u);
  EXPECT_FALSE(Answers(stopped)[0]["Success"].asBool());
}

TEST_F(SkiffenTest, TurnTestWithoutParametersIsAnsweredOnceWithTheRefusal) {
  Json::Value r;
  r["Command"] = "TurnTest";
  r["TestId"] = "x";
  const uint64_t turn = Send(r);
  Collect();
  const auto answers = Answers(turn);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]["Success"].asBool());
  EXPECT_NE(answers[0]["Message"]["Error"].asString().find("invalid test params"),
            std::string::npos);
}

TEST_F(SkiffenTest, NatTestIsAnsweredExactlyOnce) {
  Json::Value r;
  r["Command"] = "NatTest";
  r["TestId"] = "unknown-tunnel";
  r["TunnelId"] = "nope";
  const uint64_t unknownTunnel = Send(r);
  r = Json::Value();
  r["Command"] = "NatTest";
  r["TestId"] = "no-server";
  r["RelayServer"] = "";
  const uint64_t noServer = Send(r);
  // The check runs on its own thread; its answer comes when it gives up on the server.
  orvane::test::eventually(
      [&] {
        Collect();
        return !Answers(noServer).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Collect();
  ASSERT_EQ(Answers(unknownTunnel).size(), 1u);
  EXPECT_FALSE(Answers(unknownTunnel)[0]["Success"].asBool());
  EXPECT_EQ(Answers(noServer).size(), 1u) << "a NatTest must be answered exactly once";
}

// Each link removal runs on a thread of its own. Removals one after another, as links come and
// go, leave no ended thread unjoined (each would keep its stack mapped) until the next
// maintenance round, an hour later.
TEST_F(SkiffenTest, LinkRemovalsLeaveNoEndedThreadUnjoined) {
  CreateTunnel("t1", "10.1.0.2");
  const int threads = Threads();
  const std::size_t stacks = MappedThreadStacks();
  Json::Value r;
  r["Command"] = "RemoveLink";
  r["TunnelId"] = "t1";
  constexpr int kRemovals = 30;
  for (int i = 0; i < kRemovals; ++i) {
    r["LinkId"] = "l" + std::to_string(i);
    Send(r);
  }
  // Waited for by the engine's own count: the process's thread count can fall back while
  // removals still run, when another thread of the engine ends meanwhile.
  ASSERT_TRUE(orvane::test::eventually([&] { return engine.RemovalsRunning() == 0; }, 30s))
      << "removals still running";
  r["LinkId"] = "last";
  Send(r);
  // The ended removals' stacks are gone but the few glibc keeps for reuse (40 MiB: four) and
  // the last removal's, beside those of the tunnel's own threads that started meanwhile (its
  // link-test echo server starts on a thread of its own, at a moment of its own).
  const auto started = static_cast<std::size_t>(std::max(0, Threads() - threads));
  EXPECT_LE(MappedThreadStacks(), stacks + 5 + started);
}

TEST_F(SkiffenTest, TunnelAddressesFollowCreationAndRemoval) {
  CreateTunnel("a", "10.1.0.2");
  CreateTunnel("b", "10.2.0.2");
  EXPECT_EQ(engine.FindTunnel("b")->TunnelAddresses(),
            (std::vector<std::string>{"10.1.0.2", "10.2.0.2"}));
  Json::Value r;
  r["Command"] = "RemoveTunnel";
  r["TunnelId"] = "a";
  Send(r);
  EXPECT_EQ(engine.FindTunnel("b")->TunnelAddresses(), (std::vector<std::string>{"10.2.0.2"}));
  EXPECT_THROW(engine.FindTunnel("a"), std::exception);
}

TEST_F(SkiffenTest, DnsMappingsAndStatsAreReportedPerTunnel) {
  CreateTunnel("t1", "10.1.0.2");
  Json::Value m;
  m["Command"] = "SetDnsMapping";
  m["TunnelId"] = "t1";
  m["ipv4"] = true;
  m["gwId"] = "gw";
  m["realIp"] = "192.168.1.1";
  m["staticIp"] = "100.64.0.1";
  Send(m);
  Json::Value g;
  g["Command"] = "GetDnsMapping";
  const uint64_t get = Send(g);
  Json::Value q;
  q["Command"] = "QueryLinkStats";
  q["TunnelIds"].append("nope");
  const uint64_t stats = Send(q);
  Collect();
  const auto answers = Answers(get);
  ASSERT_EQ(answers.size(), 1u);
  const Json::Value map = answers[0]["Message"][0]["Map"];
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0]["staticIp"].asString(), "100.64.0.1");
  EXPECT_FALSE(Answers(stats)[0]["Success"].asBool());
}

}  // namespace
