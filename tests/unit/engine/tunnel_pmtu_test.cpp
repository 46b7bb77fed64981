// Path-MTU discovery of a real tunnel over links driven by the test: a simulated path that
// answers probes up to a size, like the peer's tunnel would; the adapter MTU that results,
// the cap at the configured MTU, forged replies, and links that refuse probing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/links/link_bundle.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "support/engine/engine_fakes.h"
#include "support/eventually.h"

using skiffen::BasicTunnel;
using skiffen::TapFrame;
using skiffen::Tunables;
using namespace std::chrono_literals;

namespace {

// Records each request to switch probing on or off, even one it refuses, so a test can tell a
// refused request from none at all. The list is locked because the tests read it while a run may
// be going on.
class ProbingLink : public testsupport::FakeLink {
 public:
  using FakeLink::FakeLink;
  bool SupportsPmtu() override { return true; }
  bool SetPmtu(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(enable);
    return !refuse;
  }
  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool refuse = false;

 private:
  std::mutex mutex;
  std::vector<bool> calls;
};

// Accepts whatever MTU it is given and keeps the history, so the length of the list tells how
// often the adapter was touched.
class MtuTap : public testsupport::FakeTapDev {
 public:
  bool SupportsPmtu() const override { return true; }
  std::uint16_t SetMtu(const skiffen::TapDescriptor&, std::uint16_t mtu) override {
    std::lock_guard<std::mutex> lock(mutex);
    mtus.push_back(mtu);
    return mtu;
  }
  std::vector<uint16_t> Mtus() {
    std::lock_guard<std::mutex> lock(mutex);
    return mtus;
  }

 private:
  std::mutex mutex;
  std::vector<uint16_t> mtus;
};

// The id follows the three-byte header as eight bytes, high byte first: 1400 (0x0578) puts 05 in
// frame[9] and 78 in frame[10]. The length must therefore be at least 11; the rest stays zero.
std::vector<uint8_t> Reply(uint16_t type, uint64_t id, size_t length) {
  std::vector<uint8_t> frame(length, 0);
  frame[0] = static_cast<uint8_t>(type & 0xFF);
  frame[1] = static_cast<uint8_t>(type >> 8);
  frame[2] = 2;
  for (int i = 0; i < 8; ++i) frame[3 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return frame;
}

class TunnelPmtuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept short because most sizes in a search go unanswered and each has to time out.
    Tunables::PmtuTimeoutMilli.Set(25);
    // The factory captures the fixture, so it must not be used after the fixture is gone. It keeps
    // a second reference to each link, through which the tests drive it.
    skiffen::V2LANLink::SetLinkFactory(
        [this](
            int, std::shared_ptr<skiffen::VlinkDescriptor> d,
            std::shared_ptr<skiffen::PeerDescriptor> p) -> std::shared_ptr<skiffen::VirtualLink> {
          auto link = std::make_shared<ProbingLink>(std::move(d), std::move(p));
          std::lock_guard<std::mutex> lock(linksMutex);
          links.push_back(link);
          return link;
        });
  }
  void TearDown() override {
    // Ends any run before the members its transmit callback uses are destroyed; the probe counter,
    // lock and list are declared after the tunnel and would otherwise go first.
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    Tunables::ResetDefaults();
  }

