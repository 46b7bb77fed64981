/*
 * Puts a home namespace behind each routed end of the base network, turns both ends into NAT
 * routers with nftables, and repoints sides_[i].ns so the services later start inside the homes.
 * SetUp must therefore run before any service is launched, and TearDown stops the services before
 * their namespaces go. mapTo writes the source-NAT rule both for SetUp and for flushA, which moves
 * a's router to a second address. firstReplyAfterFlush joins the pieces: it starts a stamped ping,
 * waits for steady replies, flushes, and times the recovery from the ping's log.
 */
#include "support/linkmanager/nat_homes.h"

#include <cstdio>
#include <sstream>
#include <utility>

namespace orvane::test {

namespace {

constexpr const char* kNft = "/usr/sbin/nft";

}  // namespace

NatHomesFixture::NatHomesFixture(std::string tag, int subnetA, int subnetB)
    : tag_(std::move(tag)), subnetA_(subnetA), subnetB_(subnetB) {}

void NatHomesFixture::SetUp() {
  TwoServicesFixture::SetUp();
  // A fatal assertion only leaves the function that holds it, so a broker that failed to start is
  // noticed here, before any home is built.
  if (HasFatalFailure()) return;
  const std::string table = natTable();
  const NetNs* routers[2] = {&net_->a(), &net_->b()};
  const int subnets[2] = {subnetA_, subnetB_};
  const std::string outer[2] = {net_->aDevice(), net_->bDevice()};
  for (int i = 0; i < 2; ++i) {
    Home& home = homes_[i];
    // With tag_ "x", side a gets the namespace "xah", the home device "xah0" and the router device
    // "xa1". Linux allows 15 characters in a device name, which leaves at most 12 for tag_.
    const std::string tag = tag_ + (i == 0 ? "a" : "b");
    home.ns = std::make_unique<NetNs>(tag + "h");
    // Only the first three octets, for example "10.71.0" for 71: the host part or ".0/24" is
    // appended where it is used.
    home.subnet = "10." + std::to_string(subnets[i]) + ".0";
    home.veth =
        std::make_unique<testsupport::VethPair>(*home.ns, tag + "h0", home.subnet + ".1/24",
                                                *routers[i], tag + "1", home.subnet + ".254/24");
    home.ns->check({NetNs::ipTool(), "route", "add", "default", "via", home.subnet + ".254"});
    const NetNs& router = *routers[i];
    router.check({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    // A segment of a connection the router has no mapping for is invalid, not a new flow.
    router.check({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_tcp_loose=0"});
    router.check({kNft, "add", "table", "ip", table});
    router.check({kNft, "add", "chain", "ip", table, "post",
                  "{ type nat hook postrouting priority 100 ; }"});
    // With the drop policy a forwarded packet passes only by one of the two rules below. Invalid
    // packets match neither and vanish without a reset.
    router.check({kNft, "add", "chain", "ip", table, "forwarding",
                  "{ type filter hook forward priority 0 ; policy drop ; }"});
    router.check({kNft, "add", "rule", "ip", table, "forwarding", "iifname", tag + "1", "ct",
                  "state", "new,established,related", "accept"});
    router.check({kNft, "add", "rule", "ip", table, "forwarding", "iifname", outer[i], "ct",
                  "state", "established,related", "accept"});
    router.check(
        {kNft, "add", "chain", "ip", table, "incoming", "{ type filter hook input priority 0 ; }"});
    // A packet from outside without a mapping is not translated back to the home, so it stays
    // addressed to the router and meets the input hook, not the forward hook. Dropping it here
    // keeps the router's own kernel from answering with a reset or an ICMP error.
    router.check({kNft, "add", "rule", "ip", table, "incoming", "iifname", outer[i], "ct", "state",
                  "!=", "established,related", "drop"});
    mapTo(router, home.subnet, outer[i], i == 0 ? net_->addressA() : net_->addressB());
    // launch() starts the service in side.ns, so from here on this side's service belongs to the
    // home. The pointer is borrowed: homes_ owns the namespace.
    sides_[i].ns = home.ns.get();
  }
}

void NatHomesFixture::TearDown() {
  // The base stops the service processes, which run inside the homes, so it goes first.
  TwoServicesFixture::TearDown();
  for (Home& home : homes_) {
    home.veth.reset();
    home.ns.reset();
  }
}

void NatHomesFixture::mapTo(const NetNs& router, const std::string& homeSubnet,
                            const std::string& outer, const std::string& external) const {
  // The first matching snat rule decides, so an old rule left in the chain would win over the new
  // one.
  router.check({kNft, "flush", "chain", "ip", natTable(), "post"});
  router.check({kNft, "add", "rule", "ip", natTable(), "post", "ip", "saddr", homeSubnet + ".0/24",
                "oifname", outer, "snat", "to", external});
}

void NatHomesFixture::flushA() const {
  const NetNs& router = net_->a();
  const std::string second = "192.168." + std::to_string(subnetA_) + ".2";
  // The router must own the address before it maps to it, or replies sent there would find no
  // host. For subnetA_ 71 it is 192.168.71.2.
  router.check({NetNs::ipTool(), "addr", "add", second + "/24", "dev", net_->aDevice()});
  mapTo(router, homes_[0].subnet, net_->aDevice(), second);
  // Flushed last: if the old rule were still in place, the next packet of a running flow would be
  // mapped to the old address again.
  router.check({"/usr/sbin/conntrack", "-F"});
}

std::unique_ptr<ChildProcess> NatHomesFixture::stampedPing(const std::string& file,
                                                           int seconds) const {
  ChildProcess::Options options;
  options.logFile = file;
  return homes_[0].ns->start({"/usr/bin/ping", "-n", "-D", "-O", "-i", "0.1", "-W", "1", "-w",
                              std::to_string(seconds), "-I", sides_[0].ipv4, sides_[1].ipv4},
                             options);
}

int NatHomesFixture::pingOnce(std::string* out) const {
  return homes_[0].ns->run(
      {"/usr/bin/ping", "-n", "-c", "1", "-W", "3", "-I", sides_[0].ipv4, sides_[1].ipv4}, out,
      10s);
}

double NatHomesFixture::firstReplyAfterFlush(const std::string& pingLog, int seconds,
                                             std::chrono::seconds replyWait,
                                             std::unique_ptr<ChildProcess>& pinger) {
  pinger = stampedPing(pingLog, seconds);
  // Asking for a reply stamped two seconds ahead proves the ping is still being answered, not just
  // that one reply once came: started at 1000.0, it needs a reply at 1002.0 or later.
  if (waitForReplyAtOrAfter(pingLog, wallSecondsNow() + 2, 30s) <= 0) {
    ADD_FAILURE() << "the ping was not answered before the flush\n" << readFile(pingLog) << logs();
    return 0;
  }
  flushA();
  // The mappings are gone once conntrack returns (the rule change before it touches no
  // existing flow).
  const double flushed = wallSecondsNow();
  // A reply already past the router when it forgot arrives within a few milliseconds: the first
  // reply 150 ms on answers a request sent after the flush.
  const double reply = waitForReplyAtOrAfter(pingLog, flushed + 0.15, replyWait);
  if (reply <= 0) {
    ADD_FAILURE() << "no reply after the NAT forgot its mappings\n" << readFile(pingLog) << logs();
    return 0;
  }
  // A success is never below 0.15, so 0 is free to mean failure. A flush at 1000.0 and a reply at
  // 1003.4 give 3.4.
  return reply - flushed;
}

void NatHomesFixture::printLinesOfA(const std::vector<std::string>& texts) const {
  std::istringstream lines(output(sides_[0]));
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& text : texts) {
      if (line.find(text) == std::string::npos) continue;
      std::printf("a: %s\n", line.c_str());
      // A line that holds several of the texts is printed once.
      break;
    }
  }
}

}  // namespace orvane::test
