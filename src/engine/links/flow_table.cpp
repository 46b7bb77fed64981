#include "engine/links/flow_table.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/ip_offsets.h"

namespace skiffen {

namespace {

// Every flow table of the process, so that a table below its share of a full total can take
// room from the one that holds most.
struct FlowTableRegistry {
  // Taken before a table's guard (ReclaimFor); never while a table's guard is held.
  core::Mutex lock;
  std::vector<FlowTable*> tables ABSL_GUARDED_BY(lock);
};

FlowTableRegistry& AllFlowTables() {
  static FlowTableRegistry* registry = new FlowTableRegistry();  // lives as long as any table
  return *registry;
}

}  // namespace

std::atomic<size_t> FlowTable::allFlows{0};
std::atomic<size_t> FlowTable::tablesWithFlows{0};

int64_t FlowTable::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FlowTable::FlowTable(uint32_t timeoutSeconds, Clock clock, FlowLimits limits, core::Mutex* guard)
    : timeout(static_cast<double>(timeoutSeconds)),
      clock(std::move(clock)),
      limits(limits),
      guard(guard != nullptr ? *guard : ownGuard) {
  FlowTableRegistry& registry = AllFlowTables();
  core::MutexLock listed(registry.lock);
  registry.tables.push_back(this);
}

FlowTable::~FlowTable() {
  {
    // Once out of the registry, no other table reaches this one.
    FlowTableRegistry& registry = AllFlowTables();
    core::MutexLock listed(registry.lock);
    auto& tables = registry.tables;
    tables.erase(std::remove(tables.begin(), tables.end(), this), tables.end());
  }
  core::MutexLock held(guard);
  RemoveIf([](const auto&) { return true; });
}

size_t FlowTable::TotalFlows() { return allFlows.load(std::memory_order_relaxed); }

size_t FlowTable::Share(size_t total, bool asking) {
  const size_t holders = tablesWithFlows.load(std::memory_order_relaxed) + (asking ? 1 : 0);
  return std::max(kKeptWhateverTheTotal, total / std::max<size_t>(1, holders));
}

bool FlowTable::Ended(const FlowEntry& entry, int64_t now) const {
  const double idle = static_cast<double>(now - entry.lastActive);
  if (entry.closing && limits.closingSeconds != 0 &&
      idle > static_cast<double>(limits.closingSeconds)) {
    return true;
  }
  // Half-open: answered, the handshake never completed (only TCP flows are confirmed).
  const bool halfOpen = entry.answered && entry.tcp && !entry.confirmed && !entry.closing;
  if (halfOpen && limits.halfOpenSeconds != 0 &&
      idle > static_cast<double>(limits.halfOpenSeconds)) {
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
  return key.protocol == kProtoTcp ? entry.confirmed : entry.stream;
}

void FlowTable::Follow(FlowEntry& entry, uint8_t tcpFlags, bool opening) {
  entry.tcp = true;
  // A new connection on the ports of one that closed starts again unanswered.
  if (opening && entry.closing && (tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn) {
    entry.closing = false;
    entry.answered = false;
    entry.stream = false;
    entry.confirmed = false;
  }
  if ((tcpFlags & (kTcpFin | kTcpRst)) != 0) entry.closing = true;
  // The opener acknowledges the answer (its SYN-ACK, or any packet of a connection picked up
  // midway): the handshake completed. A peer that only ever sends SYNs never gets here.
  if (opening && entry.answered && (tcpFlags & (kTcpSyn | kTcpRst | kTcpAck)) == kTcpAck) {
    entry.confirmed = true;
  }
}

template <typename P>
void FlowTable::RemoveIf(const P& pred) {
  const size_t before = flows.size();
  if (before == 0) return;
  absl::erase_if(flows, pred);
  allFlows.fetch_sub(before - flows.size(), std::memory_order_relaxed);
  held.store(flows.size(), std::memory_order_relaxed);
  if (flows.empty()) tablesWithFlows.fetch_sub(1, std::memory_order_relaxed);
}

size_t FlowTable::RemoveEnded(int64_t now) {
  const size_t before = flows.size();
  RemoveIf([&](const auto& flow) { return Ended(flow.second, now); });
  return before - flows.size();
}

absl::flat_hash_map<FlowKey, FlowEntry>::iterator FlowTable::Insert(const FlowKey& key) {
  auto it = flows.try_emplace(key).first;
  allFlows.fetch_add(1, std::memory_order_relaxed);
  held.store(flows.size(), std::memory_order_relaxed);
  if (flows.size() == 1) tablesWithFlows.fetch_add(1, std::memory_order_relaxed);
  return it;
}

bool FlowTable::Contains(const FlowKey& key) const { return flows.contains(key); }

FlowTable::Opening FlowTable::MakeRoom(int64_t now, Reclaim reclaim) {
  const bool tableFull = limits.perTable != 0 && flows.size() >= limits.perTable;
  const bool totalFull = limits.total != 0 && TotalFlows() >= limits.total;
  if (!tableFull && !totalFull) return Opening::kOpened;
  // Below its share of a full total, a table takes room from the one that holds most: one
  // link's flood never costs another link its flows in flight. Once that was tried, the flow
  // goes in (the total runs over by at most what tables open at the same moment); when no
  // other table had anything to give, this table's own unconfirmed flows go, or none.
  const bool belowShare = flows.size() < Share(limits.total, flows.empty());
  if (!tableFull && belowShare) {
    if (reclaim == Reclaim::kNotTried) return Opening::kWantsRoom;
    if (reclaim == Reclaim::kDone) return Opening::kOpened;
    evicted += RemoveEnded(now);
    return Evict() == 0 ? Opening::kRefused : Opening::kOpened;
  }
  // Flows whose time ran out go first, then the least worth keeping of the rest.
  evicted += RemoveEnded(now);
  if (OverBound() && Evict() == 0) return Opening::kRefused;
  return OverBound() ? Opening::kRefused : Opening::kOpened;
}

bool FlowTable::OverBound() const {
  const size_t size = flows.size();
  return (limits.perTable != 0 && size >= limits.perTable) ||
         (limits.total != 0 && TotalFlows() >= limits.total &&
          size >= Share(limits.total, size == 0));
}

bool FlowTable::ReclaimFor(const FlowTable* asking, int64_t now) {
  FlowTableRegistry& registry = AllFlowTables();
  core::MutexLock listed(registry.lock);
  std::vector<FlowTable*> others;
  others.reserve(registry.tables.size());
  for (FlowTable* table : registry.tables) {
    if (table != asking && table->held.load(std::memory_order_relaxed) > 0) {
      others.push_back(table);
    }
  }
  // The table that holds most gives first; one that holds only established flows gives
  // nothing, and the next one is asked.
  std::sort(others.begin(), others.end(), [](const FlowTable* a, const FlowTable* b) {
    return a->held.load(std::memory_order_relaxed) > b->held.load(std::memory_order_relaxed);
  });
  for (FlowTable* table : others) {
    core::MutexLock inner(table->guard);
    size_t gone = table->RemoveEnded(now);
    table->evicted += gone;
    if (gone == 0) gone = table->Evict();
    if (gone > 0) return true;
  }
  return false;
}

size_t FlowTable::Evict() {
  // Runs once for an eighth of the table's flows, so a flood of new flows costs a few steps
  // per flow. Closing flows go first, then unanswered ones, then answered ones that are no
  // stream (a datagram and its answer), each the longest idle first; established flows stay:
  // a new flow never costs one.
  constexpr int64_t kClassRank = int64_t{1} << 50;
  auto rank = [](const FlowEntry& entry) {
    const bool halfOpen = entry.tcp && !entry.confirmed;
    const int64_t level = entry.closing ? 0 : (!entry.answered || halfOpen) ? 1 : 2;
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

FlowTable::Opening FlowTable::OpenHeld(const FlowKey& key, uint32_t received, uint32_t sent,
                                       uint8_t tcpFlags, Reclaim reclaim) {
  const int64_t now = clock();
  auto it = flows.find(key);
  if (it == flows.end()) {
    // Closed, half-open and unanswered flows end soon, also while the table is far from
    // full and the periodic clean-up is far off: a new flow looks for them now and then.
    uint32_t every = UINT32_MAX;
    for (uint32_t limit :
         {limits.closingSeconds, limits.unansweredUdpSeconds, limits.halfOpenSeconds}) {
      if (limit != 0) every = std::min(every, limit);
    }
    if (every != UINT32_MAX && now - lastSweep >= static_cast<int64_t>(every)) {
      lastSweep = now;
      RemoveEnded(now);
    }
    const Opening room = MakeRoom(now, reclaim);
    if (room != Opening::kOpened) return room;
    it = Insert(key);
  }
  CountOpening(key, it->second, now, received, sent, tcpFlags);
  return Opening::kOpened;
}

bool FlowTable::Refresh(const HashedFlowKey& key, uint32_t received, uint32_t sent,
                        uint8_t tcpFlags) {
  const auto it = flows.find(key.key, key.hash);
  if (it == flows.end()) return false;
  CountOpening(key.key, it->second, clock(), received, sent, tcpFlags);
  return true;
}

void FlowTable::CountOpening(const FlowKey& key, FlowEntry& entry, int64_t now, uint32_t received,
                             uint32_t sent, uint8_t tcpFlags) {
  entry.lastSeen = now;
  entry.lastActive = now;
  entry.amountReceived += received;
  entry.amountSent += sent;
  if (key.protocol == kProtoTcp) Follow(entry, tcpFlags, true);
  // Bytes both ways in one count (a flow recorded whole) are an answer as well.
  NoteActivity(key, entry, now, received != 0 && sent != 0);
}

bool FlowTable::Open(const FlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags) {
  Reclaim reclaim = Reclaim::kNotTried;
  for (;;) {
    {
      core::MutexLock held(guard);
      const Opening opening = OpenHeld(key, received, sent, tcpFlags, reclaim);
      if (opening != Opening::kWantsRoom) return opening == Opening::kOpened;
    }
    reclaim = ReclaimFor(this, clock()) ? Reclaim::kDone : Reclaim::kFailed;
  }
}

bool FlowTable::Answer(const HashedFlowKey& hashed, uint32_t received, uint32_t sent,
                       uint8_t tcpFlags) {
  const auto it = flows.find(hashed.key, hashed.hash);
  if (it == flows.end()) return false;
  const FlowKey& key = hashed.key;
  const int64_t now = clock();
  FlowEntry& entry = it->second;
  entry.amountReceived += received;
  entry.amountSent += sent;
  entry.lastActive = now;
  if (key.protocol == kProtoTcp) Follow(entry, tcpFlags, false);
  NoteActivity(key, entry, now, true);
  return true;
}

bool FlowTable::AddIfPresent(const FlowKey& key, uint32_t received, uint32_t sent) {
  const auto it = flows.find(key);
  if (it == flows.end()) return false;
  it->second.amountReceived += received;
  it->second.amountSent += sent;
  return true;
}

void FlowTable::Expire(bool force) {
  const int64_t now = clock();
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
  RemoveIf([&](const auto& flow) {
    const FlowKey& k = flow.first;
    return pred(k.protocol, k.remotePort, k.localPort);
  });
}

void FlowTable::ForEachTop(
    size_t count,
    const std::function<void(uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>& fn) const {
  using Flow = const std::pair<const FlowKey, FlowEntry>*;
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

size_t FlowTable::Size() const { return flows.size(); }

uint64_t FlowTable::Evicted() const { return evicted; }

}  // namespace skiffen
