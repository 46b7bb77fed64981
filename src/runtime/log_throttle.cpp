/*
 * Decides under one mutex, kind by kind, whether a line passes now or is only counted.
 */
#include "runtime/log_throttle.h"

namespace core {

std::optional<std::size_t> LogThrottle::pass(const std::string& kind) {
  const std::optional<Passed> passed = passTimed(kind);
  if (!passed) return std::nullopt;
  return passed->held;
}

std::optional<LogThrottle::Passed> LogThrottle::passTimed(const std::string& kind) {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxKinds) entries_.clear();
    entries_.emplace(kind, Entry{now, 0});
    return Passed{};
  }
  if (now - it->second.last < window_) {
    ++it->second.held;
    return std::nullopt;
  }
  // With a 60 s window, a line at 0 s passes, lines at 10 s and 59 s are held, and one at 60 s
  // passes with held 2.
  const Passed passed{it->second.held, now - it->second.last};
  it->second = Entry{now, 0};
  return passed;
}

}  // namespace core
