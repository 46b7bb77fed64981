// The echo test of one bundle: plan, frame payload, recording of replies, the choice of the
// active link and dead-link detection.
#include "engine/links/link_test_state.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace skiffen;
const std::array<bool, 3> kAll = {true, true, true};
const CompareWeights kW;

TEST(LinkTest, PlanPerConnectedKind) {
  LinkTestState s;
  const auto plan = s.GenerateTestData({true, false, true}, 2, 3, 1000, 100);
  ASSERT_EQ(plan.size(), 10u);
  EXPECT_EQ(plan[0].id, (uint64_t{1} << 16) | 0);
  EXPECT_EQ(plan[1].id, (uint64_t{1} << 16) | 1);
  EXPECT_EQ(plan[2].id, linktest::kLatencyBit | (uint64_t{1} << 16));
  EXPECT_EQ(plan[2].size, 100u);
  EXPECT_EQ(plan[0].kind, 0);
  EXPECT_EQ(plan[5].kind, 2);
  EXPECT_EQ(plan[5].size, 1000u);
  EXPECT_TRUE(s.GenerateTestData({false, false, false}, 2, 3, 1000, 100).empty());
}

TEST(LinkTest, FramePayloadRoundTrip) {
  std::vector<uint8_t> frame(100, 0);
  const TestPayload p{linktest::kLatencyBit | 0x12345, 2, 0x0102030405060708ull};
  linktest::WriteFrame(frame.data(), 0x0102, p);
  EXPECT_EQ(frame[0], 0x02);
  EXPECT_EQ(frame[1], 0x01);
  EXPECT_EQ(frame[2], 2);
  EXPECT_EQ(frame[3], 0x80);  // big-endian id
  const auto r = linktest::ReadFrame(frame.data(), frame.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, p.id);
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(r->sendTimeMs, p.sendTimeMs);
  EXPECT_FALSE(linktest::ReadFrame(frame.data(), 22));
}

TEST(LinkTest, RepliesRecordedOnlyInsideCycleAndRange) {
  LinkTestState s;
  EXPECT_FALSE(s.RecordReply({0, 0, 100}, 110));  // no cycle open
  s.GenerateTestData(kAll, 2, 2, 1000, 100);
  EXPECT_TRUE(s.RecordReply({1, 0, 100}, 110));
  EXPECT_FALSE(s.RecordReply({2, 0, 100}, 110));  // row out of range
  EXPECT_FALSE(s.RecordReply({0, 3, 100}, 110));  // kind out of range
  EXPECT_FALSE(s.RecordReply({0, -1, 100}, 110));
  EXPECT_TRUE(s.RecordReply({linktest::kLatencyBit | 1, 1, 100}, 130));
  const TestOutcome o = s.TestDone(kAll, 1000, 2, 2, kW, 2, 2);
  EXPECT_EQ(o.throughput.answered[0], 1);
  EXPECT_EQ(o.throughput.totalMs[0], 10u);
  EXPECT_EQ(o.latency.answered[1], 1);
  EXPECT_EQ(o.latency.ms[1].avgMs, 30u);
  EXPECT_EQ(s.testCycle(), 2u);
  EXPECT_FALSE(s.RecordReply({0, 0, 100}, 110));  // cycle closed
}

// Every kind answers; RELAY faster. The preference turns to RELAY on the second cycle
// (counter 0 after one loss still favours P2P) and back after two ties from -2.
TEST(LinkTest, ActiveLinkFollowsLatency) {
  LinkTestState s;
  auto cycle = [&](int64_t p2p, int64_t relay) {
    s.GenerateTestData(kAll, 4, 4, 1000, 100);
    for (uint64_t i = 0; i < 4; ++i) {
      s.RecordReply({i, 0, 1000}, 1000 + p2p);
      s.RecordReply({i, 1, 1000}, 1000 + relay);
      s.RecordReply({i, 2, 1000}, 1000 + 200);
      s.RecordReply({linktest::kLatencyBit | i, 0, 1000}, 1000 + p2p);
      s.RecordReply({linktest::kLatencyBit | i, 1, 1000}, 1000 + relay);
      s.RecordReply({linktest::kLatencyBit | i, 2, 1000}, 1000 + 200);
    }
    return s.TestDone(kAll, 1000, 4, 4, kW, 2, 2).preferredKind;
  };
  EXPECT_EQ(cycle(10, 10), 0);
  EXPECT_EQ(cycle(90, 10), 0);
  EXPECT_EQ(cycle(90, 10), 1);
  EXPECT_EQ(cycle(90, 10), 1);
  EXPECT_EQ(cycle(10, 10), 1);
  EXPECT_EQ(cycle(10, 10), 0);
}

