// A tunnel whose device is lost (deleted from outside) makes it again with its routes, keeps
// its links, and tells the core that it is down until then; a newer link to a peer carries the
// traffic once it is up, while an older one to the same peer still looks up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "support/engine/engine_fakes.h"
#include "support/ip_packet_builder.h"
#include "support/runtime/test_modules.h"

using skiffen::BasicTunnel;
using skiffen::TapFrame;
using skiffen::Tunables;

namespace {

// An adapter whose device the test takes away; making it again fails `failReopens` times.
class LosableTapDev : public testsupport::FakeTapDev {
 public:
  // What the adapter's receive thread does when it finds the device gone.
  void Lose() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lost = true;
    }
    if (deviceLost) deviceLost();
  }
  void Reopen() override {
    ++reopens;
    std::lock_guard<std::mutex> lock(mutex);
    if (failReopens > 0) {
      --failReopens;
      throw std::runtime_error("No such device");
    }
    lost = false;
  }
  bool UpdateRoute(const std::string& route, std::uint8_t prefix, const skiffen::TapDescriptor&,
                   bool, bool add) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (lost) return false;  // the kernel has no such device
    routes.push_back((add ? "+" : "-") + route + "/" + std::to_string(prefix));
    return true;
  }
  std::vector<std::string> Routes() {
    std::lock_guard<std::mutex> lock(mutex);
    return routes;
  }
  void ClearRoutes() {
    std::lock_guard<std::mutex> lock(mutex);
    routes.clear();
  }

  std::atomic<int> reopens{0};
  int failReopens = 0;  // guarded by mutex once the tunnel runs

 private:
  std::mutex mutex;
  bool lost = false;
  std::vector<std::string> routes;
};

Json::Value Route(const std::string& address, int prefix) {
  Json::Value route(Json::objectValue);
  route["VIp"] = address;
  route["IpPrefixLen"] = prefix;
  route["ipv4"] = true;
  return route;
}

class TunnelDeviceRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Install();
    Tunables::TestNumMessagesThroughput.Set(0);
    Tunables::TestNumMessagesLatency.Set(0);
    Tunables::DeviceRetryMinMilli.Set(10);
    Tunables::DeviceRetryMaxMilli.Set(40);
    auto tap = std::make_unique<LosableTapDev>();
    adapter = tap.get();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "tunnel-1";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    tunnel->SetTransmit([this](skiffen::VirtualLink& link, TapFrame&) {
      std::lock_guard<std::mutex> lock(sentMutex);
      sentOn.push_back(&link);
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-test";
    tapDescriptor->ip4 = "10.0.0.1";
    tapDescriptor->ip4PrefixLen = 24;
    tapDescriptor->routes.push_back({"10.9.0.0", 16, true});
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
  }
  void TearDown() override {
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    Tunables::ResetDefaults();
  }

  std::shared_ptr<testsupport::FakeLink> AddPeer(const std::string& id, const std::string& vip4) {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = id;
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = vip4;
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    return registry.Kind("P2P");
  }

  // The "Data" of every TunnelState notification, in order.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const Json::Value& envelope : controller.Commands("TunnelState")) {
      const Json::Value& request = envelope["ORVANE"]["Request"];
      EXPECT_EQ(request["TunnelId"].asString(), "tunnel-1");
      EXPECT_EQ(request["TunnelName"].asString(), "orv-test");
      out.push_back(request["Data"].asString());
    }
    return out;
  }

  // Sends one packet from the device to `to`; the link it went out on (null when none).
  const skiffen::VirtualLink* SendTo(const std::string& to) {
    testsupport::PacketSpec spec;
    spec.protocol = 17;
    spec.source = "10.0.0.1";
    spec.destination = to;
    spec.sourcePort = 4000;
    spec.destinationPort = 5000;
    spec.payloadSize = 16;
    size_t before;
    {
      std::lock_guard<std::mutex> lock(sentMutex);
      before = sentOn.size();
    }
    adapter->Inject(testsupport::BuildPacket(spec));
    const skiffen::VirtualLink* link = nullptr;
    orvane::test::eventually([&] {
      std::lock_guard<std::mutex> lock(sentMutex);
      if (sentOn.size() <= before) return false;
      link = sentOn.back();
      return true;
    });
    return link;
  }

  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  LosableTapDev* adapter = nullptr;
  std::unique_ptr<BasicTunnel> tunnel;
  std::mutex sentMutex;
  std::vector<const skiffen::VirtualLink*> sentOn;
};

