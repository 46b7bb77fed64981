// skiffen::PacketFilter: the access state of one link bundle and the one place that decides
// on its packets. It holds the allow flags and rules of the peer, the flows either side
// opened (with their connection states) and the datagrams whose first fragment passed; each
// packet is checked and accounted in one call, under one lock (the filter's, which guards its
// flow tables too), so a rule change falls wholly before or wholly after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/links/flow_table.h"
#include "engine/links/packet_flow.h"
#include "engine/links/rule_table.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

struct PacketFilterLimits {
  uint32_t flowTimeoutSeconds = 3600;
  FlowLimits flows;
  size_t fragmentedDatagrams = 1024;  // per direction; at least 1
  uint32_t fragmentSeconds = 30;
};

class PacketFilter {
 public:
  // The limits from the tunables, for filters made now.
  static PacketFilterLimits CurrentLimits();

  explicit PacketFilter(const PacketFilterLimits& limits,
                        FlowTable::Clock clock = &FlowTable::SteadySeconds);
  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;

  // A packet of the device to the peer (`flow` read with outbound true, after any address
  // translation): it passes on a flow either side opened, else when the rules let the device
  // open it and the flow tables have room for it; an ICMP error only for a flow it quotes; a
  // later fragment only when its datagram's first fragment passed. Counted when it passes.
  bool Outbound(const PacketFlow& flow, uint32_t length) ABSL_LOCKS_EXCLUDED(lock);
  // A packet from the peer (`flow` read with outbound false, before any address translation),
  // as strictly as the peer's own outgoing check: a reply to a flow the device opened, a flow
  // the peer opened before, else allowIncoming and the rules on the device's port. Counted
  // when it passes.
  bool Inbound(const PacketFlow& flow, uint32_t length) ABSL_LOCKS_EXCLUDED(lock);
  // Lets a refused packet of the peer in all the same, opening the peer's flow (the link
  // test's echo server). False when the flow tables have no room.
  bool InboundDespiteRules(const PacketFlow& flow, uint32_t length) ABSL_LOCKS_EXCLUDED(lock);

  // Replaces flags and rules together and drops the flows the new ones refuse.
  void UpdateRules(bool allowOutgoing, bool allowIncoming, const std::vector<RuleKey>& rules)
      ABSL_LOCKS_EXCLUDED(lock);
  // Ages flows and fragment records out (all of them with `force`).
  void Expire(bool force) ABSL_LOCKS_EXCLUDED(lock);

  // fn(outgoing, protocol, remotePort, localPort, bytesSent, bytesReceived): the `count`
  // flows with the most bytes of each direction.
  using FlowVisitor = std::function<void(bool, uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>;
  void ForEachTop(size_t count, const FlowVisitor& fn) const;
  size_t FlowCount() const;
  uint64_t Evicted() const;
  // Packets of the peer refused: NoteRefused counts one more and answers the new count.
  uint64_t Refused() const { return refused.load(std::memory_order_relaxed); }
  uint64_t NoteRefused() { return refused.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Test builds only (CMake option ORVANE_TEST_UNCHECKED_PEER; other builds do not define
  // it): every filter lets every packet of the device out, as a peer whose service skips its
  // own check would.
  static void SkipOutboundChecksForTest(bool skip);

 private:
  struct Fragmented {
    int64_t seen = 0;  // seconds
    FlowKey flow;      // the flow the first fragment was counted in
    bool outgoingTable = false;
  };
  using FragmentMap = absl::flat_hash_map<FragmentKey, Fragmented>;

  bool RulesAllow(uint8_t protocol, uint16_t port) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  // A later fragment: counted in the flow of its first fragment when that passed shortly
  // before in this direction.
  bool LaterFragment(FragmentMap& map, const PacketFlow& flow, uint32_t length, bool outbound)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  void RememberFirst(FragmentMap& map, const PacketFlow& flow, bool outgoingTable)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  // kWantsRoom: a new flow's table asks for room from other tables (FlowTable::ReclaimFor,
  // without the lock), and the packet is decided again with `reclaim` set to what that did.
  FlowTable::Opening Decide(const PacketFlow& flow, uint32_t length, bool outbound,
                            FlowTable::Reclaim reclaim) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock);
  // Decides with the lock taken (`open`, with what was reclaimed), letting go of it while
  // room for a new flow of `asking` is taken from other tables.
  template <typename F>
  bool Locked(const FlowTable& asking, const F& open) ABSL_LOCKS_EXCLUDED(lock);
  // The table of flows `outbound` packets open, and the other one.
  FlowTable& Own(bool outbound) { return outbound ? outgoingFlows : incomingFlows; }

  const PacketFilterLimits limits;
  const FlowTable::Clock clock;
  // Serialises every decision and rule change of this bundle and guards its two flow tables.
  // Taken under PeerNetwork::lock while a bundle is chosen, and by FlowTable::ReclaimFor
  // after the list of tables (never while this lock is held).
  mutable core::Mutex lock;
  bool allowOutgoing ABSL_GUARDED_BY(lock) = true;
  bool allowIncoming ABSL_GUARDED_BY(lock) = true;
  RuleTable rules ABSL_GUARDED_BY(lock);
  FlowTable incomingFlows;  // flows the peer opened
  FlowTable outgoingFlows;  // flows the device opened
  FragmentMap outboundFragments ABSL_GUARDED_BY(lock);
  FragmentMap inboundFragments ABSL_GUARDED_BY(lock);
  std::atomic<uint64_t> refused{0};
};

}  // namespace skiffen
