// Two ATCP links in two network namespaces joined by a veth pair, meeting through Debian's
// coturn (long-term credentials, TCP relaying) with their session descriptions exchanged by
// the test as the link bundles would: TLS comes up, frames cross intact both ways, the
// allocation is refreshed and released, a dead relay takes the links down, and so does a dead
// way to the relay under traffic, at the end of the short window.
#include "engine/links/virtual_link_tcp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/tunables.h"
#include "support/coturn.h"
#include "support/engine/link_traffic.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/thread_wakeups.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

constexpr const char* kTcpAddressA = "10.78.0.1";
constexpr const char* kTcpAddressB = "10.78.0.2";
constexpr const char* kTcpTurnAddress = "10.78.0.3";  // a second address of A's end
constexpr uint32_t kTcpPayload = 1000;

// Threads of the process; with `prefix`, only those whose name starts with it.
size_t ThreadCount(const std::string& prefix = "") {
  size_t count = 0;
  for (const auto& name : testsupport::ThreadNames()) {
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// One side: its link, what its signals told, and the frames it received in order.
class TcpSide : public sigslot::has_slots<> {
 public:
  TcpSide(const NetNs& ns, bool controlling, uint8_t direction)
      : ns(ns), controlling(controlling), direction(direction) {
    descriptor = std::make_shared<VlinkDescriptor>();
    descriptor->uid = "ATCP";
    peer = std::make_shared<PeerDescriptor>();
    link = std::make_shared<VirtualLinkTcp>(descriptor, peer);
    link->frameReceivedCallback = [this](std::unique_ptr<TapFrame> frame, VirtualLink&) {
      OnFrame(std::move(frame));
    };
    link->SignalLinkUp.connect(this, &TcpSide::OnUp);
    link->SignalLinkDown.connect(this, &TcpSide::OnDown);
  }
  ~TcpSide() override {
    disconnect_all();
    ns.runOnThread([&] { link.reset(); });
  }

  void OnUp(const std::string&, bool isDirect, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    upCount++;
    direct = isDirect;
    upAddress = address;
    cv.notify_all();
  }
  void OnDown(const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    downCount++;
    cv.notify_all();
  }
  void OnFrame(std::unique_ptr<TapFrame> frame) {
    uint32_t seq = 0;
    std::lock_guard<std::mutex> lock(mutex);
    testsupport::CheckSequencedFrame(*frame, kTcpPayload, direction, nextSeq, seq) ? nextSeq++
                                                                                   : corrupt++;
    cv.notify_all();
  }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  // Sends frames numbered from..to-1 to `receiver`, never more than `window` ahead of what it
  // has received, and waiting while the link's queue is full (a frame given to a full link is
  // dropped by design). The window keeps the relay's buffers from filling both ways at once,
  // which stalls coturn 4.6's relay-to-relay forwarding.
  void send(uint32_t from, uint32_t to, TcpSide& receiver, uint32_t window = 64) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (uint32_t seq = from; seq < to && link->IsUp(); ++seq) {
      receiver.waitFor([&] { return receiver.nextSeq + window > seq || receiver.corrupt > 0; },
                       10s);
      while (!link->IsWritable() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
      }
      TapFrame frame;
      testsupport::BuildSequencedFrame(frame, kTcpPayload, seq, receiver.direction);
      link->Transmit(frame);
    }
  }

  const NetNs& ns;
  const bool controlling;
  const uint8_t direction;
  std::shared_ptr<VlinkDescriptor> descriptor;
  std::shared_ptr<PeerDescriptor> peer;
  std::shared_ptr<VirtualLinkTcp> link;
  std::mutex mutex;
  std::condition_variable cv;
  int upCount = 0;
  int downCount = 0;
  bool direct = true;
  std::string upAddress;
  uint32_t nextSeq = 0;
  uint32_t corrupt = 0;
};

class VirtualLinkTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baselineThreads = ThreadCount();
    nsA = std::make_unique<NetNs>("h8a");
    nsB = std::make_unique<NetNs>("h8b");
    veth = std::make_unique<testsupport::VethPair>(*nsA, "h8va", std::string(kTcpAddressA) + "/24",
                                                   *nsB, "h8vb", std::string(kTcpAddressB) + "/24");
    nsA->check(
        {NetNs::ipTool(), "addr", "add", std::string(kTcpTurnAddress) + "/24", "dev", "h8va"});
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50000);
    spdlog::default_logger()->sinks().push_back(ring);
    // The links' steps with the relay are logged at debug.
    previousLevel = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (coturn && stopped) coturn->signal(SIGCONT);
    coturn.reset();
    veth.reset();
    nsA.reset();
    nsB.reset();
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    spdlog::default_logger()->set_level(previousLevel);
    Tunables::ResetDefaults();
    TurnTcpSession::RefreshMarginMilli.Reset();
  }

  void startCoturn() {
    options.listenAddress = kTcpTurnAddress;
    options.allowTcpRelay = true;
    options.netns = nsA.get();
    coturn = std::make_unique<testsupport::Coturn>(options);
  }
  void makeSides(const std::string& password = "") {
    a = std::make_unique<TcpSide>(*nsA, true, 0xA1);
    b = std::make_unique<TcpSide>(*nsB, false, 0xB2);
    for (TcpSide* side : {a.get(), b.get()}) {
      TurnDescriptor udp;  // never tried by this kind of link
      udp.address = coturn->address();
      udp.transport = "udp";
      side->descriptor->turnServers.push_back(udp);
      TurnDescriptor tcp;
      tcp.address = coturn->address();
      tcp.user = options.user;
      tcp.password = password.empty() ? options.password : password;
      tcp.transport = "tcp";
      side->descriptor->turnServers.push_back(tcp);
    }
  }
  // The exchange that two link bundles run through the controller.
  void connect() {
    nsA->runOnThread([&] { a->link->Initialize(true, {}); });
    b->peer->fingerprint = a->link->LocalSdp();
    nsB->runOnThread([&] { b->link->Initialize(false, {}); });
    // B's description travels through the controller before A connects; meanwhile B has
    // created its permission, without which the relay refuses A's connection.
    std::this_thread::sleep_for(500ms);
    a->peer->fingerprint = b->link->LocalSdp();
    nsA->runOnThread([&] { a->link->SetupRemoteICE(); });
    ASSERT_TRUE(a->waitFor([&] { return a->upCount > 0; })) << "A never came up\n" << log();
    ASSERT_TRUE(b->waitFor([&] { return b->upCount > 0; })) << "B never came up\n" << log();
  }
  void carryFrames(uint32_t from, uint32_t to) {
    std::thread fromA([&] { a->send(from, to, *b); });
    std::thread fromB([&] { b->send(from, to, *a); });
    fromA.join();
    fromB.join();
    EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == to || a->corrupt > 0; }, 30s));
    EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == to || b->corrupt > 0; }, 30s));
    EXPECT_EQ(a->nextSeq, to) << "frames B->A received in order and intact";
    EXPECT_EQ(b->nextSeq, to) << "frames A->B received in order and intact";
    EXPECT_EQ(a->corrupt + b->corrupt, 0u);
  }
  std::string log() const {
    std::string text;
    for (const auto& line : ring->last_formatted()) text += line;
    return text;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    const std::string all = log();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  size_t baselineThreads = 0;
  std::unique_ptr<NetNs> nsA, nsB;
  std::unique_ptr<testsupport::VethPair> veth;
  testsupport::Coturn::Options options;
  std::unique_ptr<testsupport::Coturn> coturn;
  bool stopped = false;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  spdlog::level::level_enum previousLevel = spdlog::level::info;
  std::unique_ptr<TcpSide> a, b;
};

