#include "engine/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tunables.h"
#include "support/child_process.h"
#include "support/engine/engine_fakes.h"
#include "support/engine/recording_facade.h"
#include "support/ip_packet_builder.h"
#include "support/runtime/test_modules.h"

using skiffen::BasicTunnel;
using skiffen::TapFrame;
using testsupport::BuildPacket;
using testsupport::PacketSpec;

namespace {

PacketSpec Packet(uint8_t protocol, const std::string& from, const std::string& to,
                  uint16_t sport = 0, uint16_t dport = 0, size_t payload = 16) {
  PacketSpec spec;
  spec.protocol = protocol;
  spec.source = from;
  spec.destination = to;
  spec.sourcePort = sport;
  spec.destinationPort = dport;
  spec.payloadSize = payload;
  return spec;
}

std::vector<uint8_t> WithHeader(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8),
                                7};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The fake adapter, counting the frames that the tunnel asked to write in place.
class CountingTapDev : public testsupport::FakeTapDev {
 public:
  int WriteHereIfIdle(std::unique_ptr<TapFrame> frame) override {
    ++inPlace;
    return Write(std::move(frame));
  }
  std::atomic<int> inPlace{0};
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Install();
    // These tests count every frame the tunnel sends: the link tests' own echo frames, which
    // a link coming up sets off, are left out here and tested on their own.
    skiffen::Tunables::TestNumMessagesThroughput.Set(0);
    skiffen::Tunables::TestNumMessagesLatency.Set(0);
    // Each test's tunnel starts its link-test echo server on the machine's own network:
    // tests that run at once would take the same fixed port from each other.
    skiffen::Tunables::LinkTestPort.Set(static_cast<uint16_t>(testsupport::freePort()));
    auto tap = std::make_unique<CountingTapDev>();
    adapter = tap.get();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "tunnel-1";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    tunnel->SetTransmit([this](skiffen::VirtualLink& link, TapFrame& frame) {
      std::lock_guard<std::mutex> lock(sentMutex);
      sent.push_back({link.Name(), std::vector<uint8_t>(frame.ioBuffer,
                                                        frame.ioBuffer + frame.bytesToTransfer)});
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-test";
    tapDescriptor->ip4 = "10.0.0.1";
    tapDescriptor->ip4PrefixLen = 24;
    tapDescriptor->routes.push_back({"10.9.0.0", 16, true});
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
  }
  void TearDown() override {
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  // A peer at 10.0.0.2 whose P2P link is up.
  std::shared_ptr<skiffen::V2LANLink> AddPeer(const std::string& id = "link-1",
                                              const std::string& vip4 = "10.0.0.2") {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = id;
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = vip4;
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    registry.Kind("P2P")->GoUp();
    return tunnel->Peers().Find(id);
  }

  size_t SentCount() {
    std::lock_guard<std::mutex> lock(sentMutex);
    return sent.size();
  }

  // Every packet from here on comes within the busy spacing of the one before it, and none
  // after a quiet spell but the tunnel's first: a burst's first `burstPackets` go in place.
  static void MakeEveryPacketClose(uint32_t burstPackets) {
    const uint32_t minute = 60u * 1000 * 1000;
    skiffen::Tunables::InlineIdleMicros.Set(minute);
    skiffen::Tunables::InlineBusyMicros.Set(minute);
    skiffen::Tunables::InlineBurstPackets.Set(burstPackets);
  }

  // Which thread sent each packet handed to the links, and whether inside a send batch (its
  // datagrams held until the batch ends).
  // Each send: its thread, whether a send batch was open, and the packet it carried.
  struct SendThreads {
    std::vector<std::thread::id> senders;
    std::vector<bool> batched;
    std::vector<std::vector<uint8_t>> packets;
  };
  void RecordSendThreads(SendThreads& record) {
    tunnel->SetTransmit([this, &record](skiffen::VirtualLink&, TapFrame& frame) {
      std::lock_guard<std::mutex> lock(sentMutex);
      record.senders.push_back(std::this_thread::get_id());
      record.batched.push_back(skiffen::VirtualLink::SendBatch::Open());
      record.packets.emplace_back(frame.ioBuffer + 3, frame.ioBuffer + frame.bytesToTransfer);
    });
  }
  size_t SentCount(const SendThreads& record) {
    std::lock_guard<std::mutex> lock(sentMutex);
    return record.senders.size();
  }

  // The queue's thread held in its first send until `hold` is unlocked; the source port of
  // every packet sent is recorded in `order` (TCP over IPv4 without options).
  struct HeldSends {
    std::mutex gate;
    std::unique_lock<std::mutex> hold{gate};
    std::atomic<bool> inTransmit{false};
    std::vector<uint16_t> order;
  };
  void HoldSends(HeldSends& held) {
    tunnel->SetTransmit([this, &held](skiffen::VirtualLink&, TapFrame& frame) {
      held.inTransmit = true;
      std::lock_guard<std::mutex> wait(held.gate);
      std::lock_guard<std::mutex> lock(sentMutex);
      held.order.push_back(static_cast<uint16_t>(frame.data[3 + 20] << 8 | frame.data[3 + 21]));
    });
  }
  // Releases the held sends and waits until `count` packets were sent.
  bool ReleaseAndWaitForSends(HeldSends& held, size_t count) {
    held.hold.unlock();
    return orvane::test::eventually([&] {
      std::lock_guard<std::mutex> lock(sentMutex);
      return held.order.size() == count;
    });
  }
  static std::vector<uint8_t> TcpFromPort(uint16_t port) {
    return BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", port, 80, 1000));
  }
  // A peer; the queue's thread held in sending the packet from port 1; behind it, the ten
  // pieces of one large segment (ports 10 to 19), admitted as one group.
  void HoldAndQueueTenPieces(HeldSends& held) {
    // The queue's thread, not the test's, holds the first send.
    skiffen::Tunables::InlineSendMaxBytes.Set(0);
    AddPeer();
    HoldSends(held);
    adapter->Inject(TcpFromPort(1));
    ASSERT_TRUE(orvane::test::eventually([&] { return held.inTransmit.load(); }))
        << "the queue's thread took it";
    std::vector<std::vector<uint8_t>> pieces;
    for (uint16_t port = 10; port < 20; ++port) pieces.push_back(TcpFromPort(port));
    adapter->InjectGroup(pieces);
    EXPECT_EQ(0u, tunnel->Stats().queueDrops.load()) << "ten pieces count as one";
  }
  // The ports of what HoldAndQueueTenPieces queued, then `more`.
  static std::vector<uint16_t> TenPiecesThen(std::vector<uint16_t> more) {
    std::vector<uint16_t> ports = {1};
    for (uint16_t port = 10; port < 20; ++port) ports.push_back(port);
    ports.insert(ports.end(), more.begin(), more.end());
    return ports;
  }

  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  CountingTapDev* adapter = nullptr;
  std::unique_ptr<BasicTunnel> tunnel;
  std::mutex sentMutex;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
};

TEST_F(TunnelTest, DevicePacketGoesToThePeerWithTheHeaderAndTheFrameComesBack) {
  AddPeer();
  const std::uint64_t givenBack = adapter->FramesGivenBack();
  const auto packet = BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", 40000, 80));
  adapter->Inject(packet);
  ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() == 1; }));
  EXPECT_EQ(sent[0].first, "P2P");
  EXPECT_EQ(sent[0].second, WithHeader(0x010A, packet).size() == sent[0].second.size()
                                ? std::vector<uint8_t>(sent[0].second)
                                : std::vector<uint8_t>());
  EXPECT_EQ(sent[0].second[0], 0x0A);
  EXPECT_EQ(sent[0].second[1], 0x01);
  EXPECT_EQ(sent[0].second[2], 2);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), sent[0].second.begin() + 3));
  // Once sent, the frame goes back to the adapter as a receive buffer.
  EXPECT_TRUE(
      orvane::test::eventually([&] { return adapter->FramesGivenBack() == givenBack + 1; }));
}

