// The rtnetlink network watcher in a namespace of its own: a burst of changes (a new lease:
// address gone, address added, default route set) is reported once with what changed; changes
// of the tunnel device, of the loopback device and the service's own routes are not reported;
// the watcher stops at once.
#include "runtime/os/linux_network_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace {

using core::NetworkChange;
using core::os::LinuxNetworkWatcher;
using testsupport::NetNs;
using namespace std::chrono_literals;

class NetworkWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetNs>("nw");
    ip({"link", "add", "nwa0", "type", "veth", "peer", "name", "nwa1"});
    ip({"link", "set", "nwa0", "up"});
    ip({"link", "set", "nwa1", "up"});
    ip({"addr", "add", "10.77.0.1/24", "dev", "nwa0"});
    ip({"route", "add", "default", "via", "10.77.0.254"});
    // A stand-in for the service's tunnel device.
    ip({"link", "add", "orvane9", "type", "veth", "peer", "name", "nwk1"});
    ip({"link", "set", "orvane9", "up"});
  }

  void ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{NetNs::ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    ns_->check(argv);
  }

  // Runs several ip commands in one process, so that they reach the watcher as one burst
  // however slowly a loaded machine starts programs.
  void ipBurst(const std::vector<std::string>& commands) const {
    testsupport::TempDir dir;
    const std::string path = dir.file("burst");
    {
      std::ofstream out(path);
      for (const std::string& c : commands) out << c << "\n";
      ASSERT_TRUE(out.good()) << path;
    }
    ip({"-batch", path});
  }

  // Starts a watcher inside the namespace that records its reports.
  std::unique_ptr<LinuxNetworkWatcher> startWatcher() {
    LinuxNetworkWatcher::Options options;
    options.filter.ignoredInterfacePrefixes = {"orvane"};
    options.filter.ownRouteProtocol = 117;
    options.settle = 300ms;
    options.longest = 2000ms;
    auto watcher = std::make_unique<LinuxNetworkWatcher>(options, [this](const NetworkChange& c) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(c);
    });
    bool started = false;
    ns_->runOnThread([&] { started = watcher->start(); });
    EXPECT_TRUE(started);
    return watcher;
  }

  std::vector<NetworkChange> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  std::unique_ptr<NetNs> ns_;
  std::mutex mutex_;
  std::vector<NetworkChange> reports_;
};

TEST_F(NetworkWatcherTest, ANewLeaseIsReportedOnceWithWhatChanged) {
  auto watcher = startWatcher();
  ipBurst({"addr del 10.77.0.1/24 dev nwa0", "addr add 10.77.0.50/24 dev nwa0",
           "route replace default via 10.77.0.254"});
  ASSERT_TRUE(orvane::test::eventually([&] { return !reports().empty(); }, 10s));
  // Past the settling time again, with margin: nothing more comes of the same burst.
  std::this_thread::sleep_for(1500ms);
  const std::vector<NetworkChange> seen = reports();
  ASSERT_EQ(seen.size(), 1u) << seen.back().summary();
  EXPECT_EQ(seen[0].addressesGone, (std::map<std::string, std::string>{{"10.77.0.1", "nwa0"}}));
  EXPECT_EQ(seen[0].addressesAdded, (std::map<std::string, std::string>{{"10.77.0.50", "nwa0"}}));
  // Deleting the address took the default route with it; setting it again brought it back.
  EXPECT_TRUE(seen[0].routesGone.empty()) << seen[0].summary();
  EXPECT_TRUE(seen[0].routesAdded.empty()) << seen[0].summary();

  // The link dropped and back: its default route went, and was set again later.
  ip({"link", "set", "nwa0", "down"});
  ASSERT_TRUE(orvane::test::eventually([&] { return reports().size() == 2; }, 10s));
  EXPECT_EQ(reports()[1].routesGone, std::set<std::string>{"default via 10.77.0.254 dev nwa0"});
  ip({"link", "set", "nwa0", "up"});
  ip({"route", "replace", "default", "via", "10.77.0.254"});
  ASSERT_TRUE(orvane::test::eventually([&] { return reports().size() == 3; }, 10s));
  EXPECT_EQ(reports()[2].routesAdded, std::set<std::string>{"default via 10.77.0.254 dev nwa0"});
}

