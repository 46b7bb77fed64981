#include "engine/links/link_bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "engine/tunables.h"
#include "runtime/clock.h"
#include "support/engine/engine_fakes.h"
#include "support/engine/recording_facade.h"

using skiffen::V2LANLink;
using testsupport::FakeLinkRegistry;

namespace {

skiffen::TurnDescriptor Turn(const std::string& transport, bool secure) {
  skiffen::TurnDescriptor turn;
  turn.address = "192.0.2.1:3478";
  turn.transport = transport;
  turn.secure = secure;
  return turn;
}

struct Events : sigslot::has_slots<sigslot::multi_threaded> {
  ~Events() override { disconnect_all(); }
  void Up(const std::string& id, bool direct, bool tcp, const std::string&) {
    ups.push_back(id + (direct ? " direct" : "") + (tcp ? " tcp" : ""));
  }
  void Down(const std::string& id) { downs.push_back(id); }
  void Cas(const std::string&, const std::string& cas, const std::string& fpr, bool done) {
    casReports.push_back({cas, fpr, done});
  }
  void Changed() { ++changes; }
  struct Report {
    std::string cas, fpr;
    bool done;
  };
  std::vector<std::string> ups, downs;
  std::vector<Report> casReports;
  int changes = 0;
};

class LinkBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { registry.Install(fail); }
  void TearDown() override {
    FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  std::unique_ptr<V2LANLink> Make(std::list<skiffen::TurnDescriptor> turns, bool turnOnly = false,
                                  const std::string& cas = "", const std::string& fpr = "") {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = "link-1";
    vlink->turnServers = std::move(turns);
    vlink->turnOnly = turnOnly;
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->cas = cas;
    peer->fingerprint = fpr;
    auto bundle = std::make_unique<V2LANLink>(std::move(vlink), std::move(peer));
    bundle->SignalLinkUp.connect(&events, &Events::Up);
    bundle->SignalLinkDown.connect(&events, &Events::Down);
    bundle->SignalActiveLinkChanged.connect(&events, &Events::Changed);
    return bundle;
  }

  std::vector<std::string> fail;
  FakeLinkRegistry registry;
  Events events;
};

TEST_F(LinkBundleTest, KindsFollowTheTurnServersAndEachGetsItsOwnServers) {
  auto bundle =
      Make({Turn("udp", true), Turn("tcp", false), Turn("UDP", false), Turn("udp", false)});
  ASSERT_TRUE(bundle->Links()[0] && bundle->Links()[1] && bundle->Links()[2]);
  EXPECT_TRUE(bundle->Links()[0]->Descriptor()->turnServers.empty());
  ASSERT_EQ(bundle->Links()[1]->Descriptor()->turnServers.size(), 1u);
  EXPECT_EQ(bundle->Links()[1]->Descriptor()->turnServers.front().transport, "udp");
  ASSERT_EQ(bundle->Links()[2]->Descriptor()->turnServers.size(), 2u);  // "tcp" and "UDP"
  EXPECT_EQ(bundle->Links()[2]->Name(), "ATCP");
}

TEST_F(LinkBundleTest, NoLinkGivesTheConfigurationError) {
  try {
    Make({}, true);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("V2LANLink invalid configuration, no links created: "),
              std::string::npos);
  }
}

TEST_F(LinkBundleTest, PeerTextsAreSplitPerKind) {
  auto bundle = Make({Turn("udp", false)}, false, R"({"P2P": "cas-p2p", "RELAY": "cas-relay"})",
                     R"({"RELAY": "fpr-relay"})");
  EXPECT_EQ(bundle->Links()[0]->GetPeerDescriptor()->cas, "cas-p2p");
  EXPECT_EQ(bundle->Links()[0]->GetPeerDescriptor()->fingerprint, "");
  EXPECT_EQ(bundle->Links()[1]->GetPeerDescriptor()->fingerprint, "fpr-relay");
  // Controlled: only the link whose peer fingerprint is known is initialized.
  bundle->Initialize(false, {});
  EXPECT_FALSE(bundle->Links()[0]->IsInitialized());
  EXPECT_TRUE(bundle->Links()[1]->IsInitialized());
  bundle->SetPeerCandidates(R"({"RELAY": "x"})");
  EXPECT_EQ(bundle->Links()[0]->GetPeerDescriptor()->cas, "cas-p2p");
  EXPECT_EQ(bundle->Links()[1]->GetPeerDescriptor()->cas, "x");
  bundle->SetPeerFingerprint(R"({"P2P": "fpr-p2p"})");
  EXPECT_TRUE(bundle->Links()[0]->IsInitialized());
  EXPECT_THROW(bundle->SetPeerCandidates("{not json"), std::exception);
}

