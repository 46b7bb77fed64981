// The decision to keep an ICE link's pair after the agent gave up on consent: kept only on a
// recent answer of the peer, released once the answers stop, and the ping records told apart.
#include "engine/links/consent_keeper.h"

#include <gtest/gtest.h>

namespace skiffen {
namespace {

class ConsentKeeperTest : public ::testing::Test {
 protected:
  int64_t now = 1000000;
  ConsentKeeper keeper{[this] { return now; }};
};

TEST_F(ConsentKeeperTest, KeptOnlyWhenThePeerAnsweredWithinTheWindow) {
  struct Case {
    const char* name;
    int64_t sinceProof;
    bool kept;
  };
  const Case cases[] = {
      {"just answered", 0, true},
      {"answered at the window's edge", 10000, true},
      {"silent just past the window", 10001, false},
      {"silent for long", 60000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keeper.Release();
    keeper.Proof();
    now += c.sinceProof;
    EXPECT_EQ(keeper.KeepOnConsentLoss(10000), c.kept);
    EXPECT_EQ(keeper.Kept(), c.kept);
  }
  EXPECT_EQ(keeper.KeptPeriods(), 2u);
}

TEST_F(ConsentKeeperTest, TheHandshakeIsTheFirstProofAndAKeptPairLapsesOnceWithoutAnswers) {
  keeper.Start();
  now += 4000;
  ASSERT_TRUE(keeper.KeepOnConsentLoss(10000));
  // Answers keep it.
  for (int i = 0; i < 30; ++i) {
    now += 1000;
    keeper.Proof();
    EXPECT_FALSE(keeper.Lapsed(10000));
  }
  EXPECT_TRUE(keeper.Kept());
  // A second loss report while kept starts no new period.
  EXPECT_TRUE(keeper.KeepOnConsentLoss(10000));
  EXPECT_EQ(keeper.KeptPeriods(), 1u);
  // Silence: kept up to the window, released right after, and reported once.
  now += 10000;
  EXPECT_FALSE(keeper.Lapsed(10000));
  now += 1;
  EXPECT_TRUE(keeper.Lapsed(10000));
  EXPECT_FALSE(keeper.Kept());
  EXPECT_FALSE(keeper.Lapsed(10000));
  // A pair that was not kept never lapses; the agent taking the pair again releases it.
  EXPECT_FALSE(keeper.Lapsed(0));
  keeper.Proof();
  ASSERT_TRUE(keeper.KeepOnConsentLoss(10000));
  keeper.Release();
  now += 60000;
  EXPECT_FALSE(keeper.Lapsed(10000));
  // A new up period starts from its handshake, not kept.
  keeper.Start();
  EXPECT_FALSE(keeper.Kept());
  EXPECT_EQ(keeper.SinceProof(), 0);
}

// The pacing of the pings, driven tick by tick as the link's timer would: `tick` runs one
// tick with or without data and moves the clock to the next one; a pong comes back
// `answerMs` after each ping unless `answering` is cleared.
class ConsentPacingTest : public ConsentKeeperTest {
 protected:
  const ConsentKeeper::Pacing pacing{1000, 15000, 10000};
  bool answering = true;
  int64_t answerMs = 5;
  int pings = 0;

  ConsentKeeper::Step tick(bool data) {
    const ConsentKeeper::Step step = keeper.Tick(data, pacing);
    if (step.ping) {
      ++pings;
      keeper.Sent();
      if (answering) {
        now += answerMs;
        keeper.Proof();
        now += step.nextMs - answerMs;
        return step;
      }
    }
    now += step.nextMs;
    return step;
  }
  // Ticks without data for `ms`; answers the pings sent meanwhile.
  int idleFor(int64_t ms) {
    const int before = pings;
    const int64_t end = now + ms;
    while (now < end) tick(false);
    return pings - before;
  }
};

TEST_F(ConsentPacingTest, ABusyLinkPingsEverySecondAndAnIdleOneSeldomButStillCheckedAnswers) {
  keeper.Start();
  // Data every tick: a ping a second.
  for (int i = 0; i < 30; ++i) {
    const auto step = tick(true);
    EXPECT_TRUE(step.ping);
    EXPECT_EQ(step.nextMs, 1000u);
  }
  EXPECT_FALSE(keeper.Idle());
  // No data: the busy interval holds for idleAfterMs, then a ping per idle interval, each
  // followed by one tick that finds its answer and sends nothing.
  EXPECT_EQ(idleFor(10000), 10);
  EXPECT_TRUE(keeper.Idle());
  EXPECT_EQ(idleFor(150000), 10);
  EXPECT_TRUE(keeper.Idle());
  // Data again: the very next tick pings at the busy interval.
  const auto step = tick(true);
  EXPECT_TRUE(step.ping);
  EXPECT_EQ(step.nextMs, 1000u);
  EXPECT_FALSE(keeper.Idle());
}

TEST_F(ConsentPacingTest, AnUnansweredIdlePingBringsTheBusyIntervalBackUntilAnswersReturn) {
  keeper.Start();
  idleFor(40000);
  ASSERT_TRUE(keeper.Idle());
  // The next idle ping goes unanswered: the tick one busy interval later finds it so and
  // pings at once, and the link stays busy while the peer is silent.
  answering = false;
  while (!tick(false).ping) {
  }
  const auto check = tick(false);
  EXPECT_TRUE(check.ping);
  EXPECT_EQ(check.nextMs, 1000u);
  EXPECT_FALSE(keeper.Idle());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tick(false).nextMs, 1000u);
  EXPECT_FALSE(keeper.Idle());
  // Answers again: the tick after the first answered ping finds the link idle (no data).
  answering = true;
  EXPECT_TRUE(tick(false).ping);
  EXPECT_FALSE(keeper.Idle());
  tick(false);
  EXPECT_TRUE(keeper.Idle());
}

TEST_F(ConsentPacingTest, AnIdlePingNotYetAnsweredWhenItsCheckComesEarlyStillBringsTheBusyPace) {
  // The check after an idle ping runs on a whole-second timer, which may fire a little before
  // a whole busy interval has passed since the ping left. A ping without an answer by then is
  // unanswered: taken as answered, the link stayed quiet for a whole idle interval, and a
  // second lost idle ping took it down.
  for (const int64_t checkAfterMs : {750, 999, 1000, 1400}) {
    SCOPED_TRACE(checkAfterMs);
    keeper.Start();
    answering = true;
    idleFor(40000);
    ASSERT_TRUE(keeper.Idle());
    answering = false;
    while (!tick(false).ping) {
    }
    now -= 1000 - checkAfterMs;
    const auto check = tick(false);
    EXPECT_TRUE(check.ping);
    EXPECT_EQ(check.nextMs, 1000u);
    EXPECT_FALSE(keeper.Idle());
  }
}

TEST_F(ConsentPacingTest, SilentOnlyOncePingsStayUnansweredForTheWholeWindow) {
  // Answered pings, however far apart while idle, are never silence; once the peer stops
  // answering, the window counts from the first unanswered ping, not from the last answer
  // (an idle link's last answer is up to an idle interval old).
  keeper.Start();
  EXPECT_FALSE(keeper.Silent(0)) << "no ping sent yet";
  idleFor(60000);
  ASSERT_TRUE(keeper.Idle());
  EXPECT_FALSE(keeper.Silent(1));
  // The next idle ping is some seconds away; the peer is gone from now on.
  answering = false;
  int64_t firstUnanswered = -1;
  while (keeper.Idle()) {
    const int64_t at = now;
    if (tick(false).ping && firstUnanswered < 0) firstUnanswered = at;
  }
  ASSERT_GE(firstUnanswered, 0);
  // The ping that went unanswered brought the busy pace back; the window starts at it.
  EXPECT_GT(keeper.SinceProof(), 10000) << "the last answer is older than the window already";
  EXPECT_FALSE(keeper.Silent(10000));
  while (!keeper.Silent(10000) && now - firstUnanswered < 20000) tick(false);
  EXPECT_GE(now - firstUnanswered, 10000);
  EXPECT_LE(now - firstUnanswered, 11000);
  // One answer ends the silence; the next unanswered ping starts a new window.
  keeper.Proof();
  EXPECT_FALSE(keeper.Silent(0));
  now += 1;
  keeper.Sent();
  now += 9999;
  EXPECT_FALSE(keeper.Silent(10000));
  now += 1;
  EXPECT_TRUE(keeper.Silent(10000));
  // A new up period starts without silence.
  keeper.Start();
  EXPECT_FALSE(keeper.Silent(0));
}

TEST_F(ConsentPacingTest, ABusyLinkIsSilentOnceItsPingsGoUnansweredForTheShortWindow) {
  keeper.Start();
  for (int i = 0; i < 5; ++i) tick(true);
  EXPECT_FALSE(keeper.SilentWhileBusy(1000));
  // The peer is gone from this ping on; data still goes out.
  ASSERT_TRUE(keeper.Tick(true, pacing).ping);
  keeper.Sent();
  now += 999;
  EXPECT_FALSE(keeper.SilentWhileBusy(1000));
  now += 1;
  EXPECT_TRUE(keeper.SilentWhileBusy(1000));
  // The same silence on a link that carried no data within the window is left to the long
  // window.
  now += 1000;
  EXPECT_FALSE(keeper.SilentWhileBusy(1000));
  EXPECT_TRUE(keeper.Silent(1000));
  keeper.Tick(true, pacing);
  EXPECT_TRUE(keeper.SilentWhileBusy(1000));
  // An answer ends it.
  keeper.Proof();
  EXPECT_FALSE(keeper.SilentWhileBusy(1000));
}

TEST_F(ConsentPacingTest, TheIntervalStandsWhenNoIdleIntervalIsSetOrItIsNotLonger) {
  struct Case {
    ConsentKeeper::Pacing pacing;
    uint32_t interval;
  };
  const Case cases[] = {
      {{1000, 0, 10000}, 1000},     // idle pacing off
      {{1000, 1000, 10000}, 1000},  // not longer
      {{1000, 500, 10000}, 1000},   // shorter
      {{0, 15000, 10000}, 0},       // no pings at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pacing.busyMs) + "/" + std::to_string(c.pacing.idleMs));
    keeper.Start();
    for (int i = 0; i < 100; ++i) {
      const auto step = keeper.Tick(false, c.pacing);
      EXPECT_EQ(step.nextMs, c.interval);
      EXPECT_EQ(step.ping, c.interval > 0);
      if (step.ping) {
        keeper.Sent();
        keeper.Proof();
      }
      now += 1000;
    }
    EXPECT_FALSE(keeper.Idle());
  }
}

TEST_F(ConsentPacingTest, AKeptPairPingsAtTheBusyInterval) {
  keeper.Start();
  tick(false);
  now += 2000;
  ASSERT_TRUE(keeper.KeepOnConsentLoss(10000));
  EXPECT_EQ(idleFor(30000), 30);
  EXPECT_FALSE(keeper.Idle());
}

TEST_F(ConsentPacingTest, AnIdlePairWhosePeerAnsweredIsKeptForAProbeOnly) {
  struct Case {
    const char* name;
    bool answerLast;        // the last idle ping was answered
    bool pongInProbe;       // a pong comes within the probe
    bool kept;              // kept when consent is lost
    bool lapsesAfterProbe;  // released once the probe is over
  };
  const Case cases[] = {
      {"answered, and answers again", true, true, true, false},
      {"answered, then silent", true, false, true, true},
      {"last ping unanswered", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keeper.Release();
    keeper.Start();
    answering = true;
    idleFor(60000);
    ASSERT_TRUE(keeper.Idle());
    // The next idle ping, answered or not; consent is lost well after it.
    answering = c.answerLast;
    while (!tick(false).ping) {
    }
    now += c.answerLast ? 13000 : 3500;
    ASSERT_GT(keeper.SinceProof(), 10000);
    EXPECT_EQ(keeper.KeepOnConsentLoss(10000, 3000), c.kept);
    if (!c.kept) continue;
    // Within the probe it does not lapse.
    now += 1000;
    EXPECT_FALSE(keeper.Lapsed(10000));
    if (c.pongInProbe) keeper.Proof();
    now += 2001;
    EXPECT_EQ(keeper.Lapsed(10000), c.lapsesAfterProbe);
    EXPECT_EQ(keeper.Kept(), !c.lapsesAfterProbe);
  }
  // A busy link's stale proof is never stretched: its pings went unanswered or were frequent.
  keeper.Release();
  keeper.Start();
  tick(true);
  now += 11000;
  EXPECT_FALSE(keeper.KeepOnConsentLoss(10000, 3000));
}

TEST(ConsentKeeperPings, AtLeastThreePingsPerProofWindow) {
  struct Case {
    uint32_t ping, window, interval;
  };
  const Case cases[] = {
      {1000, 10000, 1000},   // the defaults stand
      {0, 10000, 0},         // no pings
      {1000, 0, 1000},       // nothing is kept: the interval stands
      {20000, 10000, 3333},  // a ping interval longer than the window is cut to a third of it
      {5000, 9000, 3000},   {3000, 9000, 3000}, {1000, 60, 50},  // never below the floor
      {20, 60, 20},                                              // a shorter wanted interval stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ping) + " ms in a window of " + std::to_string(c.window));
    EXPECT_EQ(c.interval, ConsentKeeper::PingInterval(c.ping, c.window));
  }
}

TEST(ConsentKeeperRecords, PingsAndPongsAreOneByteRecordsOfEitherSide) {
  struct Case {
    std::vector<uint8_t> record;
    bool controlling;
    ConsentKeeper::Record kind;
  };
  using R = ConsentKeeper::Record;
  const Case cases[] = {
      {{'0'}, true, R::Pong},         {{'1'}, true, R::PeerPing}, {{'1'}, false, R::Pong},
      {{'0'}, false, R::PeerPing},    {{'2'}, true, R::NotPing},  {{0x45}, false, R::NotPing},
      {{'0', '0'}, true, R::NotPing}, {{}, true, R::NotPing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record.begin(), c.record.end()) +
                 (c.controlling ? " controlling" : " controlled"));
    EXPECT_EQ(ConsentKeeper::Classify(c.record.data(), c.record.size(), c.controlling), c.kind);
  }
  EXPECT_NE(ConsentKeeper::OwnPing(true), ConsentKeeper::OwnPing(false));
}

}  // namespace
}  // namespace skiffen
