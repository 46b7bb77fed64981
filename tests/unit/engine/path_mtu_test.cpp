// The path-MTU bisection against simulated paths, forged replies, and the adapter MTU choice.
#include "engine/path_mtu.h"

#include <gtest/gtest.h>

namespace {

using skiffen::PmtuSearch;

// Runs rounds against a path passing frames up to `pathMax`; returns the probe sizes.
std::vector<uint16_t> Search(PmtuSearch& s, uint16_t pathMax) {
  std::vector<uint16_t> sizes;
  s.Start(1280);
  for (int round = 0; round < 40 && !s.Converged(); ++round) {
    const auto probes = s.NextProbes(1, 3);
    if (probes.empty()) break;
    EXPECT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].linkIndex, 1u);
    sizes.push_back(static_cast<uint16_t>(probes[0].id));
    if (probes[0].frameSize <= pathMax) s.OnReply(probes[0].id);
  }
  return sizes;
}

TEST(PathMtu, BisectionMatchesWorkedExample) {
  PmtuSearch s;
  const auto sizes = Search(s, 1400);
  const std::vector<uint16_t> want = {9000, 5140, 3210, 2245, 1762, 1521, 1400,
                                      1460, 1430, 1415, 1407, 1403, 1401, 1400};
  EXPECT_EQ(sizes, want);
  EXPECT_EQ(s.Converged(), 1400);
  s.Finish(20);
  EXPECT_EQ(s.pmtu(), 1380);
  EXPECT_FALSE(s.searching());
}

TEST(PathMtu, Extremes) {
  PmtuSearch open;
  EXPECT_EQ(Search(open, 9000).size(), 1u);  // 9000 answered at once
  EXPECT_EQ(open.Converged(), 9000);
  PmtuSearch closed;
  EXPECT_EQ(Search(closed, 0).size(), 14u);  // narrows down to the safe size
  EXPECT_EQ(closed.Converged(), 1280);
  EXPECT_EQ(skiffen::AdapterMtu({1280}, 1280, 20, 1400), 1400);  // counts as failure
}

TEST(PathMtu, ForgedOrStaleRepliesIgnored) {
  PmtuSearch s;
  EXPECT_FALSE(s.OnReply(1400));  // not searching
  s.Start(1280);
  s.NextProbes(0, 3);             // probes 9000
  EXPECT_FALSE(s.OnReply(8000));  // never probed
  EXPECT_FALSE(s.OnReply(65535));
  EXPECT_EQ(s.low(), 1280);
  EXPECT_TRUE(s.OnReply(9000));
  EXPECT_EQ(s.low(), 9000);
}

TEST(PathMtu, AdapterMtuTable) {
  // The widest path sets the adapter; narrower peers are answered packet by packet.
  EXPECT_EQ(skiffen::AdapterMtu({1400, 8000}, 1280, 20, 1420), 1420);
  EXPECT_EQ(skiffen::AdapterMtu({1400, 8000}, 1280, 20, 9000), 7980);
  EXPECT_EQ(skiffen::AdapterMtu({1296, 9000}, 1280, 20, 1410), 1410);
  EXPECT_EQ(skiffen::AdapterMtu({1400, 1380}, 1280, 20, 9000), 1380);
  EXPECT_EQ(skiffen::AdapterMtu({1280, 1400}, 1280, 20, 1420), 1380);  // the safe size: nothing
  EXPECT_EQ(skiffen::AdapterMtu({9000}, 1280, 20, 1420), 1420);        // capped at the configured
  EXPECT_EQ(skiffen::AdapterMtu({9000}, 1280, 20, 9000), 8980);
  EXPECT_EQ(skiffen::AdapterMtu({}, 1280, 20, 1420), 1420);
  EXPECT_EQ(skiffen::AdapterMtu({10}, 1280, 20, 1420), 1420);  // no underflow
}

}  // namespace