  // A tunnel configured with `mtu` whose one peer answers probes up to `pathMax` bytes;
  // when `forge`, every probe is first met by a reply for a size one above it, which is
  // not the size being probed (and, with 9001, above anything ever probed).
  void Start(uint32_t mtu, uint32_t pathMax, bool forge, bool refuseProbing = false) {
    auto tap = std::make_unique<MtuTap>();
    adapter = tap.get();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "t";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    // The callback outlives this call, so pathMax and forge are captured by value. It plays the
    // far end: replies are delivered from inside the send itself, before it returns.
    tunnel->SetTransmit([=](skiffen::VirtualLink& link, TapFrame& frame) {
      const uint16_t type = static_cast<uint16_t>(frame.ioBuffer[0] | frame.ioBuffer[1] << 8);
      if (type != skiffen::kFramePmtuProbe) return;
      uint64_t id = 0;
      // Reads the id back in the byte order Reply writes it. The tests treat it as the size being
      // probed.
      for (int i = 0; i < 8; ++i) id = id << 8 | frame.ioBuffer[3 + i];
      auto& peer = static_cast<testsupport::FakeLink&>(link);
      {
        // Held only for the list, so that no lock of the test is held while Receive runs the
        // tunnel's code.
        std::lock_guard<std::mutex> lock(probesMutex);
        probeIds.push_back(id);
      }
      ++probes;
      if (forge) peer.Receive(Reply(skiffen::kFramePmtuReply, id + 1, 1280));
      // Judged by the frame's real length, not by the id it claims: with pathMax 1400 the probe
      // for 1400 is answered and the one for 1401 is lost.
      if (frame.bytesToTransfer <= pathMax) {
        peer.Receive(Reply(skiffen::kFramePmtuReply, id, Tunables::PmtuSafeMtu));
      }
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-pmtu";
    tapDescriptor->ip4 = "10.0.0.1";
    tapDescriptor->ip4PrefixLen = 24;
    tapDescriptor->mtu4 = mtu;
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = "L";
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = "10.0.0.2";
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    auto p2p = Link("P2P");
    ASSERT_TRUE(p2p);
    // Must be set before the link goes up, since the run that starts then asks for probing.
    p2p->refuse = refuseProbing;
    p2p->GoUp();  // the link-up starts a run
  }

  std::shared_ptr<ProbingLink> Link(const std::string& kind) {
    std::lock_guard<std::mutex> lock(linksMutex);
    for (auto& l : links) {
      if (l->Name() == kind) return l;
    }
    return nullptr;
  }

  // The adapter MTU once a run has ended (the adapter is not touched during the search).
  uint16_t WaitFinalMtu(size_t settings = 1) {
    orvane::test::eventually([&] { return adapter->Mtus().size() >= settings; }, 30s);
    const auto mtus = adapter->Mtus();
    return mtus.size() >= settings ? mtus[settings - 1] : 0;
  }

  Json::Value Stats() {
    Json::Value out;
    tunnel->QueryLinkStats("L", out);
    return out["Stats"];
  }

  std::mutex linksMutex;
  std::vector<std::shared_ptr<ProbingLink>> links;
  testsupport::RecordingLink controller;
  MtuTap* adapter = nullptr;
  std::unique_ptr<BasicTunnel> tunnel;
  std::atomic<int> probes{0};
  std::mutex probesMutex;
  std::vector<uint64_t> probeIds;
};

TEST_F(TunnelPmtuTest, PathOf1400GivesAdapter1380AndProbingIsSwitchedBackOff) {
  Start(1400, 1400, false);
  EXPECT_EQ(WaitFinalMtu(), 1380);
  EXPECT_EQ(adapter->Mtus().size(), 1u) << "the other peers keep their size during the search";
  // A link-up may ask for a second run at once; the first one's probes come first.
  std::vector<uint64_t> sizes;
  {
    std::lock_guard<std::mutex> lock(probesMutex);
    // Fourteen sizes with three probes each, sent even when the size is answered. This is fatal
    // because the loop below indexes all 42 entries.
    ASSERT_GE(probeIds.size(), 14u * 3);
    for (size_t i = 0; i < 14 * 3; i += 3) {
      EXPECT_EQ(probeIds[i], probeIds[i + 1]);
      EXPECT_EQ(probeIds[i], probeIds[i + 2]);
      sizes.push_back(probeIds[i]);
    }
  }
  // After 9000 is lost, each step takes the middle of the largest size known to pass, 1280 at
  // first, and the smallest that failed: (9000 + 1280) / 2 = 5140. When 1400 passes, the range is
  // 1400 to 1521, giving 1460, and so on down to 1400 again. The adapter gets 20 less, 1380.
  const std::vector<uint64_t> want = {9000, 5140, 3210, 2245, 1762, 1521, 1400,
                                      1460, 1430, 1415, 1407, 1403, 1401, 1400};
  EXPECT_EQ(sizes, want);
  // Read without waiting, so probing must be switched off again before the adapter gets its MTU.
  const auto calls = Link("P2P")->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[0]);
  EXPECT_FALSE(calls[1]);
  EXPECT_EQ(Stats()["pmtu"].asInt(), 1380);
}

TEST_F(TunnelPmtuTest, AdapterNeverGoesAboveTheConfiguredMtu) {
  // The very first probe, 9000, passes, so the path would allow 8980; the adapter takes the
  // smaller of that and the configured 1400.
  Start(1400, 9000, false);
  EXPECT_EQ(WaitFinalMtu(), 1400);
  EXPECT_EQ(Stats()["pmtu"].asInt(), 8980) << "the bundle keeps what its path carries";
}

TEST_F(TunnelPmtuTest, ForgedRepliesDoNotMoveTheResult) {
  Start(1400, 1400, true);
  EXPECT_EQ(WaitFinalMtu(), 1380);
  // Each of the 42 probes meets a forged reply first, for example 1402 while 1401 is probed. All
  // are refused, and the true replies that follow still count.
  EXPECT_GE(tunnel->Stats().pmtuRepliesRefused.load(), 14u * 3);
}

TEST_F(TunnelPmtuTest, NothingAnsweredLeavesTheConfiguredMtu) {
  Start(1350, 0, false);
  // The search ends at 1280, hence 1260 for the bundle, but with no answer at all the adapter is
  // set to its configured value and not lowered to that.
  EXPECT_EQ(WaitFinalMtu(), 1350);
  EXPECT_EQ(Stats()["pmtu"].asInt(), 1260) << "the search still ends at the safe size";
}

TEST_F(TunnelPmtuTest, LinkRefusingProbingLeavesTheAdapterAlone) {
  Start(1400, 1400, false, true);
  // Waits until probing was asked for and refused; only then does the pause, four probe timeouts
  // long, show that no run follows.
  ASSERT_TRUE(orvane::test::eventually([&] { return !Link("P2P")->Calls().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(adapter->Mtus().empty());
  EXPECT_EQ(probes.load(), 0);
}

TEST_F(TunnelPmtuTest, ShutdownDuringARunReturnsPromptly) {
  // Replaces the 25 ms from SetUp and must come before Start. The first size, 9000, is lost on
  // this path, so the run sits in a wait of up to 60 s; destroying the tunnel has to break that
  // wait to finish within 5 s.
  Tunables::PmtuTimeoutMilli.Set(60000);
  Start(1400, 1400, false);
  ASSERT_TRUE(orvane::test::eventually([&] { return probes.load() > 0; }));
  const auto begin = std::chrono::steady_clock::now();
  tunnel.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
