// The clocks in milliseconds, read in one place for every time stamp, interval and deadline of
// the service and the engine.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

// Milliseconds since 1970 UTC by the system clock: for time stamps that are stored, sent, or
// compared with the controller's. It jumps when the system time is set.
inline std::int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds of the monotonic clock, from an arbitrary origin: for intervals and deadlines
// that a change of the system time must not move.
inline std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace core
