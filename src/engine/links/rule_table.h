// skiffen::RuleTable: what the device may open towards one peer, an allow-list of protocols
// and port ranges replaced as a whole by each rule update.
#pragma once

#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <json/json.h>

namespace skiffen {

struct RuleKey {
  uint8_t protocol = 0;
  uint16_t portFrom = 0;  // {protocol, 0, 0}: the protocol without ports
  uint16_t portTo = 0;

  friend bool operator==(const RuleKey& a, const RuleKey& b) {
    return a.protocol == b.protocol && a.portFrom == b.portFrom && a.portTo == b.portTo;
  }
  template <typename H>
  friend H AbslHashValue(H h, const RuleKey& k) {
    return H::combine(std::move(h), k.protocol, k.portFrom, k.portTo);
  }

  // One element of UpdateRules' "Rules": {"TransportId", "PortFrom", "PortTo"}, or
  // {"TransportId"} alone (also when only one port is given), which means {protocol, 0, 0}.
  // Values outside 0..255 or 0..65535 throw instead of opening some other port.
  static RuleKey FromJson(const Json::Value& rule);
};

// Not synchronised: the owner guards it (PacketFilter keeps it under its own lock, and
// replaces the rules in the same critical section as it checks packets against them, so a
// packet never sees the rules half replaced).
class RuleTable {
 public:
  void Clear();
  // Inserts the rule unless an equal one exists (which keeps its flag).
  void Add(const RuleKey& key, uint8_t allow);

  // Empty table: everything is allowed.
  bool IsProtocolAllowed(uint8_t protocol) const;
  bool IsPortAllowed(uint8_t protocol, uint16_t port) const;
  size_t Size() const;

 private:
  absl::flat_hash_map<RuleKey, uint8_t> rules;
};

}  // namespace skiffen
