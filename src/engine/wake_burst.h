// skiffen::WakeBurst: a thread that hands work to other threads' queues in bursts (a device
// read, a pass over a socket, a batch of records) holds their wake-ups until the burst ends,
// so that a sleeping consumer is woken once per burst and takes the burst in one go instead
// of once (and one short batch) per item. skiffen::HeldWakes counts what a queue holds.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/annotated_mutex.h"

namespace skiffen {

// The items queued for one consumer thread with their wake-up held. Guarded by the queue's
// own lock.
class HeldWakes {
 public:
  // Items held without a wake-up before the consumer is woken anyway.
  static constexpr size_t kWakeEvery = 16;

  // An item was queued inside a burst: true while its wake-up may be held, false (the count
  // starting again) when the caller wakes the consumer now.
  bool Hold() {
    if (++held < kWakeEvery) return true;
    held = 0;
    return false;
  }
  // The consumer took what was queued (or was woken for it): nothing is held any more.
  void Taken() { held = 0; }
  // At a burst's end, or before its producer sleeps: true when a wake-up was held, which the
  // caller then gives.
  bool Release() {
    const bool any = held > 0;
    held = 0;
    return any;
  }

 private:
  size_t held = 0;
};

// A consumer whose wake-up a burst may hold: released once when the burst ends. Held by a
// shared_ptr, so that a burst that outlives the queue reaches only this object, which then
// knows that its queue is gone.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  // Wakes the consumer when a wake-up is held for it; harmless otherwise.
  virtual void ReleaseHeldWake() = 0;
};

// The WakeTarget of an owner (a queue, a receive path) that a burst may outlive: calls
// `release` until the owner, on its way out, forgets it; Forget waits for a release running.
class OwnedWakeTarget final : public WakeTarget {
 public:
  explicit OwnedWakeTarget(std::function<void()> release) : release(std::move(release)) {}
  void ReleaseHeldWake() override;
  void Forget();

 private:
  core::Mutex mutex;
  std::function<void()> release ABSL_GUARDED_BY(mutex);
};

// The calling thread's burst. As a scope: begins a burst unless one is open (scopes do not
// nest: an inner one does nothing) and ends it on leaving. Begin and End do the same for a
// burst that spans callbacks (a loop's pass between two polls). A thread that ends with a
// burst open releases it on its way out.
class WakeBurst {
 public:
  WakeBurst();
  ~WakeBurst();
  WakeBurst(const WakeBurst&) = delete;
  WakeBurst& operator=(const WakeBurst&) = delete;

  // Whether the calling thread is inside a burst: a queue may then hold the wake-up of the
  // item it takes, and Defer its release.
  static bool Open();
  // Inside a burst: `target` is released when the burst ends (once, however often it is
  // deferred). Outside one: released at once.
  static void Defer(const std::shared_ptr<WakeTarget>& target);
  // Opens a burst on this thread (nothing when one is open); false when one was open.
  static bool Begin();
  // Ends the thread's burst: every deferred target is released, in the order deferred.
  static void End();

 private:
  bool outer = false;
};

}  // namespace skiffen