TEST_F(TunnelTest, PeerPacketReachesTheAdapterAndSpoofedOnesDoNot) {
  AddPeer();
  const auto good = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 53, 40000));
  const auto spoofed = BuildPacket(Packet(17, "10.0.0.77", "10.0.0.1", 53, 40000));
  registry.Kind("P2P")->Receive(WithHeader(0x010A, good));
  registry.Kind("P2P")->Receive(WithHeader(0x010A, spoofed));
  registry.Kind("P2P")->Receive({0x0A, 0x01, 2, 0x45, 0});  // too short to be a packet
  auto written = adapter->TakeWritten();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], good);
  EXPECT_EQ(tunnel->Peers().SpoofedDrops(), 1u);
  EXPECT_EQ(tunnel->Stats().badFrames.load(), 1u);
}

// A peer's packets with a source not its own, or to a destination this device does not
// serve, are dropped before the link's filter sees them: they open no flow, so they cannot
// fill the table they would then be refused from.
TEST_F(TunnelTest, PacketsDroppedForTheirAddressesOpenNoFlow) {
  const auto bundle = AddPeer();
  for (uint16_t port = 1; port <= 100; ++port) {
    registry.Kind("P2P")->Receive(
        WithHeader(0x010A, BuildPacket(Packet(17, "10.0.0.77", "10.0.0.1", port, 40000))));
    registry.Kind("P2P")->Receive(
        WithHeader(0x010A, BuildPacket(Packet(17, "10.0.0.2", "10.0.0.99", port, 40000))));
  }
  EXPECT_TRUE(adapter->TakeWritten().empty());
  EXPECT_EQ(tunnel->Peers().SpoofedDrops(), 100u);
  EXPECT_EQ(bundle->Filter().FlowCount(), 0u);
  // The peer's own packet still opens its flow and passes.
  const auto good = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 53, 40000));
  registry.Kind("P2P")->Receive(WithHeader(0x010A, good));
  EXPECT_EQ(adapter->TakeWritten().size(), 1u);
  EXPECT_EQ(bundle->Filter().FlowCount(), 1u);
}

TEST_F(TunnelTest, UnknownDestinationAsksForARouteOncePerDestinationWithHeadersOnly) {
  const auto packet = BuildPacket(Packet(17, "10.0.0.1", "10.0.0.50", 40000, 53, 500));
  for (int i = 0; i < 5; ++i) adapter->Inject(packet);
  adapter->Inject(BuildPacket(Packet(1, "10.0.0.1", "10.0.0.51")));
  const auto requests = controller.Commands("ReqRouteUpdate");
  ASSERT_EQ(requests.size(), 2u);
  const Json::Value& r = requests[0]["ORVANE"]["Request"];
  EXPECT_EQ(r["TunnelId"].asString(), "tunnel-1");
  EXPECT_EQ(r["VIP4"].asString(), "10.0.0.50");
  EXPECT_EQ(r["Protocol"].asInt(), 17);
  EXPECT_EQ(r["DestinationPort"].asInt(), 53);
  EXPECT_EQ(r["SourcePort"].asInt(), 40000);
  EXPECT_EQ(r["Data"].asString(),
            testsupport::Hex(std::vector<uint8_t>(packet.begin(), packet.begin() + 40)));
  const Json::Value& icmp = requests[1]["ORVANE"]["Request"];
  EXPECT_FALSE(icmp.isMember("DestinationPort"));
}

