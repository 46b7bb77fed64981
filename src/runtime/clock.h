// The clocks in milliseconds, read in one place for every time stamp, interval and deadline of
// the service and the engine.
//
// Which clock for what:
// - an age, a time-out, a pace, a back-off or a deadline of our own: the monotonic clock, through
//   steadyMs, core::Stopwatch and core::Deadline. A step of the system time moves none of them.
//   The monotonic clock stands still while the machine is suspended.
// - a deadline that follows a time someone else keeps (a token's expiry): bootMs, which runs on
//   through a suspend, so that what fell due while the machine slept is due at once on resume;
//   core::WallClockStepWatch notices a step of the system time so that such a deadline can be
//   planned again from the new wall time.
// - the wall clock (epochMs, the C library's time) only for a time that is shown, logged, sent or
//   compared with one made elsewhere. scripts/check-wall-clock.py keeps it so.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace core {

namespace clock_detail {
// Offsets that the test build's step helpers (core::ClockSteps) add to the readings; zero in
// the service.
inline std::atomic<std::int64_t> wallShiftMs{0};
inline std::atomic<std::int64_t> bootShiftMs{0};
inline std::atomic<std::int64_t> steadyShiftMs{0};

inline std::int64_t readMs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace clock_detail

// Milliseconds since 1970 UTC by the system clock: for time stamps that are stored, sent, or
// compared with the controller's. It jumps when the system time is set.
inline std::int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_detail::wallShiftMs.load(std::memory_order_relaxed);
}

// Milliseconds of the monotonic clock, from an arbitrary origin: for intervals and deadlines
// that a change of the system time must not move. It does not count a suspend.
inline std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         clock_detail::steadyShiftMs.load(std::memory_order_relaxed);
}

// Milliseconds of the monotonic clock that also counts the time the machine was suspended.
inline std::int64_t bootMs() {
  return clock_detail::readMs(CLOCK_BOOTTIME) +
         clock_detail::bootShiftMs.load(std::memory_order_relaxed);
}

// The age of something: how long ago, on the monotonic clock, it was started.
class Stopwatch {
 public:
  // Started now.
  Stopwatch() : startMs_(steadyMs()) {}
  // Started at a reading of steadyMs.
  static Stopwatch startedAt(std::int64_t steadyMsReading) { return Stopwatch(steadyMsReading); }

  void restart() { startMs_ = steadyMs(); }
  std::int64_t elapsedMs() const { return steadyMs() - startMs_; }
  double elapsedSeconds() const { return static_cast<double>(elapsedMs()) / 1000.0; }
  std::int64_t startMs() const { return startMs_; }

 private:
  explicit Stopwatch(std::int64_t startMs) : startMs_(startMs) {}
  std::int64_t startMs_;
};

// A moment on the monotonic clock after which something is due.
class Deadline {
 public:
  // A deadline that never passes.
  Deadline() = default;
  static Deadline afterMs(std::int64_t ms) { return Deadline(steadyMs() + ms); }
  static Deadline afterSeconds(double seconds) {
    return afterMs(static_cast<std::int64_t>(seconds * 1000.0));
  }
  static Deadline never() { return Deadline(); }

  bool passed() const { return steadyMs() >= atMs_; }
  bool isNever() const { return atMs_ == kNever; }
  // Milliseconds left (negative once passed).
  std::int64_t remainingMs() const { return isNever() ? kNever : atMs_ - steadyMs(); }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  explicit Deadline(std::int64_t atMs) : atMs_(atMs) {}
  std::int64_t atMs_ = kNever;
};

// Notices a step of the system time: the wall clock moving otherwise than the clock that counts
// a suspend too. A suspend is no step (both move on alike); a step back or forward by NTP, by
// hand or by a restored snapshot is.
class WallClockStepWatch {
 public:
  // Steps smaller than toleranceMs (the jitter between two clock readings, a slewing NTP) are
  // not reported.
  explicit WallClockStepWatch(std::int64_t toleranceMs = 2000)
      : toleranceMs_(toleranceMs), offsetMs_(currentOffsetMs()) {}

  // The wall clock's step since the last report, in milliseconds (positive forward), or 0. Each
  // step is reported once.
  std::int64_t poll() {
    const std::int64_t offset = currentOffsetMs();
    const std::int64_t step = offset - offsetMs_;
    if (step > -toleranceMs_ && step < toleranceMs_) return 0;
    offsetMs_ = offset;
    return step;
  }

 private:
  static std::int64_t currentOffsetMs() { return epochMs() - bootMs(); }
  std::int64_t toleranceMs_;
  std::int64_t offsetMs_;
};

// For tests: moves the clocks as the machine's would move. The service never calls these.
struct ClockSteps {
  // The system time is set: only the wall clock moves.
  static void stepWall(std::int64_t ms) { clock_detail::wallShiftMs.fetch_add(ms); }
  // The machine sleeps for ms: the wall clock and bootMs move on, the monotonic clock does not.
  static void suspend(std::int64_t ms) {
    clock_detail::wallShiftMs.fetch_add(ms);
    clock_detail::bootShiftMs.fetch_add(ms);
  }
  // Time passes: every clock moves on.
  static void advance(std::int64_t ms) {
    clock_detail::wallShiftMs.fetch_add(ms);
    clock_detail::bootShiftMs.fetch_add(ms);
    clock_detail::steadyShiftMs.fetch_add(ms);
  }
  static void reset() {
    clock_detail::wallShiftMs = 0;
    clock_detail::bootShiftMs = 0;
    clock_detail::steadyShiftMs = 0;
  }
};

}  // namespace core
