// core::LinkStatistics: turns LinkManager's link statistics into updated link records and into
// the link-data (213) and link-performance (219) reports for the controller.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/link_connection_info.h"

namespace core {

class LinkStatistics {
 public:
  using LinkMap = std::unordered_map<std::string, LinkConnectionInfo>;
  using UuidSource = std::function<std::string()>;

  LinkStatistics() = delete;

  // Moves every record's reporting bases to its current totals.
  static void markReportingPoint(LinkMap& links);

  // Applies one statistics answer (array or object of tunnels with "Links") to the records:
  // counters, sent/received totals, p2p and TCP flags. A counter below the recorded total is
  // an engine reset: the new value counts as fresh traffic and the base restarts at 0.
  // Returns the ids of all links the answer lists.
  static std::set<std::string> applyCounters(const Json::Value& answer, LinkMap& links,
                                             std::uint64_t& sentAmount,
                                             std::uint64_t& receivedAmount);

  // Link-data report params ({"links": [...]}) for the records with traffic since their
  // base, cut into batches whose styled text reaches maxLen.
  static std::vector<Json::Value> linkDataBatches(const LinkMap& links, std::size_t maxLen,
                                                  const UuidSource& uuid);

  // Link-performance report arrays for the links of the answer known in links.
  static std::vector<Json::Value> performanceBatches(const Json::Value& answer,
                                                     const LinkMap& links, std::size_t maxLen,
                                                     const UuidSource& uuid);

  // The relay address a link's location is looked up for; empty when it has none.
  static std::string relayAddress(const Json::Value& link);
};

}  // namespace core
