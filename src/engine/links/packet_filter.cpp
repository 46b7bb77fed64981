#include "engine/links/packet_filter.h"

#include <algorithm>
#include <optional>

#include "engine/ip_offsets.h"
#include "engine/lowest_eighth.h"
#include "engine/tunables.h"

namespace skiffen {

namespace {

#ifdef ORVANE_TEST_UNCHECKED_PEER
// Test builds only: a peer that sends whatever its device sends, to show the receiving side
// refuses what the rules refuse.
std::atomic<bool> filterOutboundSkipped{false};
#endif

bool FilterPorted(uint8_t protocol) { return protocol == kProtoTcp || protocol == kProtoUdp; }

}  // namespace

#ifdef ORVANE_TEST_UNCHECKED_PEER
void PacketFilter::SkipOutboundChecksForTest(bool skip) { filterOutboundSkipped = skip; }
#endif

PacketFilterLimits PacketFilter::CurrentLimits() {
  PacketFilterLimits limits;
  limits.flowTimeoutSeconds = Tunables::CacheTimeout.Get();
  limits.flows.perTable = Tunables::MaxFlowsPerLink.Get();
  limits.flows.total = Tunables::MaxFlows.Get();
  limits.flows.unansweredUdpSeconds = Tunables::UnansweredUdpFlowTimeout.Get();
  limits.flows.closingSeconds = Tunables::ClosingTcpFlowTimeout.Get();
  limits.flows.halfOpenSeconds = Tunables::HalfOpenTcpFlowTimeout.Get();
  limits.fragmentedDatagrams = std::max<uint32_t>(1, Tunables::MaxFragmentedDatagrams.Get());
  limits.fragmentSeconds = Tunables::FragmentTimeout.Get();
  return limits;
}

PacketFilter::PacketFilter(const PacketFilterLimits& limits, FlowTable::Clock clock)
    : limits(limits),
      clock(clock),
      incomingFlows(limits.flowTimeoutSeconds, clock, limits.flows, &lock),
      outgoingFlows(limits.flowTimeoutSeconds, clock, limits.flows, &lock) {}

bool PacketFilter::RulesAllow(uint8_t protocol, uint16_t port) const {
  if (FilterPorted(protocol)) return rules.IsPortAllowed(protocol, port);
  return rules.IsProtocolAllowed(protocol);
}

bool PacketFilter::LaterFragment(FragmentMap& map, const PacketFlow& flow, uint32_t length,
                                 bool outbound) {
  const auto it = map.find(flow.fragmentKey);
  if (it == map.end()) return false;
  if (static_cast<double>(clock() - it->second.seen) > limits.fragmentSeconds) {
    map.erase(it);
    return false;
  }
  FlowTable& table = Own(it->second.outgoingTable);
  table.GuardHeld(lock);
  // The flow may have gone since (a rule change drops it): its datagram goes with it.
  return table.AddIfPresent(it->second.flow, outbound ? 0 : length, outbound ? length : 0);
}

void PacketFilter::RememberFirst(FragmentMap& map, const PacketFlow& flow, bool outgoingTable) {
  const int64_t now = clock();
  if (map.size() >= limits.fragmentedDatagrams && !map.contains(flow.fragmentKey)) {
    // Records past their time go first; then the oldest eighth, so a flood of first
    // fragments costs a few steps each and bounded memory.
    absl::erase_if(map, [&](const auto& entry) {
      return static_cast<double>(now - entry.second.seen) > limits.fragmentSeconds;
    });
    if (map.size() >= limits.fragmentedDatagrams) {
      EraseLowestEighth(
          map, [](const auto& entry) { return std::optional<int64_t>(entry.second.seen); });
    }
  }
  map[flow.fragmentKey] = Fragmented{now, flow.key, outgoingTable};
}

FlowTable::Opening PacketFilter::Decide(const PacketFlow& flow, uint32_t length, bool outbound,
                                        FlowTable::Reclaim reclaim) {
  using Opening = FlowTable::Opening;
  if (!flow.valid) return Opening::kRefused;
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  FragmentMap& fragments = outbound ? outboundFragments : inboundFragments;
  if (flow.fragment == FragmentPart::kLater) {
    return LaterFragment(fragments, flow, length, outbound) ? Opening::kOpened : Opening::kRefused;
  }
  if (flow.icmpError) {
    // An error belongs to the flow it quotes and opens none of its own.
    return flow.quotedValid &&
                   (outgoingFlows.Contains(flow.quoted) || incomingFlows.Contains(flow.quoted))
               ? Opening::kOpened
               : Opening::kRefused;
  }
  // The side that opened a flow counts it in its own table: the device's in outgoingFlows,
  // the peer's in incomingFlows; the other side's packets are its answers.
  FlowTable& own = Own(outbound);
  FlowTable& other = Own(!outbound);
  own.GuardHeld(lock);
  other.GuardHeld(lock);
  const uint32_t received = outbound ? 0 : length;
  const uint32_t sent = outbound ? length : 0;
  Opening passed = Opening::kRefused;
  bool inOwn = true;
  const HashedFlowKey key(flow.key);
  if (other.Answer(key, received, sent, flow.tcpFlags)) {
    passed = Opening::kOpened;
    inOwn = false;
  } else if (own.Refresh(key, received, sent, flow.tcpFlags)) {
    passed = Opening::kOpened;
  } else if (outbound ? allowOutgoing : allowIncoming) {
    const uint16_t port = outbound ? flow.key.remotePort : flow.key.localPort;
    // A new flow that the tables have no room for is refused: it could not be answered.
    if (RulesAllow(flow.key.protocol, port)) {
      passed = own.OpenHeld(flow.key, received, sent, flow.tcpFlags, reclaim);
    }
  }
  if (passed == Opening::kOpened && flow.fragment == FragmentPart::kFirst) {
    RememberFirst(fragments, flow, outbound == inOwn);
  }
  return passed;
}

template <typename F>
bool PacketFilter::Locked(const FlowTable& asking, const F& open) {
  FlowTable::Reclaim reclaim = FlowTable::Reclaim::kNotTried;
  for (;;) {
    {
      core::MutexLock guard(lock);
      const FlowTable::Opening opening = open(reclaim);
      if (opening != FlowTable::Opening::kWantsRoom) return opening == FlowTable::Opening::kOpened;
    }
    // Rare (the process's flows are all taken): the room comes from other bundles' tables,
    // whose locks are taken one at a time without this one.
    reclaim = FlowTable::ReclaimFor(&asking, clock()) ? FlowTable::Reclaim::kDone
                                                      : FlowTable::Reclaim::kFailed;
  }
}

bool PacketFilter::Outbound(const PacketFlow& flow, uint32_t length) {
  const bool passed = Locked(outgoingFlows, [&](FlowTable::Reclaim reclaim) {
    lock.AssertHeld();
    return Decide(flow, length, true, reclaim);
  });
#ifdef ORVANE_TEST_UNCHECKED_PEER
  // Counted as ever, sent whatever the verdict.
  if (filterOutboundSkipped.load(std::memory_order_relaxed)) return true;
#endif
  return passed;
}

bool PacketFilter::Inbound(const PacketFlow& flow, uint32_t length) {
  return Locked(incomingFlows, [&](FlowTable::Reclaim reclaim) {
    lock.AssertHeld();
    return Decide(flow, length, false, reclaim);
  });
}

bool PacketFilter::InboundDespiteRules(const PacketFlow& flow, uint32_t length) {
  if (!flow.valid || flow.icmpError || flow.fragment == FragmentPart::kLater) return false;
  return Locked(incomingFlows, [&](FlowTable::Reclaim reclaim) {
    lock.AssertHeld();
    incomingFlows.GuardHeld(lock);
    return incomingFlows.OpenHeld(flow.key, length, 0, flow.tcpFlags, reclaim);
  });
}

void PacketFilter::UpdateRules(bool outgoing, bool incoming, const std::vector<RuleKey>& keys) {
  core::MutexLock guard(lock);
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  allowOutgoing = outgoing;
  allowIncoming = incoming;
  rules.Clear();
  for (const auto& key : keys) rules.Add(key, 1);
  if (outgoing) {
    outgoingFlows.EraseIf([&](uint8_t protocol, uint16_t remotePort, uint16_t) {
      lock.AssertHeld();
      return !RulesAllow(protocol, remotePort);
    });
  } else {
    outgoingFlows.Expire(true);
  }
  if (incoming) {
    incomingFlows.EraseIf([&](uint8_t protocol, uint16_t, uint16_t localPort) {
      lock.AssertHeld();
      return !RulesAllow(protocol, localPort);
    });
  } else {
    incomingFlows.Expire(true);
  }
  // Datagrams in flight follow their flows: a later fragment finds its flow or is refused.
}

void PacketFilter::Expire(bool force) {
  core::MutexLock guard(lock);
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  incomingFlows.Expire(force);
  outgoingFlows.Expire(force);
  const int64_t now = clock();
  for (FragmentMap* map : {&outboundFragments, &inboundFragments}) {
    absl::erase_if(*map, [&](const auto& entry) {
      return force || static_cast<double>(now - entry.second.seen) > limits.fragmentSeconds;
    });
  }
}

void PacketFilter::ForEachTop(size_t count, const FlowVisitor& fn) const {
  auto visit = [&fn](bool outgoing) {
    return [&fn, outgoing](uint8_t protocol, uint16_t remotePort, uint16_t localPort, uint64_t sent,
                           uint64_t received) {
      fn(outgoing, protocol, remotePort, localPort, sent, received);
    };
  };
  core::MutexLock guard(lock);
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  incomingFlows.ForEachTop(count, visit(false));
  outgoingFlows.ForEachTop(count, visit(true));
}

size_t PacketFilter::FlowCount() const {
  core::MutexLock guard(lock);
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  return incomingFlows.Size() + outgoingFlows.Size();
}

uint64_t PacketFilter::Evicted() const {
  core::MutexLock guard(lock);
  incomingFlows.GuardHeld(lock);
  outgoingFlows.GuardHeld(lock);
  return incomingFlows.Evicted() + outgoingFlows.Evicted();
}

}  // namespace skiffen
