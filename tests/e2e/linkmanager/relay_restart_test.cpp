// Two real services whose link runs through a UDP relay (coturn in the middle namespace, the
// network's forceRelay set) while a pings b: the TURN server is restarted, loses every
// allocation, and the traffic finds its way through the server again soon after it answers.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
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

  // coturn in the middle, named in every discovery answer as the relay of `transport`, and
  // the network's links forced through it.
  void relayOnly(const std::string& transport) {
    useRelay(transport);
    Json::Value discovery = controller_->state()["discovery"];
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["v2lan"]["settings"]["forceRelay"] = true;
    }
    Json::Value state(Json::objectValue);
    state["discovery"] = discovery;
    controller_->setState(state);
  }

  // A ping from a to b every 100 ms in the background, each line stamped with the wall clock
  // (ping -D), for at most `seconds`.
  std::unique_ptr<ChildProcess> startStampedPing(const std::string& file, int seconds) {
    ChildProcess::Options options;
    options.logFile = file;
    return net_->a().start({"/usr/bin/ping", "-n", "-D", "-O", "-i", "0.1", "-W", "1", "-w",
                            std::to_string(seconds), "-I", sides_[0].ipv4, sides_[1].ipv4},
                           options);
  }

  // The stamp of the first echo reply logged at or after `since`; 0 when there is none.
  static double replyAtOrAfter(const std::string& file, double since) {
    std::istringstream lines(readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] != '[' || line.find("bytes from") == std::string::npos) continue;
      const double stamp = std::strtod(line.c_str() + 1, nullptr);
      if (stamp >= since) return stamp;
    }
    return 0;
  }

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
  relayOnly("udp");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  ASSERT_EQ(kind, "relay " + controllerAddress_) << logs();
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 120);
  ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
  const double stopped = wallSeconds();
  const double back = restartRelay();
  double reply = 0;
  waitFor(
      [&] {
        reply = replyAtOrAfter(pings, back);
        return reply > 0;
      },
      60s);
  pinger.reset();
  std::cout << "[ figures ] TURN server down " << back - stopped
            << " s: a's first reply through the relay " << (reply > 0 ? reply - back : -1)
            << " s after it listened again\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // The figure above is the measure; the bound catches a link left to the agent's consent
  // checks and a rebuild on top of them.
  EXPECT_LT(reply - back, 10.0) << readFile(pings) << logs();
}

}  // namespace
}  // namespace orvane::test