TEST_F(VirtualLinkTcpTest, LinksMeetThroughCoturnCarryTenThousandFramesEachWayAndDeallocate) {
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_FALSE(a->direct);
  EXPECT_EQ(a->upAddress, kTcpTurnAddress) << "this side's relayed address";
  const std::string sdpA = a->link->LocalSdp();
  EXPECT_NE(sdpA.find("a=candidate:1 1 UDP 505413887 10.78.0.3 "), std::string::npos) << sdpA;
  EXPECT_NE(sdpA.find("a=fingerprint:sha-256 " + a->link->Channel().Fingerprint()),
            std::string::npos);
  EXPECT_EQ(b->link->Channel().PeerFingerprint(), a->link->Channel().Fingerprint());
  EXPECT_EQ(ntohs(b->link->Turn().PeerRelayedAddress().sin_port), a->link->Turn().RelayedPort());
  EXPECT_EQ(log().find(options.password), std::string::npos) << "TURN password logged";

  carryFrames(0, 10000);

  Json::Value stats;
  a->link->GetStats(stats);
  EXPECT_EQ(stats["DTLSState"].asString(), "Connected");
  EXPECT_EQ(stats["NiceState"].asString(), "ready");
  EXPECT_EQ(stats["candidateType"].asString(), "relay");
  EXPECT_EQ(stats["protocol"].asString(), "tcp");
  EXPECT_EQ(stats["ip"].asString(), kTcpTurnAddress);
  EXPECT_GE(std::stoull(stats["bytesSent"].asString()), 10000ull * kTcpPayload);
  EXPECT_GE(std::stoull(stats["bytesReceived"].asString()), 10000ull * kTcpPayload);

  // Disconnect releases the allocation: the server answers the Refresh of lifetime 0.
  const auto begin = std::chrono::steady_clock::now();
  nsA->runOnThread([&] { a->link->Disconnect(); });
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(a->link->Turn().Lifetime(), 0u) << log();
  EXPECT_NE(log().find("ATCP start disconnecting process"), std::string::npos);
  EXPECT_EQ(log().find("ATCP Error: no valid response to disconnect request"), std::string::npos);
  EXPECT_EQ(a->downCount, 0) << "Disconnect itself emits no signal";
  a->link->Disconnect();  // a second time does nothing
  // The peer's pipe ends with A's: B goes down.
  EXPECT_TRUE(b->waitFor([&] { return b->downCount > 0; }, 10s)) << log();
  a.reset();
  b.reset();
  EXPECT_EQ(ThreadCount("atcp-"), 0u) << "a receive or send thread was left behind";
#if !defined(__SANITIZE_THREAD__)  // the sanitizer starts a thread of its own
  EXPECT_EQ(ThreadCount(), baselineThreads) << "a link thread was left behind";
#endif
}

