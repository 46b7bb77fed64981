// Link records, statistics reports, the relay-location cache, token claims and the pending
// reports file: the session's pure parts.
#include <gtest/gtest.h>

#include "runtime/core_utils.h"
#include "session/core_module.h"
#include "session/jwt_claims.h"
#include "session/link_statistics.h"
#include "session/pending_reports.h"
#include "session/relay_location_cache.h"
#include "support/runtime/test_modules.h"

namespace core {
namespace {

using orvane::test::TempWorkDir;

// A parse error is recorded as a failure but does not end the test; the caller goes on with
// whatever value holds.
Json::Value parseRecordsJson(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(CoreUtils::parseJson(text, value, error)) << error;
  return value;
}

// Turns ordinary base64 into the form used in tokens: '+' becomes '-', '/' becomes '_', and the
// '=' padding at the end is dropped.
std::string recordsBase64Url(const std::string& text) {
  std::string out = CoreUtils::base64Encode(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(LinkConnectionInfoTest, JsonLeavesOutEmptyEndAndWritesTrafficSinceBase) {
  LinkConnectionInfo record;
  record.linkId = "L1";
  record.sendBytes = 1500;
  record.sendBytesBase = 500;
  record.recvBytes = 70;
  Json::Value json = record.toJson();
  EXPECT_FALSE(json.isMember("disconnectedTime"));
  EXPECT_FALSE(json.isMember("reason"));
  // The base is subtracted on writing: 1500 - 500 = 1000. No base was set for the received bytes,
  // so their 70 stay 70.
  EXPECT_EQ(json["sendBytes"].asUInt64(), 1000u);
  EXPECT_EQ(json["recvBytes"].asUInt64(), 70u);

  record.disconnectedTime = 42;
  record.reason = "gone";
  // The JSON holds the difference, not the base. A record read back therefore starts at 1000 with
  // base 0, and writing it again would give 1000 once more.
  LinkConnectionInfo back(record.toJson());
  EXPECT_EQ(back.disconnectedTime, 42u);
  EXPECT_EQ(back.reason, "gone");
  EXPECT_EQ(back.sendBytes, 1000u);
  EXPECT_EQ(back.sendBytesBase, 0u);

  // A null member is read like a missing one, as 0 or an empty text, and does not throw.
  LinkConnectionInfo nulls(
      parseRecordsJson(R"({"linkId":"x","disconnectedTime":null,"reason":null})"));
  EXPECT_EQ(nulls.disconnectedTime, 0u);
  EXPECT_EQ(nulls.reason, "");
}

TEST(LinkConnectionInfoTest, CountersReadFromNumbersAndDecimalTextsOnly) {
  // The largest 64-bit value, 18446744073709551615, is accepted, and one more is refused instead
  // of wrapping round to 0. The value counts only where ok is true.
  struct Case {
    const char* json;
    bool ok;
    std::uint64_t value;
  } cases[] = {{"1500", true, 1500},
               {"\"1500\"", true, 1500},
               {"\"18446744073709551615\"", true, 18446744073709551615ULL},
               {"\"18446744073709551616\"", false, 0},
               {"\"-5\"", false, 0},
               {"-5", false, 0},
               {"\"12ab\"", false, 0},
               {"\"\"", false, 0},
               {"1.5", false, 0}};
  for (const auto& c : cases) {
    std::uint64_t out = 0;
    // The value is wrapped in an array so that a bare number or text can go through the same
    // parser as whole documents.
    EXPECT_EQ(
        LinkConnectionInfo::readUnsigned(parseRecordsJson(std::string("[") + c.json + "]")[0], out),
        c.ok)
        << c.json;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.json;
    }
  }
}

// Builds an answer in nested form: an array of tunnels, each with Links, each with Stats. The
// counters are Json::Value so that a test can pass them as text or as numbers.
Json::Value statsAnswer(const std::string& id, const Json::Value& sent, const Json::Value& recv) {
  Json::Value link;
  link["LinkId"] = id;
  link["Stats"]["bytesSent"] = sent;
  link["Stats"]["bytesReceived"] = recv;
  link["Stats"]["candidateType"] = "relay";
  link["Stats"]["protocol"] = "tcp";
  Json::Value tunnel;
  tunnel["TunnelId"] = "T";
  tunnel["Links"].append(link);
  Json::Value answer(Json::arrayValue);
  answer.append(tunnel);
  return answer;
}

TEST(LinkStatisticsTest, CounterGoingDownIsAResetNotAHugeIncrease) {
  LinkStatistics::LinkMap links;
  links["L1"].linkId = "L1";
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // The sent counter comes as text and the received one as a number. The record began at 0, so the
  // full 1500 and 200 go into the totals.
  auto seen = LinkStatistics::applyCounters(statsAnswer("L1", "1500", 200), links, sent, received);
  EXPECT_EQ(seen.count("L1"), 1u);
  EXPECT_EQ(sent, 1500u);
  EXPECT_EQ(received, 200u);
  EXPECT_FALSE(links["L1"].p2p);
  EXPECT_TRUE(links["L1"].isTcp);
  // Makes the present counters the base, so that toJson reports only the traffic after this point.
  LinkStatistics::markReportingPoint(links);

  // Sent falls from 1500 to 300, so the counter has started again and the 300 are all new: 1500 +
  // 300 = 1800. Received rises from 200 to 250, which adds 50. An unsigned 300 - 1500 would give a
  // huge number instead.
  LinkStatistics::applyCounters(statsAnswer("L1", 300, 250), links, sent, received);
  EXPECT_EQ(sent, 1800u);
  EXPECT_EQ(received, 250u);
  const Json::Value json = links["L1"].toJson();
  // Counted from the reporting point: 300 since the reset, and 250 - 200 = 50 received.
  EXPECT_EQ(json["sendBytes"].asUInt64(), 300u);
  EXPECT_EQ(json["recvBytes"].asUInt64(), 50u);
}

TEST(LinkStatisticsTest, BatchesSkipQuietLinksAndCutAtTheLimit) {
  LinkStatistics::LinkMap links;
  for (int i = 0; i < 5; ++i) {
    auto& record = links["L" + std::to_string(i)];
    record.linkId = "L" + std::to_string(i);
    // L0 has no traffic and is left out, so four of the five links are expected below.
    record.sendBytes = i == 0 ? 0 : 100;
  }
  int uuids = 0;
  auto uuid = [&] { return "u" + std::to_string(++uuids); };
  auto whole = LinkStatistics::linkDataBatches(links, 100000, uuid);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]["links"].size(), 4u);
  // A limit below one record's size sends each record in its own batch.
  auto cut = LinkStatistics::linkDataBatches(links, 10, uuid);
  EXPECT_EQ(cut.size(), 4u);
}

TEST(LinkStatisticsTest, PerformanceRecordTakesThePrimaryKindAndNamesAtcpTcp) {
  LinkStatistics::LinkMap links;
  links["L1"].linkId = "L1";
  links["L1"].v2lanId = "v1";
  Json::Value answer = parseRecordsJson(R"([{"Links":[{"LinkId":"L1","Stats":{
      "ip":"198.51.100.1","secondary-RELAY":{"ip":"198.51.100.2"},"secondary-ATCP":{"ip":"198.51.100.3"},
      "speed":{"ts":77,
        "P2P":{"primary":false,"latencyAvg":5},
        "RELAY":{"primary":false,"latencyAvg":9},
        "ATCP":{"primary":true,"latency":{"v":1},"throughput":{"v":2}}}}},
     {"LinkId":"unknown","Stats":{"speed":{"P2P":{"primary":true}}}}]}])");
  // The second link is not in the map and gives no record, although its Stats name a primary kind.
  auto batches = LinkStatistics::performanceBatches(answer, links, 100000, [] { return "u"; });
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const Json::Value& record = batches[0][0];
  // ATCP is the primary kind, so its figures form the record itself, and it goes out under the
  // name TCP.
  EXPECT_EQ(record["connectionType"], "TCP");
  EXPECT_EQ(record["latency"]["v"], 1);
  // The primary is not a relay, so the relay address belongs to the secondary RELAY entry. It is
  // taken from "secondary-RELAY", not from the ip at the top of Stats.
  EXPECT_FALSE(record.isMember("relayIp"));
  EXPECT_EQ(record["secondary"]["P2P"]["latencyAvg"], 5);
  EXPECT_EQ(record["secondary"]["RELAY"]["relayIp"], "198.51.100.2");
  // The primary kind is not repeated among the secondary ones.
  EXPECT_FALSE(record["secondary"].isMember("TCP"));
  EXPECT_EQ(record["linkUuid"], "L1");
  // Comes from the link's record in the map; the answer does not contain it.
  EXPECT_EQ(record["v2lanId"], "v1");
  EXPECT_EQ(record["ts"], 77);
}

