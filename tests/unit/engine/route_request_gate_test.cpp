// Which packets without a link become route requests: one destination at most once per
// interval (at once again after its link went down, longer each time it is asked for in vain),
// and destinations of each standing (peers, returning, new) within a rate with a burst, so that
// a flood of packets to many unlinked addresses asks little and holds back no peer.
#include "engine/route_request_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <queue>
#include <utility>
#include <vector>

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
    return gate.Admit(address.data(), address.size(), limits).verdict;
  }
  RouteRequestGate::Standing StandingOf(uint32_t n, const RouteRequestGate::Limits& limits) {
    const auto address = V4(n);
    return gate.Admit(address.data(), address.size(), limits).standing;
  }
  void Release(uint32_t n) {
    const auto address = V4(n);
    gate.Release(address.data(), address.size());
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
  EXPECT_EQ(gate.Admit(v6.data(), v6.size(), limits).verdict, Verdict::kAsk);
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
      const Verdict verdict = fresh.Admit(address.data(), address.size(), limits).verdict;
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
  // Not marked as asked when it was dropped: it asks as soon as a request is free, as a
  // returning destination.
  const auto address = V4(2);
  const auto decision = gate.Admit(address.data(), address.size(), limits);
  EXPECT_EQ(decision.verdict, Verdict::kAsk);
  EXPECT_EQ(decision.standing, RouteRequestGate::Standing::kReturning);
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

// The fault this guards against: one bucket for all destinations let a sweep of fresh
// addresses (thousands a second) keep it empty, so a device that was really there (pinged once
// a second) waited until the sweep ended.
TEST_F(RouteRequestGateTest, ASweepOfFreshAddressesHoldsBackNeitherAReturningDestinationNorAPeer) {
  const RouteRequestGate::Limits limits{1000, 10, 20};
  constexpr uint32_t kPinged = 1;
  constexpr uint32_t kPeer = 2;
  Release(kPeer);  // its link went down once: a peer
  uint32_t fresh = 1000;
  int64_t pingedAskedAt = -1;
  int64_t peerAskedAt = -1;
  const int64_t start = now;
  // 3,000 fresh addresses a second for 10 s, one packet each; the pinged destination and the
  // peer send once a second.
  for (int ms = 0; ms < 10000; ++ms) {
    now = start + ms;
    for (int i = 0; i < 3; ++i) Admit(fresh++, limits);
    if (ms % 1000 == 500) {
      if (Admit(kPinged, limits) == Verdict::kAsk && pingedAskedAt < 0) pingedAskedAt = ms;
      if (Admit(kPeer, limits) == Verdict::kAsk && peerAskedAt < 0) peerAskedAt = ms;
    }
  }
  EXPECT_EQ(peerAskedAt, 500);
  // Its first packet finds the budget of new addresses spent; its second returns.
  EXPECT_EQ(pingedAskedAt, 1500);
}

// A flood that comes back to its addresses once each one's hold ran out (1.1, 3.2 and 7.3 s
// after its first packet) spends the budgets of new and returning destinations alike; an
// address this device's resolver handed out for a name has a budget no flood can spend, and
// its first packet asks.
// A destination is named by this device's resolver (for the answer's time) or by the
// organisation's device list (until the next list).
enum class NamedBy { kResolver, kDeviceList };

class RepeatingFloodTest : public RouteRequestGateTest,
                           public ::testing::WithParamInterface<NamedBy> {};

// The flood: 2,000 fresh addresses a second, each sent to again 1.1, 3.2 and 7.3 s later (so
// that the repeats come back as returning); from 5 s on a named destination and an unnamed
// one send once a second.
TEST_P(RepeatingFloodTest, HoldsBackNoNamedDestination) {
  const RouteRequestGate::Limits limits{1000, 10, 20};
  constexpr uint32_t kNamed = 1;
  constexpr uint32_t kUnnamed = 2;
  const auto named = V4(kNamed);
  if (GetParam() == NamedBy::kResolver) {
    gate.NoteNamed(named.data(), named.size(), 600000);
  } else {
    const auto other = V4(3);
    const std::vector<uint8_t> v6(16, 0xfd);
    EXPECT_EQ(gate.NameDevices({{named.begin(), named.end()},
                                {other.begin(), other.end()},
                                v6,
                                {1, 2, 3}}),  // no address: passed over
              3u);
  }
  const int64_t start = now;
  int64_t namedAskedAt = -1;
  int unnamedAsks = 0;
  uint32_t fresh = 1000;
  // (due ms, address), the earliest due on top.
  std::priority_queue<std::pair<int64_t, uint32_t>, std::vector<std::pair<int64_t, uint32_t>>,
                      std::greater<>>
      repeats;
  for (int ms = 0; ms < 20000; ++ms) {
    now = start + ms;
    for (int i = 0; i < 2; ++i) {
      const uint32_t n = fresh++;
      Admit(n, limits);
      for (int after : {1100, 3200, 7300}) repeats.emplace(ms + after, n);
    }
    while (!repeats.empty() && repeats.top().first <= ms) {
      Admit(repeats.top().second, limits);
      repeats.pop();
    }
    if (ms >= 5000 && ms % 1000 == 0) {
      const auto decision = gate.Admit(named.data(), named.size(), limits);
      if (decision.verdict == Verdict::kAsk && namedAskedAt < 0) namedAskedAt = ms - 5000;
      if (ms == 5000) {
        EXPECT_EQ(decision.standing, RouteRequestGate::Standing::kNamed);
      }
      if (Admit(kUnnamed, limits) == Verdict::kAsk) ++unnamedAsks;
    }
  }
  EXPECT_EQ(namedAskedAt, 0);
  std::cout << "an unnamed destination sending once a second asked " << unnamedAsks
            << " times in 15 s\n";
  // The name runs out, or the next list leaves the device out: a destination like any other.
  if (GetParam() == NamedBy::kResolver) {
    now += 600000;
  } else {
    const auto other = V4(3);
    EXPECT_EQ(gate.NameDevices({{other.begin(), other.end()}}), 1u);
  }
  EXPECT_NE(gate.Admit(named.data(), named.size(), limits).standing,
            RouteRequestGate::Standing::kNamed);
}

INSTANTIATE_TEST_SUITE_P(NamedBy, RepeatingFloodTest,
                         ::testing::Values(NamedBy::kResolver, NamedBy::kDeviceList),
                         [](const ::testing::TestParamInfo<NamedBy>& info) {
                           return info.param == NamedBy::kResolver ? "ByTheResolver"
                                                                   : "ByTheDeviceList";
                         });

// The organisation's list is bounded: a longer one is cut, and an empty one forgets it.
TEST_F(RouteRequestGateTest, TheDeviceListIsBoundedAndReplacedWhole) {
  std::vector<std::vector<uint8_t>> list;
  for (uint32_t n = 0; n < RouteRequestGate::kDeviceMemory + 10; ++n) {
    const auto address = V4(n);
    list.emplace_back(address.begin(), address.end());
  }
  EXPECT_EQ(gate.NameDevices(list), RouteRequestGate::kDeviceMemory);
  EXPECT_EQ(StandingOf(5, {1000, 0, 0}), RouteRequestGate::Standing::kNamed);
  EXPECT_EQ(gate.NameDevices({}), 0u);
  EXPECT_EQ(StandingOf(6, {1000, 0, 0}), RouteRequestGate::Standing::kNew);
}

// A destination held back that came back is remembered apart from the fresh ones: a flood of
// fresh addresses many times the memory does not make the gate forget it is waiting.
TEST_F(RouteRequestGateTest, AHeldDestinationThatReturnedOutlivesAFloodOfFreshOnes) {
  const RouteRequestGate::Limits limits{1000, 1, 1};
  ASSERT_EQ(Admit(1, limits), Verdict::kAsk);  // the budget of new ones is spent
  EXPECT_EQ(Admit(2, limits), Verdict::kOverBound);
  EXPECT_EQ(Admit(3, limits), Verdict::kOverBound);
  now += 300;
  EXPECT_EQ(Admit(3, limits), Verdict::kAsk);  // the budget of returning ones is spent
  const auto held = V4(2);
  const auto decision = gate.Admit(held.data(), held.size(), limits);
  EXPECT_EQ(decision.verdict, Verdict::kOverBound);
  EXPECT_EQ(decision.standing, RouteRequestGate::Standing::kReturning);
  for (uint32_t n = 0; n < 3 * RouteRequestGate::kMemory; ++n) Admit(1000 + n, limits);
  now += 1;
  // Still known as held back before: a returning destination, not a new one.
  const auto address = V4(2);
  EXPECT_EQ(gate.Admit(address.data(), address.size(), limits).standing,
            RouteRequestGate::Standing::kReturning);
}

TEST_F(RouteRequestGateTest, StandingsAndTheBackOffOfADestinationAskedForInVain) {
  const RouteRequestGate::Limits limits{1000, 1, 1};
  using S = RouteRequestGate::Standing;
  struct Step {
    int64_t atMs;
    uint32_t destination;
    Verdict verdict;
    S standing;
  };
  // Destination 1 is asked for and never gets a link: 1 s, 2 s, 4 s ... between its requests.
  // Destination 2 is held back once (the new budget spent) and comes back too soon, then late
  // enough to be returning. Destination 3 had a link that went down: a peer.
  const Step steps[] = {
      {0, 1, Verdict::kAsk, S::kNew},         {10, 2, Verdict::kOverBound, S::kNew},
      {100, 2, Verdict::kOverBound, S::kNew},  // too soon to be returning
      {300, 2, Verdict::kAsk, S::kReturning}, {999, 1, Verdict::kWait, S::kNew},
      {1100, 1, Verdict::kAsk, S::kNew},   // the new budget refilled
      {3000, 1, Verdict::kWait, S::kNew},  // 2 s after its second request
      {3100, 1, Verdict::kAsk, S::kNew},      {7000, 1, Verdict::kWait, S::kNew},
      {7100, 1, Verdict::kAsk, S::kNew},      {7200, 3, Verdict::kAsk, S::kPeer},
      {7300, 3, Verdict::kWait, S::kPeer},
  };
  for (const Step& step : steps) {
    if (step.destination == 3 && step.atMs == 7200) Release(3);
    SCOPED_TRACE(testing::Message() << step.atMs << " ms, destination " << step.destination);
    now = 5000000 + step.atMs;
    const auto address = V4(step.destination);
    const auto decision = gate.Admit(address.data(), address.size(), limits);
    EXPECT_EQ(decision.verdict, step.verdict);
    EXPECT_EQ(decision.standing, step.standing);
  }
  // Its link went down: asked for at once, as a peer.
  Release(1);
  EXPECT_EQ(StandingOf(1, {1000, 0, 0}), S::kPeer);
  // The back-off stops doubling: 32 s at most.
  RouteRequestGate other{[this] { return now; }};
  const auto address = V4(9);
  int64_t last = now;
  for (int i = 0; i < 10; ++i) {
    while (other.Admit(address.data(), address.size(), {1000, 0, 0}).verdict != Verdict::kAsk) {
      now += 100;
    }
    if (i == 9) EXPECT_LE(now - last, 32000 + 100);
    last = now;
  }
}

}  // namespace
}  // namespace skiffen