// The core ends links itself (the network changed, a link failed before it was reported up,
// an idle link), and such a link never reports going down. Its peer is a peer still: the next
// packet for it asks for a route at once, however often its link was made and ended, and
// then waits its interval as a peer.
TEST_F(TunnelTest, APeerWhoseLinkTheCoreEndedAsksForARouteAtOnce) {
  // Long enough that a destination still counted as one asked for without a link never asks
  // again within the test.
  skiffen::Tunables::RouteRequestIntervalMilli.Set(600000);
  const auto packet = BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", 40000, 53));
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    adapter->Inject(packet);
    const auto requests = controller.Commands("ReqRouteUpdate");
    ASSERT_EQ(requests.size(), round + 1);
    EXPECT_EQ(requests.back()["ORVANE"]["Request"]["Standing"].asString(),
              round == 0 ? "new" : "peer");
    const std::string id = "link-" + std::to_string(round);
    ASSERT_NE(AddPeer(id), nullptr);
    const size_t sentBefore = SentCount();
    adapter->Inject(packet);
    ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() == sentBefore + 1; }))
        << "the link carries the packet";
    tunnel->RemoveLink(id);
    EXPECT_EQ(tunnel->Peers().Find(id), nullptr);
  }
  adapter->Inject(packet);
  adapter->Inject(packet);
  EXPECT_EQ(controller.Commands("ReqRouteUpdate").size(), 4u) << "then once per interval";
}

TEST_F(TunnelTest, DnsRedirectionRewritesUdpAndTcpOnly) {
  tunnel->SetDnsAddress(53, 5353, skiffen::stringToIp("100.100.100.100"));
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "100.100.100.100", 50000, 53)));
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "100.100.100.100", 5353, 50000)));
  adapter->Inject(BuildPacket(Packet(1, "10.0.0.1", "100.100.100.100")));
  auto written = adapter->TakeWritten();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], testsupport::WithFreshChecksums(
                            BuildPacket(Packet(17, "100.100.100.100", "10.0.0.1", 50000, 5353))));
  EXPECT_EQ(written[1], testsupport::WithFreshChecksums(
                            BuildPacket(Packet(17, "100.100.100.100", "10.0.0.1", 53, 50000))));
  EXPECT_EQ(controller.Commands("ReqRouteUpdate").size(), 1u);  // the ICMP packet
}

// The device's resolver answers one of its programs with 10.0.0.60 (in the tunnel's subnet)
// and 192.0.2.9 (outside it): the answer is turned back into the device as coming from the
// resolver's address and port, and a packet for 10.0.0.60 then asks for its route as a named
// address, ahead of new ones.
TEST_F(TunnelTest, TheResolversAnswerToAProgramNamesTheAddressesItHandsOut) {
  tunnel->SetDnsAddress(53, 5353, skiffen::stringToIp("100.100.100.100"));
  const std::vector<uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1,  0,    2,  0,   0,    0,  0, 1,
                                    'w',  0,    0,    1,    0, 1,  0xC0, 12, 0,   1,    0,  1, 0,
                                    0,    0,    60,   0,    4, 10, 0,    0,  60,  0xC0, 12, 0, 1,
                                    0,    1,    0,    0,    0, 60, 0,    4,  192, 0,    2,  9};
  PacketSpec spec = Packet(17, "10.0.0.1", "100.100.100.100", 5353, 50000);
  spec.payloadSize = dns.size();
  auto answer = BuildPacket(spec);
  std::copy(dns.begin(), dns.end(), answer.begin() + 28);
  adapter->Inject(testsupport::WithFreshChecksums(answer));
  PacketSpec back = Packet(17, "100.100.100.100", "10.0.0.1", 53, 50000);
  back.payloadSize = dns.size();
  auto expected = BuildPacket(back);
  std::copy(dns.begin(), dns.end(), expected.begin() + 28);
  const auto written = adapter->TakeWritten();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], testsupport::WithFreshChecksums(expected));
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.60", 40000, 443)));
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.61", 40000, 443)));
  const auto requests = controller.Commands("ReqRouteUpdate");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["ORVANE"]["Request"]["Standing"].asString(), "named");
  EXPECT_EQ(requests[1]["ORVANE"]["Request"]["Standing"].asString(), "new");
}

TEST_F(TunnelTest, IccTextsAreCheckedBeforeTheyReachTheCore) {
  AddPeer();
  const std::string text = "{\"Command\": \"PeerLinkBlocked\"}";
  registry.Kind("P2P")->Receive(WithHeader(0x010C, std::vector<uint8_t>(text.begin(), text.end())));
  registry.Kind("P2P")->Receive(WithHeader(0x010C, {'a', 0xC3, 0x28, 'b'}));  // not UTF-8
  registry.Kind("P2P")->Receive(
      WithHeader(0x010C, std::vector<uint8_t>(BasicTunnel::kMaxIccText + 1, 'x')));
  const auto icc = controller.Commands("ICC");
  ASSERT_EQ(icc.size(), 1u);
  EXPECT_EQ(icc[0]["ORVANE"]["Request"]["Data"].asString(), text);
  EXPECT_EQ(icc[0]["ORVANE"]["Request"]["LinkId"].asString(), "link-1");
  EXPECT_EQ(tunnel->Stats().iccRefused.load(), 2u);
}

