#include "engine/route_request_gate.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine/lowest_eighth.h"
#include "runtime/clock.h"

namespace skiffen {

RouteRequestGate::RouteRequestGate(Clock clock) : clock(std::move(clock)) {}

int64_t RouteRequestGate::SteadyMs() { return core::steadyMs(); }

const char* RouteRequestGate::Name(Standing standing) {
  switch (standing) {
    case Standing::kPeer:
      return "peer";
    case Standing::kNamed:
      return "named";
    case Standing::kReturning:
      return "returning";
    case Standing::kNew:
      break;
  }
  return "new";
}

RouteRequestGate::Key RouteRequestGate::MakeKey(const uint8_t* destination, size_t length) {
  Key key{};
  length = std::min<size_t>(length, key.size() - 1);
  key[0] = static_cast<uint8_t>(length);
  std::memcpy(key.data() + 1, destination, length);
  return key;
}

bool RouteRequestGate::Take(TokenBucket& bucket, int64_t now, const Limits& limits) {
  if (limits.perSecond == 0) return true;
  return bucket.Take(now, std::max<uint32_t>(1, limits.burst),
                     static_cast<double>(limits.perSecond) / 1000.0);
}

RouteRequestGate::Entry& RouteRequestGate::Find(const Key& key) {
  auto it = others.find(key);
  if (it != others.end()) return it->second;
  // Full: the fresh destination first seen longest ago goes; places of entries kept or
  // made again since are passed over.
  while (freshCount >= kMemory && !othersOrder.empty()) {
    const auto [oldest, serial] = othersOrder.front();
    othersOrder.pop_front();
    auto old = others.find(oldest);
    if (old == others.end() || old->second.kept || old->second.serial != serial) continue;
    others.erase(old);
    --freshCount;
  }
  // Places passed over pile up only while the fresh table has room: dropped now and then.
  if (othersOrder.size() >= 2 * kMemory) {
    std::deque<std::pair<Key, uint64_t>> live;
    for (const auto& place : othersOrder) {
      auto entry = others.find(place.first);
      if (entry != others.end() && !entry->second.kept && entry->second.serial == place.second) {
        live.push_back(place);
      }
    }
    othersOrder.swap(live);
  }
  Entry& entry = others[key];
  entry.serial = ++serials;
  othersOrder.emplace_back(key, entry.serial);
  ++freshCount;
  return entry;
}

void RouteRequestGate::Keep(const Key& key, Entry& entry) {
  if (keptCount >= kReturningMemory) {
    // The eighth of the kept destinations that sent last longest ago goes (not this one).
    keptCount -= EraseLowestEighth(others, [&key](const auto& e) -> std::optional<int64_t> {
      if (!e.second.kept || e.first == key) return std::nullopt;
      return e.second.lastSeen;
    });
  }
  entry.kept = true;
  --freshCount;
  ++keptCount;
}

bool RouteRequestGate::Named(const Key& key, int64_t now) {
  if (devices.contains(key)) return true;
  auto it = named.find(key);
  if (it == named.end()) return false;
  if (it->second > now) return true;
  named.erase(it);
  return false;
}

RouteRequestGate::Decision RouteRequestGate::Admit(const uint8_t* destination, size_t length,
                                                   const Limits& limits) {
  const Key key = MakeKey(destination, length);
  const int64_t now = clock();
  const auto interval = static_cast<int64_t>(limits.intervalMs);
  core::MutexLock lock(mutex);
  if (auto peer = peers.find(key); peer != peers.end()) {
    if (peer->second >= 0 && now - peer->second < interval) {
      return {Verdict::kWait, Standing::kPeer};
    }
    if (!Take(peerBucket, now, limits)) return {Verdict::kOverBound, Standing::kPeer};
    peer->second = now;
    return {Verdict::kAsk, Standing::kPeer};
  }
  const bool isNamed = Named(key, now);
  Entry& entry = Find(key);
  entry.lastSeen = now;
  if (entry.lastAsked >= 0) {
    // Asked for before and still without a link: the controller did not name a peer there,
    // or the peer does not answer. Each further request waits twice as long.
    const uint32_t doublings = std::min(entry.asks - 1, kMostDoublings);
    if (now - entry.lastAsked < (interval << doublings)) {
      return {Verdict::kWait, isNamed ? Standing::kNamed : Standing::kNew};
    }
  }
  // Held back before and sending again a while later, never asked for: likely a program that
  // waits for an answer from a device that is there, not one packet of a sweep.
  const bool returning =
      entry.asks == 0 && entry.heldSince >= 0 && now - entry.heldSince >= kReturnAfterMs;
  if ((returning || isNamed) && !entry.kept) Keep(key, entry);
  const Standing standing = isNamed     ? Standing::kNamed
                            : returning ? Standing::kReturning
                                        : Standing::kNew;
  const bool taken = (isNamed && Take(namedBucket, now, limits)) ||
                     ((isNamed || returning) && Take(returningBucket, now, limits)) ||
                     Take(newBucket, now, limits);
  if (!taken) {
    if (entry.heldSince < 0) entry.heldSince = now;
    return {Verdict::kOverBound, standing};
  }
  entry.lastAsked = now;
  entry.heldSince = -1;
  ++entry.asks;
  return {Verdict::kAsk, standing};
}

void RouteRequestGate::NoteNamed(const uint8_t* destination, size_t length, int64_t forMs) {
  const Key key = MakeKey(destination, length);
  const int64_t now = clock();
  core::MutexLock lock(mutex);
  if (named.size() >= kNamedMemory && !named.contains(key)) {
    // Names run out first; then the eighth that would run out soonest.
    absl::erase_if(named, [now](const auto& entry) { return entry.second <= now; });
    if (named.size() >= kNamedMemory) {
      EraseLowestEighth(named,
                        [](const auto& entry) { return std::optional<int64_t>(entry.second); });
    }
  }
  int64_t& until = named[key];
  until = std::max(until, now + forMs);
}

size_t RouteRequestGate::NameDevices(const std::vector<std::vector<uint8_t>>& destinations) {
  absl::flat_hash_set<Key> listed;
  listed.reserve(std::min(destinations.size(), kDeviceMemory));
  for (const auto& destination : destinations) {
    if (listed.size() >= kDeviceMemory) break;
    if (destination.size() != 4 && destination.size() != 16) continue;
    listed.insert(MakeKey(destination.data(), destination.size()));
  }
  const size_t count = listed.size();
  core::MutexLock lock(mutex);
  devices.swap(listed);
  return count;
}

void RouteRequestGate::Release(const uint8_t* destination, size_t length) {
  const Key key = MakeKey(destination, length);
  core::MutexLock lock(mutex);
  if (auto it = others.find(key); it != others.end()) {
    // Its place stays where it was: a fresh or kept entry starts over as it is.
    const Entry old = it->second;
    it->second = Entry{};
    it->second.kept = old.kept;
    it->second.serial = old.serial;
  }
  if (peers.size() >= kPeerMemory && peers.find(key) == peers.end()) {
    peers.erase(std::min_element(peers.begin(), peers.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  peers[key] = -1;
}

}  // namespace skiffen
