/*
 * Turns the engine's TURN test answers into a choice of relay and a report. readResult fills an
 * entry, rank derives its figures and compares them with the best so far, and resultJson writes
 * the entry out. The entry's reason links the steps: once it is set, the relay is not ranked and
 * its report carries the reason instead of measurements. Parameters are read leniently with
 * defaults, while measurements must be present and well formed.
 */
#include "linkmanager/turn_ranking.h"

#include <stdexcept>

namespace core {

namespace {

std::uint64_t readCount(const Json::Value& json, const char* key, std::uint64_t fallback) {
  const Json::Value& value = json[key];
  // A missing member reads as null, which is not numeric, and so takes the fallback.
  if (!value.isNumeric()) return fallback;
  // Negative values are caught before the conversion, since a negative number turned unsigned
  // would become huge or undefined: -5 and -0.5 both give 0.
  if (value.isDouble() ? value.asDouble() < 0 : value.isInt64() && value.asInt64() < 0) return 0;
  // A fraction is cut off, so 99.7 reads as 99.
  return value.isUInt64() ? value.asUInt64() : static_cast<std::uint64_t>(value.asDouble());
}

std::uint64_t figure(const Json::Value& part, const char* partName, const char* key) {
  const Json::Value& value = part[key];
  // If the whole part is absent it reads as null, and so does its member, so the exception names
  // the first figure asked for.
  if (!value.isUInt64()) {
    throw std::invalid_argument(std::string("TURN test result: \"") + partName + "\".\"" + key +
                                "\" is missing or not an unsigned number");
  }
  return value.asUInt64();
}

std::uint32_t errorCount(const Json::Value& part, const char* partName) {
  const std::uint64_t count = figure(part, partName, "Error");
  // The entry holds errors in 32 bits; a larger count is refused rather than wrapped to a small
  // one that could pass the error limit.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument(std::string("TURN test result: \"") + partName +
                                "\".\"Error\" is out of range");
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace

TurnTestParams TurnTestParams::fromJson(const Json::Value& json) {
  TurnTestParams p;
  if (!json.isObject()) return p;
  p.throughputBufferSize = readCount(json, "ThroughputBufferSize", p.throughputBufferSize);
  p.throughputLoopCount = readCount(json, "ThroughputLoopCount", p.throughputLoopCount);
  p.throughputIgnoreCount = readCount(json, "ThroughputIgnoreCount", p.throughputIgnoreCount);
  p.latencyBufferSize = readCount(json, "LatencyBufferSize", p.latencyBufferSize);
  p.latencyLoopCount = readCount(json, "LatencyLoopCount", p.latencyLoopCount);
  p.latencyIgnoreCount = readCount(json, "LatencyIgnoreCount", p.latencyIgnoreCount);
  const Json::Value& maxErrors = json["MaxErrors"];
  // Only whole numbers are taken: 10.5 keeps the default. A negative limit is accepted and rules
  // out every relay, even one with 0 errors.
  if (maxErrors.isInt64()) p.maxErrors = maxErrors.asInt64();
  const Json::Value& weight = json["ThroughputWeight"];
  if (weight.isNumeric()) p.throughputWeight = weight.asDouble();
  return p;
}

void TurnRanking::readResult(const Json::Value& message, std::uint64_t expirationMs,
                             TurnTestEntry& entry) {
  if (!message.isObject()) throw std::invalid_argument("TURN test result is not an object");
  const Json::Value& throughput = message["throughput"];
  const Json::Value& latency = message["latency"];
  // Figures are written as they are read, so an exception midway leaves the entry partly filled.
  entry.throughputTime = figure(throughput, "throughput", "Time");
  entry.throughputNetTime = figure(throughput, "throughput", "NetTime");
  entry.throughputErrors = errorCount(throughput, "throughput");
  entry.latencyAvg = figure(latency, "latency", "avgMs");
  entry.latencyMin = figure(latency, "latency", "minMs");
  entry.latencyMax = figure(latency, "latency", "maxMs");
  entry.latencyP50 = figure(latency, "latency", "p50Ms");
  entry.latencyP90 = figure(latency, "latency", "p90Ms");
  entry.latencyP95 = figure(latency, "latency", "p95Ms");
  entry.latencyP99 = figure(latency, "latency", "p99Ms");
  entry.latencyP999 = figure(latency, "latency", "p999Ms");
  entry.jitter = latency["jitter"].isNumeric() ? latency["jitter"].asDouble() : 0.0;
  // The engine counts the latency phase's errors on their own; an answer without that count
  // has one count for both phases.
  entry.latencyErrors =
      latency.isMember("Error") ? errorCount(latency, "latency") : entry.throughputErrors;
  // A time equal to the limit still counts as valid. The figures stay in the entry, but the reason
  // keeps it out of the ranking.
  if (entry.throughputTime > expirationMs) entry.reason = kInvalidTestTime;
}

std::optional<TurnFigures> TurnRanking::figures(const TurnTestEntry& entry,
                                                const TurnTestParams& params, std::string& reason) {
  // A reason set earlier, such as an invalid test time, is passed on unchanged and nothing is
  // computed.
  reason = entry.reason;
  if (!reason.empty()) return std::nullopt;
  // Signed and floating figures throughout: counts above the loop never wrap round.
  const double f = entry.throughputErrors;
  const double e = entry.latencyErrors;
  const double maxErrors = static_cast<double>(params.maxErrors);
  // Both limits are tested before returning, so the reason may hold both texts. A count equal to
  // the limit passes.
  if (f > maxErrors) reason += kTooManyThroughputErrors;
  if (e > maxErrors) reason += kTooManyLatencyErrors;
  if (!reason.empty()) return std::nullopt;

  const double h = static_cast<double>(params.throughputBufferSize);
  const double a = static_cast<double>(params.throughputLoopCount);
  const double i = static_cast<double>(params.throughputIgnoreCount);
  const double b = static_cast<double>(params.latencyLoopCount);
  // The ignore count is taken off twice. With 100 loops, 2 errors and 10 ignored, 100 - 2 - 20 =
  // 78 messages are left.
  const double measured = a - f - 2 * i;
  // These tests also protect the divisions below: a and b have to exceed an error count of 0 or
  // more, so neither can be 0.
  if (measured <= 0 || a - f <= 0) reason += kNoThroughputMessages;
  if (b - e <= 0) reason += kNoLatencyMessages;
  if (!reason.empty()) return std::nullopt;

  const double netTime = entry.throughputNetTime == 0 ? 1.0 : entry.throughputNetTime;
  TurnFigures out;
  // With 1000 bytes, 78 messages and 200 ms this is 2 * 1000 * 78 / 200 = 780 bytes per ms. The
  // next line scales it by the share of loops without error: 98 * 780 / 100 = 764.4.
  out.throughput = 2 * h * measured / netTime;
  out.effectiveThroughput = (a - f) * out.throughput / a;
  out.effectiveLatency = (b - e) * static_cast<double>(entry.latencyAvg) / b;
  return out;
}

TurnRanking::Result TurnRanking::rank(std::vector<TurnTestEntry>& entries,
                                      const TurnTestParams& params) {
  Result result;
  const double w = params.throughputWeight;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    TurnTestEntry& entry = entries[n];
    std::string reason;
    const std::optional<TurnFigures> fig = figures(entry, params, reason);
    // Pushed for unranked entries too, so that an index into figures matches the same index into
    // entries.
    result.figures.push_back(fig);
    if (!fig) {
      entry.reason = reason;
      continue;
    }
    const double te = fig->effectiveThroughput;
    const double le = fig->effectiveLatency;
    // The starting best is 0 throughput and the largest double as latency, so the first qualifying
    // relay with any throughput wins on both. Both comparisons are strict: a relay equal in both
    // figures does not replace the earlier one.
    const bool fasterThroughput = te > result.bestThroughput;
    const bool fasterLatency = le < result.bestLatency;
    bool taken = fasterThroughput && fasterLatency;
    if (fasterThroughput != fasterLatency) {
      const double rT = result.bestThroughput > 0 ? te / result.bestThroughput : 0.0;
      // Both ratios are above 1 where the new relay is better. A latency of 0 would divide by
      // zero, so it counts as 1.
      const double rL = le > 0 ? result.bestLatency / le : 1.0;
      // Against a best of 800 and 40 ms, a relay with 1000 and 50 ms has rT 1.25 and rL 0.8; at
      // weight 0.5 that is 1.025, and it is taken. With 60 ms rL is about 0.667, the score about
      // 0.958, and the best stays.
      taken = (1 - w) * rL + w * rT >= 1;
    }
    if (!taken) continue;
    result.best = n;
    // The best is kept in the figures a later relay is compared with: both effective.
    result.bestThroughput = te;
    result.bestLatency = le;
  }
  // If no entry qualified, best is still kNone, which callers must test before using it as an
  // index.
  return result;
}

Json::Value TurnRanking::resultJson(const TurnTestEntry& entry, const TurnTestParams& params,
                                    bool selected, std::int64_t timestampMs,
                                    const std::string& uuid) {
  Json::Value r(Json::objectValue);
  r["relayId"] = entry.relayId;
  r["relayIp"] = entry.relayIpv4;
  r["cityName"] = entry.cityName;
  r["countryName"] = entry.countryName;
  r["ts"] = Json::Int64(timestampMs);
  r["is_selected"] = selected;
  r["eventUuid"] = uuid;
  // Such an entry may have no valid measurements, so its document ends with the identity fields
  // and the reason.
  if (!entry.reason.empty()) {
    r["reason"] = entry.reason;
    return r;
  }
  // Looking up a missing member creates it, so the lines below fill the object inside r directly.
  Json::Value& latency = r["latency"];
  latency["loop"] = Json::UInt64(params.latencyLoopCount);
  latency["ignore"] = Json::UInt64(params.latencyIgnoreCount);
  latency["size"] = Json::UInt64(params.latencyBufferSize);
  latency["avgMs"] = Json::UInt64(entry.latencyAvg);
  latency["minMs"] = Json::UInt64(entry.latencyMin);
  latency["maxMs"] = Json::UInt64(entry.latencyMax);
  latency["p50Ms"] = Json::UInt64(entry.latencyP50);
  latency["p90Ms"] = Json::UInt64(entry.latencyP90);
  latency["p95Ms"] = Json::UInt64(entry.latencyP95);
  latency["p99Ms"] = Json::UInt64(entry.latencyP99);
  latency["p999Ms"] = Json::UInt64(entry.latencyP999);
  latency["jitter"] = entry.jitter;
  Json::Value& throughput = r["throughput"];
  throughput["loop"] = Json::UInt64(params.throughputLoopCount);
  throughput["ignore"] = Json::UInt64(params.throughputIgnoreCount);
  throughput["size"] = Json::UInt64(params.throughputBufferSize);
  throughput["timeMs"] = Json::UInt64(entry.throughputTime);
  throughput["netTimeMs"] = Json::UInt64(entry.throughputNetTime);
  throughput["numberOfErrors"] = Json::UInt(entry.throughputErrors);
  return r;
}

}  // namespace core
