// Two real services, each in a home namespace behind a NAT of its own (NatHomesFixture).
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

#include "support/linkmanager/nat_homes.h"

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

class NatFlushTest : public NatHomesFixture {
 protected:
  NatFlushTest() : NatHomesFixture("lnf", kSubnetA, kSubnetB) {}

  void SetUp() override {
    NatHomesFixture::SetUp();
    if (HasFatalFailure()) return;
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
  std::unique_ptr<ChildProcess> pinger;
  const double after = firstReplyAfterFlush(pingLog, 60, 45s, pinger);
  ASSERT_GT(after, 0);
  std::printf("first reply %.2f s after the NAT forgot its mappings\n", after);
  EXPECT_LE(after, kFirstReplyBoundSeconds) << readFile(pingLog) << logs();
  // What a did about it, for the record.
  printLinesOfA({"way out", "push connection was made anew", "did not answer within"});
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
  net_->b().check({"/usr/sbin/nft", "insert", "rule", "ip", natTable(), "forwarding", "drop"});
  net_->b().check({"/usr/sbin/nft", "insert", "rule", "ip", natTable(), "incoming", "drop"});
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