TEST_F(LinkBundleTest, FirstUpReportsOnceAndFailOverKeepsThePeerReachable) {
  auto bundle = Make({Turn("udp", false), Turn("tcp", false)});
  bundle->Initialize(true, {});
  registry.Kind("RELAY")->GoUp(false);
  EXPECT_EQ(bundle->ActiveLink()->Name(), "RELAY");
  // The direct link takes the traffic as soon as it is up; a later kind does not.
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(bundle->ActiveLink()->Name(), "P2P");
  EXPECT_EQ(events.changes, 1);
  registry.Kind("ATCP")->GoUp(false);
  EXPECT_EQ(bundle->ActiveLink()->Name(), "P2P");
  EXPECT_EQ(events.ups, (std::vector<std::string>{"link-1"}));

  registry.Kind("RELAY")->GoDown();
  EXPECT_EQ(bundle->ActiveLink()->Name(), "P2P");
  EXPECT_EQ(events.changes, 1);
  registry.Kind("P2P")->GoDown();
  EXPECT_EQ(bundle->ActiveLink()->Name(), "ATCP");
  EXPECT_EQ(events.changes, 2);
  EXPECT_TRUE(events.downs.empty());
  registry.Kind("ATCP")->GoDown();
  EXPECT_EQ(bundle->ActiveLink(), nullptr);
  EXPECT_EQ(events.downs, (std::vector<std::string>{"link-1"}));
  registry.Kind("ATCP")->GoUp(false);
  EXPECT_EQ(events.ups.size(), 2u);
  EXPECT_EQ(events.ups.back(), "link-1 tcp");
}

// A kind that goes down because every kind fell silent at once right after traffic tells the
// tunnel that the way out may have lost its state, once, before its fail-over or the bundle's
// down; other downs, and silence outside an up period, do not.
TEST_F(LinkBundleTest, EveryKindSilentAtOnceAfterTrafficIsToldOnce) {
  auto bundle = Make({Turn("udp", false)});
  std::vector<std::string> silent;
  struct Silent : sigslot::has_slots<sigslot::multi_threaded> {
    explicit Silent(std::vector<std::string>& out) : out(out) {}
    ~Silent() override { disconnect_all(); }
    void Heard(const std::string& id) { out.push_back(id); }
    std::vector<std::string>& out;
  } slot(silent);
  bundle->SignalPathSilent.connect(&slot, &Silent::Heard);
  bundle->Initialize(true, {});
  registry.Kind("ATCP")->SetConnecting(false, 0);  // its relay list is empty: it never comes up
  registry.Kind("P2P")->GoSilent();                // not up yet: a failed start, not a lost way
  EXPECT_TRUE(silent.empty());

  registry.Kind("RELAY")->GoUp(false);
  registry.Kind("P2P")->GoUp();
  registry.Kind("P2P")->GoSilent();
  EXPECT_EQ(silent, (std::vector<std::string>{"link-1"}));
  EXPECT_EQ(bundle->ActiveLink()->Name(), "RELAY") << "the fail-over still happens";
  EXPECT_TRUE(events.downs.empty());

  registry.Kind("P2P")->GoUp();
  registry.Kind("P2P")->GoDown();  // an ordinary down: the earlier silence was read once
  registry.Kind("RELAY")->GoDown();
  EXPECT_EQ(silent.size(), 1u);
  EXPECT_EQ(events.downs, (std::vector<std::string>{"link-1"}));

  registry.Kind("RELAY")->GoUp(false);
  registry.Kind("RELAY")->GoSilent();  // the last kind: told, then the bundle is down
  EXPECT_EQ(silent.size(), 2u);
  EXPECT_EQ(events.downs.size(), 2u);
  bundle->Shutdown();
}

