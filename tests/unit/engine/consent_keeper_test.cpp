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
