#include "engine/path_mtu.h"

#include <algorithm>

namespace skiffen {

void PmtuSearch::Start(uint16_t safeMtu) {
  std::lock_guard<std::mutex> lock(mutex_);
  low_ = safeMtu;
  high_ = kUpper;
  probe_ = 0;
  probed_.clear();
  searching_ = true;
}

void PmtuSearch::Finish(uint16_t header) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (searching_ && low_ != 0 && low_ + 1 >= high_ && low_ > header) {
    pmtu_ = static_cast<uint16_t>(low_ - header);
  }
  searching_ = false;
}

std::vector<PmtuProbe> PmtuSearch::NextProbes(uint32_t linkIndex, uint16_t retries) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!searching_ || !(low_ + 1 < high_ || low_ == 0)) return {};
  uint16_t size = high_;
  if (probe_ != 0) {
    if (probe_ != low_) high_ = probe_;  // the last size got no reply
    size = static_cast<uint16_t>((uint32_t{low_} + high_) / 2);
  }
  probe_ = size;
  probed_.insert(size);
  return std::vector<PmtuProbe>(retries, PmtuProbe{size, linkIndex, size});
}

bool PmtuSearch::OnReply(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!searching_ || size > kUpper || probed_.count(static_cast<uint16_t>(size)) == 0) {
    return false;
  }
  low_ = std::max<uint16_t>(low_, static_cast<uint16_t>(size));
  return true;
}

std::optional<uint16_t> PmtuSearch::Converged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (searching_ && low_ != 0 && low_ + 1 >= high_) return low_;
  return std::nullopt;
}

bool PmtuSearch::searching() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return searching_;
}
uint16_t PmtuSearch::low() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return low_;
}
uint16_t PmtuSearch::high() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return high_;
}
uint16_t PmtuSearch::pmtu() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pmtu_;
}

uint16_t AdapterMtu(const std::vector<uint16_t>& convergedSizes, uint16_t safeMtu, uint16_t header,
                    uint16_t configuredMtu) {
  // The widest path: a narrower peer's packets are made smaller one by one (the device is
  // told that peer's MTU when a packet does not fit), not everyone's.
  uint16_t best = 0;
  for (const uint16_t size : convergedSizes) {
    if (size > safeMtu && size > header) best = std::max(best, size);
  }
  if (best == 0) return configuredMtu;
  // The path may carry more than the tunnel was configured for; the adapter never does.
  return std::min<uint16_t>(static_cast<uint16_t>(best - header), configuredMtu);
}

void PmtuWorker::StartOnce(const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(mutex);
  if (thread.joinable() || stopping) return;
  thread = std::thread(body);
}

void PmtuWorker::Request() {
  requested = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++wakeups;
  }
  wake.notify_all();
}

void PmtuWorker::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  const uint64_t seen = wakeups;
  wake.wait_for(lock, timeout, [&] { return stopping || wakeups != seen; });
}

void PmtuWorker::WaitRound(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_for(lock, timeout, [&] { return stopping.load(); });
}

void PmtuWorker::Stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    running = std::move(thread);
  }
  wake.notify_all();
  if (running.joinable()) {
    if (running.get_id() == std::this_thread::get_id()) {
      running.detach();  // stopped from its own run: it ends on its next look at the flag
    } else {
      running.join();
    }
  }
}

}  // namespace skiffen
