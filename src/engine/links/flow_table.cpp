#include "engine/links/flow_table.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/ip_offsets.h"

namespace skiffen {

std::atomic<size_t> FlowTable::allFlows{0};

int64_t FlowTable::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FlowTable::FlowTable(uint32_t timeoutSeconds, Clock clock, FlowLimits limits)
    : timeout(static_cast<double>(timeoutSeconds)), clock(std::move(clock)), limits(limits) {}

FlowTable::~FlowTable() { allFlows.fetch_sub(flows.size(), std::memory_order_relaxed); }

size_t FlowTable::TotalFlows() { return allFlows.load(std::memory_order_relaxed); }

bool FlowTable::Ended(const FlowEntry& entry, int64_t now) const {
  const double idle = static_cast<double>(now - entry.lastActive);
  if (entry.closing && limits.closingSeconds != 0 &&
      idle > static_cast<double>(limits.closingSeconds)) {
    return true;
  }
  const double unanswered =
      limits.unansweredUdpSeconds != 0 ? static_cast<double>(limits.unansweredUdpSeconds) : timeout;
  return !entry.answered && static_cast<double>(now - entry.lastSeen) > unanswered;
}

void FlowTable::NoteActivity(const FlowKey& key, FlowEntry& entry, int64_t now, bool answering) {
  if (answering && !entry.answered) {
    entry.answered = true;
    entry.answeredAt = now;
    return;
  }
  if (entry.answered && key.protocol != kProtoTcp && now - entry.answeredAt >= kStreamSeconds) {
    entry.stream = true;
  }
}

bool FlowTable::Established(const FlowKey& key, const FlowEntry& entry) {
  if (entry.closing || !entry.answered) return false;
  return key.protocol == kProtoTcp || entry.stream;
}

void FlowTable::Follow(FlowEntry& entry, uint8_t tcpFlags, bool opening) {
  // A new connection on the ports of one that closed starts again unanswered.
  if (opening && entry.closing && (tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn) {
    entry.closing = false;
    entry.answered = false;
    entry.stream = false;
  }
  if ((tcpFlags & (kTcpFin | kTcpRst)) != 0) entry.closing = true;
}

template <typename P>
void FlowTable::RemoveIf(const P& pred) {
  const size_t before = flows.size();
  absl::erase_if(flows, pred);
  allFlows.fetch_sub(before - flows.size(), std::memory_order_relaxed);
}

bool FlowTable::Contains(const FlowKey& key) const {
  core::MutexLock guard(lock);
  return flows.contains(key);
}

bool FlowTable::Full() const {
  const bool tableFull = limits.perTable != 0 && flows.size() >= limits.perTable;
  const bool allFull =
      limits.total != 0 && TotalFlows() >= limits.total && flows.size() >= kKeptWhateverTheTotal;
  return tableFull || allFull;
}

bool FlowTable::MakeRoom(int64_t now) {
  if (!Full()) return true;
  // Flows whose time ran out go first, then the least worth keeping of the rest.
  const size_t before = flows.size();
  RemoveIf([&](const auto& flow) { return Ended(flow.second, now); });
  evicted += before - flows.size();
  if (Full() && Evict() == 0) return false;
  return !Full();
}

size_t FlowTable::Evict() {
  // Runs once for an eighth of the table's flows, so a flood of new flows costs a few steps
  // per flow. Closing flows go first, then unanswered ones, then answered ones that are no
  // stream (a datagram and its answer), each the longest idle first; established flows stay:
  // a new flow never costs one.
  constexpr int64_t kClassRank = int64_t{1} << 50;
  auto rank = [](const FlowEntry& entry) {
    const int64_t level = entry.closing ? 0 : !entry.answered ? 1 : 2;
    return entry.lastActive + level * kClassRank;
  };
  auto candidate = [](const FlowKey& key, const FlowEntry& entry) {
    return !Established(key, entry);
  };
  std::vector<int64_t> ranks;
  ranks.reserve(flows.size());
  for (const auto& [k, e] : flows) {
    if (candidate(k, e)) ranks.push_back(rank(e));
  }
  if (ranks.empty()) return 0;
  const size_t remove = std::min(ranks.size(), std::max<size_t>(1, flows.size() / 8));
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(remove - 1),
                   ranks.end());
  const int64_t cutoff = ranks[remove - 1];
  const size_t below = static_cast<size_t>(
      std::count_if(ranks.begin(), ranks.end(), [cutoff](int64_t r) { return r < cutoff; }));
  size_t atCutoff = remove - below;  // of those ranked exactly at the cut-off
  const size_t before = flows.size();
  RemoveIf([&](const auto& flow) {
    if (!candidate(flow.first, flow.second)) return false;
    const int64_t r = rank(flow.second);
    if (r < cutoff) return true;
    if (r == cutoff && atCutoff > 0) {
      --atCutoff;
      return true;
    }
    return false;
  });
  evicted += before - flows.size();
  return before - flows.size();
}

bool FlowTable::Open(const FlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags) {
  const int64_t now = clock();
  core::MutexLock guard(lock);
  auto it = flows.find(key);
  if (it == flows.end()) {
    // Closed and unanswered flows end soon, also while the table is far from full and the
    // periodic clean-up is far off: a new flow looks for them now and then.
    const uint32_t every =
        std::min(limits.closingSeconds != 0 ? limits.closingSeconds : UINT32_MAX,
                 limits.unansweredUdpSeconds != 0 ? limits.unansweredUdpSeconds : UINT32_MAX);
    if (every != UINT32_MAX && now - lastSweep >= static_cast<int64_t>(every)) {
      lastSweep = now;
      RemoveIf([&](const auto& flow) { return Ended(flow.second, now); });
    }
    if (!MakeRoom(now)) return false;
    it = flows.try_emplace(key).first;
    allFlows.fetch_add(1, std::memory_order_relaxed);
  }
  FlowEntry& entry = it->second;
  entry.lastSeen = now;
  entry.lastActive = now;
  entry.amountReceived += received;
  entry.amountSent += sent;
  if (key.protocol == kProtoTcp) Follow(entry, tcpFlags, true);
  // Bytes both ways in one count (a flow recorded whole) are an answer as well.
  NoteActivity(key, entry, now, received != 0 && sent != 0);
  return true;
}

bool FlowTable::Answer(const FlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags) {
  const int64_t now = clock();
  core::MutexLock guard(lock);
  const auto it = flows.find(key);
  if (it == flows.end()) return false;
  FlowEntry& entry = it->second;
  entry.amountReceived += received;
  entry.amountSent += sent;
  entry.lastActive = now;
  if (key.protocol == kProtoTcp) Follow(entry, tcpFlags, false);
  NoteActivity(key, entry, now, true);
  return true;
}

bool FlowTable::AddIfPresent(const FlowKey& key, uint32_t received, uint32_t sent) {
  core::MutexLock guard(lock);
  const auto it = flows.find(key);
  if (it == flows.end()) return false;
  it->second.amountReceived += received;
  it->second.amountSent += sent;
  return true;
}

void FlowTable::Expire(bool force) {
  const int64_t now = clock();
  core::MutexLock guard(lock);
  if (force) {
    RemoveIf([](const auto&) { return true; });
    return;
  }
  RemoveIf([&](const auto& flow) {
    const double age = static_cast<double>(now - flow.second.lastSeen);
    return age > timeout || Ended(flow.second, now);
  });
}

void FlowTable::EraseIf(const std::function<bool(uint8_t, uint16_t, uint16_t)>& pred) {
  core::MutexLock guard(lock);
  RemoveIf([&](const auto& flow) {
    const FlowKey& k = flow.first;
    return pred(k.protocol, k.remotePort, k.localPort);
  });
}

void FlowTable::ForEach(
    const std::function<void(uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>& fn) const {
  core::MutexLock guard(lock);
  for (const auto& [k, e] : flows) {
    fn(k.protocol, k.remotePort, k.localPort, e.amountSent, e.amountReceived);
  }
}

void FlowTable::ForEachTop(
    size_t count,
    const std::function<void(uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>& fn) const {
  using Flow = const std::pair<const FlowKey, FlowEntry>*;
  core::MutexLock guard(lock);
  std::vector<Flow> all;
  all.reserve(flows.size());
  for (const auto& flow : flows) all.push_back(&flow);
  const size_t shown = std::min(count, all.size());
  auto bytes = [](Flow f) { return f->second.amountSent + f->second.amountReceived; };
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(),
                    [&](Flow a, Flow b) { return bytes(a) > bytes(b); });
  for (size_t i = 0; i < shown; ++i) {
    const FlowKey& k = all[i]->first;
    const FlowEntry& e = all[i]->second;
    fn(k.protocol, k.remotePort, k.localPort, e.amountSent, e.amountReceived);
  }
}

size_t FlowTable::Size() const {
  core::MutexLock guard(lock);
  return flows.size();
}

uint64_t FlowTable::Evicted() const {
  core::MutexLock guard(lock);
  return evicted;
}

}  // namespace skiffen