TEST_F(TunnelDeviceRecoveryTest, ALostDeviceIsMadeAgainWithItsRoutesAndTheLinksStay) {
  const auto link = AddPeer("link-1", "10.0.0.2");
  link->GoUp();
  tunnel->UpdateStaticRoute([] {
    Json::Value routes(Json::arrayValue);
    routes.append(Route("10.9.0.0", 16));
    routes.append(Route("10.20.0.0", 24));
    return routes;
  }());
  adapter->ClearRoutes();

  adapter->Lose();
  ASSERT_TRUE(orvane::test::eventually([&] { return States().size() == 2; })) << States().size();
  EXPECT_EQ(States(), (std::vector<std::string>{"TUNNEL_DOWN", "TUNNEL_UP"}));
  EXPECT_EQ(adapter->reopens.load(), 1);
  EXPECT_FALSE(tunnel->DeviceDown());
  EXPECT_EQ(tunnel->DeviceRecoveries(), 1u);
  // Every route of the tunnel is on the new device, the seeded one included.
  std::vector<std::string> routes = adapter->Routes();
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"+10.20.0.0/24", "+10.9.0.0/16"}));
  // The link was not touched: it still carries the traffic.
  EXPECT_EQ(link->disconnects, 0);
  EXPECT_EQ(SendTo("10.0.0.2"), link.get());

  // Lost a second time: made again a second time.
  adapter->Lose();
  ASSERT_TRUE(orvane::test::eventually([&] { return States().size() == 4; })) << States().size();
  EXPECT_EQ(tunnel->DeviceRecoveries(), 2u);
}

TEST_F(TunnelDeviceRecoveryTest, FailedAttemptsAreRepeatedAndTheTunnelStaysDownMeanwhile) {
  adapter->failReopens = 3;
  adapter->Lose();
  ASSERT_TRUE(orvane::test::eventually([&] { return adapter->reopens.load() >= 2; }));
  EXPECT_TRUE(tunnel->DeviceDown());
  EXPECT_EQ(States(), (std::vector<std::string>{"TUNNEL_DOWN"}));
  // A route change while the device is gone is kept, not refused, and made with the device.
  Json::Value routes(Json::arrayValue);
  routes.append(Route("10.30.0.0", 24));
  EXPECT_NO_THROW(tunnel->UpdateStaticRoute(routes));
  ASSERT_TRUE(orvane::test::eventually([&] { return States().size() == 2; })) << States().size();
  EXPECT_EQ(States().back(), "TUNNEL_UP");
  EXPECT_EQ(adapter->reopens.load(), 4);
  EXPECT_FALSE(tunnel->DeviceDown());
  const std::vector<std::string> made = adapter->Routes();
  EXPECT_NE(std::find(made.begin(), made.end(), "+10.30.0.0/24"), made.end());
  // The seeded route survives the first update that leaves it out (its mark), as always.
  EXPECT_NE(std::find(made.begin(), made.end(), "+10.9.0.0/16"), made.end());
}

TEST_F(TunnelDeviceRecoveryTest, ShutdownEndsTheAttemptsOfADeviceThatCannotBeMade) {
  adapter->failReopens = 1000000;
  adapter->Lose();
  ASSERT_TRUE(orvane::test::eventually([&] { return adapter->reopens.load() >= 1; }));
  // From the next failure on, the keeper waits a minute between attempts.
  Tunables::DeviceRetryMinMilli.Set(60000);
  Tunables::DeviceRetryMaxMilli.Set(60000);
  const auto start = std::chrono::steady_clock::now();
  tunnel->Shutdown();
  // The keeper's wait between attempts does not hold the shut-down.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  const int attempts = adapter->reopens.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(adapter->reopens.load(), attempts);
  EXPECT_EQ(States(), (std::vector<std::string>{"TUNNEL_DOWN"}));
}

TEST_F(TunnelDeviceRecoveryTest, ANewerLinkToThePeerCarriesTheTrafficOnceItIsUp) {
  const auto older = AddPeer("link-old", "10.0.0.2");
  older->GoUp();
  EXPECT_EQ(SendTo("10.0.0.2"), older.get());
  // The peer restarted: its new link is made while the old one still looks up.
  const auto newer = AddPeer("link-new", "10.0.0.2");
  ASSERT_NE(newer, older);
  EXPECT_EQ(SendTo("10.0.0.2"), older.get()) << "the new link is not up yet";
  newer->GoUp();
  EXPECT_EQ(SendTo("10.0.0.2"), newer.get());
  EXPECT_EQ(SendTo("10.0.0.2"), newer.get());
  // The old link going away leaves the new one as it is.
  tunnel->Peers().Remove("link-old");
  EXPECT_EQ(SendTo("10.0.0.2"), newer.get());
  EXPECT_EQ(newer->disconnects, 0);
}

}  // namespace
