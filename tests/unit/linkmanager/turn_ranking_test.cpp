// The TURN relay ranking: figures, qualification, the choice between relays, the engine result
// reader and the result document.
#include "linkmanager/turn_ranking.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

// Sets the same error count for both phases, so one number can push a relay over both limits. A
// case that needs them to differ changes the entry afterwards.
TurnTestEntry relay(const std::string& id, std::uint64_t netTime, std::uint64_t latency,
                    std::uint32_t errors = 0) {
  TurnTestEntry e;
  e.relayId = id;
  e.throughputNetTime = netTime;
  e.latencyAvg = latency;
  e.throughputErrors = errors;
  e.latencyErrors = errors;
  return e;
}

// t, te and le are compared only when qualifies is true; the zeros in refused rows are
// placeholders. The reason is compared in every row and must be empty for a relay that qualifies.
struct FigureCase {
  const char* name;
  TurnTestEntry entry;
  TurnTestParams params;
  bool qualifies;
  double t, te, le;
  const char* reason;
};

// The letters stand for buffer size, throughput loops, ignored messages, latency loops and the
// error limit, in this order.
TurnTestParams withParams(std::uint64_t h, std::uint64_t a, std::uint64_t i, std::uint64_t b,
                          std::int64_t m) {
  TurnTestParams p;
  p.throughputBufferSize = h;
  p.throughputLoopCount = a;
  p.throughputIgnoreCount = i;
  p.latencyLoopCount = b;
  p.maxErrors = m;
  return p;
}

// The rows fit T = 2 x size x (loops - 2 x ignored - errors) / net time. With size 1000, 100 loops
// and 10 ignored, that is 2000 x 80 / 2000 = 80 without errors and 2000 x 70 / 2000 = 70 with ten.
// The effective figures scale by the share of messages without error: 70 x 0.9 = 63 and 40 x 0.9 =
// 36.
TEST(TurnRanking, FiguresTable) {
  const TurnTestParams defaults;
  // Only the latency count is over the limit here, which shows that the two phases are judged
  // apart and that the reason names just the one that failed.
  TurnTestEntry latencyOnly = relay("r", 2000, 40);
  latencyOnly.latencyErrors = 11;
  TurnTestEntry bad = relay("r", 2000, 40);
  bad.reason = "invalid test time";
  // The product of such counts does not fit into 64 bits, so this row holds only if the figures
  // are computed in floating point.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const FigureCase cases[] = {
      {"no errors", relay("r", 2000, 40), defaults, true, 80, 80, 40, ""},
      {"ten errors", relay("r", 2000, 40, 10), defaults, true, 70, 63, 36, ""},
      {"eleven errors", relay("r", 2000, 40, 11), defaults, false, 0, 0, 0,
       "too many throughput errors.too many latency errors."},
      {"latency errors only", latencyOnly, defaults, false, 0, 0, 0, "too many latency errors."},
      {"reason kept", bad, defaults, false, 0, 0, 0, "invalid test time"},
      // A net time under the clock's millisecond counts as one millisecond, never as zero.
      {"zero net time", relay("r", 0, 40), defaults, true, 160000, 160000, 40, ""},
      {"zero latency", relay("r", 2000, 0), defaults, true, 80, 80, 0, ""},
      // Ignored messages and errors that leave no measured message: not ranked, no wrap.
      {"ignore eats all", relay("r", 2000, 40), withParams(1000, 20, 10, 100, 10), false, 0, 0, 0,
       "no completed throughput messages."},
      {"errors above the loop", relay("r", 2000, 40, 150), withParams(1000, 100, 10, 100, 1000),
       false, 0, 0, 0, "no completed throughput messages.no completed latency messages."},
      {"zero loops", relay("r", 2000, 40), withParams(1000, 0, 0, 0, 10), false, 0, 0, 0,
       "no completed throughput messages.no completed latency messages."},
      {"negative max errors", relay("r", 2000, 40), withParams(1000, 100, 10, 100, -1), false, 0, 0,
       0, "too many throughput errors.too many latency errors."},
      {"huge counts stay finite", relay("r", big, big), withParams(big, big, 0, big, 10), true,
       2.0 * 1.8446744073709552e19 * 1.8446744073709552e19 / 1.8446744073709552e19,
       2.0 * 1.8446744073709552e19, 1.8446744073709552e19, ""},
  };
  for (const FigureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string for each row, so that a text from the row before cannot be mistaken for this
    // one's.
    std::string reason;
    const auto f = TurnRanking::figures(c.entry, c.params, reason);
    ASSERT_EQ(f.has_value(), c.qualifies) << reason;
    EXPECT_EQ(reason, c.reason);
    if (!f) continue;
    EXPECT_DOUBLE_EQ(f->throughput, c.t);
    EXPECT_DOUBLE_EQ(f->effectiveThroughput, c.te);
    EXPECT_DOUBLE_EQ(f->effectiveLatency, c.le);
  }
}

