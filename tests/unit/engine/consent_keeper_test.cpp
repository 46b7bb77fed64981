// The decision to keep an ICE link's pair after the agent gave up on consent: kept only on a
// recent answer of the peer, released once the answers stop, and the ping records told apart.
#include "engine/links/consent_keeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A look that sees the receive count move takes the receive paths' stamp of the peer's last
// datagram, so the short window runs from that datagram and not from the look; without a stamp
// the look's own time stands. A stamp never makes the news later than the look, nor older than
// what was heard before.
TEST_F(ConsentKeeperTest, NewsFromThePeerIsDatedByTheReceivePathsStamp) {
  struct Case {
    const char* name;
    uint64_t count;    // the receive count at the look (the last look saw 100)
    int64_t stampAgo;  // how long before the look the stamp is (-1: no stamp)
    int64_t sinceHeard;
  };
  const std::vector<Case> cases = {
      {"stamped 400 ms before the look", 200, 400, 400},
      {"no stamp: the look's time", 200, -1, 0},
      {"a stamp after the look is the look's time", 200, -50, 0},
      {"the count did not move: the stamp changes nothing", 100, 100, 900},
      {"a stamp older than the last news changes nothing", 200, 2000, 900},
  };
  for (const Case& c : cases) {
    ConsentKeeper fresh{[this] { return now; }};
    const int64_t start = now;
    fresh.Heard(100);  // news at `start`
    now = start + 900;
    fresh.Heard(c.count, c.stampAgo < 0 ? 0 : now - c.stampAgo);
    EXPECT_EQ(fresh.SinceHeard(), c.sinceHeard) << c.name;
    now = start;
  }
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

// The short window of a link that carries data, driven as the link's timer drives it: a ping
// at the busy pace, its answer looked for a quarter of the window later, unanswered pings
// repeated at that pace, and at each tick the link's receive count handed over before the
// keeper judges the peer. The peer answers each ping 2 ms after it while it runs (pings that
// came while it was held back are answered when it runs again) and sends a datagram of its own
// every `peerEveryMs` (its pings, replies, data).
struct PeerScript {
  const char* what;
  bool data;            // the link carries data
  int64_t peerEveryMs;  // how often a datagram of the peer arrives
  int64_t quietAt;      // from then on nothing of the peer arrives...
  int64_t quietMs;      // ...for this long (-1: for good)
  bool answered;        // its answers to the pings sent after quietAt get through
  bool gone;            // the link must take the peer for gone...
  int64_t goneAfterMs;  // ...within this long after quietAt
};

class ConsentWindowTest : public ::testing::TestWithParam<PeerScript> {};

TEST_P(ConsentWindowTest, ThePeerIsGoneOnlyWhenNothingAtAllCameFromItForTheWindow) {
  constexpr int64_t kWindow = 2500;  // the default ConsentBusyProofMilli
  constexpr int64_t kCheck = kWindow / 4;
  constexpr int64_t kEnd = 40000;
  const PeerScript& p = GetParam();
  // The held-back peer is tried at every phase of its datagrams and of the link's pings.
  for (int64_t phase = 0; phase < 1000; phase += 50) {
    SCOPED_TRACE(std::string(p.what) + ", stop at phase " + std::to_string(phase));
    int64_t now = 0;
    ConsentKeeper keeper{[&now] { return now; }};
    const ConsentKeeper::Pacing pacing{1000, 15000, 10000};
    const int64_t stopAt = p.quietAt + phase;
    const auto runs = [&](int64_t t) {
      return t < stopAt || (p.quietMs >= 0 && t >= stopAt + p.quietMs);
    };
    uint64_t received = 0;
    std::vector<int64_t> waiting;  // pings sent that the peer has not answered yet
    int64_t nextTick = 0, nextPeer = 0, goneAt = -1, lastArrival = 0;
    bool checkTick = false;
    keeper.Start();
    for (; now < kEnd && goneAt < 0; ++now) {
      if (runs(now)) {
        if (now >= nextPeer) {
          ++received;
          lastArrival = now;
          nextPeer = now + p.peerEveryMs;
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (now < *it + 2) {
            ++it;
            continue;
          }
          if (*it < stopAt || p.answered) {
            keeper.Proof();
            ++received;
            lastArrival = now;
          }
          it = waiting.erase(it);
        }
      }
      if (now < nextTick) continue;
      keeper.Heard(received);
      if (keeper.Gone(kWindow)) {
        goneAt = now;
        break;
      }
      if (checkTick) {
        checkTick = false;
        if (!keeper.Unanswered(0)) {
          nextTick = now + pacing.busyMs - kCheck;
          continue;
        }
      }
      const ConsentKeeper::Step step = keeper.Tick(p.data, pacing);
      if (step.ping) {
        keeper.Sent();
        waiting.push_back(now);
      }
      if (step.ping && p.data && kCheck < step.nextMs && !keeper.Idle()) {
        checkTick = true;
        nextTick = now + kCheck;
      } else {
        nextTick = now + step.nextMs;
      }
    }
    if (!p.gone) {
      EXPECT_EQ(goneAt, -1) << "gone " << goneAt - stopAt << " ms after the stop";
      continue;
    }
    ASSERT_GE(goneAt, 0) << "the peer stopped for good at " << stopAt;
    EXPECT_GE(goneAt - lastArrival, kWindow) << "something came from the peer meanwhile";
    EXPECT_LE(goneAt - stopAt, p.goneAfterMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ConsentWindowTest,
    ::testing::Values(
        // Its process died while replies flowed: gone within the window and a ping interval.
        PeerScript{"died with replies every 100 ms", true, 100, 5000, -1, false, true, 3500},
        PeerScript{"died while only its pings and answers came", true, 1000, 5000, -1, false, true,
                   3500},
        // A flood overruns the path: no ping is answered any more, but the peer's own
        // datagrams still arrive; the long window (ConsentProofMilli) judges it.
        PeerScript{"answers lost, datagrams arrive", true, 100, 5000, 0, false, false, 0},
        PeerScript{"answers lost, its pings arrive", true, 1000, 5000, 0, false, false, 0},
        // Held back for a second, or a little more on a loaded machine, it answers the pings
        // that waited for it.
        PeerScript{"held back 1 s, replies every 100 ms", true, 100, 5000, 1000, true, false, 0},
        PeerScript{"held back 1 s, only its pings", true, 1000, 5000, 1000, true, false, 0},
        PeerScript{"held back 1.4 s, only its pings", true, 1000, 5000, 1400, true, false, 0},
        // An idle link is left to the long window, whatever the peer does.
        PeerScript{"idle, died", false, 1000, 5000, -1, false, false, 0}),
    [](const ::testing::TestParamInfo<PeerScript>& info) {
      return "Case" + std::to_string(info.index);
    });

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

TEST_F(ConsentPacingTest, AnAnsweredIdlePingNeedsNoCheckAndTheNextPingKeepsItsTime) {
  keeper.Start();
  idleFor(40000);
  ASSERT_TRUE(keeper.Idle());
  // Its own idle ping, its answer check pending.
  answering = false;
  while (!keeper.Tick(false, pacing).ping) {
  }
  keeper.Sent();
  // Not yet answered: the check must run.
  now += 5;
  EXPECT_EQ(keeper.AnsweredIdlePing(pacing), -1);
  // Answered: no check; the next ping is due one idle interval after this one.
  now += 15;
  keeper.Proof();
  EXPECT_EQ(keeper.AnsweredIdlePing(pacing), 15000 - 20);
  EXPECT_EQ(keeper.AnsweredIdlePing(pacing), -1) << "one check, taken once";
  // That next tick pings at the idle pace, and the link stays idle.
  now += 15000 - 20;
  const ConsentKeeper::Step next = keeper.Tick(false, pacing);
  EXPECT_TRUE(next.ping);
  EXPECT_TRUE(keeper.Idle());
  // A busy link has no idle check to skip.
  keeper.Sent();
  keeper.Tick(true, pacing);
  keeper.Sent();
  keeper.Proof();
  EXPECT_EQ(keeper.AnsweredIdlePing(pacing), -1);
}

TEST_F(ConsentPacingTest, AnIdleLinkPingsWithItsPeerOnlyFromHalfAnIdleIntervalOn) {
  struct Case {
    const char* name;
    int64_t sinceOwnPingMs;  // since the link's own last ping, answered
    bool checkPending;       // its answer check has not run yet
    bool busy;               // the link carried data
    bool pings;
  };
  const Case cases[] = {
      {"half an idle interval after its own", 7500, false, false, true},
      {"just before its own", 14000, false, false, true},
      {"soon after its own", 7499, false, false, false},
      {"its own still being checked", 7500, true, false, false},
      {"busy", 7500, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keeper.Start();
    answering = true;
    idleFor(40000);
    ASSERT_TRUE(keeper.Idle());
    if (c.busy) tick(true);
    // The link's own ping, answered; its check runs unless pending.
    while (!keeper.Tick(false, pacing).ping) {
    }
    keeper.Sent();
    keeper.Proof();
    if (!c.checkPending) keeper.Tick(false, pacing);
    now += c.sinceOwnPingMs;
    EXPECT_EQ(keeper.PingWithPeer(pacing), c.pings);
  }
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
