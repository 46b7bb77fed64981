// The access rules and flow accounting of a link bundle: what the device may send to the peer,
// what it takes from the peer, and the flows both open.
#include <atomic>

#include "engine/ip_offsets.h"
#include "engine/links/link_bundle.h"
#include "engine/links/packet_flow.h"
#include "engine/tunables.h"

namespace skiffen {

namespace {

#ifdef ORVANE_TEST_UNCHECKED_PEER
// Test builds only: a peer that sends whatever its device sends, to show the receiving side
// refuses what the rules refuse.
std::atomic<bool> outboundChecksSkipped{false};
#endif

bool RulesAllow(const RuleTable& rules, uint8_t protocol, uint16_t port) {
  if (protocol == kProtoTcp || protocol == kProtoUdp) return rules.IsPortAllowed(protocol, port);
  return rules.IsProtocolAllowed(protocol);
}

}  // namespace

#ifdef ORVANE_TEST_UNCHECKED_PEER
void V2LANLink::SkipOutboundChecksForTest(bool skip) { outboundChecksSkipped = skip; }
#endif

FlowLimits V2LANLink::CurrentFlowLimits() {
  FlowLimits limits;
  limits.perTable = Tunables::MaxFlowsPerLink.Get();
  limits.total = Tunables::MaxFlows.Get();
  limits.unansweredUdpSeconds = Tunables::UnansweredUdpFlowTimeout.Get();
  return limits;
}

FlowKey V2LANLink::MakeFlowKey(const TapFrame& frame, bool outbound) {
  return ReadPacketFlow(frame.Payload(), frame.PayloadLength(), outbound).key;
}

bool V2LANLink::IsOutboundAllowed(const TapFrame& frame) const {
#ifdef ORVANE_TEST_UNCHECKED_PEER
  if (outboundChecksSkipped.load(std::memory_order_relaxed)) return true;
#endif
  const PacketFlow flow = ReadPacketFlow(frame.Payload(), frame.PayloadLength(), true);
  if (!flow.valid) return false;
  if (flow.icmpError) {
    return flow.quotedValid &&
           (incomingFlows.Contains(flow.quoted) || outgoingFlows.Contains(flow.quoted));
  }
  if (incomingFlows.Contains(flow.key) || outgoingFlows.Contains(flow.key)) return true;
  if (!allowOutgoing.load()) return false;
  return RulesAllow(ruleTable, flow.key.protocol, flow.key.remotePort);
}

void V2LANLink::CountOutbound(const TapFrame& frame, uint32_t length) {
  const PacketFlow flow = ReadPacketFlow(frame.Payload(), frame.PayloadLength(), true);
  // An error belongs to the flow it quotes and opens none of its own.
  if (!flow.valid || flow.icmpError) return;
  if (!incomingFlows.AddSentIfPresent(flow.key, length))
    outgoingFlows.AddBytes(flow.key, 0, length);
}

V2LANLink::InboundCheck V2LANLink::CheckInbound(const TapFrame& frame) const {
  InboundCheck check;
  const PacketFlow flow = ReadPacketFlow(frame.Payload(), frame.PayloadLength(), false);
  if (!flow.valid) return check;
  check.key = flow.key;
  if (flow.icmpError) {
    if (flow.quotedValid &&
        (outgoingFlows.Contains(flow.quoted) || incomingFlows.Contains(flow.quoted))) {
      check.verdict = Inbound::kIcmpError;
    }
    return check;
  }
  if (outgoingFlows.Contains(flow.key)) {
    check.verdict = Inbound::kReply;
  } else if (incomingFlows.Contains(flow.key)) {
    check.verdict = Inbound::kKnown;
  } else if (allowIncoming.load() && RulesAllow(ruleTable, flow.key.protocol, flow.key.localPort)) {
    check.verdict = Inbound::kNew;
  }
  return check;
}

void V2LANLink::CountInbound(const InboundCheck& check, uint32_t length) {
  switch (check.verdict) {
    case Inbound::kReply:
      // The flow may have aged out since the check: then the packet opens one of the peer's.
      if (outgoingFlows.AddReceivedIfPresent(check.key, length)) return;
      incomingFlows.AddBytes(check.key, length, 0);
      return;
    case Inbound::kKnown:
    case Inbound::kNew:
      incomingFlows.AddBytes(check.key, length, 0);
      return;
    case Inbound::kRefused:
    case Inbound::kIcmpError:
      return;
  }
}

}  // namespace skiffen
