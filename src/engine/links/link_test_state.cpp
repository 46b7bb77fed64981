/*
 * Runs the echo test of a link bundle one cycle at a time. GenerateTestData opens the cycle and
 * prepares the slot tables, RecordReply puts each round trip in its slot, and TestDone closes the
 * cycle, scores it and moves the link preference. A message id carries the phase in its top bit
 * and the row in its low 16 bits, so a reply finds its slot without a search. SelectReliable votes
 * the same way on separate counters for the socket test, and TestAnnouncementRate limits with
 * token buckets how many test frames a peer gets answered.
 */
#include "engine/links/link_test_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime/clock.h"

namespace skiffen {

namespace linktest {

namespace {
// Fills from the last byte backwards, which gives big-endian order; bits of `v` above `bytes`
// bytes are dropped.
void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

void WriteFrame(uint8_t* frame, uint16_t frameType, const TestPayload& payload) {
  // The type is the one little-endian field. The others follow at offsets 3, 11 and 15 and end at
  // 23, which is kMinFrame.
  frame[0] = static_cast<uint8_t>(frameType);  // little-endian frame type
  frame[1] = static_cast<uint8_t>(frameType >> 8);
  frame[2] = 2;
  Put(frame + 3, payload.id, 8);
  Put(frame + 11, static_cast<uint32_t>(payload.kind), 4);
  Put(frame + 15, payload.sendTimeMs, 8);
}

// Checks the length only: the header bytes are not looked at, and RecordReply refuses a kind
// outside the range.
std::optional<TestPayload> ReadFrame(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < kMinFrame) return std::nullopt;
  TestPayload p;
  p.id = Get(frame + 3, 8);
  p.kind = static_cast<int32_t>(static_cast<uint32_t>(Get(frame + 11, 4)));
  p.sendTimeMs = Get(frame + 15, 8);
  return p;
}

uint64_t NowMs() { return static_cast<uint64_t>(core::steadyMs()); }

}  // namespace linktest

Json::Value TestResultsJson(const ThroughputStats& t, const LatencyStats& l, int kind, bool verbose,
                            uint32_t sizeThroughput, uint32_t numThroughput, uint32_t sizeLatency,
                            uint32_t numLatency) {
  Json::Value r;
  // An unknown kind yields null and never indexes the arrays.
  if (kind < 0 || kind >= kLinkKinds) return r;
  const int64_t tAll = int64_t{t.answered[kind]} + t.unanswered[kind];
  const int64_t lAll = int64_t{l.answered[kind]} + l.unanswered[kind];
  // A phase with no messages is left out, which also avoids dividing by zero. Nine answers and one
  // failure give a rate of 0.9.
  if (tAll != 0) {
    r["throughputRes"] = t.throughput[kind];
    r["throughputSuccessRate"] = static_cast<double>(t.answered[kind]) / tAll;
  }
  const auto& f = l.ms[kind];
  if (lAll != 0) {
    r["latencyMin"] = Json::UInt64(f.minMs);
    r["latencyMax"] = Json::UInt64(f.maxMs);
    r["latencyAvg"] = Json::UInt64(f.avgMs);
    r["latencySuccessRate"] = static_cast<double>(l.answered[kind]) / lAll;
    r["jitter"] = l.jitter[kind];
    r["mos"] = l.mos[kind];
  }
  // The null test comes first because writing a key would turn the null into an object and hide
  // that the kind had no data.
  if (verbose && !r.isNull()) {
    r["primary"] = true;
    Json::Value& tp = r["throughput"];
    tp["numBytes"] = Json::Int64(sizeThroughput);
    tp["numFailedTests"] = t.unanswered[kind];
    tp["numTests"] = Json::Int64(numThroughput);
    tp["totalMs"] = Json::UInt64(t.totalMs[kind]);
    Json::Value& lt = r["latency"];
    lt["numBytes"] = Json::Int64(sizeLatency);
    lt["numFailedTests"] = l.unanswered[kind];
    lt["numTests"] = Json::Int64(numLatency);
    lt["avgMs"] = Json::UInt64(f.avgMs);
    lt["maxMs"] = Json::UInt64(f.maxMs);
    lt["minMs"] = Json::UInt64(f.minMs);
    lt["p50Ms"] = Json::UInt64(f.p50Ms);
    lt["p90Ms"] = Json::UInt64(f.p90Ms);
    lt["p95Ms"] = Json::UInt64(f.p95Ms);
    lt["p99Ms"] = Json::UInt64(f.p99Ms);
    lt["jitter"] = l.jitter[kind];
  }
  return r;
}

std::vector<TestMessage> LinkTestState::GenerateTestData(
    const std::array<bool, kLinkKinds>& connected, uint16_t numThroughput, uint16_t numLatency,
    uint16_t sizeThroughput, uint16_t sizeLatency) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TestMessage> plan;
  const std::array<int64_t, kLinkKinds> unanswered = {-1, -1, -1};
  for (int k = 0; k < kLinkKinds; ++k) {
    // A kind that is not connected gets no messages, and its column stays at -1. With no kind
    // connected the plan is empty and no cycle is opened.
    if (!connected[k]) continue;
    testInProgress_ = true;
    // Repeated for each connected kind with the same size. The lock is held throughout, so no
    // reply can be recorded and then wiped in between.
    throughputSlots_.assign(numThroughput, unanswered);
    for (uint64_t i = 0; i < numThroughput; ++i) {
      // Row 3 of cycle 5 gets the id (5 << 16) | 3 = 327683. The row always fits in its 16 bits
      // because the count is a uint16_t. Kinds share ids and are told apart by the kind field.
      plan.push_back({(testCycle_ << 16) | i, k, sizeThroughput});
    }
    latencySlots_.assign(numLatency, unanswered);
    for (uint64_t i = 0; i < numLatency; ++i) {
      plan.push_back({linktest::kLatencyBit | (testCycle_ << 16) | i, k, sizeLatency});
    }
  }
  return plan;
}

