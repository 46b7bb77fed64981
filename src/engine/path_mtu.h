// skiffen::PmtuSearch: one link bundle's path-MTU search — a bisection between a safe size
// and 9000 bytes driven by probe frames and their replies — and the tunnel-wide choice of the
// adapter MTU from the bundles' results.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace skiffen {

struct PmtuProbe {
  uint64_t id = 0;         // the probe size
  uint32_t linkIndex = 0;  // kind index of the active link
  uint32_t frameSize = 0;  // the probe size
};

class PmtuSearch {
 public:
  static constexpr uint16_t kUpper = 9000;

  // Starts a search from (safe, 9000).
  void Start(uint16_t safeMtu);
  // Ends the search; the result is kept when it converged.
  void Finish(uint16_t header);
  // Next round's probes (`retries` copies of one size); empty when converged or idle.
  std::vector<PmtuProbe> NextProbes(uint32_t linkIndex, uint16_t retries);
  // A probe reply for `size`. Only sizes probed in this search count: a reply for a size
  // never sent (a forged or stale frame) is ignored. True when taken.
  bool OnReply(uint64_t size);
  // The converged size (low end), or nullopt while searching or idle.
  std::optional<uint16_t> Converged() const;
  bool searching() const;
  uint16_t low() const;
  uint16_t high() const;
  // The bundle's path MTU from the last finished search; 0 before.
  uint16_t pmtu() const;

 private:
  mutable std::mutex mutex_;
  bool searching_ = false;
  uint16_t low_ = 0;
  uint16_t high_ = kUpper;
  uint16_t probe_ = 0;
  uint16_t pmtu_ = 0;
  std::set<uint16_t> probed_;
};

// The adapter MTU after a run: the largest converged size less `header`, never above the
// tunnel's configured MTU; the configured MTU when no bundle converged above the safe size (a
// search that ends at the safe size found nothing). Peers with narrower paths are served by
// answers to their too-large packets (peer_mtu.h), not by the adapter MTU.
uint16_t AdapterMtu(const std::vector<uint16_t>& convergedSizes, uint16_t safeMtu, uint16_t header,
                    uint16_t configuredMtu);

// The thread of a tunnel's path-MTU discovery and its waits: started by the first request,
// woken by later ones, and stopped (every wait woken, the thread joined) by Stop or with the
// object.
class PmtuWorker {
 public:
  PmtuWorker() = default;
  ~PmtuWorker() { Stop(); }
  PmtuWorker(const PmtuWorker&) = delete;
  PmtuWorker& operator=(const PmtuWorker&) = delete;

  // Starts `body` on the thread unless it runs already or the worker is stopped.
  void StartOnce(const std::function<void()>& body);
  // A run is wanted: the flag stays set until taken, and an idle wait ends.
  void Request();
  bool Requested() const { return requested.load(); }
  void TakeRequest() { requested = false; }
  // Waits until `timeout` has passed, a request comes or the worker stops.
  void WaitIdle(std::chrono::milliseconds timeout);
  // Waits until `timeout` has passed or the worker stops.
  void WaitRound(std::chrono::milliseconds timeout);
  bool Stopping() const { return stopping.load(); }
  void Stop();

 private:
  std::mutex mutex;  // guards wakeups and thread; never held while a run works
  std::condition_variable wake;
  uint64_t wakeups = 0;
  std::atomic<bool> requested{false};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace skiffen
