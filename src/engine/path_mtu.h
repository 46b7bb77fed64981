// skiffen::PmtuSearch: one link bundle's path-MTU search — a bisection between a safe size
// and 9000 bytes driven by probe frames and their replies — and the tunnel-wide choice of the
// adapter MTU from the bundles' results.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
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

// The adapter MTU after a run: the smallest converged size less `header`; the fallback
// (the tunnel's configured MTU) when no bundle converged or the search ended at the safe size.
uint16_t AdapterMtu(const std::vector<uint16_t>& convergedSizes, uint16_t safeMtu, uint16_t header,
                    uint16_t configuredMtu);

}  // namespace skiffen