TEST(LinkTest, DeadAfterTwoSilentCycles) {
  LinkTestState s;
  auto cycle = [&](bool p2pAnswers) {
    s.GenerateTestData({true, true, false}, 2, 2, 1000, 100);
    s.RecordReply({0, 1, 1000}, 1010);
    if (p2pAnswers) s.RecordReply({linktest::kLatencyBit, 0, 1000}, 1010);
    return s.TestDone({true, true, false}, 1000, 2, 2, kW, 2, 2).down;
  };
  EXPECT_EQ(cycle(false), (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(cycle(true), (std::array<bool, 3>{false, false, false}));  // one answer resets
  EXPECT_EQ(cycle(false), (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(cycle(false), (std::array<bool, 3>{true, false, false}));
}

TEST(LinkTest, ReliableNeedsTwoSuccessfulKinds) {
  LinkTestState s;
  const double thr[3] = {100, 100, 100};
  const double lat[3] = {50, 10, 10};
  EXPECT_FALSE(s.SelectReliable({true, false, false}, thr, lat, kW, 2));
  EXPECT_EQ(s.SelectReliable({true, true, false}, thr, lat, kW, 2), 1);
  EXPECT_EQ(s.SelectReliable({true, true, false}, thr, lat, kW, 2), 1);
  EXPECT_EQ(s.tcpLinkPreference()[0], -2);
}

}  // namespace

namespace {

TEST(LinkTest, ResultsJson) {
  using namespace skiffen;
  LinkTestState s;
  s.GenerateTestData({true, false, false}, 2, 2, 1000, 100);
  s.RecordReply({0, 0, 1000}, 1010);
  s.RecordReply({linktest::kLatencyBit | 0, 0, 1000}, 1020);
  s.TestDone({true, false, false}, 1000, 2, 2, CompareWeights{}, 2, 2);
  ThroughputStats t;
  LatencyStats l;
  uint64_t ts = 0;
  s.lastStats(&t, &l, &ts);
  EXPECT_GT(ts, 0u);
  const Json::Value brief = TestResultsJson(t, l, 0, false, 1000, 2, 100, 2);
  EXPECT_DOUBLE_EQ(brief["throughputRes"].asDouble(), 200.0);
  EXPECT_DOUBLE_EQ(brief["throughputSuccessRate"].asDouble(), 0.5);
  EXPECT_EQ(brief["latencyAvg"].asUInt64(), 20u);
  EXPECT_DOUBLE_EQ(brief["latencySuccessRate"].asDouble(), 0.5);
  EXPECT_FALSE(brief.isMember("primary"));
  const Json::Value full = TestResultsJson(t, l, 0, true, 1000, 2, 100, 2);
  EXPECT_TRUE(full["primary"].asBool());
  EXPECT_EQ(full["throughput"]["numFailedTests"].asInt(), 1);
  EXPECT_EQ(full["latency"]["p50Ms"].asUInt64(), 20u);
  // Before any cycle there are neither answers nor failures: null, left out of statistics.
  LinkTestState fresh;
  fresh.lastStats(&t, &l, &ts);
  EXPECT_TRUE(TestResultsJson(t, l, 0, true, 1000, 2, 100, 2).isNull());
}

}  // namespace

namespace {

// A peer that tests as the settings say (a cycle a minute, and now and then one more at once
// when a link comes up) is never refused; a peer that sends test frames without end gets its
// allowance and no more, and takes nothing from another peer.
TEST(TestAnnouncementRate, AWellBehavedPeerIsNeverRefusedAndAFloodGetsItsAllowanceOnly) {
  TestAnnouncementRate rate;
  const TestAnnouncementRate::Limits limits{120, 10000, 3};
  int64_t now = 1000000;
  int refusedGood = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    const int cycles = cycle % 5 == 0 ? 2 : 1;
    for (int frame = 0; frame < cycles * 120; ++frame) {
      if (!rate.Admit("good", limits, now + frame)) ++refusedGood;
    }
    now += 60000;
  }
  EXPECT_EQ(refusedGood, 0);

  int admitted = 0;
  for (int frame = 0; frame < 100000; ++frame) {
    if (rate.Admit("flood", limits, now + frame / 100)) ++admitted;  // 100,000 a second
  }
  // Three cycles at once and what one second refills.
  EXPECT_GE(admitted, 360);
  EXPECT_LE(admitted, 360 + 13);
  EXPECT_EQ(rate.Refused(), static_cast<uint64_t>(100000 - admitted));
  for (int frame = 0; frame < 120; ++frame) EXPECT_TRUE(rate.Admit("good", limits, now + 1000));
  // Ten seconds on, the flood has one more cycle.
  now += 11000;
  int later = 0;
  while (rate.Admit("flood", limits, now) && later < 1000) ++later;
  EXPECT_GE(later, 100);
  EXPECT_LE(later, 135);
}

}  // namespace
