// The tunnel's link-test cycle over fake links: echo frames on every connected link, replies
// recorded, a silent link found dead without losing the peer, links coming up while others are
// tested, echoes sent back on the kind they came on, and the echo server on the tunnel's own
// address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "engine/links/link_test_state.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "support/engine/engine_fakes.h"
#include "support/runtime/test_modules.h"

using skiffen::BasicTunnel;
using skiffen::TapFrame;

namespace {

constexpr const char* kTunnelIp = "127.0.0.9";

uint16_t FreeQualityPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kTunnelIp, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// A peer whose echoes come back some time after the request, from a thread of its own, as over
// a real path. Stop drops what is still pending; Add after Stop drops the echo.
class LatePeer {
 public:
  ~LatePeer() { Stop(); }
  void Start(std::chrono::milliseconds delay) {
    this->delay = delay;
    thread = std::thread([this] { Run(); });
  }
  void Add(testsupport::FakeLink* link, std::vector<uint8_t> echo) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || !thread.joinable()) return;
    pending.push_back({std::chrono::steady_clock::now() + delay, link, std::move(echo)});
    wake.notify_one();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      pending.clear();
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }
  bool Running() const { return thread.joinable(); }

 private:
  struct Echo {
    std::chrono::steady_clock::time_point due;
    testsupport::FakeLink* link;
    std::vector<uint8_t> bytes;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
      if (pending.empty()) {
        wake.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < pending.front().due) {
        wake.wait_until(lock, pending.front().due);
        continue;
      }
      Echo echo = std::move(pending.front());
      pending.pop_front();
      // Delivered without the lock: the tunnel may send the next request meanwhile.
      lock.unlock();
      echo.link->Receive(echo.bytes);
      lock.lock();
    }
  }
  std::chrono::milliseconds delay{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Echo> pending;
  bool stopped = false;
  std::thread thread;
};

class TunnelQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using skiffen::Tunables;
    Tunables::TestIntervalMilli.Set(200);
    Tunables::TestWaitTime.Set(100);
    Tunables::TestNumMessagesThroughput.Set(3);
    Tunables::TestNumMessagesLatency.Set(3);
    // No socket tests: they would connect to the peer's overlay address from this host.
    Tunables::LinkTestNumMessagesThroughput.Set(0);
    Tunables::LinkTestNumMessagesLatency.Set(0);
    Tunables::LinkTestPort.Set(FreeQualityPort());
    registry.Install();
    auto tap = std::make_unique<testsupport::FakeTapDev>();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "tunnel-q";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    tunnel->SetTransmit([this](skiffen::VirtualLink& link, TapFrame& frame) {
      std::vector<uint8_t> bytes(frame.ioBuffer, frame.ioBuffer + frame.bytesToTransfer);
      {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({link.Name(), bytes});
      }
      // The peer: echoes test requests on the links that pass traffic.
      if (bytes.size() >= 3 && bytes[0] == 0x02 && bytes[1] == 0x01 &&
          !(dropP2P && link.Name() == "P2P")) {
        bytes[0] = 0x03;
        auto& fake = static_cast<testsupport::FakeLink&>(link);
        if (latePeer.Running()) {
          latePeer.Add(&fake, std::move(bytes));
        } else {
          fake.Receive(bytes);
        }
      }
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-q";
    tapDescriptor->ip4 = kTunnelIp;
    tapDescriptor->ip4PrefixLen = 24;
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
  }
  void TearDown() override {
    // Echoes still on their way would reach a tunnel being destroyed.
    latePeer.Stop();
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  // A peer with P2P and RELAY up (P2P active); only ATCP stays down.
  std::shared_ptr<skiffen::V2LANLink> AddPeer(const std::string& vip4 = "10.0.0.2",
                                              const std::string& linkId = "link-q") {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = linkId;
    skiffen::TurnDescriptor turn;
    turn.address = "192.0.2.1:3478";
    turn.transport = "udp";
    vlink->turnServers.push_back(turn);
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = vip4;
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    registry.Kind("ATCP")->SetConnecting(false, 0);
    registry.Kind("P2P")->GoUp();
    registry.Kind("RELAY")->GoUp();
    return tunnel->Peers().Find(linkId);
  }

  // A link-test request from the peer on its P2P link, as its echo test begins: its socket
  // tests may follow.
  void AnnounceTest() {
    std::unique_ptr<TapFrame> request;
    BasicTunnel::BuildTestFrame(request, 2, 1, 0, 64);
    registry.Kind("P2P")->Receive(std::vector<uint8_t>(request->data, request->data + 64));
  }

  // Whether the last test cycle of the link heard every latency echo on P2P and RELAY.
  bool LastCycleAnswered(const std::string& linkId) {
    Json::Value stats(Json::objectValue);
    tunnel->QueryLinkStats(linkId, stats);
    return stats["Stats"]["speed"]["RELAY"]["latencySuccessRate"].asDouble() == 1.0 &&
           stats["Stats"]["speed"]["P2P"]["latencySuccessRate"].asDouble() == 1.0;
  }

  std::vector<std::pair<std::string, std::vector<uint8_t>>> Sent() {
    std::lock_guard<std::mutex> lock(sentMutex);
    return sent;
  }

  std::atomic<bool> dropP2P{false};
  // Started by a test: echoes then come back late, from its thread.
  LatePeer latePeer;
  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  std::unique_ptr<BasicTunnel> tunnel;
  std::mutex sentMutex;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
};

TEST_F(TunnelQualityTest, EveryConnectedLinkIsTestedAndTheFiguresReachTheStatistics) {
  auto bundle = AddPeer();
  ASSERT_TRUE(orvane::test::eventually([&] {
    Json::Value stats(Json::objectValue);
    tunnel->QueryLinkStats("link-q", stats);
    return stats["Stats"]["speed"]["RELAY"]["latencySuccessRate"].asDouble() == 1.0 &&
           stats["Stats"]["speed"]["P2P"]["latencySuccessRate"].asDouble() == 1.0;
  }));
  // Requests went out on both kinds, each carrying its own kind, zero padding after the
  // fields.
  bool p2p = false, relay = false;
  for (const auto& [name, bytes] : Sent()) {
    if (bytes[0] != 0x02) continue;
    const auto payload = skiffen::linktest::ReadFrame(bytes.data(), bytes.size());
    ASSERT_TRUE(payload);
    EXPECT_EQ(skiffen::LinkKindName(payload->kind), name);
    for (size_t i = skiffen::linktest::kMinFrame; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0);
    (name == "P2P" ? p2p : relay) = true;
  }
  EXPECT_TRUE(p2p && relay);
}

TEST_F(TunnelQualityTest, ALinkThatStopsAnsweringIsTakenOutAndThePeerStaysUp) {
  auto bundle = AddPeer();
  dropP2P = true;
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return bundle->ConnectedLinkKinds() == std::vector<int32_t>{1}; }));
  EXPECT_EQ(bundle->ActiveLink()->Name(), "RELAY");
  Json::Value stats(Json::objectValue);
  tunnel->QueryLinkStats("link-q", stats);
  EXPECT_EQ(stats["Status"].asString(), "ONLINE");
  for (const auto& e : controller.Commands("LinkStateChange")) {
    EXPECT_NE(e["ORVANE"]["Request"]["Data"].asString(), "LINK_STATE_DOWN");
  }
}

