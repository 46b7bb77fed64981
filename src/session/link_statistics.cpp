/*
 * Walks the links of a statistics answer, folds their counters into the stored records and builds
 * report batches cut by size. The records carry the state between calls: applyCounters raises the
 * totals, linkDataBatches reports what lies above the bases, and markReportingPoint then closes
 * that gap. Marking before the batches are built would make every record look idle and drop its
 * traffic from the report.
 */
#include "session/link_statistics.h"

#include "runtime/core_utils.h"

namespace core {

namespace {

// Calls fn for every link object of every tunnel element of the answer.
template <typename Fn>
void forEachLink(const Json::Value& answer, Fn&& fn) {
  if (!answer.isArray() && !answer.isObject()) return;
  for (const auto& tunnel : answer) {
    if (!tunnel.isObject()) continue;
    const Json::Value& links = tunnel["Links"];
    if (!links.isArray()) continue;
    for (const auto& link : links) {
      if (link.isObject()) fn(link);
    }
  }
}

void applyCounter(const Json::Value& value, std::uint64_t& total, std::uint64_t& base,
                  std::uint64_t& amount) {
  // A missing or unreadable counter changes nothing; taking it as 0 would look like a reset.
  if (value.isNull()) return;
  std::uint64_t fresh = 0;
  if (!LinkConnectionInfo::readUnsigned(value, fresh)) return;
  // With a total of 1000, a fresh value of 1300 adds 300 to amount; a fresh value of 200 adds 200
  // and clears the base, so the next report shows 200.
  if (fresh >= total) {
    amount += fresh - total;
  } else {
    // The engine's counter went down: the link's counters were reset.
    amount += fresh;
    base = 0;
  }
  total = fresh;
}

bool textIs(const Json::Value& value, const char* expected) {
  return value.isString() && value.asString() == expected;
}

bool isPrimary(const Json::Value& speed, const char* kind) {
  const Json::Value& entry = speed[kind];
  return entry.isObject() && entry["primary"].isBool() && entry["primary"].asBool();
}

// Copies just these figures; one that the entry lacks goes out as null.
Json::Value summary(const Json::Value& entry) {
  Json::Value out(Json::objectValue);
  for (const char* key : {"latencyAvg", "latencyMax", "latencyMin", "latencySuccessRate",
                          "throughputRes", "throughputSuccessRate"}) {
    out[key] = entry[key];
  }
  return out;
}

std::size_t styledLength(const Json::Value& value) { return CoreUtils::styledJson(value).size(); }

}  // namespace

void LinkStatistics::markReportingPoint(LinkMap& links) {
  for (auto& entry : links) {
    LinkConnectionInfo& record = entry.second;
    record.sendBytesBase = record.sendBytes;
    record.sendPacketsBase = record.sendPackets;
    record.recvBytesBase = record.recvBytes;
  }
}

std::set<std::string> LinkStatistics::applyCounters(const Json::Value& answer, LinkMap& links,
                                                    std::uint64_t& sentAmount,
                                                    std::uint64_t& receivedAmount) {
  std::set<std::string> seen;
  forEachLink(answer, [&](const Json::Value& link) {
    const std::string id = link["LinkId"].isString() ? link["LinkId"].asString() : "";
    // Noted before the lookup, so the result includes ids without a record, and an empty string
    // for a link whose LinkId is not text.
    seen.insert(id);
    auto found = links.find(id);
    if (found == links.end()) return;
    LinkConnectionInfo& record = found->second;
    const Json::Value& stats = link["Stats"];
    // Leaves only this link: the return ends the lambda call, and the walk goes on.
    if (!stats.isObject()) return;
    applyCounter(stats["bytesSent"], record.sendBytes, record.sendBytesBase, sentAmount);
    applyCounter(stats["bytesReceived"], record.recvBytes, record.recvBytesBase, receivedAmount);
    // A link counts as p2p unless the type is exactly "relay", so a missing candidateType also
    // sets the flag.
    record.p2p = !textIs(stats["candidateType"], "relay");
    record.isTcp = textIs(stats["protocol"], "tcp");
  });
  return seen;
}

std::vector<Json::Value> LinkStatistics::linkDataBatches(const LinkMap& links, std::size_t maxLen,
                                                         const UuidSource& uuid) {
  std::vector<Json::Value> batches;
  Json::Value batch;
  for (const auto& entry : links) {
    const LinkConnectionInfo& record = entry.second;
    // Packets are not compared: a record whose byte counters both stand still is left out.
    if (record.sendBytes == record.sendBytesBase && record.recvBytes == record.recvBytesBase) {
      continue;
    }
    Json::Value item = record.toJson();
    item["eventUuid"] = uuid();
    batch["links"].append(item);
    // Measured after appending, so a batch can pass maxLen by part of its last item: with a limit
    // of 1000, a batch of 900 stays open, and an item taking it to 1200 closes it at 1200.
    if (styledLength(batch) >= maxLen) {
      batches.push_back(batch);
      batch = Json::Value();
    }
  }
  // A null batch means nothing was appended since the last cut, so no empty report is made.
  if (!batch.isNull()) batches.push_back(batch);
  return batches;
}

std::vector<Json::Value> LinkStatistics::performanceBatches(const Json::Value& answer,
                                                            const LinkMap& links,
                                                            std::size_t maxLen,
                                                            const UuidSource& uuid) {
  std::vector<Json::Value> batches;
  Json::Value perf;
  forEachLink(answer, [&](const Json::Value& link) {
    const std::string id = link["LinkId"].isString() ? link["LinkId"].asString() : "";
    auto found = links.find(id);
    if (found == links.end()) return;
    const LinkConnectionInfo& record = found->second;
    const Json::Value& stats = link["Stats"];
    const Json::Value& speed = stats["speed"];
    if (!speed.isObject()) return;
    const char* primary = nullptr;
    // If several kinds are flagged primary, the first in this order wins.
    for (const char* kind : {"P2P", "RELAY", "ATCP"}) {
      if (isPrimary(speed, kind)) {
        primary = kind;
        break;
      }
    }
    if (primary == nullptr) return;
    // Only the reported name changes; lookups in speed still need the key "ATCP".
    const std::string primaryName = std::string(primary) == "ATCP" ? "TCP" : primary;
    Json::Value item(Json::objectValue);
    item["latency"] = speed[primary]["latency"];
    item["throughput"] = speed[primary]["throughput"];
    item["connectionType"] = primaryName;
    if (primaryName == "RELAY") item["relayIp"] = stats["ip"];
    for (const char* kind : {"P2P", "RELAY", "ATCP"}) {
      // The primary was written in full above; the other kinds present go under "secondary" with
      // their summary figures only.
      if (std::string(kind) == primary || !speed.isMember(kind)) continue;
      Json::Value secondary = summary(speed[kind]);
      std::string name = kind;
      // A secondary path takes its address from its own entry, since stats["ip"] serves the
      // primary.
      if (name == "RELAY") secondary["relayIp"] = stats["secondary-RELAY"]["ip"];
      if (name == "ATCP") {
        name = "TCP";
        secondary["relayIp"] = stats["secondary-ATCP"]["ip"];
      }
      item["secondary"][name] = secondary;
    }
    item["v2lanId"] = record.v2lanId;
    item["linkUuid"] = record.linkId;
    item["sameUserBypass"] = record.sameUserBypass;
    item["initiator"] = record.initiator;
    item["ts"] = speed["ts"];
    item["eventUuid"] = uuid();
    // The first append turns the null value into an array, which is the whole report here, without
    // a "links" wrapper.
    perf.append(item);
    if (styledLength(perf) >= maxLen) {
      batches.push_back(perf);
      perf = Json::Value();
    }
  });
  if (!perf.isNull()) batches.push_back(perf);
  return batches;
}

std::string LinkStatistics::relayAddress(const Json::Value& link) {
  const Json::Value& stats = link["Stats"];
  if (!stats.isObject()) return "";
  auto ipOf = [](const Json::Value& value) {
    return value.isString() ? value.asString() : std::string();
  };
  if (textIs(stats["candidateType"], "relay")) return ipOf(stats["ip"]);
  // The presence of the member decides, not its content: a "secondary-RELAY" without a text
  // address gives an empty result, and "secondary-ATCP" is not tried.
  if (stats.isMember("secondary-RELAY")) return ipOf(stats["secondary-RELAY"]["ip"]);
  if (stats.isMember("secondary-ATCP")) return ipOf(stats["secondary-ATCP"]["ip"]);
  return "";
}

}  // namespace core
