/*
 * Checks which protocols and ports a rule table lets through and how one rule is read from JSON.
 * Most table tests fill the table through replace, which clears it first, and then ask
 * IsProtocolAllowed or IsPortAllowed. An empty table allows what is asked, while one rule is
 * enough to refuse what no rule matches. The JSON tests need no table: they compare the key
 * FromJson returns, or expect a SysException.
 */
#include "engine/links/rule_table.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

#include <vector>

#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

Json::Value parseRuleJson(const std::string& text) { return testsupport::parseJson(text); }

// Clearing first makes a second call drop the rules of the first one, which UpdateReplacesAllRules
// relies on.
void replace(RuleTable& table, const std::vector<RuleKey>& rules) {
  table.Clear();
  for (const auto& rule : rules) table.Add(rule, 1);
}

TEST(RuleTableTest, EmptyTableAllowsEverything) {
  RuleTable table;
  EXPECT_TRUE(table.IsProtocolAllowed(1));
  EXPECT_TRUE(table.IsProtocolAllowed(47));
  EXPECT_TRUE(table.IsPortAllowed(6, 22));
  EXPECT_TRUE(table.IsPortAllowed(17, 65535));
}

struct PortCase {
  uint8_t protocol;
  uint16_t port;
  bool allowed;
};

TEST(RuleTableTest, PortRangeBoundsAreInclusive) {
  RuleTable table;
  replace(table, {{6, 1000, 2000}});
  const PortCase cases[] = {{6, 1000, true}, {6, 2000, true},  {6, 1500, true},
                            {6, 999, false}, {6, 2001, false}, {17, 1500, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(table.IsPortAllowed(c.protocol, c.port), c.allowed)
        << "protocol " << int(c.protocol) << " port " << c.port;
  }
  EXPECT_FALSE(table.IsProtocolAllowed(1)) << "ICMP needs a rule of its own";
}

TEST(RuleTableTest, ProtocolRulesWithoutPorts) {
  RuleTable table;
  replace(table, {{17, 0, 0}, {1, 0, 0}});
  EXPECT_TRUE(table.IsProtocolAllowed(1));
  EXPECT_TRUE(table.IsPortAllowed(17, 0));
  EXPECT_FALSE(table.IsPortAllowed(17, 53)) << "a port-less UDP rule matches port 0 only";
  EXPECT_FALSE(table.IsProtocolAllowed(6));
}

TEST(RuleTableTest, HighPortsCompareUnsigned) {
  RuleTable table;
  replace(table, {{6, 40000, 60000}});
  EXPECT_TRUE(table.IsPortAllowed(6, 50000));
  EXPECT_FALSE(table.IsPortAllowed(6, 30000));
}

TEST(RuleTableTest, EqualRuleIsKeptOnceWithItsFlag) {
  RuleTable table;
  table.Add({6, 80, 80}, 1);
  // The key is the same and only the flag differs, so this neither adds an entry nor makes port 80
  // refused.
  table.Add({6, 80, 80}, 0);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_TRUE(table.IsPortAllowed(6, 80));
}

TEST(RuleTableTest, UpdateReplacesAllRules) {
  RuleTable table;
  replace(table, {{6, 22, 22}});
  replace(table, {{6, 443, 443}});
  EXPECT_FALSE(table.IsPortAllowed(6, 22));
  EXPECT_TRUE(table.IsPortAllowed(6, 443));
}

struct RuleJsonCase {
  const char* json;
  RuleKey key;
};

TEST(RuleKeyTest, ReadsRulesOfUpdateRules) {
  // A range needs both ends: PortFrom 53 alone gives 0 to 0, not 53 to 53. An explicit PortFrom of
  // 0 with PortTo 65535 stays a full range.
  const RuleJsonCase cases[] = {
      {R"({"TransportId":6,"PortFrom":1000,"PortTo":2000})", {6, 1000, 2000}},
      {R"({"TransportId":1})", {1, 0, 0}},
      {R"({"TransportId":17,"PortFrom":53})", {17, 0, 0}},
      {R"({"TransportId":6,"PortTo":80})", {6, 0, 0}},
      {R"({"TransportId":6,"PortFrom":0,"PortTo":65535})", {6, 0, 65535}},
  };
  for (const auto& c : cases) {
    const RuleKey key = RuleKey::FromJson(parseRuleJson(c.json));
    EXPECT_EQ(key, c.key) << c.json;
  }
}

TEST(RuleKeyTest, OutOfRangeValuesAreRefusedNotTruncated) {
  // Cut to eight bits, 262 would become 6 and pass as TCP; cut to sixteen, 65536 would become 0. A
  // number given as text and a missing TransportId are refused as well.
  for (const char* json :
       {R"({"TransportId":262})", R"({"TransportId":-1})", R"({"TransportId":"6"})", R"({})",
        R"({"TransportId":6,"PortFrom":1,"PortTo":65536})",
        R"({"TransportId":6,"PortFrom":-80,"PortTo":80})"}) {
    EXPECT_THROW(RuleKey::FromJson(parseRuleJson(json)), SysException) << json;
  }
}

}  // namespace
}  // namespace skiffen
