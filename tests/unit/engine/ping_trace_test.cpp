/*
 * Checks two latency helpers: a gate that passes a packet after a quiet spell, and a tracer that
 * follows ping packets through the stages of each side. The tracer tests build raw IP packets,
 * wrap them in frames and hand the same frame to successive stages. They then read the result back
 * as numbers from the captured log, so the line format is part of what is tested. Tracing hangs on
 * a process-wide tunable, which the fixture resets after each test.
 */
#include "engine/ping_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/idle_gate.h"
#include "engine/tunables.h"
#include "support/engine/recording_facade.h"
#include "support/ip_packet_builder.h"

namespace skiffen {
namespace {

using testsupport::BuildPacket;
using testsupport::PacketSpec;

// The addresses follow the version, so a v6 packet never carries v4 text. Protocol is the IP
// number: 1 is ICMP, 58 ICMPv6, 17 UDP and 6 TCP.
PacketSpec Spec(int version, uint8_t protocol, size_t payload = 16) {
  PacketSpec spec;
  spec.version = version;
  spec.protocol = protocol;
  spec.source = version == 4 ? "10.0.0.1" : "fd00::1";
  spec.destination = version == 4 ? "10.0.0.2" : "fd00::2";
  spec.sourcePort = 1;
  spec.destinationPort = 2;
  spec.payloadSize = payload;
  return spec;
}

std::unique_ptr<TapFrame> TraceFrameOf(const std::vector<uint8_t>& packet) {
  auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
  // The transferred count covers the frame header as well as the packet, so it is larger than the
  // size passed to the constructor.
  frame->bytesTransferred = static_cast<uint32_t>(packet.size() + TapFrame::kHeaderSize);
  return frame;
}

// The numbers after "Ping trace <side> " in the captured lines of that side.
std::vector<std::vector<int64_t>> TraceLines(const test::LogCapture& log, const std::string& side) {
  // Gives one inner vector per matching line, in log order. Reading stops at the first token that
  // is not an integer, so "Ping trace send 8 16962 7" yields {8, 16962, 7}.
  std::vector<std::vector<int64_t>> out;
  const std::string tag = "Ping trace " + side + " ";
  for (const auto& line : log.Lines()) {
    const auto at = line.text.find(tag);
    if (at == std::string::npos) continue;
    std::istringstream numbers(line.text.substr(at + tag.size()));
    std::vector<int64_t> values;
    for (int64_t v; numbers >> v;) values.push_back(v);
    out.push_back(values);
  }
  return out;
}

TEST(IdleGate, PassesOnlyAfterAQuietSpell) {
  IdleGate gate;
  // 0: no rule, and the clock is not read.
  EXPECT_TRUE(gate.Arrive(0));
  EXPECT_EQ(gate.LastNs(), 0);
  // Passing true stamps the time even without a rule. The refusal below depends on it: a gate with
  // no earlier arrival would let the packet through, as the last check shows.
  EXPECT_TRUE(gate.Arrive(0, true)) << "a stamp alone never holds a packet back";
  EXPECT_GT(gate.LastNs(), 0);
  // Rules are in microseconds, so this is 60,000,000, which still fits in 32 bits.
  const uint32_t minute = 60u * 1000 * 1000;
  EXPECT_FALSE(gate.Arrive(minute)) << "the previous packet came just now";
  EXPECT_FALSE(gate.Arrive(minute));
  // sleep_for blocks for at least the time given, so a loaded machine can only lengthen the quiet
  // beyond 2 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_TRUE(gate.Arrive(2000)) << "3 ms of quiet pass a 2 ms rule";
  EXPECT_TRUE(IdleGate().Arrive(minute)) << "the first packet finds the stage quiet";
}

TEST(PingTrace, FindsEchoRequestsAndRepliesOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool echo;
    uint8_t type;
  };
  auto reply = BuildPacket(Spec(4, 1));
  // An IPv4 header without options takes 20 bytes, so byte 20 is the ICMP type.
  reply[20] = 0;  // echo reply
  auto unreachable = BuildPacket(Spec(4, 1));
  unreachable[20] = 3;
  auto fragment = BuildPacket(Spec(4, 1));
  // Byte 7 is the low half of the fragment field, which counts in units of 8 bytes: 8 * 8 = 64.
  fragment[7] = 8;  // fragment offset 64 bytes: no ICMP header in it
  auto shortIcmp = BuildPacket(Spec(4, 1, 0));
  // Leaves 20 bytes of IP header and 4 of the 8 in an echo header, so the id and sequence are cut
  // off.
  shortIcmp.resize(24);
  const std::vector<Case> cases = {
      {"IPv4 echo request", BuildPacket(Spec(4, 1)), true, 8},
      {"IPv4 echo reply", reply, true, 0},
      {"IPv6 echo request", BuildPacket(Spec(6, 58)), true, 128},
      {"ICMP unreachable", unreachable, false, 0},
      {"later fragment", fragment, false, 0},
      {"UDP", BuildPacket(Spec(4, 17)), false, 0},
      {"TCP over IPv6", BuildPacket(Spec(6, 6)), false, 0},
      {"cut ICMP header", shortIcmp, false, 0},
  };
  for (const auto& c : cases) {
    PingTrace::Echo echo;
    ASSERT_EQ(PingTrace::FindEcho(c.packet.data(), c.packet.size(), echo), c.echo) << c.name;
    if (!c.echo) continue;
    EXPECT_EQ(echo.type, c.type) << c.name;
    // Spec sets neither the id nor the sequence; both values come from the packet builder.
    EXPECT_EQ(echo.id, 0x4242) << c.name;
    EXPECT_EQ(echo.sequence, 7) << c.name;
  }
}

class PingTraceLog : public ::testing::Test {
 protected:
  void TearDown() override { Tunables::ResetDefaults(); }
  test::LogCapture log;
};

TEST_F(PingTraceLog, EachSideLogsItsStagesInOrderOnceItsLastStageIsReached) {
  Tunables::TracePings.Set(1);
  const auto request = TraceFrameOf(BuildPacket(Spec(4, 1)));
  PingTrace::Send(*request, PingTrace::kRead);
  PingTrace::Send(*request, PingTrace::kDequeued);
  EXPECT_TRUE(TraceLines(log, "send").empty()) << "not sent yet";
  PingTrace::Send(*request, PingTrace::kSent);
  auto sent = TraceLines(log, "send");
  ASSERT_EQ(sent.size(), 1u) << log.All();
  // Type, id and sequence, then one time for each of the three stages.
  ASSERT_EQ(sent[0].size(), 6u);
  EXPECT_EQ((std::vector<int64_t>{sent[0][0], sent[0][1], sent[0][2]}),
            (std::vector<int64_t>{8, 0x4242, 7}));
  EXPECT_GT(sent[0][3], 0);
  // Equal times are allowed, since two stages may read the same clock value.
  EXPECT_LE(sent[0][3], sent[0][4]);
  EXPECT_LE(sent[0][4], sent[0][5]);

  // The receiving side takes the channel's times from the decrypting thread.
  const int64_t arrived = PingTrace::NowNs();
  PingTrace::SetDecryptTimes(arrived, arrived + 1);
  PingTrace::Receive(*request, PingTrace::kDecrypted);
  PingTrace::Receive(*request, PingTrace::kWriting);
  PingTrace::Receive(*request, PingTrace::kWritten);
  auto received = TraceLines(log, "receive");
  ASSERT_EQ(received.size(), 1u) << log.All();
  // Two more than on the sending side: the times set for decryption come before the three stage
  // times.
  ASSERT_EQ(received[0].size(), 8u);
  EXPECT_EQ(received[0][3], arrived);
  EXPECT_EQ(received[0][4], arrived + 1);
  // Starts at index 4 because the two before it are already compared exactly.
  for (size_t i = 4; i + 1 < received[0].size(); ++i) EXPECT_LE(received[0][i], received[0][i + 1]);
}

TEST_F(PingTraceLog, NothingIsLoggedWhenOffForOtherPacketsOrWithoutTheFirstStage) {
  const auto request = TraceFrameOf(BuildPacket(Spec(4, 1)));
  const auto udp = TraceFrameOf(BuildPacket(Spec(4, 17)));
  for (auto stage : {PingTrace::kRead, PingTrace::kDequeued, PingTrace::kSent}) {
    PingTrace::Send(*request, stage);  // off by default
  }
  Tunables::TracePings.Set(1);
  // Tracing is on from here, so it is the protocol that keeps these lines out.
  for (auto stage : {PingTrace::kRead, PingTrace::kDequeued, PingTrace::kSent}) {
    PingTrace::Send(*udp, stage);
  }
  // A write of a packet that did not come from a link (say, redirected DNS) has no record.
  PingTrace::Receive(*request, PingTrace::kWriting);
  // Even the last stage, which normally writes the line, stays silent because kDecrypted never
  // opened a record.
  PingTrace::Receive(*request, PingTrace::kWritten);
  EXPECT_EQ(log.All().find("Ping trace"), std::string::npos) << log.All();
}

}  // namespace
}  // namespace skiffen
