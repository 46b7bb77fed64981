// How far the fuzz inputs get: a target calls fuzzprogress::parsed() when an input passed its
// first parse (a message that decodes, a record whose header is ours, ...). The replay driver
// reports the share of such inputs per target and fails a target whose share is near zero:
// inputs that never pass the first check test nothing behind it. The libFuzzer build ignores
// the count.
#pragma once

#include <cstddef>

namespace fuzzprogress {

inline std::size_t& parsedCount() {
  static std::size_t count = 0;
  return count;
}

inline void parsed() { ++parsedCount(); }

}  // namespace fuzzprogress
