#include "engine/route_request_gate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/clock.h"

namespace skiffen {

RouteRequestGate::RouteRequestGate(Clock clock) : clock(std::move(clock)) {}

int64_t RouteRequestGate::SteadyMs() { return core::steadyMs(); }

const char* RouteRequestGate::Name(Standing standing) {
  switch (standing) {
    case Standing::kPeer:
      return "peer";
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

bool RouteRequestGate::Bucket::Take(int64_t now, const Limits& limits) {
  if (limits.perSecond == 0) return true;
  const double burst = std::max<uint32_t>(1, limits.burst);
  if (tokens < 0) {
    tokens = burst;
  } else {
    tokens = std::min(burst, tokens + static_cast<double>(now - refilledAt) *
                                          static_cast<double>(limits.perSecond) / 1000.0);
  }
  refilledAt = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

RouteRequestGate::Entry& RouteRequestGate::Find(const Key& key, bool* made) {
  auto it = others.find(key);
  *made = it == others.end();
  if (!*made) return it->second;
  // Full: the destination first seen longest ago goes. Entries are never erased otherwise,
  // so the order holds each key of the table once.
  while (others.size() >= kMemory && !othersOrder.empty()) {
    others.erase(othersOrder.front());
    othersOrder.pop_front();
  }
  othersOrder.push_back(key);
  return others[key];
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
    if (!peerBucket.Take(now, limits)) return {Verdict::kOverBound, Standing::kPeer};
    peer->second = now;
    return {Verdict::kAsk, Standing::kPeer};
  }
  bool made = false;
  Entry& entry = Find(key, &made);
  if (entry.lastAsked >= 0) {
    // Asked for before and still without a link: the controller did not name a peer there,
    // or the peer does not answer. Each further request waits twice as long.
    const uint32_t doublings = std::min(entry.asks - 1, kMostDoublings);
    if (now - entry.lastAsked < (interval << doublings)) return {Verdict::kWait, Standing::kNew};
  }
  // Held back before and sending again a while later, never asked for: likely a program that
  // waits for an answer from a device that is there, not one packet of a sweep.
  const bool returning =
      entry.asks == 0 && entry.heldSince >= 0 && now - entry.heldSince >= kReturnAfterMs;
  const Standing standing = returning ? Standing::kReturning : Standing::kNew;
  const bool taken =
      (returning && returningBucket.Take(now, limits)) || newBucket.Take(now, limits);
  if (!taken) {
    if (entry.heldSince < 0) entry.heldSince = now;
    return {Verdict::kOverBound, standing};
  }
  entry.lastAsked = now;
  entry.heldSince = -1;
  ++entry.asks;
  return {Verdict::kAsk, standing};
}

void RouteRequestGate::Release(const uint8_t* destination, size_t length) {
  const Key key = MakeKey(destination, length);
  core::MutexLock lock(mutex);
  if (auto it = others.find(key); it != others.end()) it->second = Entry{};
  if (peers.size() >= kPeerMemory && peers.find(key) == peers.end()) {
    peers.erase(std::min_element(peers.begin(), peers.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  peers[key] = -1;
}

}  // namespace skiffen
