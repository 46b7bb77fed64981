// skiffen::LinkTestState: one link bundle's echo test — the test plan, the test frame
// payload, the recording of echoed replies and the evaluation that picks the active link and
// finds dead links. The bundle holds one and calls it from the tunnel's link-test thread
// (plan, evaluation) and from the thread that handles received frames (replies).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/json.h>

#include "engine/links/link_scoring.h"
#include "engine/token_bucket.h"

namespace skiffen {

struct TestMessage {
  uint64_t id = 0;
  int32_t kind = 0;
  uint32_t size = 0;
};

// The fields of a test frame after its 3-byte frame header, all big-endian.
struct TestPayload {
  uint64_t id = 0;
  int32_t kind = 0;
  uint64_t sendTimeMs = 0;
};

namespace linktest {
constexpr size_t kFrameHeader = 3;
constexpr size_t kMinFrame = 23;  // header, id, kind, send time
constexpr size_t kMaxFrame = 9216;
constexpr uint64_t kLatencyBit = uint64_t{1} << 63;

// Writes header (type, then the constant byte 2), id, kind and send time into `frame`, which
// must hold kMinFrame bytes; the padding after them is the caller's, zero-filled.
void WriteFrame(uint8_t* frame, uint16_t frameType, const TestPayload& payload);
// Reads the payload of a test frame of `length` bytes (header included); nullopt when the
// frame is shorter than kMinFrame.
std::optional<TestPayload> ReadFrame(const uint8_t* frame, size_t length);
// The clock of a test frame's send time: the monotonic clock. The peer only echoes the time back,
// so a round trip is measured on one clock and a step of the system time cannot distort it.
uint64_t NowMs();
}  // namespace linktest

// What an evaluation decided.
struct TestOutcome {
  ThroughputStats throughput;
  LatencyStats latency;
  int preferredKind = 0;
  std::array<bool, kLinkKinds> down{};  // connected links found dead in this cycle
};

// The results object of one kind for the bundle's statistics; null when the kind had
// neither answers nor failures. Sizes and counts are the test settings in force.
Json::Value TestResultsJson(const ThroughputStats& t, const LatencyStats& l, int kind, bool verbose,
                            uint32_t sizeThroughput, uint32_t numThroughput, uint32_t sizeLatency,
                            uint32_t numLatency);

// Per peer, how many of its link-test frames this side answers: each is echoed back and keeps
// the echo server open to the peer's socket tests, so a peer that sends them without end
// would have this side work for it. A peer may send a few whole test cycles at once (every
// link kind's throughput and latency messages) and one more every cycle spacing; frames past
// that are refused (neither echoed nor taken as an announcement). A peer that tests as the
// organisation's settings say never reaches the bound.
class TestAnnouncementRate {
 public:
  struct Limits {
    uint64_t cycleFrames;  // the frames of one whole test cycle
    int64_t cycleMs;       // the least spacing of cycles
    uint32_t cycles = 3;   // cycles allowed at once
  };
  // Peers remembered at most; a full table forgets those whose allowance is whole, then the
  // one that sent last longest ago.
  static constexpr size_t kMostPeers = 4096;
  // A cycle counted as at least this many frames.
  static constexpr uint64_t kMinCycleFrames = 64;

  // Whether a test frame of `peer` is answered at `nowMs` (steady).
  bool Admit(const std::string& peer, const Limits& limits, int64_t nowMs);
  uint64_t Refused() const { return refused_.load(); }

 private:
  static double Capacity(const Limits& limits);
  static double PerMs(const Limits& limits);

  std::mutex mutex_;
  std::unordered_map<std::string, TokenBucket> peers_;  // guarded by mutex_
  std::atomic<uint64_t> refused_{0};
};

class LinkTestState {
 public:
  // The plan for the connected kinds (ascending); opens the cycle.
  std::vector<TestMessage> GenerateTestData(const std::array<bool, kLinkKinds>& connected,
                                            uint16_t numThroughput, uint16_t numLatency,
                                            uint16_t sizeThroughput, uint16_t sizeLatency);
  // Records one echoed reply received at `nowMs`; false when it was not recorded (no cycle
  // open, row or kind out of range).
  bool RecordReply(const TestPayload& reply, uint64_t nowMs);
  // Closes the cycle: figures, comparison, preference, dead links. `connected` is the link
  // state now; `failedLimit` is AllTestsFailedCount.
  TestOutcome TestDone(const std::array<bool, kLinkKinds>& connected, uint32_t sizeThroughput,
                       uint32_t numThroughput, uint32_t numLatency, const CompareWeights& w,
                       int32_t maxWeight, int32_t failedLimit);
  // The socket-test choice from per-kind throughput and latency; nullopt (clear the
  // reliable link) when fewer than two kinds succeeded.
  std::optional<int> SelectReliable(const std::array<bool, kLinkKinds>& success,
                                    const double throughput[kLinkKinds],
                                    const double latency[kLinkKinds], const CompareWeights& w,
                                    int32_t maxWeight);

  uint64_t testCycle() const;
  std::array<int32_t, kLinkKinds> linkPreference() const;
  std::array<int32_t, kLinkKinds> tcpLinkPreference() const;
  void lastStats(ThroughputStats* t, LatencyStats* l, uint64_t* timeMs) const;

 private:
  // Guards everything: replies may arrive on another thread at any time.
  mutable std::mutex mutex_;
  uint64_t testCycle_ = 1;
  TestSlots throughputSlots_;
  TestSlots latencySlots_;
  bool testInProgress_ = false;
  int32_t linkPreference_[kLinkKinds] = {};
  int32_t tcpLinkPreference_[kLinkKinds] = {};
  int32_t failedTestCycles_[kLinkKinds] = {};
  uint64_t lastTestTime_ = 0;
  ThroughputStats lastThroughputStats_;
  LatencyStats lastLatencyStats_;
};

}  // namespace skiffen
