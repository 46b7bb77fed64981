// skiffen::IdleGate: tells a stage of the data path whether it has been quiet for a while,
// so that a lone packet may skip the hand-off to the stage's thread while a flow's packets
// keep the pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace skiffen {

class IdleGate {
 public:
  // Monotonic nanoseconds, the same clock in every process of the machine.
  static int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Notes a packet; true when the previous one came at least `idleMicros` before it (always
  // for 0). The clock is read only when idleMicros is above 0 or `stamp` asks for the time
  // (LastNs). Any thread may call it.
  bool Arrive(uint32_t idleMicros, bool stamp = false) noexcept {
    if (idleMicros == 0 && !stamp) return true;
    const int64_t now = NowNs();
    const int64_t previous = last.exchange(now, std::memory_order_relaxed);
    return idleMicros == 0 || now - previous >= static_cast<int64_t>(idleMicros) * 1000;
  }

  // When the last packet that read the clock came (0: none yet).
  int64_t LastNs() const noexcept { return last.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> last{0};
};

}  // namespace skiffen