// Other links coming up (each asks for a test cycle at once) while a link's echoes are on
// their way must not cut the wait for them: a cycle judged before its echoes could arrive
// counts as failed, and two such cycles in a row take a working link out.
TEST_F(TunnelQualityTest, LinksComingUpWhileOthersAreTestedDoNotMakeThemLookDead) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);  // only the cycles that link-ups ask for
  skiffen::Tunables::TestWaitTime.Set(10000);        // far longer than the echoes take
  latePeer.Start(std::chrono::milliseconds(150));
  std::vector<std::shared_ptr<skiffen::V2LANLink>> bundles;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("link-" + std::to_string(i));
    bundles.push_back(AddPeer("10.0.0." + std::to_string(2 + i), ids.back()));
  }
  // More links come up elsewhere, every 10 ms, until the first echoes are well on their way.
  for (int i = 0; i < 30; ++i) {
    tunnel->OnTestRequest("elsewhere");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& id : ids) {
    EXPECT_TRUE(
        orvane::test::eventually([&] { return LastCycleAnswered(id); }, std::chrono::seconds(20)))
        << id;
  }
  for (size_t i = 0; i < bundles.size(); ++i) {
    EXPECT_EQ(bundles[i]->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1})) << ids[i];
  }
  for (const auto& e : controller.Commands("LinkStateChange")) {
    EXPECT_NE(e["ORVANE"]["Request"]["Data"].asString(), "LINK_STATE_DOWN");
  }
}

// A cycle goes on to the next link as soon as every echo is back, not after the whole wait:
// a link that comes up is tested at once even behind others.
TEST_F(TunnelQualityTest, ACycleMovesOnOnceEveryEchoIsBack) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);
  skiffen::Tunables::TestWaitTime.Set(600000);
  latePeer.Start(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    const std::string id = "link-" + std::to_string(i);
    AddPeer("10.0.0." + std::to_string(2 + i), id);
    EXPECT_TRUE(
        orvane::test::eventually([&] { return LastCycleAnswered(id); }, std::chrono::seconds(20)))
        << id;
  }
}

TEST_F(TunnelQualityTest, AnEchoGoesBackOnTheKindItWasSentOn) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);
  skiffen::Tunables::TestNumMessagesThroughput.Set(0);  // no echo test of our own
  skiffen::Tunables::TestNumMessagesLatency.Set(0);
  AddPeer();
  struct Case {
    int32_t kind;
    const char* expectedLink;
  };
  // ATCP is not up here: its echo takes the active link.
  for (const Case& c : {Case{1, "RELAY"}, Case{0, "P2P"}, Case{2, "P2P"}}) {
    std::unique_ptr<TapFrame> request;
    BasicTunnel::BuildTestFrame(request, 2, 77, c.kind, 64);
    const size_t before = Sent().size();
    registry.Kind("P2P")->Receive(std::vector<uint8_t>(request->data, request->data + 64));
    ASSERT_TRUE(orvane::test::eventually([&] { return Sent().size() == before + 1; })) << c.kind;
    const auto reply = Sent().back();
    EXPECT_EQ(reply.first, c.expectedLink) << c.kind;
    EXPECT_EQ(reply.second[0], 0x03);
    EXPECT_TRUE(std::equal(reply.second.begin() + 3, reply.second.end(), request->data + 3));
  }
}

// A peer's test frames are echoed up to what its tests need (three whole cycles at once, the
// cycle counted as at least 64 frames here); those past that are refused without an echo.
TEST_F(TunnelQualityTest, APeersTestFramesPastItsAllowanceAreNotEchoed) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);
  skiffen::Tunables::TestWaitTime.Set(600000);  // next to nothing refills during the test
  skiffen::Tunables::TestNumMessagesThroughput.Set(0);
  skiffen::Tunables::TestNumMessagesLatency.Set(0);
  AddPeer();
  const auto echoes = [this] {
    size_t count = 0;
    for (const auto& frame : Sent()) count += frame.second[0] == 0x03 ? 1 : 0;
    return count;
  };
  const auto send = [this](int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<TapFrame> request;
      BasicTunnel::BuildTestFrame(request, 2, 100 + i, 0, 64);
      registry.Kind("P2P")->Receive(std::vector<uint8_t>(request->data, request->data + 64));
    }
  };
  constexpr size_t kAllowance = 3 * skiffen::TestAnnouncementRate::kMinCycleFrames;
  // In small batches, each echoed before the next, so that no queue bound drops one.
  for (size_t sent = 0; sent < kAllowance; sent += 16) {
    send(16);
    ASSERT_TRUE(orvane::test::eventually([&] { return echoes() == sent + 16; })) << echoes();
  }
  send(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(echoes(), kAllowance + 2);
}