// A busy link that hears nothing goes down in its short window unless another kind of the
// bundle reaches the peer: a kind counts for that only while its peer is heard on it, so a
// relay that went silent with the direct pair does not hold the direct link up.
TEST_F(LinkBundleTest, AnotherKindCountsAsConnectedOnlyWhileItsPeerIsHeard) {
  auto bundle = Make({Turn("udp", false)});
  bundle->Initialize(true, {});
  registry.Kind("P2P")->GoUp();
  registry.Kind("RELAY")->GoUp(false);
  const skiffen::VirtualLink& p2p = *bundle->Links()[0];
  const skiffen::VirtualLink& relay = *bundle->Links()[1];
  ASSERT_TRUE(p2p.othersConnected && relay.othersConnected);
  EXPECT_TRUE(p2p.othersConnected());
  EXPECT_TRUE(relay.othersConnected());
  registry.Kind("RELAY")->heard = false;
  EXPECT_FALSE(p2p.othersConnected()) << "a silent relay does not count";
  EXPECT_TRUE(relay.othersConnected());
  registry.Kind("RELAY")->heard = true;
  registry.Kind("RELAY")->GoDown();
  EXPECT_FALSE(p2p.othersConnected()) << "a relay that is down does not count";
}

// The TCP kind's silence goes on as the other kinds' does: told when it is the only kind up
// and when it is the last one; and it holds a silent direct kind up only while it hears.
TEST_F(LinkBundleTest, TheTcpKindSilentAsTheOnlyOrTheLastKindIsTold) {
  auto bundle = Make({Turn("tcp", false)});
  std::vector<std::string> silent;
  struct Silent : sigslot::has_slots<sigslot::multi_threaded> {
    explicit Silent(std::vector<std::string>& out) : out(out) {}
    ~Silent() override { disconnect_all(); }
    void Heard(const std::string& id) { out.push_back(id); }
    std::vector<std::string>& out;
  } slot(silent);
  bundle->SignalPathSilent.connect(&slot, &Silent::Heard);
  bundle->Initialize(true, {});
  registry.Kind("RELAY")->SetConnecting(false, 0);  // no UDP relay: it never comes up
  registry.Kind("P2P")->SetConnecting(false, 0);    // no UDP through: it failed
  registry.Kind("ATCP")->GoUp(false);
  registry.Kind("ATCP")->GoSilent();
  EXPECT_EQ(silent, (std::vector<std::string>{"link-1"}));
  EXPECT_EQ(events.downs, (std::vector<std::string>{"link-1"}));

  registry.Kind("ATCP")->GoUp(false);
  registry.Kind("P2P")->GoUp();
  const skiffen::VirtualLink& p2p = *bundle->Links()[0];
  EXPECT_TRUE(p2p.othersConnected());
  registry.Kind("ATCP")->heard = false;
  EXPECT_FALSE(p2p.othersConnected()) << "a TCP kind that hears nothing does not count";
  registry.Kind("P2P")->GoSilent();
  registry.Kind("ATCP")->GoSilent();  // the last kind: told, then the bundle is down
  EXPECT_EQ(silent.size(), 3u);
  EXPECT_EQ(events.downs.size(), 2u);
  bundle->Shutdown();
}

// The bundle's kind reports as texts: "<link id>[ direct][ tcp] udp|udp-trying|no-udp".
struct KindReports : sigslot::has_slots<sigslot::multi_threaded> {
  ~KindReports() override { disconnect_all(); }
  void Kind(const std::string& id, bool direct, bool tcp, const std::string&, bool udp,
            bool trying) {
    reports.push_back(id + (direct ? " direct" : "") + (tcp ? " tcp" : "") +
                      (udp      ? " udp"
                       : trying ? " udp-trying"
                                : " no-udp"));
  }
  std::vector<std::string> reports;
};

