#include "linkmanager/request_cache.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "linkmanager/link.h"
#include "runtime/clock.h"

namespace core {

std::size_t RequestCache::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::string>()(key.address);
  hash ^= std::hash<std::int32_t>()(key.transportId) + 0x9e3779b9 + (hash << 6) + (hash >> 2);
  hash ^= std::hash<std::int32_t>()(key.port) + 0x9e3779b9 + (hash << 6) + (hash >> 2);
  return hash;
}

RequestCache::RequestCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return steadyMs(); })) {}

std::string RequestCache::targetAddress(const Link& link) {
  return link.remoteIpv4.empty() ? link.remoteIpv6 : link.remoteIpv4;
}

double RequestCache::ageSeconds(std::int64_t madeMs) const {
  return static_cast<double>(clock_() - madeMs) / 1000.0;
}

void RequestCache::add(const Link& link, std::int32_t transportId, std::int32_t port) {
  Key key{targetAddress(link), transportId, port};
  if (entries_.size() >= kMaxEntries && entries_.count(key) == 0) {
    // The refusal that ends first goes; a rare scan, only while the cache is full.
    const auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(oldest);
    if (const auto held = evictions_.pass("full")) {
      spdlog::info(
          "LinkManager: {} refused link targets held: the oldest is given up ({} more since the "
          "last line)",
          kMaxEntries, *held);
    }
  }
  entries_.emplace(std::move(key), clock_());
}

bool RequestCache::isRefused(const std::string& address, std::int32_t transportId,
                             std::int32_t port, double lifetimeSeconds) {
  const auto it = entries_.find(Key{address, transportId, port});
  if (it == entries_.end()) return false;
  if (ageSeconds(it->second) < lifetimeSeconds) return true;
  entries_.erase(it);
  return false;
}

void RequestCache::remove(const std::string& address, std::int32_t transportId, std::int32_t port) {
  entries_.erase(Key{address, transportId, port});
}

void RequestCache::purge(double lifetimeSeconds) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ageSeconds(it->second) > lifetimeSeconds) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace core
