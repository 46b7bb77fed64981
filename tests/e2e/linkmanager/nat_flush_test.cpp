// Two real services, each in a home namespace behind a NAT of its own (the ends a and b of the
// routed namespaces are the routers; the controller, the broker and a UDP TURN relay sit in
// the middle). The routers map their home's flows to their own address and keep the source
// ports, drop whatever comes from outside without a mapping, and drop a TCP segment that no
// mapping knows, as a home router does: nothing from outside reaches a home unasked, and no
// reset tells anyone that a connection died.
//
// a pings b over a direct link (a relayed kind beside it). Then a's router forgets every
// mapping and maps anew to another external address (a reboot with a new address, or a
// carrier NAT's time-out): every UDP flow and every TCP connection of a through it dies at
// that moment without a sign, the push connection and the kept HTTPS connections included. a's
// links see every kind fall silent at once; the service checks its controller connections at
// once, makes the push connection anew, and the link made again gets its peer's answer: the
// pings are answered again soon, instead of after the push connection's keep-alive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr int kSubnetA = 109;
constexpr int kSubnetB = 110;
// The first reply after the flush comes within this many seconds. It came after 2.9 to 3.2 s
// (three copies at once included): the short window of 2.5 s from the peer's last datagram,
// one broker round trip's check, and a new link. With every core of the machine also kept
// busy it came after up to 4.2 s. Without the check it came only once the push connection's
// keep-alive found it dead, after 37 to 40 s (that keep-alive alone takes 20 s or more).
constexpr double kFirstReplyBoundSeconds = 5.5;

// A home namespace behind one end, its veth pair and its subnet 10.<subnet>.0.0/24 (the home
// is .1, the router .254).
struct Home {
  std::unique_ptr<NetNs> ns;
  std::unique_ptr<testsupport::VethPair> veth;
  std::string subnet;
};

class NatFlushTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override {
    return namespaces("lnf", kSubnetA, kSubnetB);
  }

  void SetUp() override {
    TwoServicesFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string nft = "/usr/sbin/nft";
    const NetNs* routers[2] = {&net_->a(), &net_->b()};
    const int subnets[2] = {kSubnetA, kSubnetB};
    const std::string outer[2] = {net_->aDevice(), net_->bDevice()};
    for (int i = 0; i < 2; ++i) {
      Home& home = homes_[i];
      const std::string tag = std::string("lnf") + (i == 0 ? "a" : "b");
      home.ns = std::make_unique<NetNs>(tag + "h");
      home.subnet = "10." + std::to_string(subnets[i]) + ".0";
      home.veth =
          std::make_unique<testsupport::VethPair>(*home.ns, tag + "h0", home.subnet + ".1/24",
                                                  *routers[i], tag + "1", home.subnet + ".254/24");
      home.ns->check({NetNs::ipTool(), "route", "add", "default", "via", home.subnet + ".254"});
      const NetNs& router = *routers[i];
      router.check({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
      // A segment of a connection the router has no mapping for is invalid, not a new flow.
      router.check({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_tcp_loose=0"});
      router.check({nft, "add", "table", "ip", "lnfnat"});
      router.check({nft, "add", "chain", "ip", "lnfnat", "post",
                    "{ type nat hook postrouting priority 100 ; }"});
      router.check({nft, "add", "chain", "ip", "lnfnat", "forwarding",
                    "{ type filter hook forward priority 0 ; policy drop ; }"});
      router.check({nft, "add", "rule", "ip", "lnfnat", "forwarding", "iifname", tag + "1", "ct",
                    "state", "new,established,related", "accept"});
      router.check({nft, "add", "rule", "ip", "lnfnat", "forwarding", "iifname", outer[i], "ct",
                    "state", "established,related", "accept"});
      router.check({nft, "add", "chain", "ip", "lnfnat", "incoming",
                    "{ type filter hook input priority 0 ; }"});
      router.check({nft, "add", "rule", "ip", "lnfnat", "incoming", "iifname", outer[i], "ct",
                    "state", "!=", "established,related", "drop"});
      mapTo(router, home.subnet, outer[i], i == 0 ? net_->addressA() : net_->addressB());
      sides_[i].ns = home.ns.get();
    }
    // The relay is also each end's STUN server: the direct kind finds its external address.
    useRelay("udp");
    Json::Value discovery = controller_->state()["discovery"];
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["routes"]["stunServers"].append(turn_->address());
    }
    Json::Value state(Json::objectValue);
    state["discovery"] = discovery;
    controller_->setState(state);
  }

  void TearDown() override {
    TwoServicesFixture::TearDown();
    for (Home& home : homes_) {
      home.veth.reset();
      home.ns.reset();
    }
  }

  // The router maps its home's flows to `external`, keeping their source ports where it can.
  static void mapTo(const NetNs& router, const std::string& homeSubnet, const std::string& outer,
                    const std::string& external) {
    router.check({"/usr/sbin/nft", "flush", "chain", "ip", "lnfnat", "post"});
    router.check({"/usr/sbin/nft", "add", "rule", "ip", "lnfnat", "post", "ip", "saddr",
                  homeSubnet + ".0/24", "oifname", outer, "snat", "to", external});
  }

  // a's router forgets every mapping and maps anew to a second address of its own.
  void flushA() const {
    const NetNs& router = net_->a();
    const std::string second = "192.168." + std::to_string(kSubnetA) + ".2";
    router.check({NetNs::ipTool(), "addr", "add", second + "/24", "dev", net_->aDevice()});
    mapTo(router, homes_[0].subnet, net_->aDevice(), second);
    router.check({"/usr/sbin/conntrack", "-F"});
  }

  // A ping from a's home to b's overlay address every 100 ms, stamped (ping -D).
  std::unique_ptr<ChildProcess> stampedPing(const std::string& file, int seconds) const {
    ChildProcess::Options options;
    options.logFile = file;
    return homes_[0].ns->start({"/usr/bin/ping", "-n", "-D", "-O", "-i", "0.1", "-W", "1", "-w",
                                std::to_string(seconds), "-I", sides_[0].ipv4, sides_[1].ipv4},
                               options);
  }

  int pingOnce(std::string* out) const {
    return homes_[0].ns->run(
        {"/usr/bin/ping", "-n", "-c", "1", "-W", "3", "-I", sides_[0].ipv4, sides_[1].ipv4}, out,
        10s);
  }

  Home homes_[2];
};

TEST_F(NatFlushTest, AfterTheNatForgetsEverythingThePingIsAnsweredSoon) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return pingOnce(&out) == 0; }, 90s)) << out << logs();
  // The link is up on both sides and its direct kind came up beside the relayed one (the link
  // test picks which carries the traffic) before the mappings go.
  ASSERT_TRUE(waitFor(
      [&] {
        pingOnce(&out);
        const std::string a = output(sides_[0]);
        return !currentKind(sides_[1], sides_[0]).empty() &&
               (a.find("is up (direct)") != std::string::npos ||
                a.find("now runs direct") != std::string::npos);
      },
      90s))
      << currentKind(sides_[0], sides_[1]) << " / " << currentKind(sides_[1], sides_[0]) << logs();

  const std::string pingLog = sides_[0].fixture->file("flush-ping.log");
  std::unique_ptr<ChildProcess> pinger = stampedPing(pingLog, 60);
  ASSERT_GT(waitForReplyAtOrAfter(pingLog, wallSecondsNow() + 2, 30s), 0) << readFile(pingLog);
  flushA();
  // The mappings are gone once conntrack returns (the rule change before it touches no
  // existing flow).
  const double flushed = wallSecondsNow();
  // A reply already past the router when it forgot arrives within a few milliseconds: the first
  // reply 150 ms on answers a request sent after the flush.
  const double reply = waitForReplyAtOrAfter(pingLog, flushed + 0.15, 45s);
  ASSERT_GT(reply, 0) << "no reply after the NAT forgot its mappings\n"
                      << readFile(pingLog) << logs();
  const double after = reply - flushed;
  std::printf("first reply %.2f s after the NAT forgot its mappings\n", after);
  EXPECT_LE(after, kFirstReplyBoundSeconds) << readFile(pingLog) << logs();
  // What a did about it, for the record.
  std::istringstream lines(output(sides_[0]));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("way out") != std::string::npos ||
        line.find("push connection was made anew") != std::string::npos ||
        line.find("did not answer within") != std::string::npos) {
      std::printf("a: %s\n", line.c_str());
    }
  }
  pinger->signal(SIGINT);
  pinger->wait(10s);
}

