// The random share of a retry delay: within its bounds, never shorter than the base, and
// spread, so that devices that failed together do not retry together.
#include "runtime/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using core::Backoff;

TEST(Backoff, JitterStaysWithinItsBoundsAndSpreadsTheRetries) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int delay = Backoff::withJitter(1000, 0.5);
    EXPECT_GE(delay, 1000);
    EXPECT_LE(delay, 1500);
    seen.insert(delay);
  }
  // 200 devices that lost the broker together come back spread over half a second.
  EXPECT_GT(seen.size(), 50u);
  EXPECT_GT(*seen.rbegin() - *seen.begin(), 250);
}

TEST(Backoff, NoJitterAndOddFractionsAreSafe) {
  EXPECT_EQ(Backoff::withJitter(32000, 0.0), 32000);
  EXPECT_EQ(Backoff::withJitter(32000, -1.0), 32000);
  EXPECT_EQ(Backoff::withJitter(0, 0.5), 0);
  for (int i = 0; i < 50; ++i) EXPECT_LE(Backoff::withJitter(1000, 7.0), 2000);
}

}  // namespace
