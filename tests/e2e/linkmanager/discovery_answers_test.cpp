// Also: another device of the organisation floods a with new links that each name b's
// address: a asks the controller about a few of them, not about each, and says so once.
//
// A controller that answers a discovery with addresses no peer can have: a's discovery of a
// third overlay address names b's device at 127.0.0.1, and its answers name relays and STUN
// servers on a's own loopback, at multicast and broadcast addresses. a makes no link from the
// bad answer (one line says so), drops the unusable servers and uses the rest, never connects
// to a listener on its own loopback relay port, and its live link to b carries every ping.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr const char* kThirdAddress = "100.64.3.3";
constexpr int kLoopbackRelayPort = 3479;
constexpr const char* kForger = "c0000000-0000-4000-8000-0000000000c5";
constexpr const char* kForgerUser = "user-forger";
constexpr const char* kForgerIpv4 = "100.64.3.5";
constexpr const char* kForgerIpv6 = "fd00::c5";

// A link id of the controller's shape, numbered.
std::string linkGuid(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "e0000000-0000-4000-8000-%012d", n);
  return text;
}

class DiscoveryAnswersTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lmq", 79, 80); }

  std::size_t logCount(const Side& side, const std::string& text) const {
    return static_cast<std::size_t>(
        countOccurrences(readFile(side.fixture->file("logs/orvane.log")), text));
  }

  static Json::Value relay(const std::string& host, const char* transport) {
    Json::Value server(Json::objectValue);
    server["host"] = host;
    server["cred"]["user"] = "nobody";
    server["cred"]["token"] = "secret";
    server["isSecure"] = false;
    server["transport"] = transport;
    return server;
  }

  std::string deviceOf(const Side& side) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == side.user) return id;
    }
    return "";
  }

  // The discovery requests a sent for an overlay address.
  std::size_t discoveriesOf(const std::string& address) {
    std::size_t count = 0;
    for (const auto& r : controller_->requestsTo("/device-access")) {
      count += r["path"].asString().find("/ips/ipv4/" + address) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  // The answers: b's own with unusable servers added, and one for a third address that names
  // b's device at 127.0.0.1.
  void answerBadly() {
    Json::Value discovery = controller_->state()["discovery"];
    Json::Value& routes = discovery[sides_[1].ipv4]["answer"]["routes"];
    const std::string loopback = "127.0.0.1:" + std::to_string(kLoopbackRelayPort);
    routes["turnServers"].append(relay(loopback, "tcp"));
    routes["turnServers"].append(relay("224.0.0.1:3478", "udp"));
    routes["stunServers"].append("255.255.255.255:3478");
    routes["stunServers"].append("0.0.0.0:3478");
    routes["stunServers"].append(loopback);
    Json::Value third = discovery[sides_[1].ipv4];
    third["answer"]["vexoIp"]["v4"] = "127.0.0.1";
    discovery[kThirdAddress] = third;
    Json::Value state(Json::objectValue);
    state["discovery"] = discovery;
    controller_->setState(state);
  }
};

TEST_F(DiscoveryAnswersTest, BadAddressesInAnswersAreNeitherLinkedNorConnectedTo) {
  answerBadly();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // A listener on a's loopback at the relay port counts whoever connects.
  const std::string accepted = brokerDir_.file("loopback-relay-accepts");
  ChildProcess::Options options;
  options.logFile = brokerDir_.file("loopback-relay.log");
  auto listener = net_->a().start(
      {"/usr/bin/python3", "-c",
       "import socket,sys\n"
       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('127.0.0.1'," +
           std::to_string(kLoopbackRelayPort) +
           ")); s.listen(16)\n"
           "n=0\n"
           "while True:\n"
           "  c,_=s.accept(); n+=1; c.close()\n"
           "  open(sys.argv[1],'w').write(str(n))\n",
       accepted},
      options);

  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string pings = brokerDir_.file("pings");
  auto pinger = startStampedPing(pings, 12);
  // A program on a sends to the third address: each try asks for it again once the block
  // time is over, and each answer is refused.
  for (int i = 0; i < 3; ++i) ping(2, &out, kThirdAddress);
  ASSERT_EQ(pinger->wait(30s), 0) << readFile(pings) << logs();

  EXPECT_EQ(logCount(sides_[0], "Link to 127.0.0.1 is up"), 0u) << output(sides_[0]);
  EXPECT_EQ(output(sides_[0]).find("Link to 127.0.0.1 is up"), std::string::npos);
  EXPECT_EQ(logCount(sides_[0], "for the device at 100.64.3.3 is refused"), 1u) << logs();
  EXPECT_EQ(logCount(sides_[0], "no relay can have"), 1u) << logs();
  std::string connections;
  ASSERT_EQ(cli(sides_[0], "--connections", &connections), 0) << connections;
  EXPECT_EQ(connections.find("127.0.0.1"), std::string::npos) << connections;
  EXPECT_EQ(readFile(accepted), "") << "a connected to a relay on its own loopback";
  // The live link lost no ping while the bad answers came.
  const std::string text = readFile(pings);
  EXPECT_EQ(text.find("no answer yet"), std::string::npos) << text;
  EXPECT_NE(text.find(", 0% packet loss"), std::string::npos) << text;
  listener->signal(SIGTERM);
  listener->wait(10s);
}

// New links from another device that each claim b's address: a's discoveries of that address
// are paced (not one per push), one line says the refusals and one the pace, and the live
// link to b carries on.
TEST_F(DiscoveryAnswersTest, NewLinksClaimingAnotherDevicesAddressArePacedAndSaidOnce) {
  knowDevice(kForgerIpv4, kForgerIpv6, kForgerUser);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string victim = deviceOf(sides_[0]);
  const std::size_t before = discoveriesOf(sides_[1].ipv4);
  std::vector<Json::Value> flood;
  // Well within what the Push module lets wait.
  for (int i = 0; i < 120; ++i) {
    Json::Value m(Json::objectValue);
    m["contextType"] = "SIP";
    m["SenderId"] = kForger;
    m["RemoteId"] = victim;
    m["LinkId"] = linkGuid(500 + i);
    m["LinkIpv4"] = sides_[1].ipv4;
    m["LinkIpv6"] = "";
    m["LinkCas"] = "cas-forger";
    m["LinkCasDone"] = true;
    m["LinkFingerprint"] = "fpr-forger";
    flood.push_back(m);
  }
  // Last, a push whose link id is no id: its line shows a handled all before it.
  Json::Value last = flood.back();
  last["LinkId"] = "the last push of the flood";
  flood.push_back(last);
  controller_->forgePushes(kForger, kForgerUser, victim, flood);
  ASSERT_TRUE(waitFor([&] { return logCount(sides_[0], "bytes is no GUID") == 1; }, 60s)) << logs();
  // The refusals' discoveries have been answered: a asked a few times, not 120.
  EXPECT_TRUE(waitFor([&] { return logCount(sides_[0], "refused: the peer") >= 1; }, 30s));
  EXPECT_LE(discoveriesOf(sides_[1].ipv4) - before, 30u);
  EXPECT_EQ(logCount(sides_[0], "refused: the peer"), 1u) << logs();
  // Past the pace or past the bound of links waiting for their answer: a line at most each.
  EXPECT_LE(logCount(sides_[0], "come faster than this device asks"), 1u) << logs();
  EXPECT_LE(logCount(sides_[0], "handlePushSip: new links from"), 1u) << logs();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
}

}  // namespace
}  // namespace orvane::test
