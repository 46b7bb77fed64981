// core::LogThrottle: lets a log line of a kind through at most once per window, and tells how
// many of that kind were held back meanwhile — so that a flood (connections, pushes) yields a
// few clear lines instead of one per event.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace core {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  // now: the clock (tests give their own).
  explicit LogThrottle(std::chrono::milliseconds window,
                       Clock now = &std::chrono::steady_clock::now)
      : window_(window), now_(now) {}

  // When a line of this kind may be logged now: how many were held back since the last one
  // (0 for the first); none while it must be held back.
  std::optional<std::size_t> pass(const std::string& kind);

  // pass, also telling how long ago the last line of the kind was let through.
  struct Passed {
    std::size_t held = 0;
    std::chrono::steady_clock::duration since{};
  };
  std::optional<Passed> passTimed(const std::string& kind);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::size_t held = 0;
  };
  // Kinds kept at most; a full table is cleared (a line too many is better than unbounded).
  static constexpr std::size_t kMaxKinds = 256;

  std::chrono::milliseconds window_;
  Clock now_;
  std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace core
