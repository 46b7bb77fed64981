// What a tunnel lets a peer do to this device: packets to destinations this device does not
// serve, frames of unknown types against the log files, and one peer's narrow path.
#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "runtime/logger_module.h"
#include "support/child_process.h"
#include "support/engine/engine_fakes.h"
#include "support/eventually.h"
#include "support/ip_packet_builder.h"

using skiffen::BasicTunnel;
using testsupport::BuildPacket;
using testsupport::PacketSpec;

namespace {

// The ports are fixed, so tests vary only the addresses and the payload. The packet is 20 bytes of
// IPv4 header, 8 of UDP header and the payload: a payload of 1400 makes 1428 bytes.
std::vector<uint8_t> GuardUdp(const std::string& from, const std::string& to, size_t payload = 16) {
  PacketSpec spec;
  spec.protocol = 17;
  spec.source = from;
  spec.destination = to;
  spec.sourcePort = 40000;
  spec.destinationPort = 7777;
  spec.payloadSize = payload;
  return BuildPacket(spec);
}

// Puts a three-byte header before the packet, with the type's low byte first: 0x010A becomes 0A 01
// and 0x0777 becomes 77 07.
std::vector<uint8_t> GuardFrame(const std::vector<uint8_t>& packet, uint16_t type = 0x010A) {
  std::vector<uint8_t> frame = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8),
                                2};
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

class PeerGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any tunnel makes links, because AddPeer and Delivered reach those links
    // through the registry.
    registry.Install();
    skiffen::Tunables::TestNumMessagesThroughput.Set(0);
    skiffen::Tunables::TestNumMessagesLatency.Set(0);
  }
  void TearDown() override {
    // The tunnel goes first, while the whole fixture still exists: its transmit callback uses
    // sentMutex and sent, which are declared after it and so would be destroyed before it.
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  // A tunnel at 10.0.0.1 (a gateway serving `served` when given) with a peer at 10.0.0.2
  // whose P2P link is up.
  void Start(bool gateway, std::vector<skiffen::RouteDescriptor> served = {}) {
    auto tap = std::make_unique<testsupport::FakeTapDev>();
    // Taken before the move, since the tunnel then owns the device; the pointer is good only as
    // long as the tunnel lives.
    adapter = tap.get();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "tunnel-1";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    // Nothing goes to a network: the first bytesToTransfer bytes of each frame are copied for the
    // test to look at. The lock is needed because the test may read the list while a frame is
    // still being sent.
    tunnel->SetTransmit([this](skiffen::VirtualLink&, skiffen::TapFrame& frame) {
      std::lock_guard<std::mutex> lock(sentMutex);
      sent.emplace_back(frame.ioBuffer, frame.ioBuffer + frame.bytesToTransfer);
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-guard";
    tapDescriptor->ip4 = "10.0.0.1";
    tapDescriptor->ip4PrefixLen = 24;
    tapDescriptor->isGateway = gateway;
    tapDescriptor->natDisabled = true;
    tapDescriptor->servedRanges = std::move(served);
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
    bundle = AddPeer("link-1", "10.0.0.2");
  }

  std::shared_ptr<skiffen::V2LANLink> AddPeer(const std::string& id, const std::string& vip4) {
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = id;
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer-" + id;
    peer->vip4 = vip4;
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    // The registry's newest link belongs to the peer just created, so this must follow CreateVlink
    // directly, before another peer is added.
    registry.made.back()->GoUp();
    return tunnel->Peers().Find(id);
  }

  // Whether a packet the peer sends reaches the device.
  bool Delivered(const std::vector<uint8_t>& packet) {
    // Discards what earlier steps wrote, so that the check below sees this packet's result alone.
    adapter->TakeWritten();
    registry.Kind("P2P")->Receive(GuardFrame(packet));
    // Read without waiting, so a received frame must be fully handled by the time Receive returns.
    // Exactly one write with the same bytes counts, which also shows that the three-byte header
    // was taken off and nothing else changed.
    const auto written = adapter->TakeWritten();
    return written.size() == 1 && written[0] == packet;
  }

  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  testsupport::FakeTapDev* adapter = nullptr;
  std::unique_ptr<BasicTunnel> tunnel;
  std::shared_ptr<skiffen::V2LANLink> bundle;
  std::mutex sentMutex;
  std::vector<std::vector<uint8_t>> sent;
};

TEST_F(PeerGuardTest, APeerReachesOnlyThisDevicesOwnAddress) {
  Start(false);
  EXPECT_TRUE(Delivered(GuardUdp("10.0.0.2", "10.0.0.1")));
  EXPECT_FALSE(Delivered(GuardUdp("10.0.0.2", "192.168.1.1"))) << "our underlay address";
  EXPECT_FALSE(Delivered(GuardUdp("10.0.0.2", "10.0.0.3"))) << "another device's overlay address";
  EXPECT_EQ(tunnel->DestinationDrops(), 2u);
}

TEST_F(PeerGuardTest, AGatewayPassesItsRangesAndWhatItsResolverAnswered) {
  Start(true, {{"10.77.0.0", 16, true}});
  EXPECT_TRUE(Delivered(GuardUdp("10.0.0.2", "10.77.0.5"))) << "a served range";
  EXPECT_FALSE(Delivered(GuardUdp("10.0.0.2", "10.99.3.254"))) << "the gateway's own next hop";
  EXPECT_FALSE(Delivered(GuardUdp("10.0.0.2", "10.66.0.7")));
  // The gateway's resolver answers the peer with 10.66.0.7: from now on the peer may use it.
  std::vector<uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1,  0, 1, 0,  0,    0,  0, 1,
                              'w',  2,    'l',  'n',  0, 0,  1, 0, 1,  0xC0, 12, 0, 1,
                              0,    1,    0,    0,    0, 60, 0, 4, 10, 66,   0,  7};
  PacketSpec spec;
  spec.protocol = 17;
  spec.source = "10.0.0.1";
  spec.destination = "10.0.0.2";
  spec.sourcePort = 53;
  spec.destinationPort = 40000;
  spec.payloadSize = dns.size();
  auto answer = BuildPacket(spec);
  // Offset 28 is where the UDP payload begins; payloadSize was set to the answer's length, so it
  // fits exactly. Overwriting the payload makes the checksums stale, hence the fresh ones before
  // the packet is injected.
  std::memcpy(answer.data() + 28, dns.data(), dns.size());
  adapter->Inject(testsupport::WithFreshChecksums(answer));
  // The same packet was refused above, and only the answer passing out through the tunnel lies
  // between. There is no wait, so the address must be learned before Inject returns. The drop
  // count stays at the two earlier refusals.
  EXPECT_TRUE(Delivered(GuardUdp("10.0.0.2", "10.66.0.7")));
  EXPECT_EQ(tunnel->DestinationDrops(), 2u);
}

TEST_F(PeerGuardTest, UnknownFramesLeaveTheLogFilesAlone) {
  testsupport::TempDir dir;
  Json::Value config;
  config["Directory"] = dir.path() + "/";
  config["CtrlLogFileName"] = "orvane.log";
  config["MaxFileSize"] = 1000000;
  config["MaxArchives"] = 5;
  auto sink = core::LoggerModule::createFileSink(config);
  // The default logger is shared by the whole process, so it is put back further down. A fatal
  // assertion placed in between would return early and leave later tests logging into the
  // temporary directory.
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("guard", sink);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  // A marker for rotation: only the current log file is read back, so this line would be missing
  // if the flood had filled the file and moved it to an archive.
  logger->info("earlier content");
  logger->flush();
  Start(false);
  std::vector<uint8_t> payload(8000);
  // The pattern starts 0, 13, 26, 39, which a hex dump would show as 00:0D:1A:27, the text
  // searched for below.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  for (int i = 0; i < 3000; ++i) registry.Kind("P2P")->Receive(GuardFrame(payload, 0x0777));
  logger->flush();
  spdlog::set_default_logger(previous);
  std::ifstream in(dir.path() + "/orvane.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("earlier content"), std::string::npos);
  EXPECT_NE(text.str().find("A frame of unknown type 0x0777"), std::string::npos);
  // Throttled lines and no bytes of the frames: one frame's dump alone would be larger.
  EXPECT_LT(text.str().size(), 16384u);
  EXPECT_EQ(text.str().find("00:0D:1A:27"), std::string::npos);
  // Throttling applies to the log lines only; the counter still takes in each of the 3000 frames.
  EXPECT_EQ(tunnel->Stats().unknownFrames.load(), 3000u);
}

TEST_F(PeerGuardTest, ANarrowPathLowersOnlyThatPeersPackets) {
  Start(false);
  auto wide = AddPeer("link-2", "10.0.0.3");
  // Set by hand in place of discovery. The 1428-byte packets are over the first peer's 1300 and
  // well under the second's 8980.
  bundle->pmtu = 1300;
  wide->pmtu = 8980;
  auto big = GuardUdp("10.0.0.1", "10.0.0.2", 1400);
  // Byte 6 of the IPv4 header carries the flags. Changing it alters the header checksum, so the
  // checksums are made again.
  big[6] |= 0x40;  // don't fragment
  big = testsupport::WithFreshChecksums(big);
  adapter->Inject(big);
  const auto answers = adapter->TakeWritten();
  ASSERT_EQ(answers.size(), 1u) << "the device is told the peer's MTU";
  // Past the 20-byte IPv4 header comes the ICMP message: type 3, code 4 means fragmentation is
  // needed, and its bytes 6 and 7 hold the next-hop MTU, high byte first: 5 * 256 + 20 = 1300.
  EXPECT_EQ(answers[0][20], 3);
  EXPECT_EQ(answers[0][21], 4);
  EXPECT_EQ(answers[0][26] << 8 | answers[0][27], 1300);
  EXPECT_EQ(tunnel->Stats().tooBigAnswers.load(), 1u);
  // The same size to the other peer goes as it is, and so does a packet that fits.
  auto other = GuardUdp("10.0.0.1", "10.0.0.3", 1400);
  other[6] |= 0x40;
  adapter->Inject(testsupport::WithFreshChecksums(other));
  adapter->Inject(GuardUdp("10.0.0.1", "10.0.0.2", 1200));
  // The result is not checked here because the assertion below repeats it. The predicate takes the
  // lock itself, so the outer lock may be taken only afterwards. Two frames, not three: the
  // oversized one was answered instead of sent.
  orvane::test::eventually([&] {
    std::lock_guard<std::mutex> lock(sentMutex);
    return sent.size() == 2;
  });
  std::lock_guard<std::mutex> lock(sentMutex);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(adapter->TakeWritten().empty());
}

}  // namespace