// Every change of the kind that carries the traffic, or of whether a UDP kind works, is told
// once while the bundle is up; nothing before its first report or after it went down.
TEST_F(LinkBundleTest, ActiveKindReportsFollowTheTrafficAndTheUdpKinds) {
  auto bundle = Make({Turn("udp", false), Turn("tcp", false)});
  KindReports kinds;
  std::vector<std::string>& reports = kinds.reports;
  bundle->SignalActiveKind.connect(&kinds, &KindReports::Kind);
  bundle->Initialize(true, {});
  registry.Kind("ATCP")->GoUp(false);  // the first report is the link's up
  EXPECT_TRUE(reports.empty());
  registry.Kind("RELAY")->GoUp(false);  // RELAY before ATCP in kind order
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(reports, (std::vector<std::string>{"link-1 udp", "link-1 direct udp"}));
  registry.Kind("RELAY")->GoDown();  // neither the active kind nor UDP as a whole changes
  EXPECT_EQ(reports.size(), 2u);
  registry.Kind("P2P")->GoDown();  // UDP lost: the TCP link carries the traffic
  EXPECT_EQ(reports.back(), "link-1 tcp no-udp");
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(reports.back(), "link-1 direct udp");
  EXPECT_EQ(reports.size(), 4u);
  registry.Kind("P2P")->GoDown();
  registry.Kind("ATCP")->GoDown();  // the bundle goes down: no kind report
  EXPECT_EQ(reports.size(), 5u);
  EXPECT_EQ(events.downs.size(), 1u);
  registry.Kind("P2P")->GoUp();  // up again: reported as the link's up, not as a kind change
  EXPECT_EQ(reports.size(), 5u);
  EXPECT_EQ(events.ups.size(), 2u);
}

// A bundle up over TCP tells once its last UDP kind failed without ever coming up, and that
// UDP is tried again when a UDP kind comes up later after all.
TEST_F(LinkBundleTest, AnUpBundleSaysWhenItsLastUdpKindFailed) {
  auto bundle = Make({Turn("udp", false), Turn("tcp", false)});
  KindReports kinds;
  std::vector<std::string>& reports = kinds.reports;
  bundle->SignalActiveKind.connect(&kinds, &KindReports::Kind);
  bundle->Initialize(true, {});
  registry.Kind("ATCP")->GoUp(false);  // P2P and RELAY still connecting
  EXPECT_TRUE(reports.empty());
  registry.Kind("RELAY")->GoDown();  // P2P still connecting
  EXPECT_TRUE(reports.empty());
  registry.Kind("P2P")->GoDown();
  EXPECT_EQ(reports, (std::vector<std::string>{"link-1 tcp no-udp"}));
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(reports.back(), "link-1 direct udp");
  EXPECT_EQ(events.downs.size(), 0u);
}

TEST_F(LinkBundleTest, AConnectingLinkDelaysTheDownOnlyWithinItsTime) {
  auto bundle = Make({Turn("udp", false)});
  bundle->Initialize(true, {});
  const int64_t now = core::steadyMs();
  registry.Kind("P2P")->GoUp();
  registry.Kind("ATCP")->SetConnecting(false, 0);
  registry.Kind("RELAY")->SetConnecting(true, now - 10000);
  registry.Kind("P2P")->GoDown();
  EXPECT_TRUE(events.downs.empty());
  registry.Kind("RELAY")->SetConnecting(true, now - 31000);
  registry.Kind("P2P")->GoDown();
  EXPECT_EQ(events.downs.size(), 1u);
}

// The time a link has been connecting counts on the monotonic clock: a step of the system time
// by hours, either way, neither ends a link that is still within its time nor keeps one past it.
TEST_F(LinkBundleTest, AConnectingLinksTimeIgnoresStepsOfTheSystemTime) {
  for (const int64_t step : {int64_t{-7200000}, int64_t{-20000}, int64_t{7200000}}) {
    SCOPED_TRACE(step);
    core::ClockSteps::reset();
    events.downs.clear();
    auto bundle = Make({Turn("udp", false)});
    bundle->Initialize(true, {});
    registry.Kind("P2P")->GoUp();
    registry.Kind("ATCP")->SetConnecting(false, 0);
    registry.Kind("RELAY")->SetConnecting(true, core::steadyMs() - 10000);
    core::ClockSteps::stepWall(step);
    registry.Kind("P2P")->GoDown();
    EXPECT_TRUE(events.downs.empty()) << "a link 10 s into its set-up counted as failed";
    core::ClockSteps::advance(21000);
    registry.Kind("P2P")->GoDown();
    EXPECT_EQ(events.downs.size(), 1u) << "a link 31 s into its set-up kept the bundle";
  }
  core::ClockSteps::reset();
}

