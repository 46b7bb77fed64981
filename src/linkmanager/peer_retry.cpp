#include "linkmanager/peer_retry.h"

#include <algorithm>
#include <cmath>

namespace core {

PeerRetry::PeerRetry(Clock steady, Clock wall, Random random)
    : steady_(std::move(steady)), wall_(std::move(wall)), random_(std::move(random)) {}

bool PeerRetry::due(const std::string& peer) const { return waitMs(peer) == 0; }

std::int64_t PeerRetry::waitMs(const std::string& peer) const {
  auto found = entries_.find(peer);
  if (found == entries_.end()) return 0;
  return std::max<std::int64_t>(0, found->second.nextMs - steady_());
}

PeerRetry::Entry& PeerRetry::countFailure(const std::string& peer, std::int64_t now) {
  auto found = entries_.find(peer);
  if (found == entries_.end() && entries_.size() >= kMemory) {
    entries_.erase(std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.nextMs < b.second.nextMs; }));
  }
  Entry& entry = entries_[peer];
  if (entry.failures == 0) entry.sinceMs = wall_();
  ++entry.failures;
  entry.nextMs = now;
  return entry;
}

std::int64_t PeerRetry::after(std::int64_t now, double waitMs, const Policy& policy) {
  const double jitter = std::max(0.0, policy.jitter) * std::clamp(random_(), 0.0, 1.0);
  return now + static_cast<std::int64_t>(waitMs * (1.0 + jitter));
}

void PeerRetry::failed(const std::string& peer, const Policy& policy) {
  const std::int64_t now = steady_();
  Entry& entry = countFailure(peer, now);
  // The first failure tries again at once: a peer that restarted answers the next attempt.
  if (++entry.silent == 1) return;
  const double most = std::max(0.0, policy.mostMs);
  const double wait =
      std::min(most, std::max(0.0, policy.firstMs) * std::pow(2.0, std::min(entry.silent - 2, 30)));
  entry.nextMs = after(now, wait, policy);
}

void PeerRetry::pathFailed(const std::string& peer, const Policy& policy) {
  const std::int64_t now = steady_();
  Entry& entry = countFailure(peer, now);
  const double spacing = std::max(0.0, policy.pathMs);
  const std::int64_t previous = entry.pathAllowedMs;
  if (entry.pathSinceMs < 0) entry.pathSinceMs = now;
  if (now - entry.pathSinceMs >= policy.pathQuickMs) {
    // The path has failed for a while: the waits grow so that a lasting partition costs the
    // controller little.
    ++entry.pathLate;
    const double wait = std::min(std::max(0.0, policy.mostMs),
                                 spacing * std::pow(2.0, std::min(entry.pathLate, 30)));
    entry.nextMs = after(now, wait, policy);
    entry.pathAllowedMs = entry.nextMs;
    return;
  }
  // The path may be back at any moment: the next packet tries again at once, so that the
  // checks of one attempt follow those of the last with little pause between them. Attempts
  // whose checks run their course are further apart than `spacing`; it only bounds a peer
  // whose attempts fail at once.
  if (previous >= 0) entry.nextMs = std::max(now, after(previous, spacing, policy));
  entry.pathAllowedMs = entry.nextMs;
}

void PeerRetry::tryAllNow() {
  const std::int64_t now = steady_();
  for (auto& entry : entries_) entry.second.nextMs = std::min(entry.second.nextMs, now);
}

void PeerRetry::succeeded(const std::string& peer) { entries_.erase(peer); }

void PeerRetry::forgetAll() { entries_.clear(); }

std::int64_t PeerRetry::notAnsweringSince(const std::string& peer) const {
  auto found = entries_.find(peer);
  return found == entries_.end() ? 0 : found->second.sinceMs;
}

std::vector<std::pair<std::string, std::int64_t>> PeerRetry::notAnswering() const {
  std::vector<std::pair<std::string, std::int64_t>> list;
  list.reserve(entries_.size());
  for (const auto& entry : entries_) list.emplace_back(entry.first, entry.second.sinceMs);
  return list;
}

int PeerRetry::failures(const std::string& peer) const {
  auto found = entries_.find(peer);
  return found == entries_.end() ? 0 : found->second.failures;
}

}  // namespace core
