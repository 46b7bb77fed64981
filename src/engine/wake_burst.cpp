#include "engine/wake_burst.h"

#include <utility>
#include <vector>

namespace skiffen {
namespace {

// Whether the thread is inside a burst, and the target it deferred last (held in `targets`
// below, so its address stays its own): plain values, read on every item a queue takes.
thread_local bool tlsOpen = false;
thread_local const WakeTarget* tlsLastDeferred = nullptr;

struct ThreadBurst {
  // The targets to release at the end, each once; few (one per queue the burst fed).
  std::vector<std::shared_ptr<WakeTarget>> targets;

  void Release() {
    // Taken out first: a release may queue again (and defer) on this thread.
    std::vector<std::shared_ptr<WakeTarget>> due;
    due.swap(targets);
    tlsLastDeferred = nullptr;
    for (const auto& target : due) target->ReleaseHeldWake();
    // The storage is kept for the next burst.
    due.clear();
    if (targets.empty()) targets.swap(due);
  }
  // A thread that ends inside a burst (a loop quit between two polls) gives what it holds.
  ~ThreadBurst() {
    tlsOpen = false;
    Release();
  }
};

thread_local ThreadBurst tlsBurst;

}  // namespace

void OwnedWakeTarget::ReleaseHeldWake() {
  core::MutexLock lock(mutex);
  if (release) release();
}

void OwnedWakeTarget::Forget() {
  core::MutexLock lock(mutex);
  release = nullptr;
}

WakeBurst::WakeBurst() : outer(Begin()) {}

WakeBurst::~WakeBurst() {
  if (outer) End();
}

bool WakeBurst::Open() { return tlsOpen; }

void WakeBurst::Defer(const std::shared_ptr<WakeTarget>& target) {
  if (!tlsOpen) {
    target->ReleaseHeldWake();
    return;
  }
  // A burst feeds one queue item after item: the same target again is the usual case.
  if (target.get() == tlsLastDeferred) return;
  tlsLastDeferred = target.get();
  for (const auto& deferred : tlsBurst.targets) {
    if (deferred == target) return;
  }
  tlsBurst.targets.push_back(target);
}

bool WakeBurst::Begin() {
  if (tlsOpen) return false;
  tlsOpen = true;
  return true;
}

void WakeBurst::End() {
  tlsOpen = false;
  tlsBurst.Release();
}

}  // namespace skiffen
