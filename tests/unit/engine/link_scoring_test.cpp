// Tables for the echo-test figures and the link comparison that picks a bundle's link.
#include "engine/links/link_scoring.h"

#include <gtest/gtest.h>

namespace {

using namespace skiffen;
// Negative, because 0 ms is a real answer: the column of zeros in the next test counts as four
// answered.
constexpr int64_t X = -1;  // unanswered

TEST(LinkScoring, ThroughputFigures) {
  // Each row is one message and each column one link kind. Column 0 has three answers in 10 + 20 +
  // 30 = 60 ms, and its size counts twice, there and back: 2 * 3 * 1000 / 60 = 100.
  const TestSlots slots = {{10, X, 0}, {20, X, 0}, {X, X, 0}, {30, X, 0}};
  const ThroughputStats t = ComputeThroughputStats(slots, 1000);
  struct Row {
    uint64_t total;
    int32_t answered, unanswered;
    double throughput;
  };
  const Row want[] = {{60, 3, 1, 100.0}, {0, 0, 4, 0.0}, {0, 4, 0, 0.0}};
  for (int k = 0; k < kLinkKinds; ++k) {
    EXPECT_EQ(t.totalMs[k], want[k].total) << k;
    EXPECT_EQ(t.answered[k], want[k].answered) << k;
    EXPECT_EQ(t.unanswered[k], want[k].unanswered) << k;
    EXPECT_DOUBLE_EQ(t.throughput[k], want[k].throughput) << k;  // no division by 0 ms
  }
  // With no rows at all nothing is counted.
  EXPECT_EQ(ComputeThroughputStats({}, 1000).answered[0], 0);
}

TEST(LinkScoring, LatencyPercentilesAndJitter) {
  // Column 0: the pair of rows 0 and 1 is not a jitter sample, nor one with a gap.
  // Column 1: twenty values 1..20 in reverse. Column 2: nothing answered.
  TestSlots slots(20, {X, X, X});
  // The rows after these five stay unanswered, which makes 16 with the gap. Rows 2 to 4 give the
  // jitter samples 3 and 6, with mean 4.5.
  const int64_t c0[] = {5, X, 7, 10, 4};
  for (int i = 0; i < 5; ++i) slots[i][0] = c0[i];
  for (int i = 0; i < 20; ++i) slots[i][1] = 20 - i;
  const LatencyStats l = ComputeLatencyStats(slots);

  EXPECT_EQ(l.answered[0], 4);
  EXPECT_EQ(l.unanswered[0], 16);
  EXPECT_EQ(l.jitterSamples[0], 2);
  EXPECT_DOUBLE_EQ(l.jitter[0], 4.5);
  struct F {
    uint64_t avg, min, max, p50, p90, p95, p99;
  };
  // The average drops its fraction: 26 / 4 gives 6 and 210 / 20 gives 10. A percentile is the
  // sorted value at index count * p / 100, rounded down and counted from 0. For the four values 4,
  // 5, 7, 10, p50 is index 2, so 7, and p90 is index 3, so 10.
  const F want[] = {{6, 4, 10, 7, 10, 10, 10}, {10, 1, 20, 11, 19, 20, 20}, {0, 0, 0, 0, 0, 0, 0}};
  for (int k = 0; k < kLinkKinds; ++k) {
    const auto& f = l.ms[k];
    EXPECT_EQ(f.avgMs, want[k].avg) << k;
    EXPECT_EQ(f.minMs, want[k].min) << k;
    EXPECT_EQ(f.maxMs, want[k].max) << k;
    EXPECT_EQ(f.p50Ms, want[k].p50) << k;
    EXPECT_EQ(f.p90Ms, want[k].p90) << k;
    EXPECT_EQ(f.p95Ms, want[k].p95) << k;
    EXPECT_EQ(f.p99Ms, want[k].p99) << k;
  }
  // Twenty answers make 19 neighbouring pairs, less the first. The values fall by 1 each time, so
  // a mean of 1.0 shows that differences count without their sign.
  EXPECT_EQ(l.jitterSamples[1], 18);
  EXPECT_DOUBLE_EQ(l.jitter[1], 1.0);
  EXPECT_EQ(l.jitterSamples[2], 0);
  EXPECT_DOUBLE_EQ(l.jitter[2], 0.0);
  EXPECT_DOUBLE_EQ(l.mos[2], 0.0);
}

TEST(LinkScoring, MeanOpinionScore) {
  struct Case {
    uint64_t avg;
    double jitter;
    int32_t answered, unanswered;
    double mos;
  };
  // Loss weighs heavily: one message unanswered out of five brings the score down to about 2.21. A
  // negative R is held at 1.0, the bottom of the scale, while 0.0 lies below the scale and means
  // that there was no answer to judge.
  for (const Case& c : {Case{6, 4.5, 4, 1, 2.21079753039876}, Case{20, 0, 10, 0, 4.404389424761129},
                        Case{400000, 0, 1, 0, 4.172362984},  // delay term above 160
                        Case{10, 0, 1, 100, 1.0},            // R below 0
                        Case{10, 0, 0, 5, 0.0}}) {           // nothing answered
    EXPECT_NEAR(MeanOpinionScore(c.avg, c.jitter, c.answered, c.unanswered), c.mos, 1e-9)
        << c.avg << " " << c.unanswered;
  }
}

TEST(LinkScoring, ComparePairs) {
  const double M = kNoLatency;
  // Here a holds throughput scores, where higher is better, and b latency scores, where lower is
  // better. The results are P2P against RELAY, P2P against ATCP and RELAY against ATCP; 1 means
  // the first of the two wins, -1 the second. A tie goes to the first. A latency lead of 1% is
  // still a tie, one of 5% is not.
  struct Case {
    const char* what;
    double a[3], b[3];
    std::array<int32_t, 3> want;
  };
  const Case cases[] = {
      {"equal links: the lower kind wins", {5, 5, 5}, {10, 10, 10}, {1, 1, 1}},
      {"relay twice as fast", {5, 5, 5}, {20, 10, 20}, {-1, 1, 1}},
      {"relay 1% better: tie break keeps P2P", {5, 5, 5}, {10.1, 10, 10}, {1, 1, 1}},
      {"relay and ATCP 5% better", {5, 5, 5}, {10.5, 10, 10}, {-1, -1, 1}},
      {"P2P silent", {0, 5, 5}, {M, 10, 10}, {-1, -1, 1}},
      {"all silent", {0, 0, 0}, {M, M, M}, {1, 1, 1}},
      {"zero latency, zero throughput", {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
      {"ATCP better throughput only", {1, 1, 10}, {10, 10, 10}, {1, -1, -1}},
  };
  const CompareWeights w;
  for (const Case& c : cases) EXPECT_EQ(ComparePairs(c.a, c.b, w), c.want) << c.what;
}

TEST(LinkScoring, CompareLinksScoresFromFigures) {
  ThroughputStats t;
  LatencyStats l;
  // All links start equal, so the two changes below alone decide the first result.
  for (int k = 0; k < 3; ++k) {
    t.answered[k] = 10;
    t.throughput[k] = 50;
    l.answered[k] = 10;
    l.ms[k].avgMs = 40;
  }
  l.ms[1].avgMs = 10;  // RELAY much faster
  l.answered[2] = 0;   // ATCP unanswered: largest latency score
  const CompareWeights w;
  EXPECT_EQ(CompareLinks(t, l, 10, 10, w), (std::array<int32_t, 3>{-1, 1, 1}));
  // No throughput messages: throughput scores are all 0 and only latency counts.
  EXPECT_EQ(CompareLinks(t, l, 0, 10, w), (std::array<int32_t, 3>{-1, 1, 1}));
  // With no messages in either test the figures set above are ignored, RELAY's 10 ms included, and
  // all pairs tie.
  EXPECT_EQ(CompareLinks(t, l, 0, 0, w), (std::array<int32_t, 3>{1, 1, 1}));
}

TEST(LinkScoring, SelectBestLinkCountersAndChoice) {
  struct Step {
    std::array<int32_t, 3> results;
    std::array<int32_t, 3> counters;
    int kind;
  };
  // From a saturated preference for P2P, three lost comparisons turn it to RELAY.
  const Step steps[] = {
      {{1, 1, 1}, {1, 1, 1}, 0},     {{1, 1, 1}, {2, 2, 2}, 0},    {{1, 1, 1}, {2, 2, 2}, 0},
      {{-1, 1, 1}, {1, 2, 2}, 0},    {{-1, 1, 1}, {0, 2, 2}, 0},   {{-1, 1, 1}, {-1, 2, 2}, 1},
      {{-1, 1, -1}, {-2, 2, 1}, 1},  {{-1, 1, -1}, {-2, 2, 0}, 1}, {{-1, 1, -1}, {-2, 2, -1}, 2},
      {{1, -1, -1}, {-1, 1, -2}, 2}, {{1, -1, -1}, {0, 0, -2}, 0}, {{1, -1, -1}, {1, -1, -2}, 2},
  };
  // The counters carry over from step to step, so the rows depend on their order.
  int32_t counters[3] = {0, 0, 0};
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(SelectBestLink(s.results, counters, 2), s.kind) << "step " << n;
    EXPECT_EQ((std::array<int32_t, 3>{counters[0], counters[1], counters[2]}), s.counters)
        << "step " << n;
    ++n;
  }
}

TEST(LinkScoring, SocketTestThroughput) {
  struct Case {
    uint32_t loop, ignore, errors, size;
    uint64_t net;
    double want;
  };
  // Ignored messages are taken off twice, failed ones once: (100 - 2 * 5) * 1000 / 450 = 200, and
  // with 10 errors 80 * 1000 / 400 = 200. A net time of 0 gives 0 instead of a division. For 10
  // sent and 6 ignored the count would be -2, which unsigned arithmetic would turn into a huge
  // number.
  for (const Case& c : {Case{100, 5, 0, 1000, 450, 200.0}, Case{100, 5, 10, 1000, 400, 200.0},
                        Case{100, 5, 0, 1000, 0, 0.0},
                        // More ignored or failed than sent: nothing counted, not a wrap-around.
                        Case{10, 6, 0, 1000, 100, 0.0}, Case{10, 0, 11, 1000, 100, 0.0}}) {
    EXPECT_DOUBLE_EQ(SocketTestThroughput(c.loop, c.ignore, c.errors, c.size, c.net), c.want)
        << c.loop << " " << c.ignore << " " << c.errors;
  }
}

}  // namespace
