// When a peer that stopped answering is tried again: at once after the first failure, then
// after waits that double (with jitter) up to a bound, at once again when the push connection
// is back, and as new once it answered. A peer gone for good costs at most one attempt a
// minute after a few minutes. A peer that answers while its path fails is tried again at once
// for a minute, then less and less often.
#include "linkmanager/peer_retry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace core {
namespace {

class PeerRetryTest : public ::testing::Test {
 protected:
  std::int64_t steady = 1000;
  std::int64_t wall = 1700000000000;
  double random = 0;
  PeerRetry retry{[this] { return steady; }, [this] { return wall; }, [this] { return random; }};
  const PeerRetry::Policy policy{1000, 60000, 0.25};
};

TEST_F(PeerRetryTest, TheFirstFailureTriesAtOnceThenTheWaitDoublesUpToTheBound) {
  EXPECT_TRUE(retry.due("100.64.2.2"));
  EXPECT_EQ(retry.notAnsweringSince("100.64.2.2"), 0);
  retry.failed("100.64.2.2", policy);
  EXPECT_TRUE(retry.due("100.64.2.2"));
  EXPECT_EQ(retry.notAnsweringSince("100.64.2.2"), wall);
  const std::int64_t since = wall;
  const std::vector<std::int64_t> waits = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::int64_t wait : waits) {
    SCOPED_TRACE(wait);
    wall += 5000;
    retry.failed("100.64.2.2", policy);
    EXPECT_EQ(retry.waitMs("100.64.2.2"), wait);
    steady += wait - 1;
    EXPECT_FALSE(retry.due("100.64.2.2"));
    EXPECT_TRUE(retry.due("100.64.2.3"));  // other peers are not held up
    steady += 1;
    EXPECT_TRUE(retry.due("100.64.2.2"));
  }
  // The time shown is when it stopped answering, not the last attempt.
  EXPECT_EQ(retry.notAnsweringSince("100.64.2.2"), since);
  ASSERT_EQ(retry.notAnswering().size(), 1u);
  EXPECT_EQ(retry.notAnswering()[0].first, "100.64.2.2");

  retry.succeeded("100.64.2.2");
  EXPECT_TRUE(retry.due("100.64.2.2"));
  EXPECT_EQ(retry.failures("100.64.2.2"), 0);
  EXPECT_TRUE(retry.notAnswering().empty());
  // Down again later: at once again.
  retry.failed("100.64.2.2", policy);
  EXPECT_TRUE(retry.due("100.64.2.2"));
}

TEST_F(PeerRetryTest, JitterOnlyLengthensTheWaitByUpToItsFraction) {
  struct Case {
    double random;
    std::int64_t wait;
  };
  for (const Case& c : {Case{0.0, 60000}, Case{0.5, 67500}, Case{0.999, 74985}}) {
    SCOPED_TRACE(c.random);
    random = c.random;
    PeerRetry fresh{[this] { return steady; }, [this] { return wall; }, [this] { return random; }};
    for (int i = 0; i < 12; ++i) fresh.failed("peer", policy);
    EXPECT_EQ(fresh.waitMs("peer"), c.wait);
  }
}

TEST_F(PeerRetryTest, ThePushConnectionBackTriesEveryPeerAtOnceAndKeepsTheirCount) {
  for (int i = 0; i < 6; ++i) retry.failed("a", policy);
  retry.failed("b", policy);
  retry.failed("b", policy);
  EXPECT_FALSE(retry.due("a"));
  EXPECT_FALSE(retry.due("b"));
  retry.tryAllNow();
  EXPECT_TRUE(retry.due("a"));
  EXPECT_TRUE(retry.due("b"));
  // The count stays: the next failure waits as long as it would have.
  retry.failed("a", policy);
  EXPECT_EQ(retry.waitMs("a"), 32000);
}