TEST_F(TunnelTest, TestAndProbeFramesAreAnsweredOnTheActiveLink) {
  AddPeer();
  std::unique_ptr<TapFrame> request;
  BasicTunnel::BuildTestFrame(request, 2, 42, 0, 100);
  registry.Kind("P2P")->Receive(std::vector<uint8_t>(request->data, request->data + 100));
  std::unique_ptr<TapFrame> probe;
  BasicTunnel::BuildTestFrame(probe, 4, 5140, 0, 5140);
  registry.Kind("P2P")->Receive(std::vector<uint8_t>(probe->data, probe->data + 5140));
  ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() == 2; }));
  EXPECT_EQ(sent[0].second.size(), 100u);
  EXPECT_EQ(sent[0].second[0], 0x03);
  EXPECT_TRUE(std::equal(sent[0].second.begin() + 3, sent[0].second.end(), request->data + 3));
  EXPECT_EQ(sent[1].second.size(), 1280u);
  EXPECT_EQ(sent[1].second[0], 0x05);
  EXPECT_EQ(sent[1].second[10], 0x14);  // id 5140 = 0x1414, big-endian at payload 6..7
}

TEST_F(TunnelTest, PathMtuReplyCountsOnlyForTheOutstandingProbe) {
  auto bundle = AddPeer();
  auto reply = [&](uint32_t size) {
    std::unique_ptr<TapFrame> frame;
    BasicTunnel::BuildTestFrame(frame, 5, size, 0, 100);
    registry.Kind("P2P")->Receive(std::vector<uint8_t>(frame->data, frame->data + 100));
  };
  reply(9000);  // nothing outstanding
  EXPECT_EQ(bundle->pmtuLow.load(), 0);
  // A search as the path-MTU thread runs it: 9000, then 5140 in flight.
  bundle->pmtuSearch.Start(1280);
  bundle->pmtuSearch.NextProbes(0, 3);
  bundle->pmtuSearch.NextProbes(0, 3);
  bundle->pmtuProbe = 5140;
  reply(9000);  // probed before, but not the probe in flight
  EXPECT_EQ(bundle->pmtuSearch.low(), 1280);
  reply(5140);
  EXPECT_EQ(bundle->pmtuLow.load(), 5140);
  EXPECT_EQ(bundle->pmtuSearch.low(), 5140);
  bundle->pmtuProbe = 0;  // the round is over
  reply(5140);            // a late repeat
  EXPECT_EQ(tunnel->Stats().pmtuRepliesRefused.load(), 3u);
}

TEST_F(TunnelTest, BlockLinkTellsThePeerAndDropsPacketsBothWays) {
  AddPeer();
  tunnel->BlockLink("link-1", true);
  ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() == 1; }));
  const std::string text(sent[0].second.begin() + 3, sent[0].second.end());
  EXPECT_EQ(sent[0].second[0], 0x0C);
  EXPECT_EQ(text, "{\n   \"Block\" : true,\n   \"Command\" : \"PeerLinkBlocked\"\n}");
  adapter->Inject(BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", 40000, 80)));
  registry.Kind("P2P")->Receive(
      WithHeader(0x010A, BuildPacket(Packet(6, "10.0.0.2", "10.0.0.1", 80, 40000))));
  EXPECT_TRUE(adapter->TakeWritten().empty());
  EXPECT_EQ(tunnel->Stats().blockedDrops.load(), 2u);
  EXPECT_THROW(tunnel->BlockLink("nope", true), std::exception);
}

TEST_F(TunnelTest, HexCommandsCheckSizeAndDigits) {
  AddPeer();
  struct Case {
    std::string hex;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {std::string(18434, '0'), "frame size 9217 is larger than maximum accepted 9216"},
      {std::string(18432, '0'), "Inject Frame operation failed - decode failure"},
      {"45000", "Inject Frame operation failed - decode failure"},
      {"zz", "invalid stoi argument"},
      {testsupport::Hex(BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", 1, 2))), ""}};
  for (const auto& c : cases) {
    try {
      tunnel->SendData("link-1", c.hex);
      EXPECT_TRUE(c.error.empty()) << c.hex.size();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_FALSE(c.error.empty());
    }
  }
  const auto packet = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 1, 2, 32));
  tunnel->InjectFrame(testsupport::Hex(packet));
  auto written = adapter->TakeWritten();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], packet);
}

TEST_F(TunnelTest, StaticRoutesFollowTheLastUpdate) {
  Json::Value routes(Json::arrayValue);
  Json::Value route;
  route["VIp"] = "10.1.0.0";
  route["IpPrefixLen"] = 24;
  route["ipv4"] = true;
  routes.append(route);
  tunnel->UpdateStaticRoute(routes);
  // The route seeded from the adapter's descriptor survives one update that omits it.
  EXPECT_EQ(adapter->routeCalls, (std::vector<std::string>{"+10.1.0.0/24"}));
  tunnel->UpdateStaticRoute(routes);
  tunnel->UpdateStaticRoute(routes);
  tunnel->UpdateStaticRoute(Json::Value(Json::arrayValue));
  EXPECT_EQ(adapter->routeCalls,
            (std::vector<std::string>{"+10.1.0.0/24", "-10.9.0.0/16", "-10.1.0.0/24"}));
}