TEST_F(VirtualLinkTcpTest, AllocationIsRefreshedWhileFramesFlow) {
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  const uint32_t lifetime = a->link->Turn().Lifetime();
  ASSERT_GT(lifetime, 10u);
  // Refreshes due once fewer than lifetime - 1 s remain: one every few seconds.
  TurnTcpSession::RefreshMarginMilli.Set(lifetime * 1000 - 1000);
  orvane::test::eventually([&] { return count("HandleRefreshResponse") >= 4; }, 30s, 200ms);
  TurnTcpSession::RefreshMarginMilli.Reset();
  EXPECT_GE(count("HandleRefreshResponse"), 4u) << log();
  EXPECT_EQ(count("RecvThread exception"), 0u) << log();
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  carryFrames(0, 500);
}

TEST_F(VirtualLinkTcpTest, FrozenRelayTakesBothLinksDownWithinTheKeepAliveLimit) {
  Tunables::KeepAliveTimeout.Set(2);
  Tunables::KeepAliveRTT.Set(1);
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(0, 100);
  std::this_thread::sleep_for(4s);  // pings keep the quiet link up past its silence limit
  EXPECT_TRUE(a->link->IsUp()) << log();
  EXPECT_TRUE(b->link->IsUp()) << log();

  coturn->signal(SIGSTOP);  // sockets stay open, nothing moves any more
  stopped = true;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 15s));
  EXPECT_TRUE(b->waitFor([&] { return b->downCount > 0; }, 15s));
  // Silence limit 3 s, checked at least every 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  // The keep-alive says which of its limits ran out first: silence, or the peer's pings (a
  // late check on a loaded machine can find both run out).
  const std::string text = log();
  EXPECT_TRUE(text.find("did not receive anything for ") != std::string::npos ||
              text.find("did not receive ping for ") != std::string::npos)
      << text;
  EXPECT_EQ(a->link->State(), VirtualLinkTcp::kFailed);
  EXPECT_FALSE(a->link->IsConnecting());
}

