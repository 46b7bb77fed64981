// skiffen::ReceiveIdleWatch: when the receive thread of a direct pair gives the pair back to
// the link's loop. The thread pays off only while the pair is busy; at a lower rate the loop's
// own reading of the pair costs less per datagram. So the thread ends once the pair has
// carried less than the rate that starts it (DirectReceiveBusyDatagrams per busy ping
// interval) for a while, whatever came before: a quiet link is read the same way after a
// download as before it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

namespace skiffen {

// Loop thread only; times are milliseconds of one monotonic clock.
class ReceiveIdleWatch {
 public:
  // Looks closer together than this are skipped: a rate over a few milliseconds says nothing.
  static constexpr int64_t kMinLookMs = 200;

  // The thread starts reading: it has read `received` datagrams so far (a running count).
  void Start(uint64_t received, int64_t nowMs) {
    mark = received;
    markMs = nowMs;
    quietSinceMs = nowMs;
  }

  // A look at `nowMs`, the thread having read `received` datagrams so far: true when it should
  // end, the pair having carried fewer than `busyDatagrams` per `busyMs` since every look for
  // at least `idleMs`. idleMs 0: never.
  bool Look(uint64_t received, int64_t nowMs, uint32_t busyDatagrams, uint32_t busyMs,
            uint32_t idleMs) {
    const int64_t elapsedMs = nowMs - markMs;
    if (elapsedMs < kMinLookMs && elapsedMs >= 0) return false;
    const uint64_t since = received - mark;
    mark = received;
    markMs = nowMs;
    // Busy: since / elapsed >= busyDatagrams / busyMs, without a division.
    const bool busy =
        static_cast<double>(since) * std::max<uint32_t>(1, busyMs) >=
        static_cast<double>(busyDatagrams) * static_cast<double>(std::max<int64_t>(1, elapsedMs));
    if (idleMs == 0 || busy || elapsedMs < 0) {
      quietSinceMs = nowMs;
      return false;
    }
    return nowMs - quietSinceMs >= static_cast<int64_t>(idleMs);
  }

 private:
  uint64_t mark = 0;
  int64_t markMs = 0;
  // The end of the last look that found the pair busy (or the thread's start).
  int64_t quietSinceMs = 0;
};

// The loop's count of a direct pair's datagrams that starts the receive thread: busy once
// `busyDatagrams` have come within one busy ping interval. A count runs only while the loop
// reads the pair, and each time the loop takes the pair back it counts from nothing: the
// datagrams it read before the thread last ran (which started the thread) say nothing of the
// pair now. Loop thread only; times are milliseconds of one monotonic clock.
class ReceiveBusyCount {
 public:
  // The loop reads the pair again.
  void Restart() { windowStartMs = kNoWindow; }

  // One more datagram read by the loop at `nowMs`: whether the pair is busy.
  bool Note(int64_t nowMs, uint32_t busyDatagrams, uint32_t busyMs) {
    if (windowStartMs == kNoWindow || nowMs - windowStartMs > static_cast<int64_t>(busyMs) ||
        nowMs < windowStartMs) {
      windowStartMs = nowMs;
      count = 0;
    }
    return ++count >= busyDatagrams;
  }

 private:
  static constexpr int64_t kNoWindow = INT64_MIN;
  int64_t windowStartMs = kNoWindow;
  uint32_t count = 0;
};

}  // namespace skiffen