TEST_F(TunnelTest, LinkStateChangesAreNotified) {
  auto bundle = AddPeer();
  registry.Kind("P2P")->GoDown();
  const auto changes = controller.Commands("LinkStateChange");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["ORVANE"]["Request"]["Data"].asString(), "LINK_STATE_UP");
  EXPECT_TRUE(changes[0]["ORVANE"]["Request"]["P2P"].asBool());
  EXPECT_EQ(changes[1]["ORVANE"]["Request"]["Data"].asString(), "LINK_STATE_DOWN");
  EXPECT_EQ(changes[1]["ORVANE"]["Request"]["Stats"]["Status"].asString(), "OFFLINE");
  Json::Value unknown(Json::objectValue);
  tunnel->QueryLinkStats("nope", unknown);
  EXPECT_EQ(unknown.getMemberNames(), (std::vector<std::string>{"Stats", "Status"}));
  EXPECT_EQ(unknown["Status"].asString(), "UNKNOWN");
  EXPECT_TRUE(unknown["Stats"].isObject() && unknown["Stats"].empty());
}

TEST_F(TunnelTest, FullQueueDropsAdapterPacketsAndCountsThem) {
  skiffen::Tunables::MaxQueuedIPPackets.Set(1);
  // Every packet goes through the queue's thread, which the gate holds.
  skiffen::Tunables::InlineSendMaxBytes.Set(0);
  AddPeer();
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  tunnel->SetTransmit(
      [&](skiffen::VirtualLink&, TapFrame&) { std::lock_guard<std::mutex> wait(gate); });
  const auto packet = BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", 1, 2));
  for (int i = 0; i < 20; ++i) adapter->Inject(packet);
  EXPECT_GE(tunnel->Stats().queueDrops.load(), 17u);
  hold.unlock();
  // The queue thread may still be in the transmit function: stop it before the gate goes.
  tunnel->Shutdown();
}

// The packets a large segment from the device was split into are queued together once the
// last is read, and count once against the queue's bound: admitted or dropped whole.
TEST_F(TunnelTest, PiecesOfOneLargeSegmentAreQueuedTogetherAndCountOnce) {
  skiffen::Tunables::MaxQueuedIPPackets.Set(1);
  skiffen::Tunables::InlineSendMaxBytes.Set(0);
  HeldSends held;
  ASSERT_NO_FATAL_FAILURE(HoldAndQueueTenPieces(held));
  adapter->Inject(TcpFromPort(2));
  EXPECT_EQ(1u, tunnel->Stats().queueDrops.load()) << "the bound of one is taken";
  adapter->InjectGroup({TcpFromPort(30), TcpFromPort(31), TcpFromPort(32)});
  EXPECT_EQ(4u, tunnel->Stats().queueDrops.load()) << "a group is dropped whole";
  ASSERT_TRUE(ReleaseAndWaitForSends(held, 11));
  tunnel->Shutdown();
  EXPECT_EQ(TenPiecesThen({}), held.order);
}

// The adapter lane holds at most MaxQueuedAdapterFrames frames, whatever the bound on
// messages admits: a group or packet that would take it past them is dropped and counted.
TEST_F(TunnelTest, TheAdapterLaneHoldsAtMostItsFrames) {
  skiffen::Tunables::MaxQueuedAdapterFrames.Set(12);
  skiffen::Tunables::AdapterQueueWaitMicros.Set(0);
  skiffen::Tunables::InlineSendMaxBytes.Set(0);
  HeldSends held;
  ASSERT_NO_FATAL_FAILURE(HoldAndQueueTenPieces(held));
  adapter->InjectGroup({TcpFromPort(30), TcpFromPort(31), TcpFromPort(32)});
  EXPECT_EQ(3u, tunnel->Stats().queueDrops.load()) << "13 frames are more than 12";
  adapter->Inject(TcpFromPort(2));
  adapter->Inject(TcpFromPort(3));
  EXPECT_EQ(3u, tunnel->Stats().queueDrops.load());
  adapter->Inject(TcpFromPort(4));
  EXPECT_EQ(4u, tunnel->Stats().queueDrops.load()) << "12 frames are queued";
  ASSERT_TRUE(ReleaseAndWaitForSends(held, 13));
  tunnel->Shutdown();
  EXPECT_EQ(TenPiecesThen({2, 3}), held.order);
}

// A packet from the adapter with nothing queued before it is sent on the thread that read
// it, up to the size limit; a larger one, or any packet once the limit is 0, goes through
// the queue's thread. With every packet in place (no quiet spell asked), a large one opens
// a batch for the reader's burst; a small one leaves at once.
TEST_F(TunnelTest, PacketsAreSentOnTheReadingThreadUpToTheLimit) {
  AddPeer();
  SendThreads record;
  RecordSendThreads(record);
  std::vector<std::thread::id>& senders = record.senders;
  std::vector<bool>& batched = record.batched;
  const auto sentBy = [&](size_t index) {
    std::lock_guard<std::mutex> lock(sentMutex);
    return senders.at(index);
  };
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(sentMutex);
    return senders.size();
  };
  skiffen::Tunables::InlineSendMaxBytes.Set(256);
  skiffen::Tunables::InlineIdleMicros.Set(0);  // the size rule alone
  const auto small = BuildPacket(Packet(1, "10.0.0.1", "10.0.0.2", 0, 0, 56));
  const auto large = BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", 1, 2, 1372));
  ASSERT_LE(small.size(), skiffen::Tunables::InlineSendMaxBytes.Get());
  // In place first: once the queue's thread has sent, it may still be finishing that
  // message when the next one comes, which then rightly queues behind it.
  adapter->Inject(small);
  ASSERT_EQ(count(), 1u) << "sent before Inject returned";
  EXPECT_EQ(sentBy(0), std::this_thread::get_id());
  skiffen::Tunables::InlineSendMaxBytes.Set(9216);
  adapter->Inject(large);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(sentBy(1), std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> lock(sentMutex);
    EXPECT_FALSE(batched.at(0)) << "a small packet waits for nothing";
    EXPECT_TRUE(batched.at(1)) << "a large one is held for the burst";
  }
  skiffen::Tunables::InlineSendMaxBytes.Set(256);
  adapter->Inject(large);
  ASSERT_TRUE(orvane::test::eventually([&] { return count() == 3; }));
  EXPECT_NE(sentBy(2), std::this_thread::get_id());
  skiffen::Tunables::InlineSendMaxBytes.Set(0);
  adapter->Inject(small);
  ASSERT_TRUE(orvane::test::eventually([&] { return count() == 4; }));
  EXPECT_NE(sentBy(3), std::this_thread::get_id());
}

