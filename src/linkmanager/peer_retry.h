// core::PeerRetry: per peer address, whether a packet without a link may start a new link now.
// A peer that stops answering is tried again at once once, then after a wait that doubles with
// every further failure (with jitter, so that many devices do not ask in step) up to a bound;
// a link that comes up forgets it. Events that make an answer likely again (the push
// connection back) let the next packet try at once, keeping the count of failures.
// A peer that answers the set-up of a link whose path then fails (its connectivity checks
// found no working pair: a partition between the two, say) is alive, and the path may come
// back at any moment: it is tried again at once (its attempts no closer than a short spacing),
// for a while, before the waits double from that spacing up to the same bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

class PeerRetry {
 public:
  // Milliseconds: steady for the waits, since 1970 for what is shown.
  using Clock = std::function<std::int64_t()>;
  // A number in [0, 1).
  using Random = std::function<double()>;
  // Peers remembered at most; a full table forgets the one retried longest ago.
  static constexpr std::size_t kMemory = 1024;

  struct Policy {
    double firstMs;  // the wait after the second failure in a row
    double mostMs;   // the bound of the wait
    double jitter;   // each wait is lengthened by up to this fraction
    // For `pathQuickMs` after the first path failure in a row, each one lets the next packet
    // try at once, but no sooner than `pathMs` after the try the one before it let; later
    // path failures wait `pathMs` doubled once more with each, up to `mostMs`.
    double pathMs = 2000;
    double pathQuickMs = 60000;
  };

  PeerRetry(Clock steady, Clock wall, Random random);

  // Whether a packet for `peer` may start a link now.
  bool due(const std::string& peer) const;
  // An attempt to reach `peer` failed, or its link went down.
  void failed(const std::string& peer, const Policy& policy);
  // `peer` answered the set-up of a link that never came up: the path to it failed.
  void pathFailed(const std::string& peer, const Policy& policy);
  // The next packet for every peer may try at once.
  void tryAllNow();
  // A link to `peer` came up.
  void succeeded(const std::string& peer);
  // Forgets every peer (the session ended: the next one starts afresh).
  void forgetAll();
  // Since when (milliseconds since 1970) `peer` does not answer; 0 when it is not retried.
  std::int64_t notAnsweringSince(const std::string& peer) const;
  // Every peer being retried with that time, in no particular order.
  std::vector<std::pair<std::string, std::int64_t>> notAnswering() const;
  // Failures in a row of `peer`.
  int failures(const std::string& peer) const;
  // Milliseconds until `peer` may be tried (0: now).
  std::int64_t waitMs(const std::string& peer) const;

 private:
  struct Entry {
    int failures = 0;                 // of both kinds
    int silent = 0;                   // attempts the peer did not answer, and links that went down
    int pathLate = 0;                 // path failures after the quick ones
    std::int64_t pathSinceMs = -1;    // steady: the first path failure in a row; -1 none
    std::int64_t pathAllowedMs = -1;  // steady: when the latest path failure let a new try; -1 none
    std::int64_t nextMs = 0;          // steady
    std::int64_t sinceMs = 0;         // wall
  };
  // The entry of `peer` (made, and the table bounded, when there is none) with one more
  // failure counted.
  Entry& countFailure(const std::string& peer, std::int64_t now);
  // The time, `waitMs` lengthened by the jitter, from `now`.
  std::int64_t after(std::int64_t now, double waitMs, const Policy& policy);
  Clock steady_;
  Clock wall_;
  Random random_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace core
