// skiffen::DataWatch: whether a link carried data, more than its one-byte pings and their
// answers and the tunnel's upkeep of the link (link tests, path-MTU probes and their echoes),
// since its timer last looked, and a wake-up on the first data after the link went quiet.
// Kept by the DTLS channel, which sees every record that leaves.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "engine/frame_type.h"

namespace skiffen {

// Threads: Note runs on every thread that sends or receives records, and costs one relaxed
// load once data has been seen; Take and Arm run on the owner's timer thread. The call-back
// is set before any record passes and runs on the noting thread, at most once per Arm.
class DataWatch {
 public:
  // Records this long or shorter are pings or their answers.
  static constexpr size_t kPingBytes = 1;

  void SetOnData(std::function<void()> onData) { this->onData = std::move(onData); }
  // Whether a record is data: neither a ping or its answer nor the tunnel's upkeep. Link
  // tests run every minute each way: counted as data, they would hold an idle link at the
  // busy ping pace most of the time, while the idle pings go on checking the peer as well.
  static bool IsData(const void* record, size_t length) {
    return length > kPingBytes && !IsUpkeepFrame(static_cast<const uint8_t*>(record), length);
  }
  // A record of `length` bytes passed.
  void Note(const void* record, size_t length) {
    if (!seen.load(std::memory_order_relaxed) && IsData(record, length)) Mark();
  }
  // Whether data passed since the last call.
  bool Take() { return seen.exchange(false, std::memory_order_relaxed); }
  // The next data calls the call-back once (the owner went quiet and wants to know at once).
  void Arm() { armed.store(true, std::memory_order_relaxed); }
  void Disarm() { armed.store(false, std::memory_order_relaxed); }

 private:
  void Mark();

  std::atomic<bool> seen{false};
  std::atomic<bool> armed{false};
  std::function<void()> onData;
};

}  // namespace skiffen
