// skiffen::EraseLowestEighth: how bounded tables of the engine make room under a flood, an
// eighth at a time, so that each new entry costs a few steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace skiffen {

// Erases from `map` an eighth (at least one) of the entries `rank` ranks, the lowest first;
// rank(entry) → std::optional<int64_t>, nullopt for an entry that must stay. How many went.
template <typename Map, typename Rank>
size_t EraseLowestEighth(Map& map, const Rank& rank) {
  std::vector<int64_t> ranks;
  ranks.reserve(map.size());
  for (const auto& entry : map) {
    if (const std::optional<int64_t> r = rank(entry)) ranks.push_back(*r);
  }
  if (ranks.empty()) return 0;
  const size_t remove = std::max<size_t>(1, ranks.size() / 8);
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(remove - 1),
                   ranks.end());
  const int64_t cutoff = ranks[remove - 1];
  size_t left = remove;
  absl::erase_if(map, [&](const auto& entry) {
    if (left == 0) return false;
    const std::optional<int64_t> r = rank(entry);
    if (!r || *r > cutoff) return false;
    --left;
    return true;
  });
  return remove - left;
}

}  // namespace skiffen
