// A change of the machine's network under a running ping from a to b over an up link, as a
// laptop that joins another network sees it: a's address changes in its subnet, or a's
// interface drops for a few seconds and comes back with the same address. The service notices
// the change itself and makes its push connection, its controller connections and the link
// anew at once; changes of its own tunnel device do not count as one.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class NetworkChangeTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lnc", 105, 106); }

  std::string subnetA() const { return "192.168." + std::to_string(networkOptions().subnetA); }

  // a's side of the network: its device, the old and the new address.
  void run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{NetNs::ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    net_->a().check(argv);
  }

  // The broker's log lines that say a client connected from `address`.
  int brokerConnectionsFrom(const std::string& address) const {
    return countOccurrences(readFile(brokerDir_.file("mosquitto.log")),
                            "New connection from " + address + ":");
  }

  // The controller requests from `address` at or after `since`.
  int controllerRequestsFrom(const std::string& address, double since) {
    int count = 0;
    for (const Json::Value& r : controller_->requests()) {
      count += r["clientAddress"].asString() == address && r["time"].asDouble() >= since ? 1 : 0;
    }
    return count;
  }
};

TEST_F(NetworkChangeTest, NewAddressUnderRunningPingIsBackWithinSeconds) {
  const std::string pings = brokerDir_.file("pings.txt");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, 150, &pinger));
  const std::string device = net_->aDevice();
  const std::string oldAddress = subnetA() + ".1";
  const std::string newAddress = subnetA() + ".50";
  ASSERT_EQ(brokerConnectionsFrom(newAddress), 0);

  // What a DHCP client does when the laptop gets another lease: the old address goes (and the
  // default route through it), the new one comes, the default route is set again.
  run({"addr", "del", oldAddress + "/24", "dev", device});
  // From here no reply comes over the old link: its address is gone.
  const double changed = wallSecondsNow();
  run({"addr", "add", newAddress + "/24", "dev", device});
  run({"route", "replace", "default", "via", net_->middleAddressA()});

  const double reply = waitForReplyAtOrAfter(pings, changed, 90s);
  pinger.reset();
  std::cout << "[ figures ] first reply " << (reply > 0 ? reply - changed : -1)
            << " s after the address change\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // 5 s on a quiet machine; margin for two loaded cores (before the service followed the
  // network it took 40 s and more).
  EXPECT_LT(reply - changed, 8.0) << readFile(pings) << logs();
  // The push connection and the controller connections are new, from the new address.
  EXPECT_TRUE(waitFor([&] { return brokerConnectionsFrom(newAddress) > 0; }, 20s)) << logs();
  EXPECT_TRUE(waitFor([&] { return controllerRequestsFrom(newAddress, changed) > 0; }, 20s))
      << logs();
  const std::string out = output(sides_[0]);
  EXPECT_NE(out.find("Network changed"), std::string::npos) << out;
}

TEST_F(NetworkChangeTest, InterfaceDropWithTheSameAddressBackRecoversAtOnce) {
  const std::string pings = brokerDir_.file("pings.txt");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, 150, &pinger));
  const std::string device = net_->aDevice();

  run({"link", "set", "dev", device, "down"});
  std::this_thread::sleep_for(5s);
  const double back = wallSecondsNow();
  run({"link", "set", "dev", device, "up"});
  run({"route", "replace", "default", "via", net_->middleAddressA()});

  const double reply = waitForReplyAtOrAfter(pings, back, 60s);
  pinger.reset();
  std::cout << "[ figures ] first reply " << (reply > 0 ? reply - back : -1)
            << " s after the interface came back\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // 3 s on a quiet machine; margin for two loaded cores.
  EXPECT_LT(reply - back, 6.0) << readFile(pings) << logs();
}

TEST_F(NetworkChangeTest, ChangesOfTheTunnelDeviceAreNoNetworkChange) {
  const std::string pings = brokerDir_.file("pings.txt");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, 60, &pinger));
  const Side& a = sides_[0];
  const int connectionsBefore = brokerConnectionsFrom(subnetA() + ".1");
  const std::string before = output(a);

  // Addresses and routes on the tunnel device, a default route among them in a table of its
  // own (as a full-tunnel set-up adds), and the loopback device's.
  run({"addr", "add", "100.64.1.77/32", "dev", kTunnel});
  run({"route", "add", "10.123.0.0/16", "dev", kTunnel});
  run({"route", "add", "default", "dev", kTunnel, "table", "77"});
  run({"addr", "add", "127.0.0.77/8", "dev", "lo"});
  run({"route", "del", "10.123.0.0/16", "dev", kTunnel});
  run({"addr", "del", "100.64.1.77/32", "dev", kTunnel});
  run({"route", "del", "default", "dev", kTunnel, "table", "77"});
  run({"addr", "del", "127.0.0.77/8", "dev", "lo"});
  // Past the settling time of a burst, with margin for a loaded machine.
  std::this_thread::sleep_for(4s);
  const double now = wallSecondsNow();
  EXPECT_GT(waitForReplyAtOrAfter(pings, now, 10s), 0) << readFile(pings);
  pinger.reset();

  const std::string after = output(a).substr(before.size());
  EXPECT_EQ(after.find("Network changed"), std::string::npos) << after;
  EXPECT_EQ(brokerConnectionsFrom(subnetA() + ".1"), connectionsBefore) << logs();
}

}  // namespace
}  // namespace orvane::test
