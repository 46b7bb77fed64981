// The real orvane-service in a network namespace of its own, logged in with a key to the test
// controller (inside the same namespace): the topology becomes a TUN device with the tunnel's
// addresses and routes to the organisation's gateway ranges around the machine's own interface,
// default gateway and resolver; when the controller logs the device out, all of it goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

// The key's name holds "monitor", so the service starts without its watchdog copy (which
// would check the local API that this build does not serve).
constexpr const char* kLoginKey = "key-monitor-linkmanager";
constexpr const char* kTunnel = "orvane0";

// The resolver `ip netns exec` gives the namespace: /etc/netns/<name>/resolv.conf while it lives.
class NamespaceResolver {
 public:
  NamespaceResolver(const std::string& ns, const std::string& server) : dir_("/etc/netns/" + ns) {
    ::mkdir("/etc/netns", 0755);
    ::mkdir(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/resolv.conf") << "nameserver " << server << "\n";
  }
  ~NamespaceResolver() {
    std::remove((dir_ + "/resolv.conf").c_str());
    ::rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The destinations of `ip route show` lines ("10.0.0.0/24 proto ..." or "10.0.0.9 proto ...").
std::set<std::string> destinations(const std::string& table) {
  std::set<std::string> out;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first.find('/') == std::string::npos)
      first += first.find(':') == std::string::npos ? "/32" : "/128";
    out.insert(first);
  }
  return out;
}

// Conditions here read routes and files: a look every 100 ms.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  return orvane::test::eventually(condition, timeout, 100ms);
}

TEST(LinkManagerService, LoginMakesTheTunnelWithItsRoutesAndLogoutRemovesThem) {
  NetNs ns("lm");
  const std::string& ip = NetNs::ipTool();
  // The machine's own network: an interface in the gateway's range, a default gateway and a
  // resolver there too; none of the three may be routed into the tunnel.
  ns.check({ip, "link", "add", "lmA", "type", "veth", "peer", "name", "lmB"});
  ns.check({ip, "addr", "add", "10.77.0.7/24", "dev", "lmA"});
  ns.check({ip, "link", "set", "lmA", "up"});
  ns.check({ip, "link", "set", "lmB", "up"});
  ns.check({ip, "route", "add", "default", "via", "10.77.0.1", "dev", "lmA"});
  NamespaceResolver resolver(ns.name(), "10.77.0.53");

  TestController controller(ns);
  Json::Value state(Json::objectValue);
  state["login_keys"][kLoginKey] = "user-1";
  state["topology"] = LinkManagerHarness::topology(
      "100.64.0.5", {{"10.77.0.0", "10.77.0.255"}, {"172.30.0.0", "172.30.0.255"}});
  controller.setState(state);

  ServiceFixture fixture;
  Json::Value sections(Json::objectValue);
  pointAtController(sections, controller, 5000);
  sections["ServerConnection"]["ServerEventAddress"] = controller.baseUrl();
  sections["Core"]["TimerInterval"] = 1;  // statistics and keep-alive every second
  sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
  sections["LinkManager"]["ntp"] = "";
  sections["Logger"]["LogLevel"] = "DEBUG";
  fixture.writeConfig(sections);
  // The controller's configuration replaces the saved one after login: it carries the same.
  Json::Value metadata(Json::objectValue);
  metadata["metadata"] = sections;
  controller.setState(metadata);
  ChildProcess::Options options;
  options.workDir = fixture.dir();
  options.logFile = fixture.file("out.log");
  auto service =
      ns.start({ServiceFixture::serviceProgram(), std::string("--loginKey=") + kLoginKey}, options);
  auto logs = [&] {
    std::string paths;
    for (const auto& r : controller.requests()) {
      paths += r["method"].asString() + " " + r["path"].asString() + "\n";
    }
    return "controller requests:\n" + paths + "service output:\n" +
           readFile(fixture.file("out.log")) + "\nservice log:\n" +
           readFile(fixture.file("logs/orvane.log"));
  };

  std::string addresses;
  ASSERT_TRUE(waitFor(
      [&] {
        return ns.run({ip, "-o", "addr", "show", "dev", kTunnel}, &addresses) == 0 &&
               addresses.find("100.64.0.5/10") != std::string::npos;
      },
      30s))
      << addresses << logs();
  EXPECT_TRUE(waitFor(
      [&] {
        ns.run({ip, "-o", "addr", "show", "dev", kTunnel}, &addresses);
        return addresses.find("fd00::5/64") != std::string::npos;
      },
      20s))
      << addresses;

  const std::set<std::string> expected = {
      "100.64.0.0/10", "100.100.0.0/16", "172.30.0.0/24", "10.77.0.0/32",
      "10.77.0.2/31",  "10.77.0.4/31",   "10.77.0.6/32",  "10.77.0.8/29",
      "10.77.0.16/28", "10.77.0.32/28",  "10.77.0.48/30", "10.77.0.52/32",
      "10.77.0.54/31", "10.77.0.56/29",  "10.77.0.64/26", "10.77.0.128/25"};
  std::string routes;
  EXPECT_TRUE(waitFor(
      [&] {
        ns.run({ip, "-4", "route", "show", "dev", kTunnel}, &routes);
        return destinations(routes) == expected;
      },
      20s))
      << routes << logs();
  std::string routes6;
  ns.run({ip, "-6", "route", "show", "dev", kTunnel}, &routes6);
  EXPECT_EQ(destinations(routes6).count("fd00:100::/64"), 1u) << routes6;
  // The machine's own addresses stay outside the tunnel; the rest of the range goes in.
  for (const auto& probe :
       {std::make_pair("10.77.0.1", "lmA"), std::make_pair("10.77.0.53", "lmA"),
        std::make_pair("10.77.0.9", kTunnel), std::make_pair("172.30.0.200", kTunnel),
        std::make_pair("100.100.1.2", kTunnel)}) {
    std::string route;
    ns.run({ip, "route", "get", probe.first}, &route);
    EXPECT_NE(route.find(std::string("dev ") + probe.second), std::string::npos)
        << probe.first << ": " << route;
  }

  // The posture report of the login reached the controller (no posture source: no lock).
  bool reported = false;
  const Json::Value events = controller.state()["events"];
  for (const Json::Value& event : events) {
    if (event["type"].asString() == "context") {
      reported =
          reported || event["body"]["context"]["screenSaver"]["lockTimeoutSec"].asInt() == 999999;
    }
  }
  EXPECT_TRUE(reported) << events;

  // The controller says the device is gone: Core logs out, which closes the tunnel.
  Json::Value gone(Json::objectValue);
  gone["pathRegex"] = "/device-liveness/.*";
  gone["status"] = 410;
  gone["times"] = 1;
  controller.script(gone);
  std::string link;
  EXPECT_TRUE(waitFor(
      [&] {
        return ns.run({ip, "link", "show", "dev", kTunnel}, &link) != 0;
      },
      60s))
      << link << logs();
  auto loggedOut = [&] {
    for (const auto& r : controller.requestsTo("/login-accounts")) {
      if (r["path"].asString().find("/auths/logout") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitFor(loggedOut, 30s)) << logs();
  for (const char* family : {"-4", "-6"}) {
    std::string after;
    ns.run({ip, family, "route", "show", "table", "all"}, &after);
    EXPECT_EQ(after.find(kTunnel), std::string::npos) << after;
  }

  service->signal(SIGTERM);
  EXPECT_NE(service->wait(30s), -1) << logs();
}

}  // namespace
}  // namespace orvane::test