// A peer that is simply gone (its router drops everything, so nothing answers and no port is
// said closed) leaves a's link silent on every kind as a NAT's flush would: a checks its push
// connection, but the broker answers, so nothing is made anew and the link goes its own way.
TEST_F(NatFlushTest, APeerThatIsGoneCostsOneRoundTripAndNoNewConnection) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return pingOnce(&out) == 0; }, 90s)) << out << logs();
  const std::string pingLog = sides_[0].fixture->file("gone-ping.log");
  std::unique_ptr<ChildProcess> pinger = stampedPing(pingLog, 60);
  ASSERT_GT(waitForReplyAtOrAfter(pingLog, wallSecondsNow() + 1, 30s), 0) << readFile(pingLog);
  net_->b().check({"/usr/sbin/nft", "insert", "rule", "ip", "lnfnat", "forwarding", "drop"});
  net_->b().check({"/usr/sbin/nft", "insert", "rule", "ip", "lnfnat", "incoming", "drop"});
  ASSERT_TRUE(waitFor(
      [&] {
        return output(sides_[0]).find("checkConnection: the broker answered") != std::string::npos;
      },
      30s))
      << "a did not check its push connection, or the broker did not answer" << logs();
  // The link ends by its own windows, later; the check makes nothing anew meanwhile.
  ASSERT_TRUE(waitFor(
      [&] {
        return output(sides_[0]).find("Link to " + sides_[1].ipv4 + " (") != std::string::npos;
      },
      30s))
      << logs();
  const std::string a = output(sides_[0]);
  EXPECT_EQ(a.find("push connection was made anew"), std::string::npos) << a;
  EXPECT_EQ(a.find("ends: its way out lost its state"), std::string::npos) << a;
  EXPECT_EQ(countOccurrences(a, "fell silent on every kind at once"), 1) << a;
  pinger->signal(SIGINT);
  pinger->wait(10s);
}

}  // namespace
}  // namespace orvane::test
