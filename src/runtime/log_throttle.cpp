#include "runtime/log_throttle.h"

namespace core {

std::optional<std::size_t> LogThrottle::pass(const std::string& kind) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxKinds) entries_.clear();
    entries_.emplace(kind, Entry{now, 0});
    return std::size_t{0};
  }
  if (now - it->second.last < window_) {
    ++it->second.held;
    return std::nullopt;
  }
  const std::size_t held = it->second.held;
  it->second = Entry{now, 0};
  return held;
}

}  // namespace core