TEST_F(VirtualLinkTcpTest, ABacklogOnceWrittenLeavesAtMostTwoBatchesOfBuffersKept) {
  // A long queue (the relay frozen meanwhile) is the busiest moment a link has: once written,
  // its chunks' buffers must not stay with the link for the rest of its life.
  Tunables::MaxQueuedIPPackets.Set(1000);
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(0, 100);

  coturn->signal(SIGSTOP);  // the relay takes nothing: the socket fills, then A's queue
  stopped = true;
  uint32_t seq = 100;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a->link->IsWritable() && std::chrono::steady_clock::now() < deadline) {
    TapFrame frame;
    testsupport::BuildSequencedFrame(frame, kTcpPayload, seq++, b->direction);
    a->link->Transmit(frame);
  }
  ASSERT_FALSE(a->link->IsWritable()) << "A's queue never filled";
  coturn->signal(SIGCONT);
  stopped = false;

  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == seq || b->corrupt > 0; }, 30s)) << log();
  EXPECT_EQ(b->nextSeq, seq) << "the backlog arrived in order and intact";
  EXPECT_LE(a->link->FreeBufferBytes(), VirtualLinkTcp::kFreeBufferBytes)
      << (seq - 100) << " frames queued";
  // The buffers kept still serve: more frames cross.
  a->send(seq, seq + 200, *b);
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == seq + 200 || b->corrupt > 0; }, 30s));
  EXPECT_EQ(b->corrupt, 0u);
  EXPECT_LE(a->link->FreeBufferBytes(), VirtualLinkTcp::kFreeBufferBytes);
}

TEST_F(VirtualLinkTcpTest, AnIdleLinkWakesForItsKeepAlivesAndTheirAnswersOnly) {
  // Keep-alive every 6 s: in 12 s each receive thread wakes for its own ping's time, its pong
  // and the peer's ping, some three times a round (8 to 12 in all); waiting in 2 s slices
  // added six more to each (18 and more).
  Tunables::KeepAliveTimeout.Set(6);
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(0, 10);
  // For the short window after data the link looks at its way to the relay: idle after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(Tunables::ConsentBusyProofMilli.Get()) +
                              1s);
  const auto isReceiver = [](const std::string& name) { return name == "atcp-recv"; };
  const auto before = orvane::test::sampleThreads();
  std::this_thread::sleep_for(12s);
  const auto after = orvane::test::sampleThreads();
  EXPECT_LE(orvane::test::wakeupsBetween(before, after, isReceiver), 15)
      << orvane::test::threadNames(after);
  // The pings still kept both ends up, and the link still carries frames.
  EXPECT_TRUE(a->link->IsUp()) << log();
  EXPECT_TRUE(b->link->IsUp()) << log();
  EXPECT_EQ(count("RecvThread exception"), 0u) << log();
  carryFrames(10, 20);
}