// The server answers a peer whose link tests its test frames announced, and nobody else:
// here the peer is the tunnel's own address, reached from the host.
TEST_F(TunnelQualityTest, TheEchoServerAnswersOnTheTunnelsOwnAddressOnceAPeersTestIsAnnounced) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);
  ASSERT_TRUE(orvane::test::eventually([&] { return tunnel->EchoServerRunning(); }));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(skiffen::Tunables::LinkTestPort);
  inet_pton(AF_INET, kTunnelIp, &a.sin_addr);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // From the peer's address, as a peer's test comes.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, kTunnelIp, &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  const char text[] = "ping";
  char back[16] = {};
  // Nobody's test is expected yet.
  ASSERT_EQ(sendto(fd, text, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 4);
  EXPECT_EQ(recv(fd, back, sizeof(back), 0), -1);
  AddPeer(kTunnelIp);
  AnnounceTest();
  ASSERT_EQ(sendto(fd, text, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 4);
  EXPECT_EQ(recv(fd, back, sizeof(back), 0), 4);
  EXPECT_EQ(std::string(back, 4), "ping");
  close(fd);
}

// The socket tests reach the peer's overlay address from the host here (the fake adapter
// carries nothing), so the peer is the tunnel's own address and its own echo server.
TEST_F(TunnelQualityTest, SocketTestsOfEveryConnectedKindChooseTheReliableLink) {
  skiffen::Tunables::LinkTestNumMessagesThroughput.Set(10);
  skiffen::Tunables::LinkTestNumMessagesLatency.Set(10);
  skiffen::Tunables::LinkTestNumMessagesIgnore.Set(2);
  skiffen::Tunables::LinkTestWaitTime.Set(3000);
  ASSERT_TRUE(orvane::test::eventually([&] { return tunnel->EchoServerRunning(); }));
  AddPeer(kTunnelIp);
  AnnounceTest();
  Json::Value stats(Json::objectValue);
  ASSERT_TRUE(orvane::test::eventually([&] {
    stats = Json::Value(Json::objectValue);
    tunnel->QueryLinkStats("link-q", stats);
    return stats["Stats"]["reliable"].asString() != "none";
  })) << stats.toStyledString();
  const std::string reliable = stats["Stats"]["reliable"].asString();
  EXPECT_TRUE(reliable == "P2P" || reliable == "RELAY") << reliable;
}

TEST_F(TunnelQualityTest, ASocketTestThatNeverReportsTimesOutAndTheNextKindIsStillTested) {
  skiffen::Tunables::TestIntervalMilli.Set(600000);  // one cycle
  skiffen::Tunables::LinkTestNumMessagesThroughput.Set(10);
  skiffen::Tunables::LinkTestNumMessagesLatency.Set(10);
  skiffen::Tunables::LinkTestWaitTime.Set(300);
  // A peer whose connections are taken (by the backlog) but never answered.
  const char* silent = "127.0.0.10";
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(skiffen::Tunables::LinkTestPort);
  inet_pton(AF_INET, silent, &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  auto bundle = AddPeer(silent);
  // Once for P2P, once for RELAY; each test gives up after the wait and the cycle goes on.
  int connections = 0;
  EXPECT_TRUE(orvane::test::eventually([&] {
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) {
      ++connections;
      close(fd);
    }
    return connections >= 2;
  }));
  Json::Value stats(Json::objectValue);
  tunnel->QueryLinkStats("link-q", stats);
  EXPECT_EQ(stats["Stats"]["reliable"].asString(), "none");
  EXPECT_EQ(bundle->ConnectedLinkKinds(), (std::vector<int32_t>{0, 1}));
  close(listener);
}

}  // namespace
