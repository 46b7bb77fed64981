// Clean-up of network lists: duplicates removed, host bits cleared, sorted, and a block
// whose deeper levels are filled by listed sub-blocks reported once with its lengths.
#pragma once

#include <vector>

#include "runtime/address_utils.h"

namespace core {

class NetworkListUtils {
 public:
  NetworkListUtils() = delete;

  // Valid entries come out merged and sorted by address (shorter prefix first); invalid
  // entries, and valid ones whose address or length cannot be used (logged), follow
  // unchanged in input order.
  static std::vector<Cidr> CleanupIPRange(const std::vector<Cidr>& networks);
};

}  // namespace core
