// Changes of the machine's network that the service's connections do or do not use, under a
// running ping from a to b over an up link. Containers starting and stopping beside it (bridges
// and veth pairs with IPv4 and IPv6 addresses made and deleted every second, a second address
// of a's uplink coming and going) touch nothing: the push connection stays, the controller is
// not asked again, the link is not rebuilt and the ping does not stall. A default route that
// moves to a second uplink while the first one keeps its address but carries nothing any more
// brings the link back within seconds, even with a controller request in flight on the dead
// path.
//
// The controller and the broker are reached at the middle's address on b's side, through a's
// default route, as a server on the Internet is.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

// The stamps (wall clock) of the replies startStampedPing logged.
std::vector<double> replyStamps(const std::string& file) {
  std::vector<double> stamps;
  std::istringstream lines(readFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '[' || line.find("bytes from") == std::string::npos) continue;
    stamps.push_back(std::strtod(line.c_str() + 1, nullptr));
  }
  return stamps;
}

// The longest time without a reply within [from, to]: between two replies, or from `from` to
// the first and from the last to `to`.
double longestGap(const std::vector<double>& stamps, double from, double to) {
  double previous = from, gap = 0;
  for (const double stamp : stamps) {
    if (stamp < from) continue;
    if (stamp > to) break;
    gap = std::max(gap, stamp - previous);
    previous = stamp;
  }
  return std::max(gap, to - previous);
}

class NetworkPathTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lnp", 107, 108); }

  void SetUp() override {
    TwoServicesFixture::SetUp();
    if (HasFatalFailure()) return;
    // Reached through a's default route, not over a's own subnet.
    controllerAddress_ = net_->middleAddressB();
    Json::Value state(Json::objectValue);
    state["push_config"] = controller_->state()["push_config"];
    state["push_config"]["serverUri"] =
        "ssl://" + controllerAddress_ + ":" + std::to_string(kBrokerPort);
    controller_->setState(state);
  }

  // A request's bound as a deployment has it (not the quick one of the other tests): a
  // request stuck on a dead path would hold its worker this long.
  void moreSections(Json::Value& sections) const override {
    sections["ServerConnection"]["RequestTimeout"] = 10000;
  }

  std::string aAddress() const {
    return "192.168." + std::to_string(networkOptions().subnetA) + ".1";
  }

  // `ip` in a's namespace; `check`: a failure fails the test.
  int ipInA(const std::vector<std::string>& args, bool check = true) const {
    std::vector<std::string> argv{NetNs::ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (check) {
      net_->a().check(argv);
      return 0;
    }
    std::string out;
    return net_->a().run(argv, &out);
  }

  int brokerConnectionsOfA() const {
    const std::string log = readFile(brokerDir_.file("mosquitto.log"));
    return countOccurrences(log, "New connection from " + aAddress() + ":") +
           countOccurrences(log, "New connection from 10.99.");
  }

  // a's controller requests in [from, to).
  int requestsOfA(double from, double to) {
    int count = 0;
    for (const Json::Value& r : controller_->requests()) {
      const double time = r["time"].asDouble();
      const std::string client = r["clientAddress"].asString();
      count += (client == aAddress() || client.rfind("10.99.", 0) == 0) && time >= from && time < to
                   ? 1
                   : 0;
    }
    return count;
  }

  // One step of the churn: the bridge and the veth pair of step `step` made, with IPv4 and
  // IPv6 addresses, those of three steps before deleted.
  void churnStep(int step) const {
    const std::string bridge = "lnpbr" + std::to_string(step);
    const std::string veth = "lnpve" + std::to_string(step);
    const int net = step % 200;
    ipInA({"link", "add", bridge, "type", "bridge"});
    ipInA({"link", "add", veth, "type", "veth", "peer", "name", veth + "p"});
    for (const std::string& device : {bridge, veth, veth + "p"}) {
      // IPv6 is off in the namespace as a whole: on for these devices, as on a container host.
      net_->a().run({"/usr/sbin/sysctl", "-qw", "net.ipv6.conf." + device + ".disable_ipv6=0"},
                    nullptr);
    }
    ipInA({"addr", "add", "172.20." + std::to_string(net) + ".1/24", "dev", bridge});
    ipInA({"addr", "add", "10.201." + std::to_string(net) + ".1/24", "dev", veth});
    ipInA({"addr", "add", "fd00:20:" + std::to_string(net) + "::1/64", "dev", bridge}, false);
    ipInA({"addr", "add", "fd00:201:" + std::to_string(net) + "::1/64", "dev", veth}, false);
    ipInA({"link", "set", bridge, "up"});
    ipInA({"link", "set", veth, "up"});
    ipInA({"link", "set", veth + "p", "up"});
    if (step >= 3) removeStep(step - 3);
  }

  void removeStep(int step) const {
    ipInA({"link", "del", "lnpbr" + std::to_string(step)}, false);
    ipInA({"link", "del", "lnpve" + std::to_string(step)}, false);
  }
};

