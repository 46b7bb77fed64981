#include "engine/wake_burst.h"

#include <utility>
#include <vector>

namespace skiffen {
namespace {

struct ThreadBurst {
  bool open = false;
  // The targets to release at the end, each once; few (one per queue the burst fed).
  std::vector<std::shared_ptr<WakeTarget>> targets;

  void Release() {
    // Taken out first: a release may queue again (and defer) on this thread.
    std::vector<std::shared_ptr<WakeTarget>> due;
    due.swap(targets);
    for (const auto& target : due) target->ReleaseHeldWake();
    // The storage is kept for the next burst.
    due.clear();
    if (targets.empty()) targets.swap(due);
  }
  // A thread that ends inside a burst (a loop quit between two polls) gives what it holds.
  ~ThreadBurst() {
    open = false;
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

bool WakeBurst::Open() { return tlsBurst.open; }

void WakeBurst::Defer(const std::shared_ptr<WakeTarget>& target) {
  if (!tlsBurst.open) {
    target->ReleaseHeldWake();
    return;
  }
  for (const auto& deferred : tlsBurst.targets) {
    if (deferred == target) return;
  }
  tlsBurst.targets.push_back(target);
}

bool WakeBurst::Begin() {
  if (tlsBurst.open) return false;
  tlsBurst.open = true;
  return true;
}

void WakeBurst::End() {
  tlsBurst.open = false;
  tlsBurst.Release();
}

}  // namespace skiffen
