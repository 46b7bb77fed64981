// skiffen::RouteRequestGate: decides which packets without a link become route requests to the
// core. One destination is asked for at most once per interval (the core decides, with its own
// back-off, whether a request starts a discovery), and a destination asked for that still has
// no link waits longer with each further request. Requests are bounded by a rate with a burst
// per standing of the destination, so that a local program sending to many unlinked addresses
// cannot make the core ask the controller about each of them, nor hold back a destination that
// is really there:
// - a peer (one this tunnel had a link to) has a budget of its own;
// - a named destination (a device of the organisation, as the controller lists them, or an
//   address this device's resolver handed out for a name, for the answer's time) has another,
//   which no flood of addresses can spend: the controller or the resolver would have to name
//   its addresses;
// - a returning destination (one whose packets were held back before and that sends again a
//   while later, as a program retrying does) has a third;
// - a destination seen for the first time takes what is left of the fourth.
// A named or returning destination that finds its own budget spent may still take one of
// the budgets after it. A flood of fresh addresses thus spends only the last budget, and a
// flood that comes back to its addresses is asked for once each and then backs off. A
// destination that returned is remembered apart from the fresh ones, the one held back
// longest ago forgotten first, so that a flood of fresh addresses cannot make the gate forget
// that a real one is waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/token_bucket.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

class RouteRequestGate {
 public:
  // Steady clock in milliseconds; replaceable for tests.
  using Clock = std::function<int64_t()>;
  // Destinations remembered at most; a full table forgets the oldest first. Large enough to
  // remember a destination held back for some seconds under a flood of thousands a second.
  static constexpr size_t kMemory = 16384;
  // Peers remembered at most; a full table forgets the one asked for longest ago.
  static constexpr size_t kPeerMemory = 1024;
  // Returning destinations remembered at most; a full table forgets the one that sent last
  // longest ago.
  static constexpr size_t kReturningMemory = 4096;
  // Named destinations remembered at most; a full table forgets the one whose name ran out
  // first.
  static constexpr size_t kNamedMemory = 4096;
  // The organisation's device addresses held at most; a longer list is cut.
  static constexpr size_t kDeviceMemory = 16384;
  // A destination held back that sends again at least this long after is returning.
  static constexpr int64_t kReturnAfterMs = 250;
  // The interval of a destination asked for without a link doubles up to this many times.
  static constexpr uint32_t kMostDoublings = 5;

  struct Limits {
    uint32_t intervalMs;  // per destination
    uint32_t perSecond;   // per standing; 0: no bound
    uint32_t burst;       // requests allowed at once above the rate (at least 1)
  };
  enum class Verdict {
    kAsk,        // send a route request now
    kWait,       // this destination was asked for within its interval
    kOverBound,  // the budget of its standing is spent: the packet is dropped
  };
  enum class Standing { kPeer, kNamed, kReturning, kNew };
  struct Decision {
    Verdict verdict;
    Standing standing;
  };

  explicit RouteRequestGate(Clock clock = SteadyMs);
  static int64_t SteadyMs();

  // A packet for `destination` (4 or 16 bytes) found no link.
  Decision Admit(const uint8_t* destination, size_t length, const Limits& limits)
      ABSL_LOCKS_EXCLUDED(mutex);
  // `destination` had a link that went down: it is a peer, and its next packet may ask at once.
  void Release(const uint8_t* destination, size_t length) ABSL_LOCKS_EXCLUDED(mutex);
  // This device's resolver handed out `destination` for a name: it is named for `forMs`.
  void NoteNamed(const uint8_t* destination, size_t length, int64_t forMs)
      ABSL_LOCKS_EXCLUDED(mutex);
  // The addresses (4 or 16 bytes each) of the organisation's devices, as the controller last
  // listed them: named until the next list replaces them (an empty list forgets them all).
  // Addresses of other lengths are passed over; at most kDeviceMemory are taken. The count
  // taken.
  size_t NameDevices(const std::vector<std::vector<uint8_t>>& destinations)
      ABSL_LOCKS_EXCLUDED(mutex);

  static const char* Name(Standing standing);

 private:
  using Key = std::array<uint8_t, 17>;
  static Key MakeKey(const uint8_t* destination, size_t length);

  // Takes a request from the budget `bucket` at `now`: whether there was one.
  static bool Take(TokenBucket& bucket, int64_t now, const Limits& limits);
  struct Entry {
    int64_t lastAsked = -1;  // -1: never asked
    int64_t heldSince = -1;  // first held back since it was last asked; -1: not held back
    uint32_t asks = 0;       // requests in a row without a link
    int64_t lastSeen = 0;    // its last packet
    bool kept = false;       // in the returning table
    uint64_t serial = 0;     // which making of the entry its place in othersOrder is for
  };
  // The destination's entry, made (and the fresh table bounded) when there is none.
  Entry& Find(const Key& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex);
  // Moves a fresh destination that returned to the returning table (bounded).
  void Keep(const Key& key, Entry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex);
  bool Named(const Key& key, int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex);

  const Clock clock;
  // A leaf: held by Admit and Release only, which take no other lock while they hold it.
  core::Mutex mutex;
  absl::flat_hash_map<Key, int64_t> peers
      ABSL_GUARDED_BY(mutex);  // → when last asked for; -1 never
  // Destinations other than peers: fresh ones and those kept as returning.
  absl::flat_hash_map<Key, Entry> others ABSL_GUARDED_BY(mutex);
  // The fresh keys of `others`, first seen first; keys kept or made again since stand here
  // too and are passed over.
  std::deque<std::pair<Key, uint64_t>> othersOrder ABSL_GUARDED_BY(mutex);
  uint64_t serials ABSL_GUARDED_BY(mutex) = 0;
  size_t freshCount ABSL_GUARDED_BY(mutex) = 0;
  size_t keptCount ABSL_GUARDED_BY(mutex) = 0;
  absl::flat_hash_map<Key, int64_t> named ABSL_GUARDED_BY(mutex);  // → named until (ms)
  absl::flat_hash_set<Key> devices ABSL_GUARDED_BY(mutex);         // the organisation's, as listed
  TokenBucket peerBucket ABSL_GUARDED_BY(mutex);
  TokenBucket namedBucket ABSL_GUARDED_BY(mutex);
  TokenBucket returningBucket ABSL_GUARDED_BY(mutex);
  TokenBucket newBucket ABSL_GUARDED_BY(mutex);
};

}  // namespace skiffen