TEST_F(NetworkPathTest, ContainerChurnBesideARunningPingTouchesNothing) {
  constexpr int kChurnSeconds = 60;
  constexpr int kQuietSeconds = 20;
  const std::string pings = brokerDir_.file("pings.txt");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, kQuietSeconds + kChurnSeconds + 40, &pinger));
  const Side& a = sides_[0];

  // The service's own rate of controller requests while nothing changes.
  const double quietFrom = wallSecondsNow();
  std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
  const double churnFrom = wallSecondsNow();
  const int quietRequests = requestsOfA(quietFrom, churnFrom);
  const int connectionsBefore = brokerConnectionsOfA();
  const std::size_t outputBefore = output(a).size();
  const std::string secondAddress = "192.168." + std::to_string(networkOptions().subnetA) + ".77";

  int step = 0;
  while (wallSecondsNow() < churnFrom + kChurnSeconds) {
    const double stepStart = wallSecondsNow();
    ASSERT_NO_FATAL_FAILURE(churnStep(step));
    // A second address of the uplink comes and goes every other step.
    ipInA({"addr", step % 2 == 0 ? "add" : "del", secondAddress + "/24", "dev", net_->aDevice()},
          false);
    ++step;
    const double rest = 1.0 - (wallSecondsNow() - stepStart);
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  }
  const double churnTo = wallSecondsNow();
  for (int old = std::max(0, step - 3); old < step; ++old) removeStep(old);
  ipInA({"addr", "del", secondAddress + "/24", "dev", net_->aDevice()}, false);
  // Past the settling of the last burst.
  std::this_thread::sleep_for(5s);
  const double after = wallSecondsNow();
  EXPECT_GT(waitForReplyAtOrAfter(pings, after, 10s), 0) << readFile(pings);
  pinger.reset();

  const int pushReconnects = brokerConnectionsOfA() - connectionsBefore;
  const double churnShare = (after - churnFrom) / kQuietSeconds;
  const double extraRequests = requestsOfA(churnFrom, after) - quietRequests * churnShare;
  const double gap = longestGap(replyStamps(pings), churnFrom, churnTo);
  const std::string during = output(a).substr(outputBefore);
  std::cout << "[ figures ] " << step << " churn steps: " << pushReconnects << " push reconnects, "
            << extraRequests << " extra controller requests (" << requestsOfA(churnFrom, after)
            << " against " << quietRequests << " in " << kQuietSeconds
            << " s quiet), longest gap between replies " << gap << " s, "
            << countOccurrences(during, "Network changed") << " network changes reported\n";

  EXPECT_EQ(pushReconnects, 0) << during << logs();
  EXPECT_LE(extraRequests, 10) << during << logs();
  // No stall: a reply at least every second (the ping sends every 100 ms); margin for two
  // loaded cores.
  EXPECT_LT(gap, 1.5) << readFile(pings);
  // The link was not rebuilt.
  EXPECT_EQ(during.find("Link to " + sides_[1].ipv4 + " is down"), std::string::npos) << during;
  const std::string log = readFile(a.fixture->file("logs/orvane.log"));
  EXPECT_EQ(log.find("invalid link state C_CONNECTED"), std::string::npos);
  EXPECT_EQ(log.find("made anew"), std::string::npos);
}

