// Two real services, a behind a NAT with random port mapping (the middle namespace masquerades
// a's flows towards b and lets nothing new in from b's side), linked directly while a pings b
// every 100 ms. The NAT then loses its mappings (conntrack -F, as a router's reboot or a
// carrier NAT's time-out does): a's datagrams leave from new external ports while b's still go
// to the dead ones. b takes the peer's new address from its authenticated records, and the
// pings are answered again within 2 s, on the direct link. A TURN relay over TCP is configured:
// its link reaches the peer all along, so the direct link would otherwise be kept until its
// long consent window ran out.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

double remapClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class NatRemapTest : public TwoServicesFixture {
 protected:
  static constexpr int kSubnetA = 107;
  RoutedNamespaces::Options networkOptions() const override {
    return namespaces("lnr", kSubnetA, 108);
  }

  // The middle masquerades what a sends towards b from random ports, and drops new flows from
  // b's side into a's (what a home router or a carrier NAT does).
  void natBeforeA() const {
    const NetNs& middle = net_->middle();
    const std::string nft = "/usr/sbin/nft";
    middle.check({nft, "add", "table", "ip", "lnrnat"});
    middle.check({nft, "add", "chain", "ip", "lnrnat", "post",
                  "{ type nat hook postrouting priority 100 ; }"});
    middle.check({nft, "add", "rule", "ip", "lnrnat", "post", "ip", "saddr",
                  "192.168." + std::to_string(kSubnetA) + ".0/24", "oifname",
                  net_->middleDeviceToB(), "masquerade", "random"});
    middle.check({nft, "add", "chain", "ip", "lnrnat", "keepout",
                  "{ type filter hook forward priority 0 ; }"});
    middle.check({nft, "add", "rule", "ip", "lnrnat", "keepout", "iifname", net_->middleDeviceToB(),
                  "oifname", net_->middleDeviceToA(), "ct", "state", "new", "drop"});
  }

  // The NAT forgets every mapping; a's next datagrams get new ones.
  void flushMappings() const { net_->middle().check({"/usr/sbin/conntrack", "-F"}); }
};

TEST_F(NatRemapTest, TheNatMapsTheDirectLinkAnewAndThePingIsAnsweredWithinTwoSeconds) {
  natBeforeA();
  useRelay("tcp");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(60s, &kind));
  // Whichever kind came up first, the traffic runs direct on both sides before the NAT flushes.
  std::string out;
  ASSERT_TRUE(waitFor(
      [&] {
        ping(1, &out);
        return currentKind(sides_[0], sides_[1]) == "direct" &&
               currentKind(sides_[1], sides_[0]) == "direct";
      },
      90s))
      << currentKind(sides_[0], sides_[1]) << " / " << currentKind(sides_[1], sides_[0]) << logs();

  const std::string pingLog = sides_[0].fixture->file("remap-ping.log");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pingLog, 60);
  // The ping runs steadily over the direct link before the mappings go.
  ASSERT_GT(waitForReplyAtOrAfter(pingLog, remapClockSeconds() + 2, 30s), 0) << readFile(pingLog);
  for (int round = 0; round < 2; ++round) {
    const double flushed = remapClockSeconds();
    flushMappings();
    // A reply already past the NAT when it flushed arrives within a millisecond: the first
    // reply 150 ms on answers a request sent after the flush.
    const double reply = waitForReplyAtOrAfter(pingLog, flushed + 0.15, 30s);
    ASSERT_GT(reply, 0) << "no reply after the NAT mapped the link anew\n"
                        << readFile(pingLog) << logs();
    const double after = reply - flushed;
    std::printf("round %d: first reply %.2f s after the NAT flushed its mappings (at %.3f)\n",
                round + 1, after, flushed);
    EXPECT_LE(after, 2.0) << readFile(pingLog) << logs();
    // The pings go on being answered before the next round.
    ASSERT_GT(waitForReplyAtOrAfter(pingLog, remapClockSeconds() + 3, 15s), 0) << readFile(pingLog);
  }
  EXPECT_EQ(currentKind(sides_[0], sides_[1]), "direct") << logs();
  EXPECT_EQ(currentKind(sides_[1], sides_[0]), "direct") << logs();
  // What each side did about it, for the record.
  for (const Side& side : sides_) {
    std::istringstream lines(output(side));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Nice-P2P the peer") != std::string::npos ||
          line.find("Nice-P2P heard nothing") != std::string::npos) {
        std::printf("%s: %s\n", side.name.c_str(), line.c_str());
      }
    }
  }
  std::printf("%s\n%s\n", logs().c_str(), readFile(pingLog).c_str());
  pinger->signal(SIGINT);
  pinger->wait(10s);
}

}  // namespace
}  // namespace orvane::test
