// skiffen link scoring: the figures of a link bundle's echo test (throughput, latency
// percentiles, jitter, mean-opinion score) and the pairwise comparison and preference
// counters that choose the bundle's active (echo test) or reliable (socket test) link, and
// the parameters, figures and latency statistics of the two-phase performance tests.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace skiffen {

constexpr int kLinkKinds = 3;  // 0 "P2P", 1 "RELAY", 2 "ATCP"

// One row per message index, one column per link kind: round-trip ms, or -1 unanswered.
using TestSlots = std::vector<std::array<int64_t, kLinkKinds>>;

struct ThroughputStats {
  uint64_t totalMs[kLinkKinds] = {};
  int32_t answered[kLinkKinds] = {};
  int32_t unanswered[kLinkKinds] = {};
  double throughput[kLinkKinds] = {};  // bytes per ms
};

struct LatencyStats {
  uint64_t totalMs[kLinkKinds] = {};
  int32_t answered[kLinkKinds] = {};
  int32_t unanswered[kLinkKinds] = {};
  struct Figures {
    uint64_t avgMs = 0, minMs = 0, maxMs = 0, p50Ms = 0, p90Ms = 0, p95Ms = 0, p99Ms = 0;
  } ms[kLinkKinds];
  double jitter[kLinkKinds] = {};
  int32_t jitterSamples[kLinkKinds] = {};
  double mos[kLinkKinds] = {};
};

// Weights of the pairwise comparison (engine tunables TestLatencyWeight,
// TestThroughputWeight, TestP2PTieBreak).
struct CompareWeights {
  double latency = 0.7;
  double throughput = 0.3;
  double tieBreak = 0.98;
};

// Throughput figures of the echo test. Every row counts as one sent message of
// `messageSize` bytes, echoed back (so twice the bytes).
ThroughputStats ComputeThroughputStats(const TestSlots& slots, uint32_t messageSize);

// Latency figures: jitter, percentiles per kind, then the mean-opinion score.
LatencyStats ComputeLatencyStats(const TestSlots& slots);
void ComputeLatencyPercentiles(const TestSlots& slots, LatencyStats& stats, int kind);
double MeanOpinionScore(uint64_t avgMs, double jitterMs, int32_t answered, int32_t unanswered);

// Pairwise results for (P2P, RELAY), (P2P, ATCP), (RELAY, ATCP) from per-kind throughput
// scores A (higher is better) and latency scores B (lower is better, the largest double
// for "no answer"): +1 favours the first of the pair, -1 the second.
std::array<int32_t, kLinkKinds> ComparePairs(const double a[kLinkKinds], const double b[kLinkKinds],
                                             const CompareWeights& weights);

// The echo-test comparison: scores from the figures, then ComparePairs.
std::array<int32_t, kLinkKinds> CompareLinks(const ThroughputStats& t, const LatencyStats& l,
                                             uint32_t numThroughput, uint32_t numLatency,
                                             const CompareWeights& weights);

// Moves each pair's counter one step towards its result, within +-maxWeight, and returns the
// preferred kind.
int SelectBestLink(const std::array<int32_t, kLinkKinds>& results, int32_t counters[kLinkKinds],
                   int32_t maxWeight);

// Socket-test throughput in bytes per ms: the counted messages (loop less the ignored ones
// at both ends and the failed ones, never below zero) times their size over the net time;
// 0 when the net time is 0.
double SocketTestThroughput(uint32_t loop, uint32_t ignore, uint32_t errors, uint32_t size,
                            uint64_t netTimeMs);

// Parameters and figures of the two-phase performance tests (a throughput burst, then
// messages timed one at a time) that TurnTest and the socket test run.
struct PerfTestParams {
  uint32_t ThroughputSize = 0;
  uint32_t ThroughputLoop = 0;
  uint32_t ThroughputIgnore = 0;
  uint32_t LatencySize = 0;
  uint32_t LatencyLoop = 0;
  uint32_t LatencyIgnore = 0;
};

struct PerfTestResults {
  uint64_t throughputTime = 0;
  uint64_t throughputNetTime = 0;
  uint32_t throughputErrors = 0;
  uint64_t latencyAvgMs = 0;
  uint64_t latencyMinMs = 0;
  uint64_t latencyMaxMs = 0;
  uint64_t latencyP50Ms = 0;
  uint64_t latencyP90Ms = 0;
  uint64_t latencyP95Ms = 0;
  uint64_t latencyP99Ms = 0;
  uint64_t latencyP999Ms = 0;
  uint32_t latencyErrors = 0;
  double jitter = 0;
  std::string error;
};

// Latency figures from the per-message values (-1: lost) of the measured window
// [ignore, loop - ignore).
void PerfLatencyStats(const std::vector<int64_t>& values, uint32_t ignore, PerfTestResults& out);

constexpr double kNoLatency = std::numeric_limits<double>::max();

}  // namespace skiffen
