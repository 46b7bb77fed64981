// skiffen::TokenBucket: a rate with a burst, as the bounds on route requests and on a peer's
// link-test frames count them. A bucket starts full, holds at most `capacity` tokens and gains
// `perMs` a millisecond; each event it lets through takes one.
#pragma once

#include <algorithm>
#include <cstdint>

namespace skiffen {

struct TokenBucket {
  double tokens = -1;  // < 0: never used (full)
  int64_t atMs = 0;    // when `tokens` was counted

  // The tokens at `nowMs` (steady milliseconds), without taking one.
  double Level(int64_t nowMs, double capacity, double perMs) const {
    if (tokens < 0) return capacity;
    const double elapsed = static_cast<double>(std::max<int64_t>(0, nowMs - atMs));
    return std::min(capacity, tokens + elapsed * perMs);
  }
  // Counts the tokens at `nowMs` and takes one: whether there was one.
  bool Take(int64_t nowMs, double capacity, double perMs) {
    tokens = Level(nowMs, capacity, perMs);
    atMs = nowMs;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

}  // namespace skiffen