// Net time giving Te exactly: with the defaults T = 160000 / N.
TurnTestEntry withFigures(const std::string& id, double te, std::uint64_t le) {
  // There are no errors, so the effective figures equal the raw ones. The cast drops the fraction:
  // 80 gives a net time of exactly 2000, but 65 gives 2461 and so a throughput of about 65.01.
  return relay(id, static_cast<std::uint64_t>(160000 / te), le);
}

struct ChoiceCase {
  const char* name;
  std::vector<TurnTestEntry> entries;
  double weight;
  std::size_t best;
};

TEST(TurnRanking, ChoiceTable) {
  const std::size_t none = TurnRanking::Result::kNone;
  const ChoiceCase cases[] = {
      {"first qualifying is taken", {relay("a", 2000, 40, 11), relay("b", 4000, 90)}, 0.5, 1},
      {"better in both", {withFigures("a", 80, 40), withFigures("b", 100, 30)}, 0.5, 1},
      {"worse in both", {withFigures("a", 80, 40), withFigures("b", 50, 60)}, 0.5, 0},
      // 0.5 x 40/50 + 0.5 x 100/80 = 1.025
      {"score 1.025 taken", {withFigures("a", 80, 40), withFigures("b", 100, 50)}, 0.5, 1},
      // 0.5 x 0.8 + 0.5 x 90/80 = 0.9625
      {"score 0.9625 not taken", {withFigures("a", 80, 40), withFigures("b", 90, 50)}, 0.5, 0},
      {"equal figures keep the earlier",
       {withFigures("a", 80, 40), withFigures("b", 80, 40)},
       0.5,
       0},
      {"equal Te, smaller Le", {withFigures("a", 80, 40), withFigures("b", 80, 30)}, 0.5, 1},
      {"latency only weight", {withFigures("a", 80, 40), withFigures("b", 40, 39)}, 0.0, 1},
      {"throughput only weight", {withFigures("a", 80, 40), withFigures("b", 81, 400)}, 1.0, 1},
      {"zero latency best, later slower",
       {withFigures("a", 80, 0), withFigures("b", 100, 1)},
       0.5,
       0},
      {"none qualifies", {relay("a", 2000, 40, 11), relay("b", 2000, 40, 12)}, 0.5, none},
      {"empty run", {}, 0.5, none},
  };
  // Copied on purpose: rank() writes reasons into the entries, and the table is const.
  for (ChoiceCase c : cases) {
    SCOPED_TRACE(c.name);
    TurnTestParams params;
    params.throughputWeight = c.weight;
    const TurnRanking::Result r = TurnRanking::rank(c.entries, params);
    EXPECT_EQ(r.best, c.best);
    // Refused relays keep their place in the figures too, so an index means the same relay in both
    // lists.
    EXPECT_EQ(r.figures.size(), c.entries.size());
  }
}

TEST(TurnRanking, BestIsKeptInEffectiveFigures) {
  // A relay with ten errors is taken first (T 70, Te 63). A later relay with Te 65 is better
  // than the kept effective 63 in throughput, although below the first relay's raw T of 70.
  std::vector<TurnTestEntry> entries = {relay("a", 2000, 40, 10), withFigures("b", 65, 36)};
  const TurnRanking::Result r = TurnRanking::rank(entries, TurnTestParams());
  EXPECT_EQ(r.best, 1u);
  // The tolerance covers the whole-millisecond net time of withFigures(), which makes this about
  // 65.01.
  EXPECT_NEAR(r.bestThroughput, 65, 0.1);
  EXPECT_DOUBLE_EQ(r.bestLatency, 36);
  // Ten errors are still within the default limit, so losing to a better relay leaves no reason
  // behind.
  EXPECT_TRUE(entries[0].reason.empty());
}

TEST(TurnRanking, ReasonsAreWrittenIntoTheEntries) {
  std::vector<TurnTestEntry> entries = {relay("a", 2000, 40, 11), relay("b", 2000, 40)};
  // The result is not needed here: what is tested is the change rank() makes to the caller's
  // entries.
  TurnRanking::rank(entries, TurnTestParams());
  EXPECT_EQ(entries[0].reason, "too many throughput errors.too many latency errors.");
  EXPECT_EQ(entries[1].reason, "");
}

// The latency members get 40, 41 and so on up to 47 in the order of the list, so a reader that
// swaps two of them is noticed. There is no latency error count, which makes the reader fall back
// to the throughput one.
Json::Value engineMessage(std::uint64_t time, std::uint32_t errors) {
  Json::Value m;
  m["throughput"]["Time"] = Json::UInt64(time);
  m["throughput"]["NetTime"] = 2000;
  m["throughput"]["Error"] = errors;
  const char* keys[] = {"avgMs", "minMs", "maxMs", "p50Ms", "p90Ms", "p95Ms", "p99Ms", "p999Ms"};
  std::uint64_t v = 40;
  for (const char* k : keys) m["latency"][k] = Json::UInt64(v++);
  m["latency"]["jitter"] = 1.5;
  return m;
}