TEST(RelayLocationCacheTest, EvictsLeastRecentlyUsedAndDropsAgedEntries) {
  RelayLocationCache cache(2);
  Json::Value location;
  cache.put("A", "a", 1000);
  cache.put("B", "b", 1000);
  // Besides finding A, this lookup makes it the more recently used of the two, so the next put
  // drops B although both were stored at the same time.
  EXPECT_EQ(cache.lookup("A", 1001, 100, location), RelayLocationCache::Lookup::Valid);
  EXPECT_EQ(location, "a");
  cache.put("C", "c", 1002);
  EXPECT_TRUE(cache.contains("A"));
  EXPECT_FALSE(cache.contains("B"));
  EXPECT_TRUE(cache.contains("C"));
  // The age is 1100 - 1000 = 100, and reaching the limit already counts as aged. The lookup at
  // 1001 did not renew it, or the age would be 99 and A still valid.
  EXPECT_EQ(cache.lookup("A", 1100, 100, location), RelayLocationCache::Lookup::Aged);
  EXPECT_FALSE(cache.contains("A"));
  EXPECT_EQ(cache.lookup("Z", 1100, 100, location), RelayLocationCache::Lookup::Missing);
}

TEST(JwtClaimsTest, ExpiryOnlyFromAnIntegerClaim) {
  const std::string header = recordsBase64Url(R"({"alg":"none"})");
  // Joins the three parts with dots. Only the payload changes between the calls below.
  auto token = [&](const std::string& payload) {
    return header + "." + recordsBase64Url(payload) + ".sig";
  };
  EXPECT_EQ(JwtClaims::expiry(token(R"({"exp":1700000000})")).value_or(-1), 1700000000);
  // A fraction, a text and a missing claim give an empty result. That differs from a malformed
  // token, which throws.
  EXPECT_FALSE(JwtClaims::expiry(token(R"({"exp":1700000000.5})")).has_value());
  EXPECT_FALSE(JwtClaims::expiry(token(R"({"exp":"1700000000"})")).has_value());
  EXPECT_FALSE(JwtClaims::expiry(token(R"({"sub":"x"})")).has_value());
  // In turn: no dots, two parts only, a payload that is not base64, and a payload that is valid
  // JSON but not an object.
  for (const std::string& bad : {std::string("abc"), std::string("a.b"), header + ".!!!.s",
                                 header + "." + recordsBase64Url("[1]") + ".s"}) {
    try {
      JwtClaims::expiry(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("invalid token supplied"), std::string::npos);
      // The message must not quote the token, since exception texts tend to end up in logs.
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
    }
  }
}

