// Which packets without a link become route requests: one destination at most once per
// interval (at once again after its link went down), and all destinations together within a
// rate with a burst, so that a flood of packets to many unlinked addresses asks little.
#include "engine/route_request_gate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace skiffen {
namespace {

using Verdict = RouteRequestGate::Verdict;

std::array<uint8_t, 4> V4(uint32_t n) {
  return {100, static_cast<uint8_t>(64 + (n >> 16 & 0x3F)), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

class RouteRequestGateTest : public ::testing::Test {
 protected:
  Verdict Admit(uint32_t n, const RouteRequestGate::Limits& limits) {
    const auto address = V4(n);
    return gate.Admit(address.data(), address.size(), limits);
  }

  int64_t now = 5000000;
  RouteRequestGate gate{[this] { return now; }};
};

TEST_F(RouteRequestGateTest, OneDestinationAsksOncePerIntervalAndAtOnceAfterItsLinkWentDown) {
  const RouteRequestGate::Limits limits{1000, 0, 0};
  EXPECT_EQ(Admit(1, limits), Verdict::kAsk);
  now += 999;
  EXPECT_EQ(Admit(1, limits), Verdict::kWait);
  EXPECT_EQ(Admit(2, limits), Verdict::kAsk);  // another destination is not held up
  now += 1;
  EXPECT_EQ(Admit(1, limits), Verdict::kAsk);
  now += 10;
  const auto address = V4(1);
  gate.Release(address.data(), address.size());
  EXPECT_EQ(Admit(1, limits), Verdict::kAsk);
  // An IPv6 destination with the same first bytes is another one.
  std::array<uint8_t, 16> v6{};
  std::copy(address.begin(), address.end(), v6.begin());
  EXPECT_EQ(gate.Admit(v6.data(), v6.size(), limits), Verdict::kAsk);
}

TEST_F(RouteRequestGateTest, AFloodOfDistinctDestinationsAsksWithinTheRateAndItsBurst) {
  struct Case {
    const char* name;
    uint32_t perSecond;
    uint32_t burst;
    int64_t spreadMs;  // the 3,000 packets arrive evenly over this time
    int most;
  };
  const Case cases[] = {
      {"all at once", 10, 20, 0, 20},
      {"over one second", 10, 20, 1000, 30},
      {"over a minute", 10, 20, 60000, 20 + 600},
      {"burst below one counts as one", 10, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteRequestGate fresh{[this] { return now; }};
    const RouteRequestGate::Limits limits{1000, c.perSecond, c.burst};
    int asked = 0;
    int dropped = 0;
    const int64_t start = now;
    for (uint32_t n = 0; n < 3000; ++n) {
      now = start + c.spreadMs * n / 3000;
      const auto address = V4(n);
      const Verdict verdict = fresh.Admit(address.data(), address.size(), limits);
      asked += verdict == Verdict::kAsk ? 1 : 0;
      dropped += verdict == Verdict::kOverBound ? 1 : 0;
    }
    EXPECT_LE(asked, c.most);
    EXPECT_GE(asked, c.most - 2);
    EXPECT_EQ(asked + dropped, 3000);
    now = start + 3600000;
  }
}

TEST_F(RouteRequestGateTest, ADestinationHeldBackByTheRateAsksOnceTheRateAllows) {
  const RouteRequestGate::Limits limits{1000, 1, 1};
  EXPECT_EQ(Admit(1, limits), Verdict::kAsk);
  EXPECT_EQ(Admit(2, limits), Verdict::kOverBound);
  now += 1000;
  // Not marked as asked when it was dropped: it asks as soon as a request is free.
  EXPECT_EQ(Admit(2, limits), Verdict::kAsk);
}

TEST_F(RouteRequestGateTest, TheTableStaysBoundedAndKeepsTheNewest) {
  const RouteRequestGate::Limits limits{60000, 0, 0};
  for (uint32_t n = 0; n < RouteRequestGate::kMemory + 10; ++n) {
    now += 1;
    EXPECT_EQ(Admit(n, limits), Verdict::kAsk);
  }
  // The newest ones are still remembered; the oldest were forgotten.
  EXPECT_EQ(Admit(RouteRequestGate::kMemory + 9, limits), Verdict::kWait);
  EXPECT_EQ(Admit(0, limits), Verdict::kAsk);
}

}  // namespace
}  // namespace skiffen
