#include "engine/frame_pool.h"

#include <algorithm>
#include <new>

namespace skiffen {

struct FramePool::ThreadCache {
  // Reuses counted here and added to the pool's count now and then: an atomic add to a line
  // that every thread writes costs more than the rest of a cached Allocate.
  static constexpr std::uint64_t kReusesPerAdd = 64;
  FramePool* pool = nullptr;
  // Set once the thread's end gave the blocks back: frames freed later on this thread (by
  // destructors that run after this one) go straight to the shared list.
  bool retired = false;
  // The pool's interval (its count of ReleaseUnused calls) this thread last saw, and the last
  // interval in which it took a block.
  std::uint32_t interval = 0;
  std::uint32_t tookIn = 0;
  std::size_t count = 0;
  std::uint64_t reused = 0;
  void* blocks[kThreadCacheSize];
  // Called first by every cached Allocate and Release.
  void Touch() {
    const std::uint32_t now = pool->interval_.load(std::memory_order_relaxed);
    if (now != interval) pool->StartInterval(*this, now);
  }
  // Whether the thread took a block in this interval or the one before: a thread that did not
  // only frees blocks, and keeps none of them beyond a batch.
  bool Takes() const { return interval - tookIn <= 1; }
  void NoteReuse() {
    if (++reused == kReusesPerAdd) {
      pool->reused_.fetch_add(reused, std::memory_order_relaxed);
      reused = 0;
    }
  }
  ~ThreadCache() {
    retired = true;
    if (pool == nullptr) return;
    pool->reused_.fetch_add(reused, std::memory_order_relaxed);
    pool->GiveBlocks(blocks, count);
    count = 0;
    reused = 0;
    pool = nullptr;
  }
};

FramePool::FramePool(std::size_t blockSize, std::size_t capacity, bool threadCaches)
    : blockSize_(blockSize), threadCaches_(threadCaches), capacity_(capacity) {
  // Reserved once so that Release never allocates while it holds the lock.
  free_.reserve(capacity_);
}

FramePool::~FramePool() {
  for (void* block : free_) ::operator delete(block);
}

FramePool::ThreadCache* FramePool::CacheOfThisThread(bool bind) const {
  if (!threadCaches_) return nullptr;
  thread_local ThreadCache cache;
  if (cache.retired) return nullptr;
  if (cache.pool == nullptr && bind) {
    cache.pool = const_cast<FramePool*>(this);
    cache.interval = interval_.load(std::memory_order_relaxed);
    cache.tookIn = cache.interval - 2;  // has taken nothing yet
  }
  return cache.pool == this ? &cache : nullptr;
}

void FramePool::StartInterval(ThreadCache& cache, std::uint32_t interval) noexcept {
  cache.interval = interval;
  if (!cache.Takes() && cache.count > 0) {
    GiveBlocks(cache.blocks, cache.count);
    cache.count = 0;
  }
}

std::size_t FramePool::TakeBlocks(void** out, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t taken = 0;
  while (taken < count && !free_.empty()) {
    out[taken++] = free_.back();
    free_.pop_back();
  }
  lowWater_ = std::min(lowWater_, free_.size());
  return taken;
}

void FramePool::GiveBlocks(void* const* blocks, std::size_t count) noexcept {
  std::size_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (kept < count && free_.size() < capacity_) free_.push_back(blocks[kept++]);
    freed_ += count - kept;
  }
  for (std::size_t i = kept; i < count; ++i) ::operator delete(blocks[i]);
}

void* FramePool::Allocate(std::size_t size) {
  if (size == blockSize_) {
    void* block = nullptr;
    if (ThreadCache* cache = CacheOfThisThread(true)) {
      cache->Touch();
      cache->tookIn = cache->interval;
      if (cache->count == 0) cache->count = TakeBlocks(cache->blocks, kThreadCacheBatch);
      if (cache->count > 0) {
        cache->NoteReuse();
        return cache->blocks[--cache->count];
      }
    } else if (TakeBlocks(&block, 1) == 1) {
      reused_.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
  }
  void* block = ::operator new(size);
  fresh_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void FramePool::Release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size != blockSize_) {
    ::operator delete(block);
    return;
  }
  if (ThreadCache* cache = CacheOfThisThread(true)) {
    cache->Touch();
    if (!cache->Takes() && cache->count >= kThreadCacheBatch) {
      // The thread takes no blocks: they would only wait here.
      GiveBlocks(cache->blocks, cache->count);
      cache->count = 0;
    } else if (cache->count == kThreadCacheSize) {
      // The oldest half goes back to the list; the newest, warm in this CPU's cache, stays.
      GiveBlocks(cache->blocks, kThreadCacheBatch);
      std::copy(cache->blocks + kThreadCacheBatch, cache->blocks + kThreadCacheSize, cache->blocks);
      cache->count -= kThreadCacheBatch;
    }
    cache->blocks[cache->count++] = block;
    return;
  }
  GiveBlocks(&block, 1);
}

void FramePool::SetCapacity(std::size_t capacity) {
  std::vector<void*> surplus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
    while (free_.size() > capacity_) {
      surplus.push_back(free_.back());
      free_.pop_back();
    }
    freed_ += surplus.size();
    lowWater_ = std::min(lowWater_, free_.size());
    free_.reserve(capacity_);
  }
  for (void* block : surplus) ::operator delete(block);
}

std::size_t FramePool::ReleaseUnused() {
  std::vector<void*> unused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = std::min(lowWater_, free_.size());
    // The oldest idle blocks (the bottom of the list) go; the recently given back stay warm.
    unused.assign(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(count));
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(count));
    lowWater_ = free_.size();
    freed_ += count;
  }
  interval_.fetch_add(1, std::memory_order_relaxed);
  for (void* block : unused) ::operator delete(block);
  return unused.size();
}

FramePool::Stats FramePool::GetStats() const {
  // The calling thread's own reuses are counted in full; other threads' within a batch.
  if (ThreadCache* cache = CacheOfThisThread(false)) {
    reused_.fetch_add(cache->reused, std::memory_order_relaxed);
    cache->reused = 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return Stats{fresh_.load(std::memory_order_relaxed), freed_,
               reused_.load(std::memory_order_relaxed), free_.size()};
}

}  // namespace skiffen
