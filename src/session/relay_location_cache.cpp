/*
 * Keeps entries in a list ordered by use, with an index from address to list iterator; both change
 * together so that they hold the same addresses.
 */
#include "session/relay_location_cache.h"

namespace core {

RelayLocationCache::Lookup RelayLocationCache::lookup(const std::string& address,
                                                      std::uint64_t nowMs, std::uint64_t maxAgeMs,
                                                      Json::Value& location) {
  auto found = index_.find(address);
  if (found == index_.end()) return Lookup::Missing;
  // Splicing moves the node without invalidating the iterator kept in index_.
  entries_.splice(entries_.begin(), entries_, found->second);
  const Entry& entry = *found->second;
  // A clock that went back gives age 0 rather than a huge one.
  const std::uint64_t age = nowMs >= entry.timeMs ? nowMs - entry.timeMs : 0;
  // The limit is exclusive: with maxAgeMs 1000, an entry stamped 5000 is valid at 5999 and dropped
  // at 6000.
  if (age < maxAgeMs) {
    location = entry.location;
    return Lookup::Valid;
  }
  entries_.erase(found->second);
  index_.erase(found);
  return Lookup::Aged;
}

void RelayLocationCache::put(const std::string& address, const Json::Value& location,
                             std::uint64_t timeMs) {
  auto found = index_.find(address);
  if (found != index_.end()) {
    entries_.erase(found->second);
    index_.erase(found);
  }
  entries_.push_front(Entry{address, location, timeMs});
  index_[address] = entries_.begin();
  while (!entries_.empty() && index_.size() > capacity_) {
    // The index entry goes first because its key is read from the list node. With capacity 0 even
    // the new entry is evicted.
    index_.erase(entries_.back().address);
    entries_.pop_back();
  }
}

void RelayLocationCache::clear() {
  entries_.clear();
  index_.clear();
}

}  // namespace core