// A repeated reply overwrites its slot, so a duplicate is not counted twice.
bool LinkTestState::RecordReply(const TestPayload& reply, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!testInProgress_ || reply.kind < 0 || reply.kind >= kLinkKinds) return false;
  TestSlots& slots = (reply.id & linktest::kLatencyBit) ? latencySlots_ : throughputSlots_;
  const size_t row = reply.id & 0xFFFF;
  if (row >= slots.size()) return false;
  // A send time after now (a peer's clock ahead of ours, or a forged frame) reads as no
  // answer rather than as an enormous or negative round trip.
  const uint64_t rtt = nowMs - reply.sendTimeMs;
  // The subtraction above wraps if the send time is later than now, so the first condition must
  // hold before `rtt` means anything. A reply refused here is stored as -1 but still returns true.
  slots[row][reply.kind] =
      reply.sendTimeMs <= nowMs && rtt <= uint64_t{INT32_MAX} ? static_cast<int64_t>(rtt) : -1;
  return true;
}

TestOutcome LinkTestState::TestDone(const std::array<bool, kLinkKinds>& connected,
                                    uint32_t sizeThroughput, uint32_t numThroughput,
                                    uint32_t numLatency, const CompareWeights& w, int32_t maxWeight,
                                    int32_t failedLimit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing, scoring and clearing happen under one lock, so no reply can change the slots halfway
  // through.
  testInProgress_ = false;
  ++testCycle_;
  TestOutcome out;
  out.throughput = ComputeThroughputStats(throughputSlots_, sizeThroughput);
  out.latency = ComputeLatencyStats(latencySlots_);
  const auto results = CompareLinks(out.throughput, out.latency, numThroughput, numLatency, w);
  out.preferredKind = SelectBestLink(results, linkPreference_, maxWeight);
  for (int k = 0; k < kLinkKinds; ++k) {
    // A disconnected kind keeps its count of failed cycles, neither raised nor reset.
    if (!connected[k]) continue;
    if (out.throughput.answered[k] != 0 || out.latency.answered[k] != 0) {
      failedTestCycles_[k] = 0;
    } else if (++failedTestCycles_[k] >= failedLimit) {
      // The count starts again after a report: with a limit of 3, a link still silent is reported
      // again after three more cycles.
      failedTestCycles_[k] = 0;
      out.down[k] = true;
    }
  }
  throughputSlots_.clear();
  latencySlots_.clear();
  lastThroughputStats_ = out.throughput;
  lastLatencyStats_ = out.latency;
  lastTestTime_ = static_cast<uint64_t>(core::epochMs());  // reported as a time
  return out;
}

