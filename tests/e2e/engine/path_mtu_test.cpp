// Path-MTU discovery between two engines whose namespaces meet only through a router
// namespace with a 1400-byte MTU hop (the engines' own side carries 9000 bytes): the
// adapter MTU ends at the largest probe that crosses the hop, less the probe header.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/engine/routed_namespaces.h"
#include "support/engine/two_engines.h"
#include "support/eventually.h"

using testsupport::EngineHarness;
using testsupport::NetNs;
using namespace std::chrono_literals;

namespace {

class PathMtuTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    testsupport::RoutedNamespaces::Options options;
    options.tag = "hmp";
    options.middle = 'r';
    options.subnetA = 93;
    options.subnetB = 94;
    options.forward = true;
    options.ipv6 = false;
    net = std::make_unique<testsupport::RoutedNamespaces>(options);
    SetMtu(net->a(), net->aDevice(), 9000);
    SetMtu(net->middle(), net->middleDeviceToA(), 9000);
    SetMtu(net->middle(), net->middleDeviceToB(), 1400);
    SetMtu(net->b(), net->bDevice(), 1400);
    StartEngines(net->a(), net->b());
    Json::Value shorter;
    shorter["PmtuTimeoutMilli"] = 300;
    ASSERT_TRUE(Tune(shorter));
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvm", "10.93.0.1", "10.93.0.2"));
  }
  void TearDown() override {
    TwoEnginesTest::TearDown();
    net.reset();
  }

  static void SetMtu(const NetNs& ns, const std::string& dev, int mtu) {
    ns.check({NetNs::ipTool(), "link", "set", "dev", dev, "mtu", std::to_string(mtu)});
  }

  static int AdapterMtu(const NetNs& ns) {
    const std::string out = ns.check({NetNs::ipTool(), "-o", "link", "show", "dev", "orvm"});
    std::smatch m;
    return std::regex_search(out, m, std::regex(" mtu ([0-9]+) ")) ? std::stoi(m[1]) : -1;
  }

  void Connect() { TwoEnginesTest::Connect({}, 30s); }

  // The MTU that the first finished run configured, from the engine's log; -1 if none.
  static int ConfiguredMtu(const EngineHarness& e, std::chrono::seconds timeout) {
    int mtu = -1;
    orvane::test::eventually(
        [&] {
          std::smatch m;
          const std::string log = e.Log();
          if (!std::regex_search(log, m, std::regex("the tunnel device.s MTU is ([0-9]+) bytes")))
            return false;
          mtu = std::stoi(m[1]);
          return true;
        },
        timeout, 100ms);
    return mtu;
  }

  std::unique_ptr<testsupport::RoutedNamespaces> net;
};

TEST_F(PathMtuTest, DiscoverySetsTheAdapterToWhatCrossesTheHop) {
  EXPECT_EQ(AdapterMtu(net->a()), 1400) << "configured MTU before any discovery";
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int configured = ConfiguredMtu(*ea, 60s);
  ASSERT_GT(configured, 0) << "no discovery run finished";
  // A probe of s bytes leaves as one datagram of s + 37 bytes of DTLS record (13 of header,
  // 8 of explicit nonce and 16 of tag with the AES-GCM suite negotiated) + 8 UDP + 20 IP.
  constexpr int kLargestProbe = 1400 - 20 - 8 - 37;
  EXPECT_EQ(configured, kLargestProbe - 20);
  EXPECT_EQ(AdapterMtu(net->a()), configured);
  // Both ends go through the same hop and find the same.
  EXPECT_EQ(ConfiguredMtu(*eb, 30s), configured);
  // Traffic that fits the new MTU still crosses.
  EXPECT_EQ(net->a().run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-M", "do", "-s",
                          std::to_string(configured - 28), "10.93.0.2"},
                         nullptr, 20s),
            0);
  // A packet larger than the peer's path (the device made wider again by hand, as when
  // another peer's path is wider) is answered with that peer's MTU, not sent into the hop.
  net->a().check({NetNs::ipTool(), "link", "set", "dev", "orvm", "mtu", "1400"});
  std::string output;
  EXPECT_NE(net->a().run({"ping", "-c", "1", "-W", "2", "-M", "do", "-s", std::to_string(1400 - 28),
                          "10.93.0.2"},
                         &output, 20s),
            0);
  EXPECT_NE(output.find("mtu = " + std::to_string(configured)), std::string::npos) << output;
  // The device now sends that peer packets of its path's size, which cross.
  EXPECT_EQ(net->a().run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-M", "want", "-s",
                          std::to_string(1400 - 28), "10.93.0.2"},
                         &output, 20s),
            0)
      << output;
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

}  // namespace