TEST(TurnRanking, ReadResult) {
  TurnTestEntry e;
  Json::Value m = engineMessage(90000, 3);
  TurnRanking::readResult(m, 90000, e);
  EXPECT_EQ(e.throughputTime, 90000u);
  EXPECT_EQ(e.throughputNetTime, 2000u);
  EXPECT_EQ(e.throughputErrors, 3u);
  EXPECT_EQ(e.latencyErrors, 3u);  // one count for both phases
  EXPECT_EQ(e.latencyAvg, 40u);
  EXPECT_EQ(e.latencyP999, 47u);
  EXPECT_DOUBLE_EQ(e.jitter, 1.5);
  EXPECT_EQ(e.reason, "");  // equal to the limit: accepted

  // The engine's own latency error count is the one taken when it is there.
  m["latency"]["Error"] = 7;
  TurnTestEntry own;
  TurnRanking::readResult(m, 90000, own);
  EXPECT_EQ(own.latencyErrors, 7u);

  TurnTestEntry late;
  // One millisecond over the limit is enough. The entry gets a reason instead of an exception,
  // because the message itself is well formed.
  TurnRanking::readResult(engineMessage(90001, 0), 90000, late);
  EXPECT_EQ(late.reason, "invalid test time");

  for (const char* broken : {"negative", "missing", "text"}) {
    SCOPED_TRACE(broken);
    // A time of 10 is well within the limit, so the one member damaged below is the only possible
    // cause of the exception.
    Json::Value b = engineMessage(10, 0);
    if (std::string(broken) == "negative") b["throughput"]["NetTime"] = -5;
    if (std::string(broken) == "missing") b["latency"].removeMember("p90Ms");
    if (std::string(broken) == "text") b["throughput"]["Error"] = "3";
    TurnTestEntry x;
    EXPECT_THROW(TurnRanking::readResult(b, 90000, x), std::invalid_argument);
  }
}

TEST(TurnRanking, ResultDocument) {
  TurnTestEntry e = relay("r1", 2000, 40, 2);
  e.relayIpv4 = "10.9.0.1";
  e.cityName = "Oslo";
  e.throughputTime = 2100;
  TurnTestParams p;
  Json::Value r = TurnRanking::resultJson(e, p, true, 1700000000123, "uuid-1");
  EXPECT_EQ(r["relayId"], "r1");
  EXPECT_EQ(r["relayIp"], "10.9.0.1");
  EXPECT_EQ(r["cityName"], "Oslo");
  // A name that was never set is written as empty text, unlike the reason, which is left out when
  // it is empty.
  EXPECT_EQ(r["countryName"], "");
  EXPECT_EQ(r["ts"].asInt64(), 1700000000123);
  EXPECT_TRUE(r["is_selected"].asBool());
  EXPECT_EQ(r["eventUuid"], "uuid-1");
  EXPECT_FALSE(r.isMember("reason"));
  EXPECT_EQ(r["throughput"]["loop"].asUInt64(), 100u);
  EXPECT_EQ(r["throughput"]["ignore"].asUInt64(), 10u);
  EXPECT_EQ(r["throughput"]["size"].asUInt64(), 1000u);
  EXPECT_EQ(r["throughput"]["timeMs"].asUInt64(), 2100u);
  EXPECT_EQ(r["throughput"]["netTimeMs"].asUInt64(), 2000u);
  EXPECT_EQ(r["throughput"]["numberOfErrors"].asUInt64(), 2u);
  EXPECT_EQ(r["latency"]["size"].asUInt64(), 100u);
  EXPECT_EQ(r["latency"]["avgMs"].asUInt64(), 40u);

  // Once there is a reason, both measurement blocks disappear from the document, although the
  // entry still holds its numbers.
  e.reason = "too many throughput errors.";
  r = TurnRanking::resultJson(e, p, false, 1, "u");
  EXPECT_EQ(r["reason"], "too many throughput errors.");
  EXPECT_FALSE(r.isMember("latency"));
  EXPECT_FALSE(r.isMember("throughput"));
  EXPECT_FALSE(r["is_selected"].asBool());
}

// A value of the wrong type keeps the default, so "x" leaves 100 latency loops. A negative count
// becomes 0 and does not wrap to a huge unsigned number; by the zero loops row above, such a run
// then ranks no relay.
TEST(TurnRanking, ParamsFromConfiguration) {
  Json::Value json;
  json["ThroughputBufferSize"] = 500;
  json["ThroughputLoopCount"] = -3;
  json["MaxErrors"] = 4;
  json["ThroughputWeight"] = 0.25;
  json["LatencyLoopCount"] = "x";
  const TurnTestParams p = TurnTestParams::fromJson(json);
  EXPECT_EQ(p.throughputBufferSize, 500u);
  EXPECT_EQ(p.throughputLoopCount, 0u);
  EXPECT_EQ(p.latencyLoopCount, 100u);
  EXPECT_EQ(p.maxErrors, 4);
  EXPECT_DOUBLE_EQ(p.throughputWeight, 0.25);
}

}  // namespace
}  // namespace core