// By default a packet that finds the path idle goes through on the thread that has it,
// whatever its size up to the MTU: sent by the device's reader, written to the device by the
// link's receiving thread. It leaves at once, not held for a batch that ends only when the
// reader finds the device empty.
TEST_F(TunnelTest, APacketOfAnySizeThatFindsThePathIdleSkipsTheHandOffs) {
  AddPeer();
  SendThreads record;
  RecordSendThreads(record);
  std::vector<std::thread::id>& senders = record.senders;
  std::vector<bool>& batched = record.batched;
  for (const uint32_t payload : {56u, 1000u, 1372u}) {
    SCOPED_TRACE(payload);
    const size_t before = [&] {
      std::lock_guard<std::mutex> lock(sentMutex);
      return senders.size();
    }();
    const int writtenBefore = adapter->inPlace.load();
    // More than the quiet spell since the packets before: the path is idle.
    std::this_thread::sleep_for(
        std::chrono::microseconds(2 * skiffen::Tunables::InlineIdleMicros.Get()));
    adapter->Inject(BuildPacket(Packet(1, "10.0.0.1", "10.0.0.2", 0, 0, payload)));
    {
      std::lock_guard<std::mutex> lock(sentMutex);
      ASSERT_EQ(senders.size(), before + 1) << "sent before Inject returned";
      EXPECT_EQ(senders.back(), std::this_thread::get_id());
      EXPECT_FALSE(batched.back()) << "held for a batch";
    }
    registry.Kind("P2P")->Receive(
        WithHeader(0x010A, BuildPacket(Packet(1, "10.0.0.2", "10.0.0.1", 0, 0, payload))));
    EXPECT_EQ(adapter->inPlace.load(), writtenBefore + 1) << "written by the receiving thread";
  }
}

// Packets that come close together keep the pipeline, whatever their size, until one finds
// the stage quiet again; packets spaced wider than the busy spacing go on in place; the
// order stays.
TEST_F(TunnelTest, OnlyAPacketThatFindsTheStageIdleSkipsTheHandOff) {
  AddPeer();
  SendThreads record;
  RecordSendThreads(record);
  const std::vector<std::thread::id>& senders = record.senders;
  const auto count = [&] { return SentCount(record); };
  const uint32_t minute = 60u * 1000 * 1000;
  skiffen::Tunables::InlineSendMaxBytes.Set(256);
  skiffen::Tunables::InlineWriteMaxBytes.Set(256);
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t port = 1; port <= 20; ++port) {
    packets.push_back(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", port, 2)));
  }
  const auto reply = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 2, 1));
  const auto receive = [&] { registry.Kind("P2P")->Receive(WithHeader(0x010A, reply)); };

  // The first packet through each stage finds it quiet. No busy spacing: packets spaced
  // within the quiet spell keep the stage as it was, idle.
  skiffen::Tunables::InlineIdleMicros.Set(minute);
  skiffen::Tunables::InlineBusyMicros.Set(0);
  adapter->Inject(packets[0]);
  ASSERT_EQ(count(), 1u) << "sent before Inject returned";
  receive();
  EXPECT_EQ(adapter->inPlace.load(), 1);
  adapter->Inject(packets[1]);
  ASSERT_EQ(count(), 2u) << "sent before Inject returned";
  receive();
  EXPECT_EQ(adapter->inPlace.load(), 2);
  // Packets that follow the one before within the busy spacing keep the pipeline, in their
  // order (no burst goes in place here).
  skiffen::Tunables::InlineBusyMicros.Set(minute);
  skiffen::Tunables::InlineBurstPackets.Set(1);
  for (size_t i = 2; i < packets.size(); ++i) adapter->Inject(packets[i]);
  for (int i = 0; i < 5; ++i) receive();
  ASSERT_TRUE(orvane::test::eventually([&] { return count() == packets.size(); }));
  EXPECT_EQ(adapter->inPlace.load(), 2);
  EXPECT_EQ(adapter->TakeWritten().size(), 7u);
  std::lock_guard<std::mutex> lock(sentMutex);
  EXPECT_EQ(senders[0], std::this_thread::get_id());
  EXPECT_EQ(senders[1], std::this_thread::get_id());
  for (size_t i = 2; i < senders.size(); ++i) {
    EXPECT_NE(senders[i], std::this_thread::get_id()) << "packet " << i;
  }
  EXPECT_EQ(record.packets, packets);
}