TEST_F(LinkBundleTest, CandidateReportsWhileTheLinkHoldsItsLock) {
  auto bundle = Make({Turn("udp", false)});
  bundle->SignalLocalCas.connect(&events, &Events::Cas);
  bundle->Initialize(true, {});
  events.casReports.clear();
  // Both links report from their own threads at once, each holding its candidate lock.
  std::thread p2p([&] { registry.Kind("P2P")->Gather("candidate p2p 1", false); });
  std::thread relay([&] { registry.Kind("RELAY")->Gather("candidate relay 1", false); });
  p2p.join();
  relay.join();
  registry.Kind("ATCP")->Gather("candidate atcp", true);
  registry.Kind("P2P")->Gather("candidate p2p 2", true);
  registry.Kind("RELAY")->Gather("candidate relay 2", true);
  ASSERT_EQ(events.casReports.size(), 5u);
  EXPECT_FALSE(events.casReports[3].done);
  const auto& last = events.casReports.back();
  EXPECT_TRUE(last.done);
  Json::Value cas;
  ASSERT_TRUE(Json::Reader().parse(last.cas, cas));
  EXPECT_NE(cas["P2P"].asString().find("candidate p2p 2"), std::string::npos);
  EXPECT_NE(cas["RELAY"].asString().find("candidate relay 1"), std::string::npos);
  Json::Value fpr;
  ASSERT_TRUE(Json::Reader().parse(last.fpr, fpr));
  EXPECT_EQ(fpr["P2P"].asString(), "sdp-P2P");
  EXPECT_EQ(fpr["RELAY"].asString(), "sdp-RELAY");
}

TEST_F(LinkBundleTest, ShutdownSilencesTheBundleAndDisconnectsLinks) {
  auto bundle = Make({});
  bundle->Initialize(true, {});
  int frames = 0;
  bundle->SetFrameReceivedCallback(
      [&](std::unique_ptr<skiffen::TapFrame>, V2LANLink&) { ++frames; });
  registry.Kind("P2P")->Receive({0x0A, 0x01, 2, 0x45});
  bundle->Shutdown();
  registry.Kind("P2P")->Receive({0x0A, 0x01, 2, 0x45});
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(events.ups.empty());
  EXPECT_EQ(registry.Kind("P2P")->disconnects, 1);
}

TEST_F(LinkBundleTest, StatsTotalThePrimaryAndInitializedSecondaries) {
  auto bundle = Make({Turn("udp", false)});
  bundle->Initialize(true, {});
  registry.Kind("P2P")->GoUp();
  Json::Value out(Json::objectValue);
  bundle->QueryStats(out);
  EXPECT_TRUE(out.isMember("secondary-RELAY"));
  EXPECT_EQ(out["bytesReceived"].asString(), "0");
  EXPECT_EQ(out["reliable"].asString(), "none");
  EXPECT_FALSE(out.isMember("speed"));
}

// A link that has gathered nothing yet travels in the peer's candidates as the text of a
// JSON null; the other side's link of that kind has no candidates to install from it, and an
// earlier real list of that kind stays.
TEST_F(LinkBundleTest, AKindThatGatheredNothingYetHandsNoCandidatesToThePeersLink) {
  auto offering = Make({Turn("udp", false)});
  offering->Initialize(true, {});
  registry.Kind("P2P")->Gather("candidate p2p 1", true);
  const std::string cas = offering->GetLocalCandidates();
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(cas, parsed));
  ASSERT_EQ(parsed["RELAY"].asString(), "null\n");

  auto answering = Make({Turn("udp", false)}, false, cas, R"({"P2P": "sdp", "RELAY": "sdp"})");
  const auto& relay = answering->Links()[skiffen::kLinkRelay];
  EXPECT_EQ(relay->GetPeerDescriptor()->cas, "");
  answering->Initialize(false, {});
  answering->StartConnections();
  EXPECT_EQ(registry.Kind("RELAY")->remoteCandidates, "");
  EXPECT_NE(registry.Kind("P2P")->remoteCandidates.find("candidate p2p 1"), std::string::npos);
  EXPECT_EQ(answering->GetPeerCandidates().find("RELAY"), std::string::npos);

  answering->SetPeerCandidates(R"({"RELAY": "relay list"})");
  answering->SetPeerCandidates(R"({"RELAY": " null\n", "P2P": "null"})");
  EXPECT_EQ(relay->GetPeerDescriptor()->cas, "relay list");
  EXPECT_NE(answering->Links()[skiffen::kLinkP2P]->GetPeerDescriptor()->cas.find("candidate p2p 1"),
            std::string::npos);
}

