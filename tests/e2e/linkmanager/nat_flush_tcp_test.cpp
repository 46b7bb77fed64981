// Two real services, each in a home namespace behind a NAT of its own (NatHomesFixture), on a
// network where a's router lets no UDP through: only the TURN relay over TCP carries a's link.
//
// a pings b over that TCP link. Then a's router forgets every mapping and maps anew to another
// external address: the link's connections to the relay, the push connection and the kept
// HTTPS connections all die at that moment without a sign. The TCP link sees its data wait
// unacknowledged while nothing at all comes from the relay, goes down at the end of the short
// window as silent, and the service checks its controller connections at once: the link made
// again answers the pings soon, instead of after the TCP link's and the push connection's
// keep-alives (20 s and more each).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "support/linkmanager/nat_homes.h"

namespace orvane::test {
namespace {

constexpr int kTcpSubnetA = 125;
constexpr int kTcpSubnetB = 126;
// The first reply after the flush comes within this many seconds: the short window (2.5 s),
// the check of the push connection and a new link over the relay (allocations, the peer's
// answer through the controller and the broker, TLS). It came after 3.0 to 4.3 s (three copies
// at once included); before the link watched its connection, after 39 s.
constexpr double kTcpFirstReplyBoundSeconds = 10.0;

class NatFlushTcpTest : public NatHomesFixture {
 protected:
  NatFlushTcpTest() : NatHomesFixture("lnt", kTcpSubnetA, kTcpSubnetB) {}

  void SetUp() override {
    NatHomesFixture::SetUp();
    if (HasFatalFailure()) return;
    // a's home reaches nothing outside over UDP, either way.
    net_->a().check({"/usr/sbin/nft", "insert", "rule", "ip", natTable(), "forwarding", "meta",
                     "l4proto", "udp", "drop"});
    useRelay("tcp");
  }
};

TEST_F(NatFlushTcpTest, AfterTheNatForgetsEverythingTheTcpLinkIsMadeAgainSoon) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return pingOnce(&out) == 0; }, 120s)) << out << logs();
  ASSERT_TRUE(waitFor(
      [&] {
        pingOnce(&out);
        return currentKind(sides_[0], sides_[1]).find("TCP") != std::string::npos &&
               !currentKind(sides_[1], sides_[0]).empty();
      },
      60s))
      << currentKind(sides_[0], sides_[1]) << " / " << currentKind(sides_[1], sides_[0]) << logs();

  const std::string pingLog = sides_[0].fixture->file("flush-tcp-ping.log");
  std::unique_ptr<ChildProcess> pinger;
  const double after = firstReplyAfterFlush(pingLog, 90, 60s, pinger);
  ASSERT_GT(after, 0);
  std::printf("first reply %.2f s after the NAT forgot its mappings (TCP relay only)\n", after);
  EXPECT_LE(after, kTcpFirstReplyBoundSeconds) << readFile(pingLog) << logs();
  EXPECT_NE(output(sides_[0]).find("fell silent on every kind at once"), std::string::npos)
      << "the TCP link's silence did not reach the link manager" << logs();
  // What a did about it, for the record.
  printLinesOfA({"the way to the relay died", "way out", "push connection was made anew"});
  pinger->signal(SIGINT);
  pinger->wait(10s);
}

}  // namespace
}  // namespace orvane::test