// A short burst that finds the path idle (a resolver's two queries sent together) goes in place
// whole, on both the sending and the receiving side; the packets beyond the burst's limit keep the
// pipeline, and the order stays.
TEST_F(TunnelTest, TheFirstPacketsOfABurstThatFindsThePathIdleGoInPlace) {
  AddPeer();
  SendThreads record;
  RecordSendThreads(record);
  const std::vector<std::thread::id>& senders = record.senders;
  const auto count = [&] { return SentCount(record); };
  MakeEveryPacketClose(3);
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t port = 1; port <= 8; ++port) {
    packets.push_back(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", port, 2, 1372)));
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    adapter->Inject(packets[i]);
    if (i < 3) ASSERT_EQ(count(), i + 1) << "packet " << i << " sent before Inject returned";
  }
  const auto reply = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 2, 1, 1372));
  for (int i = 0; i < 5; ++i) registry.Kind("P2P")->Receive(WithHeader(0x010A, reply));
  EXPECT_EQ(adapter->inPlace.load(), 3) << "written by the receiving thread";
  ASSERT_TRUE(orvane::test::eventually([&] { return count() == packets.size(); }));
  size_t written = 0;
  ASSERT_TRUE(orvane::test::eventually([&] {
    written += adapter->TakeWritten().size();
    return written == 5u;
  }));
  std::lock_guard<std::mutex> lock(sentMutex);
  for (size_t i = 0; i < senders.size(); ++i) {
    EXPECT_EQ(senders[i] == std::this_thread::get_id(), i < 3) << "packet " << i;
  }
  EXPECT_EQ(record.packets, packets);
}

// A datagram larger than the MTU reaches the tunnel in pieces close together: they cross each
// stage the way the first one went (sent by the device's reader, written by the link's
// receiving thread), however many there are; a whole packet close behind them counts as the
// burst's next packet and goes to the stage's thread.
TEST_F(TunnelTest, ThePiecesOfADatagramCrossEachStageTheWayItsFirstWent) {
  AddPeer();
  SendThreads record;
  RecordSendThreads(record);
  const std::vector<std::thread::id>& senders = record.senders;
  const auto count = [&] { return SentCount(record); };
  MakeEveryPacketClose(1);
  // A piece of UDP datagram 0x5678 with this flags-and-offset field.
  const auto piece = [](const std::string& from, const std::string& to, uint16_t sport,
                        uint16_t dport, uint16_t field) {
    auto p = BuildPacket(Packet(17, from, to, sport, dport, 1372));
    p[4] = 0x56;
    p[5] = 0x78;
    p[6] = static_cast<uint8_t>(field >> 8);
    p[7] = static_cast<uint8_t>(field);
    return p;
  };
  const std::vector<uint16_t> fields = {0x2000, 0x2000 | 175, 0x2000 | 350, 525};
  // (No early return while packets may be on their way: the recorder lives on this stack.)
  for (size_t i = 0; i < fields.size(); ++i) {
    adapter->Inject(piece("10.0.0.1", "10.0.0.2", 1, 2, fields[i]));
    EXPECT_EQ(count(), i + 1) << "piece " << i << " sent before Inject returned";
  }
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", 3, 2, 1372)));
  EXPECT_TRUE(orvane::test::eventually([&] { return count() == fields.size() + 1; }));
  {
    std::lock_guard<std::mutex> lock(sentMutex);
    EXPECT_NE(senders.back(), std::this_thread::get_id()) << "the whole packet after them";
  }
  for (const uint16_t field : fields) {
    registry.Kind("P2P")->Receive(WithHeader(0x010A, piece("10.0.0.2", "10.0.0.1", 2, 1, field)));
  }
  EXPECT_EQ(adapter->inPlace.load(), 4) << "written by the receiving thread";
  registry.Kind("P2P")->Receive(
      WithHeader(0x010A, BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 2, 3, 1372))));
  EXPECT_EQ(adapter->inPlace.load(), 4);
  size_t written = 0;
  ASSERT_TRUE(orvane::test::eventually([&] {
    written += adapter->TakeWritten().size();
    return written == fields.size() + 1;
  }));
}

// With the ping trace on, an echo's stages on both sides are logged for the analysis.
TEST_F(TunnelTest, PingTraceLogsTheStagesOfEchoesOnly) {
  skiffen::test::LogCapture log;
  skiffen::Tunables::TracePings.Set(1);
  AddPeer();
  auto echo = BuildPacket(Packet(1, "10.0.0.1", "10.0.0.2"));
  adapter->Inject(BuildPacket(Packet(17, "10.0.0.1", "10.0.0.2", 1, 2)));
  adapter->Inject(echo);
  ASSERT_TRUE(orvane::test::eventually([&] {
    return log.All().find("Ping trace send 8 16962 7 ") != std::string::npos;
  })) << log.All();
  // The reply comes back over the link and is written to the adapter.
  auto reply = BuildPacket(Packet(1, "10.0.0.2", "10.0.0.1"));
  reply[20] = 0;
  reply = testsupport::WithFreshChecksums(reply);
  registry.Kind("P2P")->Receive(WithHeader(0x010A, reply));
  ASSERT_EQ(adapter->TakeWritten().size(), 1u);
  // The fake adapter completes no write: hand the written frame back as the device would.
  auto written = std::make_unique<TapFrame>(TapFrame::kPayload, reply.data(), reply.size());
  written->bytesTransferred = static_cast<uint32_t>(reply.size() + TapFrame::kHeaderSize);
  written->ioGood = true;
  tunnel->TapWriteComplete(std::move(written));
  EXPECT_NE(log.All().find("Ping trace receive 0 16962 7 "), std::string::npos) << log.All();
  size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.text.find("Ping trace") != std::string::npos;
  EXPECT_EQ(lines, 2u) << log.All();
}

