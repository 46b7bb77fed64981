#include "engine/process_memory.h"

#include <malloc.h>

#include <cstdlib>

#include "engine/frame_pool.h"
#include "engine/idle_gate.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"

namespace skiffen {

uint32_t ProcessMemory::LimitArenas() {
  // The administrator's environment (read by glibc itself) is left as it is. No log line:
  // the loggers may not exist yet. mallopt refuses only a value it cannot take.
  const uint32_t threshold = Tunables::MallocMmapThreshold.Get();
  if (threshold > 0 && std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
  }
  const uint32_t trim = Tunables::MallocTrimThreshold.Get();
  if (trim > 0 && std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) {
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim));
  }
  const uint32_t arenas = Tunables::MallocArenaMax.Get();
  if (arenas == 0 || std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  return mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1 ? arenas : 0;
}

bool ProcessMemory::TakeTurn(std::atomic<int64_t>& lastMs, uint32_t everyMs) {
  if (everyMs == 0) return false;
  const int64_t now = IdleGate::NowNs() / 1000000;
  int64_t last = lastMs.load(std::memory_order_relaxed);
  // One caller per interval wins the exchange; the others go on at once.
  return now - last >= static_cast<int64_t>(everyMs) &&
         lastMs.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

std::size_t ProcessMemory::ReleaseIdleFrames() {
  if (!TakeTurn(lastFrameReleaseMs, Tunables::FrameIdleReleaseMilli.Get())) return 0;
  return TapFrame::Pool().ReleaseUnused();
}

bool ProcessMemory::ReleaseFree() {
  if (!TakeTurn(lastTrimMs, Tunables::MallocTrimMilli.Get())) return false;
  // Frame blocks that stayed idle since the last trim go first, so that the trim finds them.
  TapFrame::Pool().ReleaseUnused();
  malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace skiffen
