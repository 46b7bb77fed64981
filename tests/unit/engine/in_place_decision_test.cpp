// Where a packet goes at each stage of the data path: in place on the thread that has it, or
// handed to the stage's thread (IdleGate); and which thread reads a direct pair
// (ReceiveIdleWatch, ReceiveBusyCount). Both are decided from the packets' spacing alone, so the
// cases give the times and check the decisions, without timing anything.
#include "engine/idle_gate.h"
#include "engine/links/receive_idle_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace skiffen {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;

struct GateCase {
  const char* name;
  uint32_t idleMicros;
  uint32_t busyMicros;
  // Each packet's distance from the one before it (the first one's from long ago), and
  // whether it is taken in place.
  std::vector<int64_t> gapsNs;
  std::vector<bool> inPlace;
  // The packets of a close burst that still go in place.
  uint32_t burstPackets = 1;
  // Which packets are later pieces of the datagram begun before them (none when empty).
  std::vector<bool> follows = {};
  // How many datagrams had gone the other way when each packet came (not known when empty).
  std::vector<uint64_t> otherWay = {};
};

std::ostream& operator<<(std::ostream& out, const GateCase& c) { return out << c.name; }

class InPlaceDecisionTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(InPlaceDecisionTest, APacketThatFindsTheStageIdleGoesInPlaceWhateverCameBefore) {
  const GateCase c = GetParam();
  ASSERT_EQ(c.gapsNs.size(), c.inPlace.size());
  IdleGate gate;
  int64_t now = 3600 * 1000 * kMs;  // an hour into the clock
  for (size_t i = 0; i < c.gapsNs.size(); ++i) {
    now += c.gapsNs[i];
    const bool follows = i < c.follows.size() && c.follows[i];
    const uint64_t otherWay = i < c.otherWay.size() ? c.otherWay[i] : IdleGate::kNoOtherWay;
    EXPECT_EQ(gate.ArriveAt(now, c.idleMicros, c.busyMicros, c.burstPackets, follows, otherWay),
              c.inPlace[i])
        << "packet " << i;
  }
}

// A datagram split into more pieces than a datagram of 64 KiB has at the smallest IPv6 MTU
// (tiny fragments, as only a forger sends): past the limit its pieces count as close
// packets, and the stage becomes busy.
GateCase PiecesPastTheLimit() {
  GateCase c{"PiecesPastTheLimitCountAsClosePackets", 2000, 500, {0}, {true}, 1, {false}};
  for (uint32_t i = 0; i < IdleGate::kMaxFollowers + 2; ++i) {
    c.gapsNs.push_back(5 * kUs);
    c.inPlace.push_back(i < IdleGate::kMaxFollowers);
    c.follows.push_back(true);
  }
  return c;
}

// A request and its answer, back to back, each datagram in three pieces: the next request
// comes 100 us after the answer to the last, one datagram the other way.
GateCase AnExchangeInPieces() {
  GateCase c{"AnExchangeOfDatagramsInPiecesGoesInPlace", 2000, 500, {}, {}, 2};
  for (uint64_t datagram = 0; datagram < 4; ++datagram) {
    for (int piece = 0; piece < 3; ++piece) {
      c.gapsNs.push_back(datagram == 0 && piece == 0 ? 0 : piece == 0 ? 100 * kUs : 15 * kUs);
      c.inPlace.push_back(true);
      c.follows.push_back(piece > 0);
      c.otherWay.push_back(datagram);
    }
  }
  return c;
}

constexpr uint64_t kNone = IdleGate::kNoOtherWay;