class LinkBundleP2PFailsTest : public LinkBundleTest {
 protected:
  LinkBundleP2PFailsTest() { fail = {"P2P"}; }
};

TEST_F(LinkBundleP2PFailsTest, OneFailedKindIsOnlyLogged) {
  auto bundle = Make({Turn("udp", false)});
  EXPECT_FALSE(bundle->Links()[0]);
  EXPECT_TRUE(bundle->Links()[1]);
}

// --- Link quality: echo-test evaluation, dead links, reliable link, statistics ----------

class LinkQualityTest : public LinkBundleTest {
 protected:
  // A bundle with P2P and RELAY up, P2P active.
  void SetUp() override {
    LinkBundleTest::SetUp();
    skiffen::Tunables::TestNumMessagesThroughput.Set(4);
    skiffen::Tunables::TestNumMessagesLatency.Set(4);
    bundle = Make({Turn("udp", false)});
    bundle->Initialize(true, {});
    registry.Kind("P2P")->GoUp();
    registry.Kind("RELAY")->GoUp();
  }

  // One echo-test cycle; rtt[k] < 0: kind k answers nothing.
  void Cycle(int64_t p2pMs, int64_t relayMs) {
    const uint64_t now = skiffen::linktest::NowMs();
    for (const auto& m : bundle->GenerateTestData()) {
      const int64_t rtt = m.kind == 0 ? p2pMs : relayMs;
      if (rtt < 0) continue;
      EXPECT_TRUE(bundle->RecordTestReply({m.id, m.kind, now - static_cast<uint64_t>(rtt)}));
    }
    bundle->TestDone();
  }
  std::string Active() const {
    return bundle->ActiveLink() ? bundle->ActiveLink()->Name() : std::string("none");
  }

  std::unique_ptr<V2LANLink> bundle;
};

TEST_F(LinkQualityTest, AFasterLinkTakesOverOnlyAfterThePreferenceTurns) {
  Cycle(1, 1);  // equal links: the lower kind keeps winning (tie break)
  Cycle(1, 1);
  EXPECT_EQ(Active(), "P2P");
  EXPECT_EQ(events.changes, 0);
  // From the saturated preference, the third lost comparison in a row turns it.
  Cycle(160, 1);
  Cycle(160, 1);
  EXPECT_EQ(Active(), "P2P");
  Cycle(160, 1);
  EXPECT_EQ(Active(), "RELAY");
  EXPECT_EQ(events.changes, 1);
  Cycle(160, 1);  // the preference stays at its bound
  EXPECT_EQ(Active(), "RELAY");
  EXPECT_EQ(bundle->TestState().linkPreference()[0], -2);
  // Back once P2P is as good again: two wins bring the counter back to zero, which already
  // favours the lower kind.
  Cycle(1, 1);
  EXPECT_EQ(Active(), "RELAY");
  Cycle(1, 1);
  EXPECT_EQ(Active(), "P2P");
  EXPECT_EQ(events.changes, 2);
  EXPECT_TRUE(events.downs.empty());
}

// However much better the TCP kind measures, it takes the traffic only while no UDP kind works:
// a silent direct link hands over to it, and takes the traffic back once it answers again.
TEST_F(LinkBundleTest, TheTcpKindNeverTakesTheTrafficFromAWorkingUdpKind) {
  auto bundle = Make({Turn("tcp", false)});
  bundle->Initialize(true, {});
  registry.Kind("P2P")->GoUp();
  registry.Kind("ATCP")->GoUp(false);
  auto cycle = [&](int64_t p2pMs, int64_t atcpMs) {
    const uint64_t now = skiffen::linktest::NowMs();
    for (const auto& m : bundle->GenerateTestData()) {
      const int64_t rtt = m.kind == skiffen::kLinkP2P ? p2pMs : atcpMs;
      if (rtt < 0) continue;
      EXPECT_TRUE(bundle->RecordTestReply({m.id, m.kind, now - static_cast<uint64_t>(rtt)}));
    }
    bundle->TestDone();
    return bundle->ActiveLink() ? bundle->ActiveLink()->Name() : std::string("none");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cycle(160, 1), "P2P") << "cycle " << i;
  EXPECT_EQ(events.changes, 0);
  cycle(-1, 1);
  EXPECT_EQ(cycle(-1, 1), "ATCP");  // the direct link answers nothing: found dead
  EXPECT_EQ(cycle(160, 1), "P2P");  // it answers again
  EXPECT_TRUE(events.downs.empty());
}