TEST_F(NetworkWatcherTest, TheTunnelDeviceLoopbackAndOwnRoutesAreNoChange) {
  auto watcher = startWatcher();
  ip({"addr", "add", "100.64.1.1/32", "dev", "orvane9"});
  ip({"addr", "add", "100.100.100.101/32", "dev", "orvane9"});
  ip({"route", "add", "10.123.0.0/16", "dev", "orvane9"});
  ip({"route", "add", "default", "dev", "orvane9", "table", "77"});
  ip({"route", "add", "default", "via", "10.77.0.254", "table", "78", "proto", "117"});
  ip({"addr", "add", "127.0.0.77/8", "dev", "lo"});
  ip({"link", "set", "orvane9", "mtu", "1300"});
  ip({"link", "set", "orvane9", "down"});
  // A real change afterwards is the barrier: it is the first and only report.
  std::this_thread::sleep_for(1000ms);
  ip({"addr", "add", "10.77.0.9/24", "dev", "nwa0"});
  ASSERT_TRUE(orvane::test::eventually([&] { return !reports().empty(); }, 10s));
  std::this_thread::sleep_for(1000ms);
  const std::vector<NetworkChange> seen = reports();
  ASSERT_EQ(seen.size(), 1u) << seen[0].summary();
  EXPECT_EQ(seen[0].summary(), "10.77.0.9 added on nwa0");
}

// Containers starting and stopping beside the uplink (a bridge, a veth pair, with IPv4 and
// IPv6 addresses and routes of their own subnets) carry no route of the service's: nothing is
// reported. An address added and taken away again within the window is no change either. An
// interface by which one of the service's servers is reached counts, without a default route.
TEST_F(NetworkWatcherTest, ContainerInterfacesAndAChangeUndoneAreNoChange) {
  auto watcher = startWatcher();
  ip({"link", "add", "nwbr0", "type", "bridge"});
  ip({"link", "add", "nwv0", "type", "veth", "peer", "name", "nwv1"});
  for (const char* device : {"nwbr0", "nwv0"}) {
    ns_->run(
        {"/usr/sbin/sysctl", "-qw", std::string("net.ipv6.conf.") + device + ".disable_ipv6=0"});
  }
  ip({"addr", "add", "172.18.0.1/16", "dev", "nwbr0"});
  ip({"addr", "add", "10.201.0.1/24", "dev", "nwv0"});
  std::string out;
  ns_->run({NetNs::ipTool(), "addr", "add", "fd00:18::1/64", "dev", "nwbr0"}, &out);
  ip({"link", "set", "nwbr0", "up"});
  ip({"link", "set", "nwv0", "up"});
  ip({"link", "set", "nwv1", "up"});
  ip({"addr", "add", "10.77.0.77/24", "dev", "nwa0"});
  ip({"addr", "del", "10.77.0.77/24", "dev", "nwa0"});
  ip({"link", "del", "nwv0"});
  // A real change afterwards is the barrier: it is the first and only report.
  std::this_thread::sleep_for(1500ms);
  ip({"addr", "add", "10.77.0.9/24", "dev", "nwa0"});
  ASSERT_TRUE(orvane::test::eventually([&] { return !reports().empty(); }, 10s));
  std::this_thread::sleep_for(1500ms);
  std::vector<NetworkChange> seen = reports();
  ASSERT_EQ(seen.size(), 1u) << seen[0].summary();
  EXPECT_EQ(seen[0].summary(), "10.77.0.9 added on nwa0");

  // A server behind the bridge, say: once the service notes its address, the bridge counts.
  core::NetworkPath::noteRemote("172.18.0.9");
  ASSERT_TRUE(orvane::test::eventually([&] { return reports().size() == 2; }, 10s));
  const NetworkChange change = reports()[1];
  EXPECT_EQ(change.addressesAdded.count("172.18.0.1"), 1u) << change.summary();
  EXPECT_EQ(change.addressesAdded.count("10.201.0.1"), 0u) << change.summary();
  EXPECT_TRUE(change.addressesGone.empty() && change.routesGone.empty()) << change.summary();
}

// A series of changes is reported at most once a second, each report with all that changed
// since the one before.
TEST_F(NetworkWatcherTest, ChangesAreReportedAtMostOnceASecond) {
  constexpr int kChanges = 14;
  auto watcher = startWatcher();
  // 350 ms apart: longer than the settling time, so that each would be a report of its own.
  const auto from = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; ++i) {
    ip({"addr", "add", "10.77.0." + std::to_string(100 + i) + "/24", "dev", "nwa0"});
    std::this_thread::sleep_for(350ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        std::size_t added = 0;
        for (const NetworkChange& change : reports()) added += change.addressesAdded.size();
        return added == kChanges;
      },
      10s))
      << reports().size() << " reports";
  // One report a second at the most (and one for the last changes).
  EXPECT_LE(reports().size(), static_cast<std::size_t>(seconds) + 2);
}

TEST_F(NetworkWatcherTest, StopsAtOnceWhileTheNetworkIsQuiet) {
  auto watcher = startWatcher();
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  watcher.reset();
  // Woken by its eventfd, not by a time-out: well under a second even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
