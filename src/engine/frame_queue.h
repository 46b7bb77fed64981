// skiffen::FrameQueue: a bounded FIFO of owned frames in a ring that is allocated once, so
// queueing and taking frames never allocates. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/tap_frame.h"

namespace skiffen {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}

  // Takes the frame when there is room; when full, returns false and leaves it with the
  // caller.
  bool Push(std::unique_ptr<TapFrame>& frame) {
    if (count_ == slots_.size()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(frame);
    ++count_;
    return true;
  }

  // The oldest frame, or null when the queue is empty.
  std::unique_ptr<TapFrame> Pop() {
    if (count_ == 0) return nullptr;
    std::unique_ptr<TapFrame> frame = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return frame;
  }

  void Clear() {
    while (count_ > 0) Pop();
  }

  std::size_t Size() const { return count_; }
  std::size_t Capacity() const { return slots_.size(); }
  bool Empty() const { return count_ == 0; }

 private:
  std::vector<std::unique_ptr<TapFrame>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace skiffen
