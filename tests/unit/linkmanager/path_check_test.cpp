#include "linkmanager/path_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using core::PathCheck;
using Links = std::vector<std::pair<std::string, std::string>>;

// Links of one moment fall silent together: one check, and its answer names them all.
TEST(PathCheck, OneCheckForTheLinksThatFallSilentTogether) {
  PathCheck check;
  EXPECT_TRUE(check.silent("t", "l1", 1000));
  EXPECT_FALSE(check.silent("t", "l2", 1400)) << "a check is under way";
  EXPECT_FALSE(check.silent("t", "l1", 1500)) << "noted once";
  EXPECT_TRUE(check.underWay(1500));
  EXPECT_EQ(check.ended(), (Links{{"t", "l1"}, {"t", "l2"}}));
  EXPECT_FALSE(check.underWay(1600));
  EXPECT_EQ(check.sinceLast(1600), 600);
}

// A flapping peer falls silent again and again: at most one check per interval, and the links
// of a silence that brings no check are not kept for a later one.
TEST(PathCheck, AtMostOneCheckPerInterval) {
  PathCheck check;
  ASSERT_TRUE(check.silent("t", "l1", 0 + 1));
  check.ended();
  EXPECT_FALSE(check.silent("t", "l1", PathCheck::kMinIntervalMs));
  EXPECT_TRUE(check.ended().empty());
  EXPECT_TRUE(check.silent("t", "l3", PathCheck::kMinIntervalMs + 1));
  EXPECT_EQ(check.ended(), (Links{{"t", "l3"}}));
}

// An answer that never comes holds the next check back only for a while.
TEST(PathCheck, AnUnansweredCheckEndsAfterItsLongestWait) {
  PathCheck check;
  ASSERT_TRUE(check.silent("t", "l1", 1));
  EXPECT_FALSE(check.silent("t", "l2", PathCheck::kLongestMs));
  EXPECT_TRUE(check.silent("t", "l3", PathCheck::kLongestMs + 1));
  EXPECT_EQ(check.ended(), (Links{{"t", "l1"}, {"t", "l2"}, {"t", "l3"}}));
}

TEST(PathCheck, NotedLinksAreBounded) {
  PathCheck check;
  ASSERT_TRUE(check.silent("t", "l0", 1));
  for (std::size_t i = 1; i < 2 * PathCheck::kMaxNoted; ++i) {
    check.silent("t", "l" + std::to_string(i), 2);
  }
  EXPECT_EQ(check.ended().size(), PathCheck::kMaxNoted);
}

}  // namespace
