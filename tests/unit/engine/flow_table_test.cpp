#include "engine/links/flow_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/links/packet_filter.h"

namespace skiffen {
namespace {

FlowKey tcp(uint16_t localPort, uint16_t remotePort, const char* remote = "100.64.0.3") {
  FlowKey key;
  key.protocol = 6;
  key.localPort = localPort;
  key.remotePort = remotePort;
  inet_pton(AF_INET, remote, &key.remoteIpv4);
  return key;
}

// A table on a clock the test moves by hand.
struct ClockedTable {
  explicit ClockedTable(uint32_t timeout) : table(timeout, [this] { return now.load(); }) {}
  std::atomic<int64_t> now{1000};
  FlowTable table;
};

using Flow = std::tuple<uint8_t, uint16_t, uint16_t, uint64_t, uint64_t>;

std::vector<Flow> flows(const FlowTable& table) {
  std::vector<Flow> out;
  table.ForEachTop(SIZE_MAX,
                   [&](uint8_t p, uint16_t remote, uint16_t local, uint64_t sent, uint64_t recv) {
                     out.emplace_back(p, remote, local, sent, recv);
                   });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlowTableTest, KeysDifferInEveryField) {
  FlowTable table(60);
  table.Open(tcp(1000, 80), 0, 1, 0);
  EXPECT_TRUE(table.Contains(tcp(1000, 80)));
  EXPECT_FALSE(table.Contains(tcp(1001, 80)));
  EXPECT_FALSE(table.Contains(tcp(1000, 81)));
  EXPECT_FALSE(table.Contains(tcp(1000, 80, "100.64.0.4")));
  FlowKey udp = tcp(1000, 80);
  udp.protocol = 17;
  EXPECT_FALSE(table.Contains(udp));
  FlowKey v6;
  v6.protocol = 6;
  v6.localPort = 1000;
  v6.remotePort = 80;
  inet_pton(AF_INET6, "fd00::3", v6.remoteIpv6.data());
  table.Open(v6, 0, 1, 0);
  FlowKey otherV6 = v6;
  otherV6.remoteIpv6[15] ^= 1;
  EXPECT_TRUE(table.Contains(v6));
  EXPECT_FALSE(table.Contains(otherV6));
}

TEST(FlowTableTest, OpenInsertsThenAccumulates) {
  FlowTable table(60);
  table.Open(tcp(1000, 80), 0, 100, 0);
  table.Open(tcp(1000, 80), 40, 60, 0);
  EXPECT_EQ(flows(table), (std::vector<Flow>{{6, 80, 1000, 160, 40}}));
}

TEST(FlowTableTest, RepliesCountOnlyOnPresentFlows) {
  FlowTable table(60);
  table.Answer(tcp(1000, 80), 0, 5, 0);
  table.Answer(tcp(1000, 80), 5, 0, 0);
  EXPECT_EQ(table.Size(), 0u) << "reply counting must never create a flow";
  table.Open(tcp(1000, 80), 10, 0, 0);
  table.Answer(tcp(1000, 80), 0, 7, 0);
  table.Answer(tcp(1000, 80), 3, 0, 0);
  EXPECT_EQ(flows(table), (std::vector<Flow>{{6, 80, 1000, 7, 13}}));
}

TEST(FlowTableTest, ExpiryKeepsFlowsIdleForExactlyTheTimeout) {
  ClockedTable t(60);
  t.table.Open(tcp(1000, 80), 1, 0, 0);
  t.now += 60;
  t.table.Expire(false);
  EXPECT_TRUE(t.table.Contains(tcp(1000, 80)));
  t.now += 1;
  t.table.Expire(false);
  EXPECT_FALSE(t.table.Contains(tcp(1000, 80)));
}

TEST(FlowTableTest, RepliesDoNotRefreshAFlow) {
  ClockedTable t(60);
  t.table.Open(tcp(1000, 80), 0, 1, 0);
  t.now += 50;
  t.table.Answer(tcp(1000, 80), 500, 0, 0);  // only replies after the opening packet
  t.now += 11;
  t.table.Expire(false);
  EXPECT_FALSE(t.table.Contains(tcp(1000, 80)));
}

TEST(FlowTableTest, OpeningAgainRefreshesAFlow) {
  ClockedTable t(60);
  t.table.Open(tcp(1000, 80), 0, 1, 0);
  t.now += 50;
  t.table.Open(tcp(1000, 80), 0, 1, 0);
  t.now += 50;
  t.table.Expire(false);
  EXPECT_TRUE(t.table.Contains(tcp(1000, 80)));
}

TEST(FlowTableTest, ForcedExpiryEmptiesTheTable) {
  FlowTable table(3600);
  table.Open(tcp(1, 2), 1, 1, 0);
  table.Open(tcp(3, 4), 1, 1, 0);
  table.Expire(true);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(FlowTableTest, EraseIfSeesProtocolRemoteAndLocalPorts) {
  FlowTable table(60);
  table.Open(tcp(1000, 22), 0, 1, 0);
  table.Open(tcp(1001, 443), 0, 1, 0);
  std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> seen;
  table.EraseIf([&](uint8_t protocol, uint16_t remote, uint16_t local) {
    seen.emplace_back(protocol, remote, local);
    return remote == 22;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{{6, 22, 1000}, {6, 443, 1001}}));
  EXPECT_EQ(flows(table), (std::vector<Flow>{{6, 443, 1001, 1, 0}}));
}

// Packets of both directions on several threads, while flows are aged, go through the
// filter's one lock: every byte is counted once.
TEST(FlowTableTest, CountsStayExactUnderConcurrentPacketPaths) {
  PacketFilter filter(PacketFilterLimits{});
  constexpr int kThreads = 4;
  constexpr int kPackets = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&filter, t] {
      PacketFlow flow;
      flow.valid = true;
      flow.version = 4;
      for (int i = 0; i < kPackets; ++i) {
        flow.key = tcp(static_cast<uint16_t>(i % 8), 80);
        EXPECT_TRUE(filter.Outbound(flow, 1));
        // The peer's answer on the flow the device just opened.
        if (t % 2 == 1) EXPECT_TRUE(filter.Inbound(flow, 1));
        if (i % 100 == 0) filter.Expire(false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t sent = 0;
  uint64_t received = 0;
  filter.ForEachTop(SIZE_MAX, [&](bool, uint8_t, uint16_t, uint16_t, uint64_t s, uint64_t r) {
    sent += s;
    received += r;
  });
  EXPECT_EQ(sent, uint64_t{kThreads} * kPackets);
  EXPECT_EQ(received, uint64_t{kThreads / 2} * kPackets);
}

// --- Bounds ------------------------------------------------------------------------------

FlowKey udp(uint16_t localPort, uint16_t remotePort) {
  FlowKey key = tcp(localPort, remotePort);
  key.protocol = 17;
  return key;
}

struct BoundedTable {
  explicit BoundedTable(FlowLimits limits, uint32_t timeout = 3600)
      : table(
            timeout, [this] { return now.load(); }, limits) {}
  std::atomic<int64_t> now{1000};
  FlowTable table;
};

TEST(FlowTableTest, AFullTableDropsUnansweredFlowsFirstThenTheOldest) {
  BoundedTable t({16, 0, 30});
  // Eight answered TCP flows, the oldest; eight UDP datagrams nobody answered, newer (all
  // within the unanswered flows' time).
  for (uint16_t i = 0; i < 8; ++i) {
    t.now = 1000 + i;
    t.table.Open(tcp(1000 + i, 80), 0, 10, 0);
    t.table.Answer(tcp(1000 + i, 80), 10, 0, 0);
    t.table.Open(tcp(1000 + i, 80), 0, 10, kTcpAck);
  }
  for (uint16_t i = 0; i < 8; ++i) {
    t.now = 1010 + i;
    t.table.Open(udp(2000 + i, 53), 0, 1, 0);
  }
  t.now = 1020;
  t.table.Open(tcp(3000, 80), 0, 1, 0);
  // An eighth of the table made room: the two oldest unanswered datagrams.
  EXPECT_EQ(t.table.Size(), 15u);
  EXPECT_EQ(t.table.Evicted(), 2u);
  EXPECT_FALSE(t.table.Contains(udp(2000, 53)));
  EXPECT_FALSE(t.table.Contains(udp(2001, 53)));
  EXPECT_TRUE(t.table.Contains(udp(2002, 53)));
  for (uint16_t i = 0; i < 8; ++i) EXPECT_TRUE(t.table.Contains(tcp(1000 + i, 80)));
  EXPECT_TRUE(t.table.Contains(tcp(3000, 80)));
}

TEST(FlowTableTest, AFloodOfNewFlowsStaysWithinTheBound) {
  const size_t before = FlowTable::TotalFlows();
  BoundedTable t({1000, 0, 30});
  for (uint32_t i = 0; i < 100000; ++i) {
    t.now = 1000 + i / 1000;
    t.table.Open(udp(40000, static_cast<uint16_t>(i)), 0, 1, 0);
    // The bound holds while the flood goes on, not only at its end.
    if (i % 9973 == 0) {
      ASSERT_LE(t.table.Size(), 1000u);
    }
  }
  EXPECT_LE(t.table.Size(), 1000u);
  EXPECT_GE(t.table.Size(), 800u);
  EXPECT_EQ(FlowTable::TotalFlows(), before + t.table.Size());
  // The newest flows are the ones kept.
  EXPECT_TRUE(t.table.Contains(udp(40000, static_cast<uint16_t>(99999))));
}

// While all tables together hold the process bound, a link below its share takes the room
// from the table that holds most: one link's flood costs another link neither its queries in
// flight nor its connections. At its share a table makes room among its own flows.
TEST(FlowTableTest, AFullProcessBoundLeavesEachTableItsShare) {
  const size_t before = FlowTable::TotalFlows();
  {
    const size_t total = before + 300;
    BoundedTable quiet({0, total, 30});
    BoundedTable flood({0, total, 30});
    // The quiet link: 20 connections and 40 DNS queries waiting for their answers.
    for (uint16_t i = 0; i < 20; ++i) {
      ASSERT_TRUE(quiet.table.Open(tcp(100 + i, 443), 0, 60, kTcpSyn));
      ASSERT_TRUE(quiet.table.Answer(tcp(100 + i, 443), 60, 0, kTcpSyn | kTcpAck));
      ASSERT_TRUE(quiet.table.Open(tcp(100 + i, 443), 0, 40, kTcpAck));
    }
    for (uint16_t i = 0; i < 40; ++i) ASSERT_TRUE(quiet.table.Open(udp(2000 + i, 53), 0, 1, 0));
    // The flood: datagrams to ever new ports, far beyond the bound.
    for (uint16_t i = 0; i < 5000; ++i) {
      flood.now = 1000 + i / 500;
      flood.table.Open(udp(i, 9), 0, 1, 0);
      ASSERT_LE(FlowTable::TotalFlows(), total + 1);
    }
    EXPECT_GT(flood.table.Evicted(), 0u);
    // The quiet link asks 40 more names: they take the flood's room, not its own.
    for (uint16_t i = 40; i < 80; ++i) {
      ASSERT_TRUE(quiet.table.Open(udp(2000 + i, 53), 0, 1, 0)) << i;
    }
    EXPECT_EQ(quiet.table.Evicted(), 0u);
    EXPECT_EQ(quiet.table.Size(), 100u);
    for (uint16_t i = 0; i < 80; ++i) EXPECT_TRUE(quiet.table.Answer(udp(2000 + i, 53), 60, 0, 0));
    for (uint16_t i = 0; i < 20; ++i) EXPECT_TRUE(quiet.table.Contains(tcp(100 + i, 443)));
    EXPECT_LE(FlowTable::TotalFlows(), total + 1);
    EXPECT_LE(flood.table.Size(), total - before - 100);

    // Past its share (half of the total), the quiet link makes room among its own flows:
    // the answered queries go, its connections stay. (It may run past its share by what
    // the flood's table gave up at once, an eighth of it, while the total had room.)
    for (uint16_t i = 0; i < 400; ++i) quiet.table.Open(udp(4000 + i, 53), 0, 1, 0);
    EXPECT_LE(quiet.table.Size(), FlowTable::Share(total, false) + (total - before) / 8);
    EXPECT_GT(quiet.table.Evicted(), 0u);
    for (uint16_t i = 0; i < 20; ++i) EXPECT_TRUE(quiet.table.Contains(tcp(100 + i, 443)));
  }
  EXPECT_EQ(FlowTable::TotalFlows(), before);
}

// A connection is established once its opener acknowledged the answer, as a connection
// tracker assures an entry: SYNs that are answered and never acknowledged (half-open) make
// room for new flows and end soon, so a peer's SYN flood never fills its link's table.
TEST(FlowTableTest, HalfOpenConnectionsMakeRoomAndEndSoon) {
  FlowLimits limits;
  limits.perTable = 16;
  limits.unansweredUdpSeconds = 30;
  limits.halfOpenSeconds = 20;
  BoundedTable t(limits);
  ASSERT_TRUE(t.table.Open(tcp(1, 22), 0, 60, kTcpSyn));
  ASSERT_TRUE(t.table.Answer(tcp(1, 22), 60, 0, kTcpSyn | kTcpAck));
  ASSERT_TRUE(t.table.Open(tcp(1, 22), 0, 40, kTcpAck));  // established
  for (uint16_t i = 0; i < 2000; ++i) {
    if (i % 100 == 0) t.now += 1;
    ASSERT_TRUE(t.table.Open(tcp(1000 + i, 80), 0, 60, kTcpSyn)) << i;
    ASSERT_TRUE(t.table.Answer(tcp(1000 + i, 80), 60, 0, kTcpSyn | kTcpAck));
    t.table.Answer(tcp(1000 + i, 80), 60, 0, kTcpSyn | kTcpAck);  // the answer sent again
  }
  EXPECT_LE(t.table.Size(), 16u);
  EXPECT_TRUE(t.table.Contains(tcp(1, 22)));
  // A new connection completes, and stays through the next flood.
  ASSERT_TRUE(t.table.Open(tcp(3000, 80), 0, 60, kTcpSyn));
  ASSERT_TRUE(t.table.Answer(tcp(3000, 80), 60, 0, kTcpSyn | kTcpAck));
  ASSERT_TRUE(t.table.Open(tcp(3000, 80), 0, 40, kTcpAck));
  for (uint16_t i = 0; i < 2000; ++i) {
    ASSERT_TRUE(t.table.Open(tcp(5000 + i, 80), 0, 60, kTcpSyn));
    t.table.Answer(tcp(5000 + i, 80), 60, 0, kTcpSyn | kTcpAck);
  }
  EXPECT_TRUE(t.table.Contains(tcp(3000, 80)));
  // Half-open flows end after their own short time; established ones live on.
  const size_t halfOpen = t.table.Size() - 2;
  ASSERT_GT(halfOpen, 0u);
  t.now += 21;
  t.table.Expire(false);
  EXPECT_EQ(t.table.Size(), 2u);
  EXPECT_TRUE(t.table.Contains(tcp(1, 22)));
  EXPECT_TRUE(t.table.Contains(tcp(3000, 80)));
}

TEST(FlowTableTest, UnansweredFlowsEndSoonAnsweredOnesLiveOn) {
  BoundedTable t({0, 0, 30}, 3600);
  t.table.Open(udp(1, 53), 0, 1, 0);
  t.table.Open(udp(2, 53), 0, 1, 0);
  t.table.Answer(udp(2, 53), 1, 0, 0);
  t.table.Open(tcp(3, 80), 0, 1, kTcpSyn);  // a SYN nobody answered
  t.table.Open(tcp(4, 80), 0, 1, kTcpSyn);
  t.table.Answer(tcp(4, 80), 1, 0, kTcpSyn | kTcpAck);
  t.now += 30;
  t.table.Expire(false);
  EXPECT_TRUE(t.table.Contains(udp(1, 53)));  // exactly the limit: kept
  t.now += 1;
  t.table.Expire(false);
  EXPECT_FALSE(t.table.Contains(udp(1, 53)));
  EXPECT_TRUE(t.table.Contains(udp(2, 53)));
  EXPECT_FALSE(t.table.Contains(tcp(3, 80)));
  EXPECT_TRUE(t.table.Contains(tcp(4, 80)));
}

// A connection tracker's order: a full table puts out closing and unanswered flows, never an
// established one; with nothing else left a new flow is refused.
TEST(FlowTableTest, NewFlowsNeverPutOutAnEstablishedOne) {
  BoundedTable t({16, 0, 30});
  auto connect = [&t](uint16_t port) {
    if (!t.table.Open(tcp(port, 80), 0, 60, kTcpSyn)) return false;
    EXPECT_TRUE(t.table.Answer(tcp(port, 80), 60, 0, kTcpSyn | kTcpAck));
    EXPECT_TRUE(t.table.Open(tcp(port, 80), 0, 40, kTcpAck));
    return true;
  };
  ASSERT_TRUE(connect(1));  // the idle connection, the oldest of all
  // Connections that open and close at once, SYNs nobody answers, datagrams: each new one
  // makes room by putting out those before it.
  for (uint16_t i = 0; i < 600; ++i) {
    t.now += 1;
    ASSERT_TRUE(connect(1000 + i));
    t.table.Open(tcp(1000 + i, 80), 0, 40, kTcpFin | kTcpAck);
    ASSERT_TRUE(t.table.Open(tcp(5000 + i, 80), 0, 60, kTcpSyn));
    ASSERT_TRUE(t.table.Open(udp(9000 + i, 53), 0, 1, 0));
  }
  EXPECT_TRUE(t.table.Contains(tcp(1, 80)));
  EXPECT_LE(t.table.Size(), 16u);
  // Connections that stay open fill the table; then new ones are refused.
  size_t opened = 0;
  for (uint16_t i = 0; i < 40; ++i) {
    t.now += 1;
    if (connect(20000 + i)) ++opened;
  }
  EXPECT_EQ(opened, 15u);
  EXPECT_TRUE(t.table.Contains(tcp(1, 80)));
  EXPECT_FALSE(t.table.Open(udp(30000, 53), 0, 1, 0));
  // The established flows still count their packets.
  EXPECT_TRUE(t.table.Answer(tcp(1, 80), 10, 0, kTcpAck));
  EXPECT_TRUE(t.table.Open(tcp(1, 80), 0, 10, kTcpAck));
}

// A datagram and its answer (a DNS query, each from a port of its own) are no stream: a full
// table puts them out for new ones; a UDP flow still active after its first answer stays.
TEST(FlowTableTest, AnsweredDatagramsMakeRoomButStreamsStay) {
  BoundedTable t({8, 0, 30});
  t.table.Open(udp(1, 5000), 0, 100, 0);
  t.table.Answer(udp(1, 5000), 100, 0, 0);
  t.now += FlowTable::kStreamSeconds;
  t.table.Open(udp(1, 5000), 0, 100, 0);  // a stream from now on
  for (uint16_t i = 0; i < 1000; ++i) {
    t.now += 1;
    ASSERT_TRUE(t.table.Open(udp(10000 + i, 53), 0, 40, 0)) << i;
    t.table.Answer(udp(10000 + i, 53), 200, 0, 0);
  }
  EXPECT_TRUE(t.table.Contains(udp(1, 5000)));
  EXPECT_TRUE(t.table.Contains(udp(10999, 53)));
  EXPECT_LE(t.table.Size(), 8u);
}

TEST(FlowTableTest, ClosedConnectionsEndSoonAfterTheirLastPacket) {
  FlowLimits limits{0, 0, 30};
  limits.closingSeconds = 10;
  BoundedTable t(limits, 3600);
  struct Close {
    uint16_t port;
    uint8_t flags;
    bool fromPeer;
  };
  for (const Close& c : {Close{1, kTcpFin | kTcpAck, false}, Close{2, kTcpFin | kTcpAck, true},
                         Close{3, kTcpRst, true}, Close{4, kTcpAck, false}}) {
    t.table.Open(tcp(c.port, 80), 0, 1, kTcpSyn);
    t.table.Answer(tcp(c.port, 80), 1, 0, kTcpSyn | kTcpAck);
    if (c.fromPeer) {
      t.table.Answer(tcp(c.port, 80), 1, 0, c.flags);
    } else {
      t.table.Open(tcp(c.port, 80), 0, 1, c.flags);
    }
  }
  // Port 5 closed, then opened again with a new SYN: a connection like any other.
  t.table.Open(tcp(5, 80), 0, 1, kTcpSyn);
  t.table.Answer(tcp(5, 80), 1, 0, kTcpSyn | kTcpAck);
  t.table.Open(tcp(5, 80), 0, 1, kTcpRst);
  t.table.Open(tcp(5, 80), 0, 1, kTcpSyn);
  t.table.Answer(tcp(5, 80), 1, 0, kTcpSyn | kTcpAck);
  t.now += 10;
  t.table.Expire(false);
  EXPECT_TRUE(t.table.Contains(tcp(1, 80)));  // exactly the limit: kept
  t.now += 1;
  t.table.Expire(false);
  EXPECT_FALSE(t.table.Contains(tcp(1, 80)));
  EXPECT_FALSE(t.table.Contains(tcp(2, 80)));
  EXPECT_FALSE(t.table.Contains(tcp(3, 80)));
  EXPECT_TRUE(t.table.Contains(tcp(4, 80)));
  EXPECT_TRUE(t.table.Contains(tcp(5, 80)));
}

// Between the rare clean-ups, new flows put out the ended ones as they come.
TEST(FlowTableTest, NewFlowsPutOutEndedOnesWithoutACleanUp) {
  FlowLimits limits{0, 0, 30};
  limits.closingSeconds = 10;
  BoundedTable t(limits, 3600);
  t.table.Open(tcp(1, 80), 0, 1, kTcpSyn);
  t.table.Answer(tcp(1, 80), 1, 0, kTcpSyn | kTcpAck);
  t.table.Open(tcp(1, 80), 0, 1, kTcpRst);
  t.table.Open(udp(2, 53), 0, 1, 0);
  t.now += 11;
  t.table.Open(udp(3, 53), 0, 1, 0);
  EXPECT_FALSE(t.table.Contains(tcp(1, 80)));
  EXPECT_TRUE(t.table.Contains(udp(2, 53)));  // 11 s unanswered: within its 30
  t.now += 31;
  t.table.Open(udp(4, 53), 0, 1, 0);
  EXPECT_FALSE(t.table.Contains(udp(2, 53)));
  EXPECT_FALSE(t.table.Contains(udp(3, 53)));
  EXPECT_EQ(t.table.Size(), 1u);
}

TEST(FlowTableTest, TopFlowsAreTheBusiestAndNoMore) {
  FlowTable table(60);
  for (uint16_t i = 1; i <= 50; ++i) table.Open(tcp(i, 80), 0, i * 100u, 0);
  std::vector<uint16_t> shown;
  table.ForEachTop(
      3, [&](uint8_t, uint16_t, uint16_t local, uint64_t, uint64_t) { shown.push_back(local); });
  EXPECT_EQ(shown, (std::vector<uint16_t>{50, 49, 48}));
  size_t all = 0;
  table.ForEachTop(100, [&](uint8_t, uint16_t, uint16_t, uint64_t, uint64_t) { ++all; });
  EXPECT_EQ(all, 50u);
}

}  // namespace
}  // namespace skiffen