TEST_F(PeerRetryTest, APeerGoneForGoodIsTriedAtMostOnceAMinuteWithinFiveMinutes) {
  // Each attempt is made as soon as it is due and fails after `attemptMs`.
  for (std::int64_t attemptMs : {0, 3000, 10000}) {
    SCOPED_TRACE(attemptMs);
    PeerRetry fresh{[this] { return steady; }, [this] { return wall; }, [this] { return random; }};
    const std::int64_t start = steady;
    std::vector<std::int64_t> attempts;
    fresh.failed("peer", policy);  // its link went down
    while (steady - start < 15 * 60000) {
      if (fresh.due("peer")) {
        attempts.push_back(steady - start);
        steady += attemptMs;
        fresh.failed("peer", policy);
      } else {
        steady += 100;
      }
    }
    // From the fifth minute on, no minute holds two attempts.
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      if (attempts[i] < 5 * 60000) continue;
      EXPECT_GE(attempts[i] - attempts[i - 1], 60000) << attempts[i];
    }
    EXPECT_LE(attempts.size(), 8u + 15u);
  }
}

// A peer that answers while the path to it fails (a partition): during the first minute of
// such failures each one lets the next packet try at once, so that a path back between two
// attempts waits only for the next attempt's checks; attempts that fail at once are held to
// one per spacing. Then the waits double to the bound, so that a long partition costs few
// attempts.
TEST_F(PeerRetryTest, APathFailureTriesAtOnceForAMinuteThenTheWaitsDoubleToTheBound) {
  const PeerRetry::Policy p{1000, 60000, 0, 2000, 60000};
  retry.failed("peer", p);  // its link went down: at once
  EXPECT_TRUE(retry.due("peer"));
  const std::int64_t since = wall;
  const std::int64_t first = steady;
  struct Phase {
    const char* what;
    std::int64_t attemptMs;  // from a new attempt to its path failure
    std::vector<std::int64_t> waits;
  };
  const std::vector<Phase> phases = {
      // Checks that run their course (about 2.5 s): never held.
      {"checks run out", 2500, std::vector<std::int64_t>(16, 0)},
      // Attempts that fail at once: one per spacing.
      {"failing at once", 200, {1800, 1800, 1800}},
      {"rest of the minute", 2500, std::vector<std::int64_t>(6, 0)},
      // Past the minute: the waits double from the spacing up to the bound.
      {"past the minute", 2500, {4000, 8000, 16000, 32000, 60000, 60000}},
  };
  int count = 0;
  for (const Phase& phase : phases) {
    std::vector<std::int64_t> waits;
    while (waits.size() < phase.waits.size()) {
      // An attempt starts as soon as it may, and its path fails after `attemptMs`.
      wall += phase.attemptMs;
      steady += phase.attemptMs;
      retry.pathFailed("peer", p);
      ++count;
      waits.push_back(retry.waitMs("peer"));
      if (waits.back() > 0) {
        steady += waits.back() - 1;
        EXPECT_FALSE(retry.due("peer")) << phase.what;
        steady += 1;
      }
      EXPECT_TRUE(retry.due("peer")) << phase.what;
    }
    EXPECT_EQ(waits, phase.waits) << phase.what;
  }
  EXPECT_GT(steady - first, 4 * 60000);
  EXPECT_EQ(retry.failures("peer"), 1 + count);
  EXPECT_EQ(retry.notAnsweringSince("peer"), since);
  // The peer then stops answering altogether: its own back-off, from its second failure.
  retry.failed("peer", p);
  EXPECT_EQ(retry.waitMs("peer"), 1000);
  retry.failed("peer", p);
  EXPECT_EQ(retry.waitMs("peer"), 2000);
  // Once a link came up, the next partition is tried at once again; jitter lengthens the
  // spacing.
  retry.succeeded("peer");
  random = 0.5;
  const PeerRetry::Policy jittered{1000, 60000, 0.25, 2000, 60000};
  retry.pathFailed("peer", jittered);
  EXPECT_TRUE(retry.due("peer"));
  steady += 100;
  retry.pathFailed("peer", jittered);
  EXPECT_EQ(retry.waitMs("peer"), 2250 - 100);
}

TEST_F(PeerRetryTest, TheTableStaysBounded) {
  for (std::size_t i = 0; i < PeerRetry::kMemory + 50; ++i) {
    ++steady;
    retry.failed("peer-" + std::to_string(i), policy);
    retry.failed("peer-" + std::to_string(i), policy);
  }
  EXPECT_EQ(retry.notAnswering().size(), PeerRetry::kMemory);
  EXPECT_EQ(retry.failures("peer-" + std::to_string(PeerRetry::kMemory + 49)), 2);
}

}  // namespace
}  // namespace core