TEST(CoreModuleTest, DelaysFromLongLifetimesAreClamped) {
  EXPECT_EQ(CoreModule::clampDelayMs(-5), 0);
  EXPECT_EQ(CoreModule::clampDelayMs(1000), 1000);
  // Forty days are 3456000000 ms, more than a 32-bit int can hold, so the delay is cut to
  // 2147483647 ms, nearly 25 days. The LL keeps the product itself from overflowing.
  EXPECT_EQ(CoreModule::clampDelayMs(40LL * 24 * 3600 * 1000), 2147483647);
}

TEST(PendingReportsTest, EventsAndCrashSurviveARestartUntilTaken) {
  TempWorkDir dir;
  {
    // Each block is one run of the program: its object is gone at the end, so the next one can
    // know the events and the crash only from disk.
    PendingReports reports;
    reports.load();
    reports.addEvent(parseRecordsJson(R"({"errorId":"a"})"));
    reports.addEvent(parseRecordsJson(R"({"errorId":"b"})"));
    reports.setCrash("boom");
  }
  {
    PendingReports reports;
    reports.load();  // a restart with no new event keeps what was stored
  }
  PendingReports reports;
  reports.load();
  ASSERT_EQ(reports.events().size(), 2u);
  EXPECT_EQ(reports.crash(), "boom");
  // Taking also clears what is stored, which the fresh object below confirms. Otherwise the same
  // events would be reported again after the next restart.
  Json::Value taken = reports.takeEvents();
  EXPECT_EQ(taken[0]["errorId"], "a");
  EXPECT_EQ(reports.takeCrash(), "boom");
  PendingReports after;
  after.load();
  EXPECT_TRUE(after.events().empty());
  EXPECT_EQ(after.crash(), "");
  Json::Value onDisk;
  // The file stays and holds an empty array; it is not deleted.
  ASSERT_TRUE(CoreUtils::jsonFromDisk(PendingReports::kEventsFile, onDisk));
  EXPECT_TRUE(onDisk.isArray() && onDisk.empty());
}

}  // namespace
}  // namespace core
