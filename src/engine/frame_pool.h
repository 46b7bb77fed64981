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
    std::uint64_t reused;  // blocks handed out again from the free list
    std::size_t idle;      // blocks waiting in the free list now
  };

  FramePool(std::size_t blockSize, std::size_t capacity = kDefaultCapacity);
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
  Stats GetStats() const;

 private:
  const std::size_t blockSize_;
  mutable std::mutex mutex_;  // guards free_ and capacity_
  std::vector<void*> free_;
  std::size_t capacity_;
  std::atomic<std::uint64_t> fresh_{0};
  std::atomic<std::uint64_t> reused_{0};
};

}  // namespace skiffen