INSTANTIATE_TEST_SUITE_P(
    Spacings, InPlaceDecisionTest,
    ::testing::Values(
        // A ping every 10 ms, or a request every 3 ms: each finds the stage idle.
        GateCase{"PingsEveryTenMilliseconds",
                 2000,
                 250,
                 {0, 10 * kMs, 10 * kMs, 3 * kMs},
                 {true, true, true, true}},
        // Spaced wider than the busy spacing but within the quiet spell: a call's packets, a
        // fast ping. Each is handled before the next comes: no queue to share.
        GateCase{"PacketsEveryMillisecond",
                 2000,
                 250,
                 {0, 1 * kMs, 1 * kMs, 300 * kUs, 1 * kMs},
                 {true, true, true, true, true}},
        // Packets close together would queue: the pipeline takes them, and keeps them through
        // the flow's short pauses, until one finds the stage quiet for the whole spell.
        GateCase{"BulkFlowKeepsThePipelineUntilItDrains",
                 2000,
                 250,
                 {0, 20 * kUs, 20 * kUs, 1 * kMs, 1900 * kUs, 10 * kUs, 2 * kMs, 1 * kMs},
                 {true, false, false, false, false, false, true, true}},
        // The first packet of a burst still finds the stage idle; the second does not.
        GateCase{"TheFirstPacketOfABurstGoesInPlace",
                 2000,
                 250,
                 {0, 5 * kMs, 249 * kUs, 250 * kUs},
                 {true, true, false, false}},
        // Busy spacing at the quiet spell: in place only after a quiet spell.
        GateCase{"QuietSpellOnly",
                 2000,
                 2000,
                 {0, 1 * kMs, 1999 * kUs, 2 * kMs, 3 * kMs},
                 {true, false, false, true, true}},
        // No busy spacing: never handed over for spacing.
        GateCase{"NoBusySpacing", 2000, 0, {0, 1 * kUs, 1 * kUs}, {true, true, true}},
        // No quiet spell: always in place.
        GateCase{"AlwaysInPlace", 0, 250, {0, 1 * kUs, 1 * kUs}, {true, true, true}},
        // A 1,400-byte ping every 10 ms crosses a 1,415-byte MTU as two fragments: with the
        // engine's settings (2 ms, 500 us, 2) both of each go in place, and only a third close
        // packet would make the stage busy.
        GateCase{"TheFragmentsOfADatagramGoInPlace",
                 2000,
                 500,
                 {0, 20 * kUs, 10 * kMs, 15 * kUs, 10 * kMs, 15 * kUs, 15 * kUs},
                 {true, true, true, true, true, true, false},
                 2},
        // A burst longer than the limit: its first packets go in place, the next close one
        // makes the stage busy, and the pipeline keeps it until a quiet spell.
        GateCase{"ABurstBeyondTheLimitTakesThePipeline",
                 2000,
                 500,
                 {0, 5 * kMs, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs, 1 * kMs, 2 * kMs},
                 {true, true, true, true, true, false, false, false, true},
                 4},
        // A gap wider than the busy spacing ends a burst: the next close packets count anew.
        GateCase{"AGapEndsTheBurst",
                 2000,
                 500,
                 {0, 10 * kUs, 1 * kMs, 10 * kUs, 10 * kUs},
                 {true, true, true, true, false},
                 2},
        // 0 counts as 1: the second close packet makes the stage busy.
        GateCase{"NoBurst", 2000, 500, {0, 10 * kUs, 10 * kUs}, {true, false, false}, 0},
        // A ping of 8,000 bytes crosses the MTU as six fragments: the later ones go the first
        // one's way and count for nothing, so the stage stays idle for the packets after them
        // (the burst's second still goes in place, its third does not). The next datagram
        // after a quiet spell goes in place whole again.
        GateCase{"TheLaterFragmentsOfADatagramFollowItsFirst",
                 2000,
                 500,
                 {0, 15 * kUs, 15 * kUs, 15 * kUs, 15 * kUs, 15 * kUs, 15 * kUs, 15 * kUs,
                  10 * kMs, 15 * kUs, 15 * kUs},
                 {true, true, true, true, true, true, true, false, true, true, true},
                 2,
                 {false, true, true, true, true, true, false, false, false, true, true}},
        // A datagram whose first piece finds the stage busy is handed over whole: its later
        // pieces follow it there, and in place again once a quiet spell has passed.
        GateCase{"AHandedOverDatagramIsHandedOverWhole",
                 2000,
                 500,
                 {0, 10 * kUs, 10 * kUs, 10 * kUs, 3 * kMs, 10 * kUs},
                 {true, false, false, false, true, true},
                 1,
                 {false, false, true, true, false, true}},
        PiecesPastTheLimit(),
        // A ping flood, or a query sent as each answer comes: every packet comes 100 us after
        // the one before it, with the other way's answer between them. Nothing ever waits
        // behind one, so each goes in place, however close (by spacing alone the third would
        // make the stage busy).
        GateCase{"BackToBackExchangeGoesInPlace",
                 2000,
                 500,
                 {0, 100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs},
                 {true, true, true, true, true, true},
                 2,
                 {},
                 {0, 1, 2, 3, 4, 5}},
        // Right after a bulk flow the stage is busy: the exchange's first two turns are still
        // handed over, and the third makes the stage idle again, with no quiet spell.
        GateCase{"AnExchangeAfterABulkFlowGoesInPlaceFromItsThirdTurn",
                 2000,
                 500,
                 {0, 10 * kUs, 10 * kUs, 10 * kUs, 100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs},
                 {true, true, false, false, false, false, true, true},
                 2,
                 {},
                 {0, 0, 0, 0, 1, 2, 3, 4}},
        // A bulk flow acknowledged every second packet: turns never come three in a row, and
        // the flow keeps the pipeline.
        GateCase{"AFlowOfTwoPacketsPerAnswerKeepsThePipeline",
                 2000,
                 500,
                 {0, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs, 10 * kUs,
                  10 * kUs},
                 {true, true, false, false, false, false, false, false, false},
                 2,
                 {},
                 {0, 0, 0, 1, 1, 2, 2, 3, 3}},
        // A packet whose other way is not known (handed over on its way here) breaks the
        // exchange: the turns count anew after it.
        GateCase{"APacketWithoutACountBreaksTheExchange",
                 2000,
                 500,
                 {0, 10 * kUs, 10 * kUs, 100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs,
                  100 * kUs, 100 * kUs},
                 {true, true, false, false, false, false, false, false, false, true},
                 2,
                 {},
                 {0, 0, 0, 1, 2, kNone, 3, 4, 5, 6}},
        AnExchangeInPieces()),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

struct ReaderCase {
  const char* name;
  uint32_t idleMs;
  // Datagrams the receive thread read between looks, each look's distance from the one
  // before (ms), and whether that look ends the thread.
  std::vector<uint64_t> datagrams;
  std::vector<int64_t> gapsMs;
  std::vector<bool> ends;
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& c) { return out << c.name; }

class ReaderDecisionTest : public ::testing::TestWithParam<ReaderCase> {};

// The thread starts at 128 datagrams within a busy ping interval (a second); it ends once the
// pair carried less than that rate for the idle time, whatever it carried before.
TEST_P(ReaderDecisionTest, AQuietPairIsReadByTheLoopWhateverCameBefore) {
  const ReaderCase c = GetParam();
  ASSERT_EQ(c.datagrams.size(), c.gapsMs.size());
  ASSERT_EQ(c.datagrams.size(), c.ends.size());
  ReceiveIdleWatch watch;
  int64_t now = 5000;
  uint64_t received = 1000;
  watch.Start(received, now);
  for (size_t i = 0; i < c.datagrams.size(); ++i) {
    now += c.gapsMs[i];
    received += c.datagrams[i];
    EXPECT_EQ(watch.Look(received, now, 128, 1000, c.idleMs), c.ends[i]) << "look " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ReaderDecisionTest,
    ::testing::Values(
        // Pings every 10 ms right after a download: about 26 datagrams a quarter second
        // (the replies and the link's own pings) end the thread after the idle time.
        ReaderCase{"PingsAfterABurst",
                   500,
                   {5000, 26, 26, 26, 26},
                   {250, 250, 250, 250, 250},
                   {false, false, true, true, true}},
        // A flow at the rate that starts the thread keeps it.
        ReaderCase{"BusyFlowKeepsTheThread",
                   500,
                   {40, 35, 33, 40, 32},
                   {250, 250, 250, 250, 250},
                   {false, false, false, false, false}},
        // Quiet, then busy again before the idle time is over: the quiet spell starts anew.
        ReaderCase{"BusyAgainBeforeTheEnd",
                   500,
                   {10, 200, 10, 10, 10},
                   {250, 250, 250, 250, 250},
                   {false, false, false, true, true}},
        // Looks a few milliseconds apart (a tick right after a look) judge nothing: one
        // datagram in 5 ms is no busy rate and no quiet one either.
        ReaderCase{"CloseLooksAreSkipped",
                   500,
                   {1, 1, 10, 10, 10},
                   {5, 5, 250, 250, 250},
                   {false, false, false, true, true}},
        // A silent pair seen at the consent ticks only (a second apart) ends at the first
        // tick past the idle time.
        ReaderCase{"SilentPairAtTheTicks", 500, {0, 0}, {1000, 1000}, {true, true}},
        // Idle time 0: the thread runs while the pair is direct.
        ReaderCase{"NeverEnds", 0, {0, 0, 0}, {1000, 1000, 1000}, {false, false, false}}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

struct BusyCountCase {
  const char* name;
  // Datagrams the loop reads, as (milliseconds after the one before, how many at that time),
  // with a restart of the count (the loop taking the pair back) where `restartBefore` says.
  std::vector<std::pair<int64_t, uint32_t>> reads;
  std::vector<bool> restartBefore;
  // Whether the pair is busy after each read.
  std::vector<bool> busy;
};

std::ostream& operator<<(std::ostream& out, const BusyCountCase& c) { return out << c.name; }

class ReceiveBusyCountTest : public ::testing::TestWithParam<BusyCountCase> {};

// The thread starts when the loop reads 128 datagrams within a busy ping interval (a second).
TEST_P(ReceiveBusyCountTest, TheLoopStartsTheThreadOnlyForWhatItReadsSinceItTookThePair) {
  const BusyCountCase c = GetParam();
  ASSERT_EQ(c.reads.size(), c.restartBefore.size());
  ASSERT_EQ(c.reads.size(), c.busy.size());
  ReceiveBusyCount count;
  int64_t now = 5000;
  for (size_t i = 0; i < c.reads.size(); ++i) {
    if (c.restartBefore[i]) count.Restart();
    now += c.reads[i].first;
    bool busy = false;
    for (uint32_t n = 0; n < c.reads[i].second; ++n) busy = count.Note(now, 128, 1000);
    EXPECT_EQ(busy, c.busy[i]) << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ReceiveBusyCountTest,
    ::testing::Values(
        // A burst: the 128th datagram within the second starts the thread.
        BusyCountCase{"ABurstStartsTheThread", {{0, 127}, {10, 1}}, {true, false}, {false, true}},
        // The same datagrams spread over more than a second are no busy pair.
        BusyCountCase{"SpreadOverSecondsIsQuiet",
                      {{0, 100}, {600, 20}, {600, 100}, {600, 27}},
                      {true, false, false, false},
                      {false, false, false, false}},
        // The thread ran for less than a second and gave the pair back: the datagrams that
        // started it are not counted again, and the next ping's datagram leaves the pair
        // with the loop.
        BusyCountCase{"AShortRunOfTheThreadIsNotCountedAgain",
                      {{0, 128}, {700, 1}, {5, 1}},
                      {true, true, false},
                      {true, false, false}},
        // After the restart the count is a fresh one: a new burst starts the thread again.
        BusyCountCase{
            "ANewBurstAfterTheRestart", {{0, 128}, {700, 128}}, {true, true}, {true, true}}),
    [](const ::testing::TestParamInfo<BusyCountCase>& info) { return info.param.name; });

}  // namespace
}  // namespace skiffen
