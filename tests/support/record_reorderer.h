// A path that reorders and repeats the DTLS records of a link, for end-to-end tests: a bridge
// in user space between two devices of one namespace that passes every Ethernet frame, holds
// some frames carrying DTLS application data back until many later ones have passed them, and
// sends copies of some of them again later, as an attacker replaying them would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/netns.h"

namespace testsupport {

class RecordReorderer {
 public:
  struct Options {
    // Share of the record frames held back, and how many later record frames pass each held
    // one (drawn evenly from the range); a held frame leaves after holdLimit at the latest,
    // so that a pause in the traffic does not keep it.
    double holdShare = 0.05;
    uint32_t holdMin = 100;
    uint32_t holdMax = 3000;
    std::chrono::milliseconds holdLimit{300};
    // Every nearCopyEvery-th record frame (0: none) is sent again once nearCopyAfter further
    // record frames have passed; likewise the far copies. Copies still waiting when the
    // traffic ends are never sent.
    uint32_t nearCopyEvery = 0;
    uint32_t nearCopyAfter = 50;
    uint32_t farCopyEvery = 0;
    uint32_t farCopyAfter = 20000;
    uint32_t seed = 1;
  };

  // What one direction did so far.
  struct Counts {
    uint64_t frames = 0;   // frames passed on (copies not included)
    uint64_t records = 0;  // of them, frames carrying one DTLS application-data record
    uint64_t held = 0;     // record frames held back
    uint64_t nearCopies = 0;
    uint64_t farCopies = 0;
  };

  // Forwards between devices `x` and `y` of `ns` (both up, without addresses) until destroyed.
  // Throws std::runtime_error when the devices cannot be opened.
  RecordReorderer(const NetNs& ns, const std::string& x, const std::string& y, Options options);
  ~RecordReorderer();
  RecordReorderer(const RecordReorderer&) = delete;
  RecordReorderer& operator=(const RecordReorderer&) = delete;

  // Until this is called every frame passes as it came (a link's set-up is left alone); from
  // then on the record frames are held back and played back as the options say.
  void Meddle() { meddling = true; }

  // Frames that came in on `x` and went out on `y`, and the other way.
  Counts xToY() const;
  Counts yToX() const;

 private:
  struct Direction;
  std::atomic<bool> stop{false};
  std::atomic<bool> meddling{false};
  std::unique_ptr<Direction> forward, backward;
  std::thread forwardThread, backwardThread;
};

}  // namespace testsupport
