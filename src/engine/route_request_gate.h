// skiffen::RouteRequestGate: decides which packets without a link become route requests to the
// core. One destination is asked for at most once per interval (the core decides, with its own
// back-off, whether a request starts a discovery); requests for all destinations together are
// bounded by a rate with a burst, so that a local program sending to many unlinked addresses
// cannot make the core ask the controller about each of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include <absl/container/flat_hash_map.h>

namespace skiffen {

class RouteRequestGate {
 public:
  // Steady clock in milliseconds; replaceable for tests.
  using Clock = std::function<int64_t()>;
  // Destinations remembered at most; a full table forgets the oldest first.
  static constexpr size_t kMemory = 1024;

  struct Limits {
    uint32_t intervalMs;  // per destination
    uint32_t perSecond;   // all destinations; 0: no bound
    uint32_t burst;       // requests allowed at once above the rate (at least 1)
  };
  enum class Verdict {
    kAsk,        // send a route request now
    kWait,       // this destination was asked for within the interval
    kOverBound,  // the rate of all requests is spent: the packet is dropped
  };

  explicit RouteRequestGate(Clock clock = SteadyMs);
  static int64_t SteadyMs();

  // A packet for `destination` (4 or 16 bytes) found no link.
  Verdict Admit(const uint8_t* destination, size_t length, const Limits& limits);
  // The next packet for `destination` may ask at once (its link went down).
  void Release(const uint8_t* destination, size_t length);

 private:
  using Key = std::array<uint8_t, 17>;
  static Key MakeKey(const uint8_t* destination, size_t length);

  const Clock clock;
  std::mutex mutex;  // guards everything below
  absl::flat_hash_map<Key, int64_t> lastAsked;
  double tokens = -1;  // < 0: not started (a full bucket)
  int64_t refilledAt = 0;
};

}  // namespace skiffen
