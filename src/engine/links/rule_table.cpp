/*
 * Reads rule keys from JSON and answers whether a protocol or port may pass. An empty table allows
 * everything; once it holds a rule, whatever matches none is refused.
 */
#include "engine/links/rule_table.h"

#include <string>

#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

uint32_t bounded(const Json::Value& rule, const char* name, uint32_t max) {
  const Json::Value& member = rule[name];
  // An absent member reads as null, which is not integral, so it is refused too.
  if (!member.isIntegral() || member.asInt64() < 0 || member.asUInt64() > max) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    throw SKIFFEN_EXCEPTION_NOERR(std::string("Rule member \"") + name +
                                  "\" is not a number from 0 to " + std::to_string(max) + ": " +
                                  Json::writeString(builder, member));
  }
  return static_cast<uint32_t>(member.asUInt64());
}

}  // namespace

RuleKey RuleKey::FromJson(const Json::Value& rule) {
  RuleKey key;
  key.protocol = static_cast<uint8_t>(bounded(rule, "TransportId", 0xFF));
  // A port range needs both ends: with only one given, it is ignored and the key keeps its default
  // ports.
  if (rule.isMember("PortFrom") && rule.isMember("PortTo")) {
    key.portFrom = static_cast<uint16_t>(bounded(rule, "PortFrom", 0xFFFF));
    key.portTo = static_cast<uint16_t>(bounded(rule, "PortTo", 0xFFFF));
  }
  return key;
}

void RuleTable::Clear() { rules.clear(); }

// The first rule for a key stays; a later duplicate changes nothing.
void RuleTable::Add(const RuleKey& key, uint8_t allow) { rules.try_emplace(key, allow); }

bool RuleTable::IsProtocolAllowed(uint8_t protocol) const {
  if (rules.empty()) return true;
  // Finds only a rule stored with ports 0 to 0.
  const auto it = rules.find(RuleKey{protocol, 0, 0});
  return it != rules.end() && it->second != 0;
}

bool RuleTable::IsPortAllowed(uint8_t protocol, uint16_t port) const {
  if (rules.empty()) return true;
  for (const auto& [key, allow] : rules) {
    // Both ends belong to the range, and the first match in the table's order decides.
    if (key.protocol == protocol && key.portFrom <= port && port <= key.portTo) {
      return allow != 0;
    }
  }
  return false;
}

size_t RuleTable::Size() const { return rules.size(); }

}  // namespace skiffen