std::optional<int> LinkTestState::SelectReliable(const std::array<bool, kLinkKinds>& success,
                                                 const double throughput[kLinkKinds],
                                                 const double latency[kLinkKinds],
                                                 const CompareWeights& w, int32_t maxWeight) {
  int successful = 0;
  double a[kLinkKinds] = {};
  double b[kLinkKinds] = {};
  for (int k = 0; k < kLinkKinds; ++k) {
    successful += success[k] ? 1 : 0;
    // A failed kind gets the worst scores, so it loses to a successful kind whatever the caller
    // passed for it.
    a[k] = success[k] ? throughput[k] : 0;
    b[k] = success[k] ? latency[k] : kNoLatency;
  }
  // Returns before the vote, so a test with fewer than two successes leaves the counters as they
  // were.
  if (successful < 2) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return SelectBestLink(ComparePairs(a, b, w), tcpLinkPreference_, maxWeight);
}

uint64_t LinkTestState::testCycle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return testCycle_;
}

// Copied under the lock, so the three counters belong to the same vote.
std::array<int32_t, kLinkKinds> LinkTestState::linkPreference() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {linkPreference_[0], linkPreference_[1], linkPreference_[2]};
}

std::array<int32_t, kLinkKinds> LinkTestState::tcpLinkPreference() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {tcpLinkPreference_[0], tcpLinkPreference_[1], tcpLinkPreference_[2]};
}

// The three pointers must not be null. The values are copied together and so come from one
// evaluation.
void LinkTestState::lastStats(ThroughputStats* t, LatencyStats* l, uint64_t* timeMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *t = lastThroughputStats_;
  *l = lastLatencyStats_;
  *timeMs = lastTestTime_;
}

// The largest burst: 64 frames per cycle and 3 cycles allow 192. A setting of 0 cycles counts as
// 1.
double TestAnnouncementRate::Capacity(const Limits& limits) {
  return static_cast<double>(limits.cycleFrames) * std::max<uint32_t>(1, limits.cycles);
}

// The refill rate: 64 frames per 1000 ms give 0.064 per ms. The lower bound of 1 ms prevents a
// division by zero.
double TestAnnouncementRate::PerMs(const Limits& limits) {
  return static_cast<double>(limits.cycleFrames) /
         static_cast<double>(std::max<int64_t>(1, limits.cycleMs));
}

bool TestAnnouncementRate::Admit(const std::string& peer, const Limits& limits, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Only a new peer pays for this sweep. It runs before the insertion, so the table never grows
    // past kMostPeers.
    if (peers_.size() >= kMostPeers) {
      const double whole = Capacity(limits);
      for (auto e = peers_.begin(); e != peers_.end();) {
        // A bucket back at full capacity holds no spent allowance, so nothing is lost by
        // forgetting it. The limits of the current call are applied to all peers.
        e = e->second.Level(nowMs, whole, PerMs(limits)) >= whole ? peers_.erase(e) : std::next(e);
      }
      if (peers_.size() >= kMostPeers) {
        peers_.erase(std::min_element(
            peers_.begin(), peers_.end(),
            [](const auto& a, const auto& b) { return a.second.atMs < b.second.atMs; }));
      }
    }
    it = peers_.emplace(peer, TokenBucket{}).first;
  }
  if (!it->second.Take(nowMs, Capacity(limits), PerMs(limits))) {
    // Atomic because Refused reads it without the mutex.
    refused_.fetch_add(1);
    return false;
  }
  return true;
}

}  // namespace skiffen
