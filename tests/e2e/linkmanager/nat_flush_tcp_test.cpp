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
#include <sstream>
#include <string>

#include "support/linkmanager/nat_homes.h"

namespace orvane::test {
namespace {

constexpr int kTcpSubnetA = 125;
constexpr int kTcpSubnetB = 126;
// The first reply after the flush comes within this many seconds: the short window (2.5 s),
// the check of the push connection and a new link over the relay (allocations, the peer's
// answer through the controller and the broker, TLS).
constexpr double kTcpFirstReplyBoundSeconds = 12.0;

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
  std::unique_ptr<ChildProcess> pinger = stampedPing(pingLog, 90);
  ASSERT_GT(waitForReplyAtOrAfter(pingLog, wallSecondsNow() + 2, 30s), 0) << readFile(pingLog);
  flushA();
  const double flushed = wallSecondsNow();
  // A reply already past the router when it forgot arrives within a few milliseconds: the first
  // reply 150 ms on answers a request sent after the flush.
  const double reply = waitForReplyAtOrAfter(pingLog, flushed + 0.15, 60s);
  ASSERT_GT(reply, 0) << "no reply after the NAT forgot its mappings\n"
                      << readFile(pingLog) << logs();
  const double after = reply - flushed;
  std::printf("first reply %.2f s after the NAT forgot its mappings (TCP relay only)\n", after);
  EXPECT_LE(after, kTcpFirstReplyBoundSeconds) << readFile(pingLog) << logs();
  const std::string a = output(sides_[0]);
  EXPECT_NE(a.find("fell silent on every kind at once"), std::string::npos)
      << "the TCP link's silence did not reach the link manager" << logs();
  // What a did about it, for the record.
  std::istringstream lines(a);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("the way to the relay died") != std::string::npos ||
        line.find("way out") != std::string::npos ||
        line.find("push connection was made anew") != std::string::npos) {
      std::printf("a: %s\n", line.c_str());
    }
  }
  pinger->signal(SIGINT);
  pinger->wait(10s);
}

}  // namespace
}  // namespace orvane::test