// A round trip counts on one clock that the system time does not move: echo replies that come
// back after a step of the system time, back or forward by hours, are answers with their real
// times, and no link is found dead for them.
TEST_F(LinkQualityTest, StepsOfTheSystemTimeBetweenEchoAndReplyCostNoLink) {
  for (const int64_t step : {int64_t{-7200000}, int64_t{7200000}, int64_t{-1000}}) {
    SCOPED_TRACE(step);
    for (int cycle = 0; cycle < 3; ++cycle) {
      core::ClockSteps::reset();
      const uint64_t sent = skiffen::linktest::NowMs();
      const auto plan = bundle->GenerateTestData();
      core::ClockSteps::stepWall(step);
      for (const auto& m : plan) EXPECT_TRUE(bundle->RecordTestReply({m.id, m.kind, sent - 5}));
      bundle->TestDone();
    }
    EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Active(), "P2P");
    Json::Value stats = bundle->TestResultsJson(0, true);
    EXPECT_LT(stats["latencyMax"].asUInt64(), 1000u) << stats;
  }
  EXPECT_TRUE(events.downs.empty());
  core::ClockSteps::reset();
}

TEST_F(LinkQualityTest, ASilentLinkIsDownAfterTwoCyclesWithoutLosingThePeer) {
  Cycle(-1, 1);
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1}));
  Cycle(-1, 1);
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{1}));
  EXPECT_EQ(Active(), "RELAY");
  EXPECT_TRUE(bundle->IsActiveLinkUp());
  EXPECT_TRUE(events.downs.empty());
  // Still tested while its transport says it is up: silence keeps it out, an answer (its
  // path came back) brings it back, and then the comparisons decide.
  Cycle(-1, 1);
  Cycle(-1, 1);
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{1}));
  Cycle(1, 1);
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(events.downs.empty());
  // Its transport reporting it up again brings it back as well.
  Cycle(-1, 1);
  Cycle(-1, 1);
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{1}));
  registry.Kind("P2P")->GoUp();
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1}));
}

// A link's first test is one line for a person, with each kind's latency and throughput in
// their units and the kind that carries the traffic; the tests every minute after it, and
// the raw figures, stay at debug.
TEST_F(LinkQualityTest, TheFirstTestIsOneSentenceWithUnitsAndTheOthersAreDebug) {
  skiffen::test::LogCapture log;
  Cycle(10, 30);
  Cycle(10, 30);
  Cycle(10, 30);
  std::vector<std::string> person;
  for (const auto& line : log.Lines()) {
    if (line.level >= spdlog::level::info) person.push_back(line.text);
  }
  ASSERT_EQ(person.size(), 1u) << log.All();
  const std::regex sentence(
      "^Link test to .*: direct 1[0-9] ms, [0-9]+ kB/s; relayed 3[0-9] ms, [0-9]+ kB/s; "
      "traffic goes direct$");
  EXPECT_TRUE(std::regex_search(person.front(), sentence)) << person.front();
  // The later tests and the raw figures are still there for a developer.
  EXPECT_NE(log.All().find("throughput:"), std::string::npos) << log.All();
}

TEST_F(LinkQualityTest, APeerSilentOnEveryLinkIsReportedDown) {
  registry.Kind("ATCP")->SetConnecting(false, 0);  // nothing else keeps the peer reachable
  Cycle(-1, -1);
  EXPECT_TRUE(events.downs.empty());
  Cycle(-1, -1);
  EXPECT_EQ(events.downs, (std::vector<std::string>{"link-1"}));
  EXPECT_FALSE(bundle->IsActiveLinkUp());
}

TEST_F(LinkQualityTest, SocketTestsChooseAndClearTheReliableLink) {
  using Result = V2LANLink::TcpTestResult;
  Json::Value out(Json::objectValue);
  bundle->SetTcpTestResults({Result{true, 50, 40}, Result{true, 100, 2}, Result{}});
  bundle->QueryStats(out);
  EXPECT_EQ(out["reliable"].asString(), "RELAY");
  // One success is no comparison: the reliable link is cleared.
  bundle->SetTcpTestResults({Result{true, 50, 40}, Result{false, 0, 0}, Result{}});
  out = Json::Value(Json::objectValue);
  bundle->QueryStats(out);
  EXPECT_EQ(out["reliable"].asString(), "none");
}

