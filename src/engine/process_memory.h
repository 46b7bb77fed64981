// skiffen::ProcessMemory: the process's heap settings. glibc gives each thread that allocates
// a malloc arena of its own (up to 8 per core) and keeps what every arena held at its busiest;
// with a decrypt thread started now and then for each of hundreds of links, that kept memory
// is most of what a link costs. The process can cap its arenas at start, and give free heap
// memory back to the system when a thread that held some for a burst ends (both off by
// default: each costs a busy link's pings milliseconds; see their tunables). All of it is
// about glibc's malloc: the service and the engine harness take jemalloc instead unless they
// are built with ORVANE_MALLOC=system (cmake/allocator.cmake), and then these calls change
// nothing that the process uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace skiffen {

class ProcessMemory {
 public:
  // Caps the malloc arenas at tunable MallocArenaMax and fixes the size from which blocks
  // get pages of their own at MallocMmapThreshold (their built-in defaults: the process has
  // not read any request yet). Call first thing in main, before any thread exists: glibc
  // fixes its arena limit when the second arena is made. The heap's top is given back on a
  // free only beyond MallocTrimThreshold. Each is left to glibc when its tunable is 0 or the
  // environment sets it (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_).
  // Returns the arena cap set, 0 for none.
  static uint32_t LimitArenas();

  // Gives free heap memory back to the system (malloc_trim), with the frame blocks that
  // stayed idle since the previous time (FramePool::ReleaseUnused), unless another call did
  // within tunable MallocTrimMilli (0: never). Any thread may call it; true when it trimmed.
  static bool ReleaseFree();

  // Frees the frame blocks that nobody took since the previous time (FramePool::ReleaseUnused),
  // at most once in tunable FrameIdleReleaseMilli for the whole process (0: never), whatever
  // the allocator: after a burst of traffic the pool keeps up to its capacity of blocks (some
  // 9 MiB), which a service that carries a burst now and then would otherwise hold for good.
  // Any thread may call it; returns the blocks freed.
  static std::size_t ReleaseIdleFrames();

  // Times ReleaseFree trimmed so far.
  static uint64_t Trims() { return trims.load(std::memory_order_relaxed); }

 private:
  // True for the one caller that finds everyMs passed since lastMs (which it sets to now);
  // false for everyone else, and always when everyMs is 0.
  static bool TakeTurn(std::atomic<int64_t>& lastMs, uint32_t everyMs);

  static inline std::atomic<int64_t> lastTrimMs{INT64_MIN / 2};
  static inline std::atomic<uint64_t> trims{0};
  static inline std::atomic<int64_t> lastFrameReleaseMs{INT64_MIN / 2};
};

}  // namespace skiffen
