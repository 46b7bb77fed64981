// Two real services whose link runs through a UDP relay (coturn in the middle namespace, the
// network's forceRelay set) while a pings b: the TURN server is restarted, loses every
// allocation, and the traffic finds its way through the server again soon after it answers.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RelayRestartTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lrt", 97, 98); }

  // Stops the TURN server and starts it again on the same address and ports, with none of its
  // allocations; answers when the new one listens.
  double restartRelay() {
    const testsupport::Coturn::Options options = turn_->options();
    turn_.reset();
    turn_ = std::make_unique<testsupport::Coturn>(options);
    return wallSeconds();
  }
};

TEST_F(RelayRestartTest, TrafficThroughAUdpRelayResumesSoonAfterItsServerRestarts) {
  useRelay("udp");
  forceRelay();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  ASSERT_EQ(kind, "relayed through " + controllerAddress_) << logs();
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 120);
  ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
  const double stopped = wallSeconds();
  const double back = restartRelay();
  const double reply = waitForReplyAtOrAfter(pings, back, 60s);
  pinger.reset();
  std::cout << "[ figures ] TURN server down " << back - stopped
            << " s: a's first reply through the relay " << (reply > 0 ? reply - back : -1)
            << " s after it listened again\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // The figure above is the measure; the bound catches a link left to the agent's consent
  // checks with a rebuild on top of them.
  EXPECT_LT(reply - back, 10.0) << readFile(pings) << logs();
}

}  // namespace
}  // namespace orvane::test
