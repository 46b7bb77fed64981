// The packet filter of a link bundle as a whole: rule changes against packets in flight, a
// full table, and the echo server's way in.
#include "engine/links/packet_filter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/links/packet_flow.h"

namespace packet_filter_test {

using skiffen::PacketFilter;
using skiffen::PacketFlow;
using skiffen::RuleKey;

// A UDP or TCP packet's flow between the device 10.0.0.1 and the peer 10.0.0.5.
PacketFlow FlowOf(uint8_t protocol, bool outbound, uint16_t devicePort, uint16_t peerPort,
                  uint8_t tcpFlags = 0, const char* device = "10.0.0.1") {
  PacketFlow flow;
  flow.valid = true;
  flow.key.protocol = protocol;
  flow.key.localPort = devicePort;
  flow.key.remotePort = peerPort;
  inet_pton(AF_INET, "10.0.0.5", &flow.key.remoteIpv4);
  inet_pton(AF_INET, device, &flow.key.localIpv4);
  flow.tcpFlags = tcpFlags;
  (void)outbound;
  return flow;
}

skiffen::PacketFilterLimits Limits(size_t perTable = 0) {
  skiffen::PacketFilterLimits limits;
  limits.flows.perTable = perTable;
  limits.flows.unansweredUdpSeconds = 30;
  return limits;
}

// A peer's replies race with rule updates that shut the link: once a shutting update is
// done, no flow is left and none appears, whatever the replies in flight (a reply checked
// against the old rules must not come back as a flow the peer opened).
TEST(PacketFilterTest, RepliesRacingARuleChangeOpenNoFlowOfThePeer) {
  PacketFilter filter(Limits());
  const std::vector<RuleKey> open{{17, 9999, 9999}};
  const PacketFlow request = FlowOf(17, true, 40000, 9999);
  const PacketFlow reply = FlowOf(17, false, 40000, 9999);
  std::atomic<bool> stop{false};
  std::vector<std::thread> paths;
  paths.emplace_back([&] {
    while (!stop.load()) filter.Inbound(reply, 100);
  });
  paths.emplace_back([&] {
    while (!stop.load()) filter.Outbound(request, 100);
  });
  size_t leftOver = 0;
  for (int round = 0; round < 2000; ++round) {
    filter.UpdateRules(true, false, open);
    std::this_thread::yield();
    filter.UpdateRules(false, false, open);
    for (int look = 0; look < 3; ++look) leftOver += filter.FlowCount();
  }
  stop = true;
  for (auto& t : paths) t.join();
  EXPECT_EQ(leftOver, 0u);
  EXPECT_FALSE(filter.Inbound(reply, 100));
}

// A replies passes only as long as the device's flow stands; once a rule change drops it, the
// peer's packet is judged as a flow of its own (here refused).
TEST(PacketFilterTest, AReplyAfterItsFlowWasDroppedIsJudgedAsNew) {
  PacketFilter filter(Limits());
  filter.UpdateRules(true, false, {{6, 80, 80}});
  ASSERT_TRUE(filter.Outbound(FlowOf(6, true, 40000, 80, skiffen::kTcpSyn), 60));
  EXPECT_TRUE(filter.Inbound(FlowOf(6, false, 40000, 80, skiffen::kTcpSyn | skiffen::kTcpAck), 60));
  filter.UpdateRules(true, false, {{6, 443, 443}});
  EXPECT_FALSE(filter.Inbound(FlowOf(6, false, 40000, 80, skiffen::kTcpAck), 60));
  EXPECT_EQ(filter.FlowCount(), 0u);
}

// A full table of established connections refuses a new one rather than put one out; the
// device's new packet does not leave.
TEST(PacketFilterTest, AFullTableOfConnectionsRefusesNewOnes) {
  PacketFilter filter(Limits(8));
  filter.UpdateRules(true, false, {{6, 80, 80}});
  for (uint16_t port = 1; port <= 8; ++port) {
    ASSERT_TRUE(filter.Outbound(FlowOf(6, true, port, 80, skiffen::kTcpSyn), 60));
    ASSERT_TRUE(
        filter.Inbound(FlowOf(6, false, port, 80, skiffen::kTcpSyn | skiffen::kTcpAck), 60));
    ASSERT_TRUE(filter.Outbound(FlowOf(6, true, port, 80, skiffen::kTcpAck), 60));
  }
  EXPECT_FALSE(filter.Outbound(FlowOf(6, true, 100, 80, skiffen::kTcpSyn), 60));
  for (uint16_t port = 1; port <= 8; ++port) {
    EXPECT_TRUE(filter.Inbound(FlowOf(6, false, port, 80, skiffen::kTcpAck), 60));
  }
  // One closes: its place goes to the next new connection.
  ASSERT_TRUE(filter.Outbound(FlowOf(6, true, 3, 80, skiffen::kTcpFin | skiffen::kTcpAck), 60));
  EXPECT_TRUE(filter.Outbound(FlowOf(6, true, 100, 80, skiffen::kTcpSyn), 60));
}

// The echo server's connections come in despite the rules, as flows of the peer, whose
// answers then pass; a later fragment or an error never comes in that way.
TEST(PacketFilterTest, ThePeersFlowLetInDespiteTheRulesCarriesItsAnswers) {
  PacketFilter filter(Limits());
  filter.UpdateRules(false, false, {});
  const PacketFlow in = FlowOf(6, false, 5803, 40000, skiffen::kTcpSyn);
  EXPECT_FALSE(filter.Inbound(in, 60));
  ASSERT_TRUE(filter.InboundDespiteRules(in, 60));
  EXPECT_TRUE(
      filter.Outbound(FlowOf(6, true, 5803, 40000, skiffen::kTcpSyn | skiffen::kTcpAck), 60));
  PacketFlow later = in;
  later.fragment = skiffen::FragmentPart::kLater;
  EXPECT_FALSE(filter.InboundDespiteRules(later, 60));
}

// Flows are the device's address's as well: a flow one served host opened lets the peer
// reach no other host on the same ports.
TEST(PacketFilterTest, AFlowBelongsToTheHostThatOpenedIt) {
  PacketFilter filter(Limits());
  filter.UpdateRules(true, false, {{17, 9999, 9999}});
  ASSERT_TRUE(filter.Outbound(FlowOf(17, true, 5353, 9999, 0, "10.79.0.1"), 10));
  EXPECT_TRUE(filter.Inbound(FlowOf(17, false, 5353, 9999, 0, "10.79.0.1"), 10));
  EXPECT_FALSE(filter.Inbound(FlowOf(17, false, 5353, 9999, 0, "10.79.0.2"), 10));
}

// While the process's flows are all taken, one link's flood of new flows costs another link
// neither its connections nor new flows below its share: the filter lets go of its lock while
// its table takes room from the flooded one, then decides the packet again.
TEST(PacketFilterTest, AFloodOnOneLinkLeavesAnotherLinkItsShareOfTheProcessBound) {
  const size_t before = skiffen::FlowTable::TotalFlows();
  {
    skiffen::PacketFilterLimits limits = Limits();
    limits.flows.total = before + 400;
    PacketFilter quiet(limits);
    PacketFilter flood(limits);
    // The quiet link's connections, established both ways.
    for (uint16_t port = 1; port <= 20; ++port) {
      ASSERT_TRUE(quiet.Outbound(FlowOf(6, true, port, 443, skiffen::kTcpSyn), 60));
      ASSERT_TRUE(
          quiet.Inbound(FlowOf(6, false, port, 443, skiffen::kTcpSyn | skiffen::kTcpAck), 60));
      ASSERT_TRUE(quiet.Outbound(FlowOf(6, true, port, 443, skiffen::kTcpAck), 40));
    }
    // The flooding peer opens far more flows than the bound holds.
    for (uint16_t port = 1; port <= 3000; ++port) flood.Inbound(FlowOf(17, false, port, 9), 1);
    EXPECT_LE(skiffen::FlowTable::TotalFlows(), before + 401);
    EXPECT_GT(flood.Evicted(), 0u);
    // New queries of the quiet link pass, the room taken from the flood's table.
    for (uint16_t port = 2000; port < 2100; ++port) {
      EXPECT_TRUE(quiet.Outbound(FlowOf(17, true, port, 53), 1)) << port;
    }
    EXPECT_EQ(quiet.Evicted(), 0u);
    EXPECT_EQ(quiet.FlowCount(), 120u);
    for (uint16_t port = 1; port <= 20; ++port) {
      EXPECT_TRUE(quiet.Inbound(FlowOf(6, false, port, 443, skiffen::kTcpAck), 1000));
    }
  }
  EXPECT_EQ(skiffen::FlowTable::TotalFlows(), before);
}

}  // namespace packet_filter_test
