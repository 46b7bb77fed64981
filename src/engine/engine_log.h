// Log calls of the tunnel engine: every line goes through spdlog's default logger with the
// source location and the qualified name of the engine function that writes it
// ("skiffen::BasicTunnel::CreateVlink").
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>

// SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::CreateVlink", "Link {} refused: {}", id,
//             reason)
// The name, a string literal, is the enclosing function's: its namespaces (not anonymous ones),
// classes and name, without return type, parameters or template arguments; a lambda logs under
// the function that defines it. scripts/check-log-names.py checks each call's name against the
// function around it.
#define SKIFFEN_LOG(level, name, ...)                                                        \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, name}, level, \
                                      __VA_ARGS__)

// The same under a name given at run time, for a line that stands for something other than the
// C++ function writing it (a control command handled by one generic function); the check above
// leaves these alone.
#define SKIFFEN_LOG_AS(level, name, ...) SKIFFEN_LOG(level, name, __VA_ARGS__)

namespace skiffen {

// The engine's throttle for counts that can grow with every packet (a peer's bad records, a
// flood of drops): lock-free, decided from the count that the counter's own atomic increment
// returned. Lines of anything rarer go through core::LogThrottle (at most one per window).
// Such failures are logged once per this many occurrences.
constexpr std::uint64_t kLogEvery = 1024;

// Whether the count-th occurrence (counting from 1) of a per-packet failure is logged: the
// first, then one in every kLogEvery, so that a flood of failures cannot flood the log.
inline bool LogPacketFailure(std::uint64_t count) { return count % kLogEvery == 1; }
// The same for a count that moved from `before` to `after` at once: whether any occurrence
// in between is one to log.
inline bool LogPacketFailuresIn(std::uint64_t before, std::uint64_t after) {
  const auto logged = [](std::uint64_t n) { return n == 0 ? 0 : (n - 1) / kLogEvery + 1; };
  return logged(after) != logged(before);
}

}  // namespace skiffen