// Only the tunnel's own link-test flows pass without the rule table: a local process that
// uses the link-test port as its source or destination is held to the rules like any other,
// on the way out and where the peer's packets arrive.
TEST_F(TunnelTest, TheLinkTestPortOpensNoWayPastTheRules) {
  AddPeer();
  ASSERT_TRUE(orvane::test::eventually([&] { return tunnel->EchoServerRunning(); }));
  Json::Value rules;
  rules["AllowOutgoing"] = true;
  rules["AllowIncoming"] = true;
  Json::Value rule;
  rule["TransportId"] = 6;
  rule["PortFrom"] = 22;
  rule["PortTo"] = 22;
  rules["Rules"].append(rule);
  tunnel->Peers().UpdateRules("link-1", rules);
  const uint16_t test = skiffen::Tunables::LinkTestPort;
  struct Case {
    const char* label;
    PacketSpec packet;
    bool sent;
  };
  const Case cases[] = {
      {"allowed port", Packet(6, "10.0.0.1", "10.0.0.2", 40000, 22), true},
      {"to the peer's test port, not the socket test",
       Packet(6, "10.0.0.1", "10.0.0.2", 40000, test), false},
      {"from the test port of another local address", Packet(6, "10.0.0.9", "10.0.0.2", test, 80),
       false},
      {"UDP from the test port", Packet(17, "10.0.0.1", "10.0.0.2", test, 80), false},
      {"from the test port with no connection of the peer's",
       Packet(6, "10.0.0.1", "10.0.0.2", test, 40000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = SentCount();
    adapter->Inject(BuildPacket(c.packet));
    if (c.sent) {
      EXPECT_TRUE(orvane::test::eventually([&] { return SentCount() == before + 1; }));
    } else {
      // Whatever the queue thread would send is sent before this marker, which is allowed.
      adapter->Inject(BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", 40001, 22)));
      ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() >= before + 1; }));
      EXPECT_EQ(SentCount(), before + 1);
    }
  }
  // The peer's connection to the echo server reaches nothing while no link test of the peer's
  // is expected; once its test frames announced one, it reaches the device, and the server's
  // answers pass as replies to it.
  adapter->TakeWritten();  // what the steps above wrote
  registry.Kind("P2P")->Receive(
      WithHeader(0x010A, BuildPacket(Packet(6, "10.0.0.2", "10.0.0.1", 40009, test))));
  EXPECT_TRUE(adapter->TakeWritten().empty());
  EXPECT_EQ(tunnel->Stats().ruleDrops.load(), 1u);
  std::unique_ptr<TapFrame> request;
  BasicTunnel::BuildTestFrame(request, 2, 42, 0, 100);
  const size_t beforeEcho = SentCount();
  registry.Kind("P2P")->Receive(std::vector<uint8_t>(request->data, request->data + 100));
  // Its echo leaves first, so that the count below sees only the server's answer.
  ASSERT_TRUE(orvane::test::eventually([&] { return SentCount() == beforeEcho + 1; }));
  registry.Kind("P2P")->Receive(
      WithHeader(0x010A, BuildPacket(Packet(6, "10.0.0.2", "10.0.0.1", 40002, test))));
  EXPECT_EQ(adapter->TakeWritten().size(), 1u);
  const size_t before = SentCount();
  adapter->Inject(BuildPacket(Packet(6, "10.0.0.1", "10.0.0.2", test, 40002)));
  EXPECT_TRUE(orvane::test::eventually([&] { return SentCount() == before + 1; }));
  // From its test port to a port the rules refuse, the peer reaches nothing.
  registry.Kind("P2P")->Receive(
      WithHeader(0x010A, BuildPacket(Packet(6, "10.0.0.2", "10.0.0.1", test, 40003))));
  EXPECT_TRUE(adapter->TakeWritten().empty());
  EXPECT_EQ(tunnel->Stats().ruleDrops.load(), 2u);
}

TEST_F(TunnelTest, MessagesOfUnknownKindOrLinkIndexAreCountedNotSent) {
  auto bundle = AddPeer();
  ASSERT_TRUE(bundle);
  struct Case {
    uint32_t kind;
    uint32_t linkIndex;
  };
  for (const Case c : {Case{5, 3}, Case{5, 0xFFFFFFFF}, Case{2, 0}, Case{9, 0}}) {
    skiffen::QueuedMessage message;
    message.kind = c.kind;
    message.linkIndex = c.linkIndex;
    message.bundle = bundle;
    message.frame = std::make_unique<TapFrame>();
    tunnel->OnMessage(message);
  }
  EXPECT_EQ(tunnel->Stats().badMessages.load(), 4u);
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(TunnelTest, FramesTheAdapterRefusesOrFailsToWriteAreCounted) {
  AddPeer();
  adapter->refuseWrites = true;
  const auto packet = BuildPacket(Packet(17, "10.0.0.2", "10.0.0.1", 53, 40000));
  registry.Kind("P2P")->Receive(WithHeader(0x010A, packet));
  EXPECT_EQ(tunnel->Stats().adapterWriteFailures.load(), 1u);
  auto failed = std::make_unique<TapFrame>();
  failed->ioGood = false;
  tunnel->TapWriteComplete(std::move(failed));
  EXPECT_EQ(tunnel->Stats().adapterWriteFailures.load(), 2u);
}

TEST_F(TunnelTest, ShutdownIsIdempotentAndClosesTheAdapterOnce) {
  AddPeer();
  tunnel->Shutdown();
  tunnel->Shutdown();
  EXPECT_EQ(adapter->closed, 1);
  EXPECT_EQ(adapter->downs, 1);
  EXPECT_TRUE(tunnel->LinkIds().empty());
}

}  // namespace
