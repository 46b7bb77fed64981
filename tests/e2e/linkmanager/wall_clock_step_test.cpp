// The system time of a's service is stepped back and forward by hours while it runs, as NTP, a
// restored snapshot or a hand does on real machines; its monotonic clock runs on. A preloaded
// library of the tests (support/wall_clock_shim) moves only that service's wall clock. A
// refusal by the controller still lasts its block time, not the size of the step, and the link
// to b carries traffic throughout, neither torn down nor set up again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/linkmanager/two_services.h"
#include "support/scoped_env.h"
#include "support/wall_clock_shim/wall_clock_offset.h"

namespace orvane::test {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr int kBlockSeconds = 6;

class WallClockStepTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lwc", 121, 122); }

  void moreSections(Json::Value& sections) const override {
    sections["LinkManager"]["LinkBlockTimeout"] = kBlockSeconds;
  }

  // Only a's service runs with the library, on its own offset file.
  void launchOptions(const Side& side, ChildProcess::Options& options) const override {
    if (side.name != "a") return;
    for (const std::string& entry : wallClockShimEnv(offsets_.file("a"))) {
      options.env.push_back(entry);
    }
  }

  void SetUp() override {
    ASSERT_EQ(::access(wallClockShimLibrary().c_str(), R_OK), 0)
        << "not built: " << wallClockShimLibrary();
    ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsets_.file("a"), 0));
    // The certificates are made a day back, so that they are valid on a's clock when it is
    // set back by hours. The controller and the broker start with the library too; from the
    // end of the set-up they run on the real time.
    ASSERT_NO_FATAL_FAILURE(
        withProcessesADayBehind(offsets_.file("setup"), [this] { TwoServicesFixture::SetUp(); }));
  }

  // The times (controller's clock, seconds) at which a asked the controller for `address`.
  std::vector<double> discoveriesOf(const std::string& address) {
    std::vector<double> out;
    for (const Json::Value& request : controller_->requestsTo("/device-access")) {
      const std::string path = request["path"].asString();
      const std::size_t at = path.find("/ips/ipv4/" + address);
      const std::size_t end = at + 10 + address.size();
      if (at != std::string::npos && (end == path.size() || path[end] == '?')) {
        out.push_back(request["time"].asDouble());
      }
    }
    return out;
  }

  // The longest time between two replies of the stamped ping from `since` on.
  static double longestSilence(const std::string& file, double since) {
    std::istringstream lines(readFile(file));
    std::string line;
    double last = since, longest = 0;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] != '[' || line.find("bytes from") == std::string::npos) continue;
      const double stamp = std::strtod(line.c_str() + 1, nullptr);
      if (stamp < since) continue;
      longest = std::max(longest, stamp - last);
      last = stamp;
    }
    return std::max(longest, wallSecondsNow() - last);
  }

  TempDir offsets_;
  ScopedEnv asan_{"ASAN_OPTIONS", asanOptionsWithWallClockShim().c_str()};
};

TEST_F(WallClockStepTest, RefusalLastsItsBlockTimeAndTheLinkHoldsWhileTheClockSteps) {
  // a's wall clock after each refusal: back two hours, forward two hours (four from there),
  // back half an hour, and back to the real time. Each case asks for an address of its own,
  // which the controller refuses by rule.
  struct Case {
    const char* what;
    const char* address;
    std::int64_t offsetMs;
  } cases[] = {
      {"stepped back by 2 h", "100.64.3.7", -2 * kHourMs},
      {"stepped forward by 4 h", "100.64.3.8", 2 * kHourMs},
      {"stepped back by 2.5 h", "100.64.3.9", -kHourMs / 2},
      {"set right", "100.64.3.10", 0},
  };
  Json::Value discovery = controller_->state()["discovery"];
  for (const Case& c : cases) {
    discovery[c.address]["status"] = 200;
    discovery[c.address]["json"]["error"]["policyId"] = "byrule";
    discovery[c.address]["json"]["error"]["message"] = "refused";
  }
  Json::Value state(Json::objectValue);
  state["discovery"] = discovery;
  controller_->setState(state);

  const std::string pings = offsets_.file("pings");
  std::unique_ptr<ChildProcess> pinger;
  ASSERT_NO_FATAL_FAILURE(pingingOverUpLink(pings, 170, &pinger));
  const double linkUp = wallSecondsNow();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Packets for the address all the time (ping ends at the first refusal: one ping after
    // another): the first asks the controller, which refuses; the engine asks the service
    // again and again, and once the refusal has ended the service asks the controller again.
    ChildProcess::Options quiet;
    quiet.logFile = offsets_.file(std::string("pings-") + c.address);
    auto refusedPinger = net_->a().start(
        {"/bin/sh", "-c",
         "end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do /usr/bin/ping -n -c 1 "
         "-W 1 -I " +
             sides_[0].ipv4 + " " + c.address + "; sleep 0.2; done"},
        quiet);
    ASSERT_TRUE(waitFor([&] { return !discoveriesOf(c.address).empty(); }, 30s)) << logs();
    const double refusedAt = discoveriesOf(c.address).front();
    ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsets_.file("a"), c.offsetMs));
    // The refusal holds for its block time, whatever a's clock did meanwhile; the engine asks
    // again after 1, 3, 7 and 15 s, so the controller is asked again after 7 s.
    ASSERT_TRUE(waitFor([&] { return discoveriesOf(c.address).size() > 1; },
                        std::chrono::seconds(kBlockSeconds + 25)))
        << "the refusal outlived its " << kBlockSeconds << " s" << logs();
    const double lasted = discoveriesOf(c.address)[1] - refusedAt;
    EXPECT_GE(lasted, kBlockSeconds - 1.0) << "the refusal ended early";
    EXPECT_LE(lasted, kBlockSeconds + 12.0);
    refusedPinger->stop();
  }

  // The link carried a's pings to b all along, and it was neither ended nor made again.
  EXPECT_LT(longestSilence(pings, linkUp), 5.0) << readFile(pings) << logs();
  const std::string text = output(sides_[0]);
  EXPECT_EQ(countOccurrences(text, "Link to " + sides_[1].ipv4 + " is up"), 1) << logs();
  EXPECT_EQ(countOccurrences(text, "Link to " + sides_[1].ipv4 + " ("), 0)
      << "the link went down" << logs();
  pinger->stop();
}

}  // namespace
}  // namespace orvane::test