TEST_F(NetworkPathTest, DefaultRouteMovedWithTheOldPathDeadIsBackWithinSeconds) {
  const std::string pings = brokerDir_.file("pings.txt");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, 150, &pinger));
  const Side& a = sides_[0];

  // The second uplink: a's "lnpa1" (10.99.107.1) to the middle's "lnpc2" (10.99.107.254).
  testsupport::VethPair uplink(net_->a(), "lnpa1", "10.99.107.1/24", net_->middle(), "lnpc2",
                               "10.99.107.254/24");
  // Let the service see the new interface (it does not count yet: no route of the service's
  // leaves through it).
  std::this_thread::sleep_for(3s);

  // Controller requests in flight when the path dies: the controller holds a's next two
  // liveness or link reports, which keeps both of its controller workers waiting (as requests
  // on a path that died do until their time-out).
  Json::Value hold(Json::objectValue);
  hold["pathRegex"] = ".*/(logind|events/linkdata)";
  hold["clientAddress"] = aAddress();
  hold["action"] = "pass";
  hold["delayMs"] = 60000;
  hold["times"] = 2;
  const double scripted = wallSecondsNow();
  controller_->script(hold);
  ASSERT_TRUE(waitFor(
      [&] {
        int held = 0;
        for (const Json::Value& r : controller_->requests()) {
          const std::string path = r["path"].asString();
          held += r["clientAddress"].asString() == aAddress() && r["time"].asDouble() >= scripted &&
                          (path.find("/logind") != std::string::npos ||
                           path.find("/events/linkdata") != std::string::npos)
                      ? 1
                      : 0;
        }
        return held >= 2;
      },
      60s))
      << logs();

  // The old path dies (the middle drops everything on it); a keeps its address there, and its
  // default route moves to the second uplink.
  const std::string dead = net_->middleDeviceToA();
  net_->middle().check({"/usr/sbin/nft", "add", "table", "inet", "lnpdead"});
  net_->middle().check({"/usr/sbin/nft", "add", "chain", "inet", "lnpdead", "dfwd",
                        "{ type filter hook forward priority 0 ; }"});
  net_->middle().check({"/usr/sbin/nft", "add", "chain", "inet", "lnpdead", "din",
                        "{ type filter hook input priority 0 ; }"});
  net_->middle().check({"/usr/sbin/nft", "add", "chain", "inet", "lnpdead", "dout",
                        "{ type filter hook output priority 0 ; }"});
  net_->middle().check(
      {"/usr/sbin/nft", "add", "rule", "inet", "lnpdead", "dfwd", "iifname", dead, "drop"});
  net_->middle().check(
      {"/usr/sbin/nft", "add", "rule", "inet", "lnpdead", "dfwd", "oifname", dead, "drop"});
  net_->middle().check(
      {"/usr/sbin/nft", "add", "rule", "inet", "lnpdead", "din", "iifname", dead, "drop"});
  net_->middle().check(
      {"/usr/sbin/nft", "add", "rule", "inet", "lnpdead", "dout", "oifname", dead, "drop"});
  const double moved = wallSecondsNow();
  ipInA({"route", "replace", "default", "via", "10.99.107.254", "dev", "lnpa1"});

  const double reply = waitForReplyAtOrAfter(pings, moved, 60s);
  pinger.reset();
  std::cout << "[ figures ] first reply " << (reply > 0 ? reply - moved : -1)
            << " s after the default route moved\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // 5 s at most on a quiet machine (before: 10.6 s, the in-flight request's time-out); margin
  // for two loaded cores.
  EXPECT_LT(reply - moved, 7.0) << readFile(pings) << logs();
  // The push connection moved to the new uplink.
  EXPECT_TRUE(waitFor(
      [&] {
        return countOccurrences(readFile(brokerDir_.file("mosquitto.log")),
                                "New connection from 10.99.107.1:") > 0;
      },
      20s))
      << output(a);
  controller_->unscript();
}

}  // namespace
}  // namespace orvane::test
