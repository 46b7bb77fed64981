/*
 * Turns the round-trip samples of a test into figures, and the figures into a choice of link. For
 * the echo test, the slot tables become per-kind statistics, CompareLinks reduces them to a
 * throughput and a latency score per kind, ComparePairs casts one vote per pair, and
 * SelectBestLink adds the votes to counters that the caller keeps between cycles. The last two
 * functions compute the figures of the two-phase tests. Nothing here holds state or takes a lock,
 * so the caller must guard the counters.
 */
#include "engine/links/link_scoring.h"

#include <algorithm>
#include <cstdlib>

namespace skiffen {

namespace {
// The pairs compared, in order; counter p belongs to pair p.
constexpr int kPairs[kLinkKinds][2] = {{0, 1}, {0, 2}, {1, 2}};
}  // namespace

ThroughputStats ComputeThroughputStats(const TestSlots& slots, uint32_t messageSize) {
  ThroughputStats t;
  for (const auto& row : slots) {
    for (int k = 0; k < kLinkKinds; ++k) {
      // A round trip of 0 ms is an answer: it raises the count but not the total.
      if (row[k] >= 0) {
        t.totalMs[k] += static_cast<uint64_t>(row[k]);
        ++t.answered[k];
      } else {
        ++t.unanswered[k];
      }
    }
  }
  for (int k = 0; k < kLinkKinds; ++k) {
    // The sent messages are the rows of this cycle, so the answered ones are rows less
    // unanswered: never negative, whatever the message-count setting is by now.
    if (t.totalMs[k] != 0) {
      // The time is the sum of the round trips, not the length of the test. Ten answers of 1000
      // bytes with a total of 50 ms give 10 * 2 * 1000 / 50 = 400 bytes per ms.
      t.throughput[k] = static_cast<double>(t.answered[k]) * 2.0 * messageSize /
                        static_cast<double>(t.totalMs[k]);
    }
  }
  return t;
}

// Adds to the totals in `stats` instead of setting them, so each kind must be passed once per
// fresh LatencyStats.
void ComputeLatencyPercentiles(const TestSlots& slots, LatencyStats& stats, int kind) {
  std::vector<int64_t> column;
  column.reserve(slots.size());
  for (const auto& row : slots) column.push_back(row[kind]);
  std::sort(column.begin(), column.end(), [](int64_t x, int64_t y) {
    if ((x < 0) != (y < 0)) return y < 0;  // unanswered after every answered value
    return x < y;
  });
  for (int64_t v : column) {
    if (v >= 0) {
      stats.totalMs[kind] += static_cast<uint64_t>(v);
      ++stats.answered[kind];
    } else {
      ++stats.unanswered[kind];
    }
  }
  const int64_t n = stats.answered[kind];
  if (n <= 0) return;
  auto& f = stats.ms[kind];
  // Valid because the sort left the answered values in [0, n) and p stays below 100. With n = 10,
  // p50 reads index 5 and p99 reads index 9.
  auto at = [&](int p) { return static_cast<uint64_t>(column[static_cast<size_t>(n * p / 100)]); };
  f.avgMs = stats.totalMs[kind] / static_cast<uint64_t>(n);
  f.minMs = static_cast<uint64_t>(column[0]);
  f.maxMs = static_cast<uint64_t>(column[static_cast<size_t>(n - 1)]);
  f.p50Ms = at(50);
  f.p90Ms = at(90);
  f.p95Ms = at(95);
  f.p99Ms = at(99);
}

double MeanOpinionScore(uint64_t avgMs, double jitterMs, int32_t answered, int32_t unanswered) {
  // Returning here also keeps the loss below from dividing 0 by 0.
  if (answered <= 0) return 0;
  const double el = static_cast<double>(avgMs) / 2000.0 + jitterMs / 1000.0 + 10.0;
  // Each percent of lost messages costs 2.5 points of r: 1 lost in 10 takes off 25.
  const double loss = 2.5 * 100.0 * unanswered / static_cast<double>(answered + unanswered);
  const double r = 93.2 - (el < 160 ? el / 40.0 : (el - 120.0) / 10.0) - loss;
  if (r <= 0) return 1;
  return 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
}

LatencyStats ComputeLatencyStats(const TestSlots& slots) {
  LatencyStats l;
  for (int k = 0; k < kLinkKinds; ++k) {
    double sum = 0;
    // Rows 0 and 1 do not form a pair: the first messages often carry set-up delays.
    for (size_t i = 2; i < slots.size(); ++i) {
      const int64_t cur = slots[i][k];
      const int64_t prev = slots[i - 1][k];
      // One lost message removes both pairs it belongs to. Rows 20, 30, -1, 25, 27 leave only the
      // pair 25 and 27, so the jitter is 2 from one sample.
      if (cur >= 0 && prev >= 0) {
        sum += static_cast<double>(std::llabs(cur - prev));
        ++l.jitterSamples[k];
      }
    }
    if (l.jitterSamples[k] != 0) l.jitter[k] = sum / l.jitterSamples[k];
  }
  for (int k = 0; k < kLinkKinds; ++k) ComputeLatencyPercentiles(slots, l, k);
  for (int k = 0; k < kLinkKinds; ++k) {
    // Must follow the percentiles and the jitter, since it reads the average, the counts and the
    // jitter they stored.
    l.mos[k] = MeanOpinionScore(l.ms[k].avgMs, l.jitter[k], l.answered[k], l.unanswered[k]);
  }
  return l;
}

std::array<int32_t, kLinkKinds> ComparePairs(const double a[kLinkKinds], const double b[kLinkKinds],
                                             const CompareWeights& weights) {
  std::array<int32_t, kLinkKinds> results{};
  for (int p = 0; p < kLinkKinds; ++p) {
    const int i = kPairs[p][0];
    const int j = kPairs[p][1];
    // A ratio above 1 speaks for the first of the pair, and an unusable divisor gives a neutral 1.
    // If only the first kind is silent, its latency ratio falls to almost 0 and it loses that
    // part.
    const double throughputRatio = a[j] > 0 ? a[i] / a[j] : 1.0;
    const double latencyRatio = (b[j] == kNoLatency || b[i] == 0) ? 1.0 : b[j] / b[i];
    // With the default weights two equal links score 0.7 + 0.3 = 1, above 0.98, so a tie goes to
    // the first kind. Half the throughput at twice the latency scores 0.5 and gives -1.
    results[p] =
        weights.latency * latencyRatio + weights.throughput * throughputRatio > weights.tieBreak
            ? 1
            : -1;
  }
  return results;
}

std::array<int32_t, kLinkKinds> CompareLinks(const ThroughputStats& t, const LatencyStats& l,
                                             uint32_t numThroughput, uint32_t numLatency,
                                             const CompareWeights& weights) {
  double a[kLinkKinds] = {};
  double b[kLinkKinds] = {};
  for (int k = 0; k < kLinkKinds; ++k) {
    // Both scores are worsened by the share of lost messages. With 8 of 10 answered, a throughput
    // of 100 counts as 80 and an average of 40 ms as 50.
    if (numThroughput != 0) a[k] = t.answered[k] * t.throughput[k] / numThroughput;
    b[k] = l.answered[k] > 0 ? static_cast<double>(l.ms[k].avgMs) * numLatency / l.answered[k]
                             : kNoLatency;
  }
  return ComparePairs(a, b, weights);
}

int SelectBestLink(const std::array<int32_t, kLinkKinds>& results, int32_t counters[kLinkKinds],
                   int32_t maxWeight) {
  for (int p = 0; p < kLinkKinds; ++p) {
    if (results[p] >= 0) {
      // The cap bounds how long old votes can hold a link: with a maxWeight of 3, a full counter
      // needs four opposite votes to go below zero.
      counters[p] = std::min(counters[p] + 1, maxWeight);
    } else {
      counters[p] = std::max(counters[p] - 1, -maxWeight);
    }
  }
  // Kinds 0 and 1 meet first and the winner meets kind 2, so only two counters decide. A counter
  // at zero favours the first of its pair. Counters 1, -2, 1 choose kind 2.
  if (counters[0] >= 0) return counters[1] >= 0 ? 0 : 2;
  return counters[2] >= 0 ? 1 : 2;
}

double SocketTestThroughput(uint32_t loop, uint32_t ignore, uint32_t errors, uint32_t size,
                            uint64_t netTimeMs) {
  if (netTimeMs == 0) return 0;
  // Signed 64-bit arithmetic lets the result go negative instead of wrapping. With loop 100,
  // ignore 10 and 5 errors, 75 messages count.
  const int64_t counted = int64_t{loop} - 2 * int64_t{ignore} - int64_t{errors};
  if (counted <= 0) return 0;
  return static_cast<double>(counted) * size / static_cast<double>(netTimeMs);
}

void PerfLatencyStats(const std::vector<int64_t>& values, uint32_t ignore, PerfTestResults& out) {
  const size_t loop = values.size();
  // An empty window leaves `out` untouched. The test also keeps `last` from wrapping below.
  if (loop < 2 * size_t{ignore} || loop == 2 * size_t{ignore}) return;
  const size_t first = ignore;
  const size_t last = loop - ignore;  // one past the measured window
  double jitterSum = 0;
  uint64_t pairs = 0;
  // Jitter compares neighbours in message order, so it is taken before the sort.
  for (size_t j = first + 1; j < last; ++j) {
    if (values[j - 1] >= 0 && values[j] >= 0) {
      jitterSum += static_cast<double>(std::llabs(values[j] - values[j - 1]));
      ++pairs;
    }
  }
  if (pairs != 0) out.jitter = jitterSum / static_cast<double>(pairs);
  std::vector<int64_t> measured(values.begin() + static_cast<std::ptrdiff_t>(first),
                                values.begin() + static_cast<std::ptrdiff_t>(last));
  // Lost messages are -1 and sort to the front, so the position of the first answer is the number
  // lost.
  std::sort(measured.begin(), measured.end());
  const auto answeredBegin =
      std::find_if(measured.begin(), measured.end(), [](int64_t v) { return v >= 0; });
  out.latencyErrors = static_cast<uint32_t>(answeredBegin - measured.begin());
  const std::vector<int64_t> a(answeredBegin, measured.end());
  const size_t n = a.size();
  if (n == 0) return;
  uint64_t sum = 0;
  for (int64_t v : a) sum += static_cast<uint64_t>(v);
  out.latencyAvgMs = sum / n;
  out.latencyMinMs = static_cast<uint64_t>(a.front());
  out.latencyMaxMs = static_cast<uint64_t>(a.back());
  if (n == 1) {
    out.latencyP50Ms = out.latencyP90Ms = out.latencyP95Ms = out.latencyP99Ms = out.latencyP999Ms =
        static_cast<uint64_t>(a[0]);
    return;
  }
  auto at = [&](size_t permille) {
    // The rank counts from 1, unlike the index in ComputeLatencyPercentiles: for ten values the
    // median is index 4 here and index 5 there.
    const size_t rank = n * permille / 1000;
    return static_cast<uint64_t>(a[rank == 0 ? 0 : rank - 1]);
  };
  out.latencyP50Ms = at(500);
  out.latencyP90Ms = at(900);
  out.latencyP95Ms = at(950);
  out.latencyP99Ms = at(990);
  out.latencyP999Ms = at(999);
}

}  // namespace skiffen
