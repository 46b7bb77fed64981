// Process-wide free list of frame-sized memory blocks: frames are recycled through it, so
// moving packets through the engine allocates no heap memory once the list has warmed up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace skiffen {

class FramePool {
 public:
  // Blocks kept for reuse by default: about 9 MiB of 9 KiB frames.
  static constexpr std::size_t kDefaultCapacity = 1024;

  struct Stats {
    std::uint64_t fresh;   // blocks taken from the heap
    std::uint64_t freed;   // blocks given back to the heap
    std::uint64_t reused;  // blocks handed out again (a thread adds its own now and then)
    std::size_t idle;      // blocks waiting in the free list now (not in threads' hands)
  };

  // Blocks each thread keeps at hand at most (threadCaches pools), and how many move between
  // a thread's hand and the shared list at once.
  static constexpr std::size_t kThreadCacheSize = 32;
  static constexpr std::size_t kThreadCacheBatch = 16;

  // threadCaches: each thread keeps a few blocks of its own, so that the shared list's lock
  // is taken once per kThreadCacheBatch blocks instead of once per block (frames are made on
  // one thread and freed on another, many thousand times a second). A thread that takes
  // blocks keeps up to kThreadCacheSize; one that only gives blocks back (it frees what other
  // threads made) has no use for them and hands each batch back as it fills, so it holds
  // fewer than kThreadCacheBatch. After ReleaseUnused, a thread that took no block between the
  // two latest calls hands its whole cache back the next time it uses the pool. A thread's blocks
  // also go back to the list when it ends, so such a pool must outlive every thread that
  // used it.
  FramePool(std::size_t blockSize, std::size_t capacity = kDefaultCapacity,
            bool threadCaches = false);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A block of at least `size` bytes; sizes other than the pool's block size bypass the
  // list. Throws std::bad_alloc like operator new.
  void* Allocate(std::size_t size);
  // Gives back a block from Allocate with the same size; beyond the capacity it is freed.
  void Release(void* block, std::size_t size) noexcept;

  // Changes how many idle blocks are kept; surplus idle blocks are freed at once.
  void SetCapacity(std::size_t capacity);
  // Frees the idle blocks that nobody took since the previous call (the fewest the list held
  // meanwhile): what a quiet process keeps for nothing goes back to the heap, while blocks a
  // flow keeps taking stay. Also starts a new interval for the threads' caches (see
  // threadCaches). Returns how many were freed.
  std::size_t ReleaseUnused();
  Stats GetStats() const;

 private:
  struct ThreadCache;
  // This thread's cache when it serves this pool, else null. A thread serves the first
  // caching pool it uses (`bind`: this use counts).
  ThreadCache* CacheOfThisThread(bool bind) const;
  // Moves up to `count` blocks from the list into `out`; returns how many.
  std::size_t TakeBlocks(void** out, std::size_t count);
  // Puts `count` blocks back on the list, freeing those beyond the capacity.
  void GiveBlocks(void* const* blocks, std::size_t count) noexcept;
  // The first use of a thread's cache after ReleaseUnused: a cache whose thread took no block
  // in the interval that ended goes back to the list whole.
  void StartInterval(ThreadCache& cache, std::uint32_t interval) noexcept;

  const std::size_t blockSize_;
  const bool threadCaches_;
  mutable std::mutex mutex_;  // guards free_, capacity_, lowWater_ and freed_
  std::vector<void*> free_;
  std::size_t capacity_;
  std::size_t lowWater_ = 0;  // the fewest idle blocks since the last ReleaseUnused
  std::uint64_t freed_ = 0;
  std::atomic<std::uint64_t> fresh_{0};
  mutable std::atomic<std::uint64_t> reused_{0};
  // ReleaseUnused's calls so far. Every cached Allocate and Release reads it: on a cache line
  // of its own (the last member; the object's size is rounded up to its alignment), which only
  // ReleaseUnused writes, so that the counters' writes do not evict it.
  alignas(64) std::atomic<std::uint32_t> interval_{0};
};

}  // namespace skiffen