TEST_F(LinkQualityTest, StatisticsCarryTheLastFiguresOfEachConnectedKind) {
  Cycle(10, 20);
  Json::Value out(Json::objectValue);
  bundle->QueryStats(out);
  ASSERT_TRUE(out["speed"].isObject()) << out.toStyledString();
  const Json::Value& speed = out["speed"];
  EXPECT_GT(speed["ts"].asUInt64(), 0u);
  EXPECT_TRUE(speed["P2P"]["primary"].asBool());  // the active link's figures in full
  EXPECT_EQ(speed["P2P"]["latency"]["numTests"].asInt(), 4);
  EXPECT_GE(speed["P2P"]["latencyAvg"].asUInt64(), 10u);
  EXPECT_FALSE(speed["RELAY"].isMember("primary"));
  EXPECT_GE(speed["RELAY"]["latencyAvg"].asUInt64(), 20u);
  EXPECT_DOUBLE_EQ(speed["RELAY"]["latencySuccessRate"].asDouble(), 1.0);
  EXPECT_FALSE(speed.isMember("ATCP"));
}

TEST_F(LinkQualityTest, RepliesOutsideAnOpenCycleAreNotRecorded) {
  const uint64_t now = skiffen::linktest::NowMs();
  EXPECT_FALSE(bundle->RecordTestReply({0, 0, now}));
  const auto plan = bundle->GenerateTestData();
  ASSERT_FALSE(plan.empty());
  EXPECT_FALSE(bundle->RecordTestReply({plan[0].id, 3, now}));  // no such kind
  bundle->TestDone();
  EXPECT_FALSE(bundle->RecordTestReply({plan[0].id, 0, now}));  // cycle closed
}

// --- The bundle with its real ICE and TCP links (nothing initialized, no network) ----------

std::unique_ptr<V2LANLink> RealRelayBundle(const std::string& cas) {
  auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
  vlink->uid = "link-real";
  vlink->turnOnly = true;
  vlink->turnServers = {Turn("udp", false)};
  auto peer = std::make_unique<skiffen::PeerDescriptor>();
  peer->cas = cas;
  return std::make_unique<V2LANLink>(std::move(vlink), std::move(peer));
}

std::vector<skiffen::test::LogCapture::Line> Errors(const skiffen::test::LogCapture& log) {
  std::vector<skiffen::test::LogCapture::Line> errors;
  for (const auto& line : log.Lines()) {
    if (line.level >= spdlog::level::err) errors.push_back(line);
  }
  return errors;
}

// A peer whose relay link had gathered nothing when it answered is no fault of the relay link
// here: nothing is installed and nothing is logged as an error.
TEST(LinkBundleRealLinks, ARelayKindWithoutCandidatesYetStartsQuietly) {
  skiffen::test::LogCapture log;
  auto bundle = RealRelayBundle(R"({"RELAY": "null\n"})");
  bundle->StartConnections();
  bundle->SetPeerCandidates(R"({"RELAY": "null\n", "ATCP": "null\n"})");
  bundle->StartConnections();
  EXPECT_TRUE(Errors(log).empty()) << log.All();
  bundle->Shutdown();
}

// A candidate list that really is not JSON fails the relay kind with one log line that names
// the path, the peer and the reason, so that a search of the log file finds it with its time.
// One kind failing is not the link failing: the line is at information.
TEST(LinkBundleRealLinks, ACandidateListThatIsNotJsonIsOneLineNamingPathAndReason) {
  skiffen::test::LogCapture log;
  auto bundle = RealRelayBundle(R"({"RELAY": "{not json"})");
  bundle->StartConnections();
  EXPECT_TRUE(Errors(log).empty()) << log.All();
  std::vector<std::string> person;
  for (const auto& line : log.Lines()) {
    if (line.level >= spdlog::level::info) person.push_back(line.text);
  }
  ASSERT_EQ(person.size(), 1u) << log.All();
  const std::string& text = person.front();
  EXPECT_NE(text.find("The relayed path to "), std::string::npos) << text;
  EXPECT_NE(text.find("RELAY the peer's candidate list is not JSON"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  bundle->Shutdown();
}

}  // namespace