TEST_F(VirtualLinkTcpTest, AtRestBothEndsPingTogetherAndNoSendThreadWakesForAKeepAlive) {
  // Keep-alive every 6 s: the controlling end's ping takes the other's along with its echo,
  // in one segment, so that each round the receive threads wake four or five times in all
  // (the controlling end's time, its pong with the peer's ping, the peer's ping and its pong)
  // rather than three times each; and a keep-alive leaves from the thread that encrypted it
  // while nothing else waits to be sent. Before, two ends that came up together pinged at the
  // same moments (17 or 18 receive-thread wake-ups in 18 s), and each send thread woke twice
  // a round (12).
  Tunables::KeepAliveTimeout.Set(6);
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(0, 10);
  // One round for the two ends to fall into step.
  std::this_thread::sleep_for(7s);
  const auto isSender = [](const std::string& name) { return name == "atcp-send"; };
  const auto isReceiver = [](const std::string& name) { return name == "atcp-recv"; };
  const auto before = orvane::test::sampleThreads();
  std::this_thread::sleep_for(18s);
  const auto after = orvane::test::sampleThreads();
  const long sends = orvane::test::wakeupsBetween(before, after, isSender);
  const long receives = orvane::test::wakeupsBetween(before, after, isReceiver);
  std::cout << "[ figures ] keep-alives at rest in 18 s: " << sends << " send-thread and "
            << receives << " receive-thread wake-ups\n";
  EXPECT_LE(sends, 3) << orvane::test::threadNames(after);
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every step runs several times slower and the two ends do not fall
  // into step within the window a ping waits for the other's (18 wake-ups in 18 s there).
  EXPECT_LE(receives, 15) << orvane::test::threadNames(after);
#endif
  // The pings still kept both ends up past their limits, and the link still carries frames.
  EXPECT_TRUE(a->link->IsUp()) << log();
  EXPECT_TRUE(b->link->IsUp()) << log();
  EXPECT_EQ(count("RecvThread exception"), 0u) << log();
  EXPECT_EQ(count("sending to the relay failed"), 0u) << log();
  carryFrames(10, 200);
}

