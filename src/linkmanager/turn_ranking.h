// core::TurnRanking: reads the engine's TURN test results, ranks the tested relays by throughput
// and latency, and writes the result document reported to the controller.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linkmanager/turn_server.h"

namespace core {

// One relay of a test run.
struct TurnTestEntry {
  std::string relayId;
  std::string relayIpv4;
  std::string cityName;
  std::string countryName;
  std::vector<TurnServer> servers;
  std::string testId;
  std::uint64_t throughputTime = 0;     // ms
  std::uint64_t throughputNetTime = 0;  // ms
  std::uint32_t throughputErrors = 0;
  std::uint64_t latencyAvg = 0;  // ms, and the rest of the latency figures
  std::uint64_t latencyMin = 0;
  std::uint64_t latencyMax = 0;
  std::uint64_t latencyP50 = 0;
  std::uint64_t latencyP90 = 0;
  std::uint64_t latencyP95 = 0;
  std::uint64_t latencyP99 = 0;
  std::uint64_t latencyP999 = 0;
  std::uint32_t latencyErrors = 0;
  double jitter = 0.0;
  std::string reason;  // empty while the relay may be ranked
};

// The test and ranking parameters of LinkManager.TurnTestParams.
struct TurnTestParams {
  std::uint64_t throughputBufferSize = 1000;  // H
  std::uint64_t throughputLoopCount = 100;    // A
  std::uint64_t throughputIgnoreCount = 10;   // I
  std::uint64_t latencyBufferSize = 100;
  std::uint64_t latencyLoopCount = 100;  // B
  std::uint64_t latencyIgnoreCount = 10;
  std::int64_t maxErrors = 10;    // M
  double throughputWeight = 0.5;  // w

  // Missing or non-numeric members keep their defaults; negative counts read as 0.
  static TurnTestParams fromJson(const Json::Value& json);
};

// The figures of a relay that may be ranked.
struct TurnFigures {
  double throughput = 0.0;           // T
  double effectiveThroughput = 0.0;  // Te
  double effectiveLatency = 0.0;     // Le
};

class TurnRanking {
 public:
  static constexpr const char* kTooManyThroughputErrors = "too many throughput errors.";
  static constexpr const char* kTooManyLatencyErrors = "too many latency errors.";
  static constexpr const char* kNoThroughputMessages = "no completed throughput messages.";
  static constexpr const char* kNoLatencyMessages = "no completed latency messages.";
  static constexpr const char* kInvalidTestTime = "invalid test time";

  struct Result {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t best = kNone;  // index of the chosen relay
    double bestThroughput = 0.0;
    double bestLatency = std::numeric_limits<double>::max();
    // The figures of each entry; none for an entry that was not ranked.
    std::vector<std::optional<TurnFigures>> figures;
  };

  TurnRanking() = delete;

  // Fills the entry's measurements from the engine's answer {"throughput": {...}, "latency":
  // {...}} of a successful test. A throughput time above expirationMs gives the reason
  // "invalid test time". Throws std::invalid_argument naming the member when a figure is
  // missing or not an unsigned number.
  static void readResult(const Json::Value& message, std::uint64_t expirationMs,
                         TurnTestEntry& entry);

  // T, Te and Le of an entry that qualifies, or the reason it does not (errors above M, no
  // throughput or latency message completed). Never divides by zero: a net time below the
  // clock's millisecond counts as one millisecond.
  static std::optional<TurnFigures> figures(const TurnTestEntry& entry,
                                            const TurnTestParams& params, std::string& reason);

  // Ranks the entries in order; entries that do not qualify get their reason. A later entry is
  // taken when it is better in both figures, or when it is better in one and its weighted score
  // against the best so far reaches 1.
  static Result rank(std::vector<TurnTestEntry>& entries, const TurnTestParams& params);

  // The result document of one relay.
  static Json::Value resultJson(const TurnTestEntry& entry, const TurnTestParams& params,
                                bool selected, std::int64_t timestampMs, const std::string& uuid);
};

}  // namespace core
