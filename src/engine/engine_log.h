// Log calls of the tunnel engine: every line goes through spdlog's default logger with the
// source location and the name of the engine function that writes it.
#pragma once

#include <spdlog/spdlog.h>

// SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::BlockLink", "{}", text)
#define SKIFFEN_LOG(level, function, ...)                                                        \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, function}, level, \
                                      __VA_ARGS__)

#include <cstdint>

namespace skiffen {

// Per-packet failures are logged once per this many occurrences.
constexpr std::uint64_t kLogEvery = 1024;

// Whether the count-th occurrence (counting from 1) of a per-packet failure is logged: the
// first, then one in every kLogEvery, so that a flood of failures cannot flood the log.
inline bool LogOccurrence(std::uint64_t count) { return count % kLogEvery == 1; }
// The same for a count that moved from `before` to `after` at once: whether any occurrence
// in between is one to log.
inline bool LogOccurrenceIn(std::uint64_t before, std::uint64_t after) {
  const auto logged = [](std::uint64_t n) { return n == 0 ? 0 : (n - 1) / kLogEvery + 1; };
  return logged(after) != logged(before);
}

}  // namespace skiffen
