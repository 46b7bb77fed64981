// core::RequestCache: remembers for a while which link targets (address, transport, port) the
// controller refused or whose peer could not be reached, so they are not asked for again at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "runtime/log_throttle.h"

namespace core {

class Link;

class RequestCache {
 public:
  // Milliseconds of the monotonic clock (core::steadyMs unless a test gives another): a step of
  // the system time neither lengthens nor shortens a refusal.
  using Clock = std::function<std::int64_t()>;

  struct Key {
    std::string address;
    std::int32_t transportId;
    std::int32_t port;
    bool operator==(const Key& other) const {
      return address == other.address && transportId == other.transportId && port == other.port;
    }
  };

  // Targets held at most. A refusal lasts seconds, and each one costs a link attempt, so a
  // device holds a few dozen; the bound stops a controller that refuses every link (or peers
  // that are all gone) from making the cache grow with the traffic's targets.
  static constexpr std::size_t kMaxEntries = 4096;

  explicit RequestCache(Clock clock = nullptr);

  // The address a link's target is cached under: its remote IPv4 text, else its remote IPv6.
  static std::string targetAddress(const Link& link);

  // Inserts the link's target with the current time; an entry already there keeps its time.
  // Ages count from these times on the clock above. A full cache gives up its oldest entry.
  void add(const Link& link, std::int32_t transportId, std::int32_t port);
  // True while an entry exists and is younger than lifetime seconds; an older one is removed.
  bool isRefused(const std::string& address, std::int32_t transportId, std::int32_t port,
                 double lifetimeSeconds);
  void remove(const std::string& address, std::int32_t transportId, std::int32_t port);
  // Removes every entry older than lifetime seconds; purge(-1) empties the cache.
  void purge(double lifetimeSeconds);
  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  double ageSeconds(std::int64_t madeMs) const;

  Clock clock_;
  std::unordered_map<Key, std::int64_t, KeyHash> entries_;
  LogThrottle evictions_{std::chrono::minutes(1)};
};

}  // namespace core
