#include "engine/frame_pool.h"

#include <new>

namespace skiffen {

FramePool::FramePool(std::size_t blockSize, std::size_t capacity)
    : blockSize_(blockSize), capacity_(capacity) {
  // Reserved once so that Release never allocates while it holds the lock.
  free_.reserve(capacity_);
}

FramePool::~FramePool() {
  for (void* block : free_) ::operator delete(block);
}

void* FramePool::Allocate(std::size_t size) {
  if (size == blockSize_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      void* block = free_.back();
      free_.pop_back();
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
  if (size == blockSize_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < capacity_) {
      free_.push_back(block);
      return;
    }
  }
  ::operator delete(block);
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
    free_.reserve(capacity_);
  }
  for (void* block : surplus) ::operator delete(block);
}

FramePool::Stats FramePool::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Stats{fresh_.load(std::memory_order_relaxed), reused_.load(std::memory_order_relaxed),
               free_.size()};
}

}  // namespace skiffen