// B's way to the relay dies without a sign: every segment between them is dropped, as by a NAT
// that forgot the connection. While the link is idle that is left to its keep-alive. Once both
// ends send, B's frames wait unacknowledged and nothing at all comes from the relay: B goes
// down at the end of the short window, as silent (no other kind heard its peer). A, whose
// frames its relay still acknowledges while nothing comes from B, stays up.
TEST_F(VirtualLinkTcpTest, ADeadWayToTheRelayTakesTheSendingLinkDownAtTheWindowsEnd) {
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(0, 50);
  const std::chrono::milliseconds window(Tunables::ConsentBusyProofMilli.Get());
  std::this_thread::sleep_for(window + 1s);  // the link is idle
  // Dropped on the relay's side of the way, as a router on it would: B's own stack sends.
  const std::string nft = "/usr/sbin/nft";
  nsA->check({nft, "add", "table", "inet", "h8w"});
  nsA->check({nft, "add", "chain", "inet", "h8w", "in", "{ type filter hook input priority 0 ; }"});
  nsA->check(
      {nft, "add", "chain", "inet", "h8w", "out", "{ type filter hook output priority 0 ; }"});
  nsA->check({nft, "add", "rule", "inet", "h8w", "in", "ip", "saddr", kTcpAddressB, "drop"});
  nsA->check({nft, "add", "rule", "inet", "h8w", "out", "ip", "daddr", kTcpAddressB, "drop"});
  std::this_thread::sleep_for(2 * window);
  EXPECT_TRUE(b->link->IsUp()) << "an idle link is left to its keep-alive\n" << log();

  std::atomic<bool> sending{true};
  // A frame every 20 ms from `from` to `to`, numbered from 50 on.
  const auto sendFrames = [&](TcpSide& from, TcpSide& to) {
    for (uint32_t seq = 50; sending && from.link->IsUp(); ++seq) {
      TapFrame frame;
      testsupport::BuildSequencedFrame(frame, kTcpPayload, seq, to.direction);
      from.link->Transmit(frame);
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  std::thread fromA([&] { sendFrames(*a, *b); });
  std::thread fromB([&] { sendFrames(*b, *a); });
  const bool down = b->waitFor([&] { return b->downCount > 0; }, 20s);
  const auto took = std::chrono::steady_clock::now() - begin;
  // A goes on sending for more than a window after B went down.
  std::this_thread::sleep_for(window + 1s);
  sending = false;
  fromA.join();
  fromB.join();
  ASSERT_TRUE(down) << "B did not go down\n" << log();
  std::cout << "[ figures ] B down "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after it began to send on a dead way (window " << window.count() << " ms)\n";
  EXPECT_GE(took, window - 100ms) << "down before the window was over";
  EXPECT_LT(took, window + 3s) << "down long after the window (the keep-alive takes 20 s)";
  EXPECT_TRUE(b->link->TakeWentSilent()) << "no other kind heard the peer: silent";
  EXPECT_NE(log().find("ATCP carries data, nothing came from the relay"), std::string::npos)
      << log();
  EXPECT_TRUE(a->link->IsUp()) << "A's relay acknowledges A's frames\n" << log();
  EXPECT_EQ(a->downCount, 0);
}

TEST_F(VirtualLinkTcpTest, StoppingCoturnTakesTheLinksDown) {
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  coturn.reset();
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 25s));
  EXPECT_TRUE(b->waitFor([&] { return b->downCount > 0; }, 25s));
  EXPECT_EQ(a->downCount, 1);
  // Disconnect after the failure does not wait for a deallocation.
  const auto begin = std::chrono::steady_clock::now();
  a->link->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST_F(VirtualLinkTcpTest, OversizedChunkEndsTheLinkThatReadsIt) {
  startCoturn();
  makeSides();
  ASSERT_NO_FATAL_FAILURE(connect());
  // Between chunks (the idle link only pings every 15 s), a length one above the largest.
  const uint8_t header[4] = {0x00, 0x01, 0x00, 0x11};
  ASSERT_EQ(sendAll(a->link->Turn().DataSocket(), header, sizeof(header), 1000), 4);
  EXPECT_TRUE(b->waitFor([&] { return b->downCount > 0; }, 10s));
  EXPECT_NE(log().find("the relay announced a chunk of 65553 bytes, more than 65552"),
            std::string::npos)
      << log();
  EXPECT_EQ(b->link->State(), VirtualLinkTcp::kFailed);
}

TEST_F(VirtualLinkTcpTest, LinkThatNeverConnectedReleasesItsAllocationOnDisconnect) {
  startCoturn();
  makeSides();
  nsA->runOnThread([&] { a->link->Initialize(true, {}); });  // the peer never answers
  ASSERT_GT(a->link->Turn().Lifetime(), 0u);
  const auto begin = std::chrono::steady_clock::now();
  nsA->runOnThread([&] { a->link->Disconnect(); });
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(a->link->Turn().Lifetime(), 0u) << "the server confirmed lifetime 0\n" << log();
  EXPECT_EQ(log().find("ATCP Error:"), std::string::npos) << log();
}

TEST_F(VirtualLinkTcpTest, WrongPasswordFailsInitializeWithAClearError) {
  startCoturn();
  makeSides("wrong-password");
  std::string error;
  nsA->runOnThread([&] {
    try {
      a->link->Initialize(true, {});
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("ATCP failed to find valid tcp turn server"), std::string::npos) << error;
  EXPECT_EQ(a->link->State(), VirtualLinkTcp::kFailed);
  EXPECT_FALSE(a->link->IsConnecting());
  EXPECT_NE(log().find("RecvAllocResponse error response Unauthorized"), std::string::npos);
}

}  // namespace
}  // namespace skiffen
