#include "engine/route_request_gate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "runtime/clock.h"

namespace skiffen {

RouteRequestGate::RouteRequestGate(Clock clock) : clock(std::move(clock)) {}

int64_t RouteRequestGate::SteadyMs() { return core::steadyMs(); }

RouteRequestGate::Key RouteRequestGate::MakeKey(const uint8_t* destination, size_t length) {
  Key key{};
  length = std::min<size_t>(length, key.size() - 1);
  key[0] = static_cast<uint8_t>(length);
  std::memcpy(key.data() + 1, destination, length);
  return key;
}

RouteRequestGate::Verdict RouteRequestGate::Admit(const uint8_t* destination, size_t length,
                                                  const Limits& limits) {
  const Key key = MakeKey(destination, length);
  const int64_t now = clock();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = lastAsked.find(key);
  if (it != lastAsked.end() && now - it->second < static_cast<int64_t>(limits.intervalMs)) {
    return Verdict::kWait;
  }
  if (limits.perSecond > 0) {
    const double burst = std::max<uint32_t>(1, limits.burst);
    if (tokens < 0) {
      tokens = burst;
    } else {
      tokens = std::min(burst, tokens + static_cast<double>(now - refilledAt) *
                                            static_cast<double>(limits.perSecond) / 1000.0);
    }
    refilledAt = now;
    if (tokens < 1) return Verdict::kOverBound;
    tokens -= 1;
  }
  if (it != lastAsked.end()) {
    it->second = now;
    return Verdict::kAsk;
  }
  if (lastAsked.size() >= kMemory) {
    for (auto e = lastAsked.begin(); e != lastAsked.end();) {
      if (now - e->second >= static_cast<int64_t>(limits.intervalMs)) {
        lastAsked.erase(e++);
      } else {
        ++e;
      }
    }
    // Still full: forget the oldest one rather than grow without bound.
    if (lastAsked.size() >= kMemory) {
      lastAsked.erase(
          std::min_element(lastAsked.begin(), lastAsked.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  lastAsked.emplace(key, now);
  return Verdict::kAsk;
}

void RouteRequestGate::Release(const uint8_t* destination, size_t length) {
  const Key key = MakeKey(destination, length);
  std::lock_guard<std::mutex> lock(mutex);
  lastAsked.erase(key);
}

}  // namespace skiffen
