// The ATCP link without a relay: choice of TURN servers, reading the peer's session
// description, back-pressure, statistics and disconnection of a link that never connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "engine/links/virtual_link_tcp.h"
#include "engine/tunables.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;

// Fixture giving each test a fresh link that shares `descriptor` and `peer` with it. Tests fill
// those two in after the link is built, and the values still take effect when the link is used.
class TurnTcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the last 2000 messages; beyond that the oldest are dropped, and a search for early
    // text would miss them.
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    spdlog::default_logger()->sinks().push_back(ring);
    // The steps of the exchanges are logged at debug.
    previousLevel = spdlog::default_logger()->level();
    // The default logger is shared by the whole process, so the old level has to be saved before
    // this call for TearDown to restore it.
    spdlog::default_logger()->set_level(spdlog::level::debug);
    descriptor = std::make_shared<VlinkDescriptor>();
    descriptor->uid = "ATCP";
    peer = std::make_shared<PeerDescriptor>();
    link = std::make_shared<VirtualLinkTcp>(descriptor, peer);
  }
  void TearDown() override {
    // The link goes first, so that whatever it logs on its way out does not coincide with the
    // change to the sinks below; spdlog does not lock that vector.
    link.reset();
    auto& sinks = spdlog::default_logger()->sinks();
    // Takes out this test's ring alone. Without it, each test would leave one more sink on the
    // shared logger.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    spdlog::default_logger()->set_level(previousLevel);
    // Tunables outlive the test: a queue limit of 0 set in one test would otherwise carry over
    // into the next.
    Tunables::ResetDefaults();
  }
  // Joins the retained messages, oldest first. Reading does not empty the ring, so each call sees
  // everything kept since SetUp.
  std::string log() const {
    std::string text;
    for (const auto& line : ring->last_formatted()) text += line;
    return text;
  }
  static TurnDescriptor Server(const std::string& address, const std::string& transport) {
    TurnDescriptor d;
    d.address = address;
    d.user = "u";
    d.password = "p";
    d.transport = transport;
    return d;
  }
  // Turns the outcome of SetupRemoteICE into text: the exception's message, or an empty string
  // when nothing was thrown.
  std::string setupError() {
    try {
      link->SetupRemoteICE();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  spdlog::level::level_enum previousLevel = spdlog::level::info;
  std::shared_ptr<VlinkDescriptor> descriptor;
  std::shared_ptr<PeerDescriptor> peer;
  std::shared_ptr<VirtualLinkTcp> link;
};

// Each entry drops out at a different stage: transport, port parsing, name lookup, connecting. The
// refused one must stay last, because the final error quotes the last relay tried.
TEST_F(TurnTcpLinkTest, WithoutAUsableTcpServerInitializeFailsAndSaysWhy) {
  // 127.0.0.1:1 refuses; only the "tcp" entries are tried at all.
  descriptor->turnServers = {Server("127.0.0.1:1", "udp"), Server("127.0.0.1:abc", "tcp"),
                             Server("no-such-host.invalid:3478", "tcp"),
                             Server("127.0.0.1:1", "tcp")};
  std::string error;
  try {
    link->Initialize(true, {});
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("ATCP failed to find valid tcp turn server"), std::string::npos) << error;
  // The reason of the last relay tried, in words.
  EXPECT_NE(error.find("the relay 127.0.0.1 could not be reached over TCP"), std::string::npos)
      << error;
  EXPECT_EQ(link->State(), VirtualLinkTcp::kFailed);
  EXPECT_FALSE(link->IsConnecting());
  const std::string text = log();
  EXPECT_NE(text.find("The relay address 127.0.0.1:abc is not valid"), std::string::npos);
  EXPECT_NE(text.find("The relay's name no-such-host.invalid could not be resolved"),
            std::string::npos);
  // Counts connection attempts by their log line, resuming one character past each match. The udp
  // entry has the same address as the last tcp one, so trying it too would give 2 instead of 1.
  size_t tried = 0;
  for (size_t at = text.find("Error at tcpConnect()"); at != std::string::npos;
       at = text.find("Error at tcpConnect()", at + 1)) {
    ++tried;
  }
  EXPECT_EQ(tried, 1u) << "the udp entry is skipped\n" << text;
  EXPECT_TRUE(link->LocalSdp().empty());
}

TEST_F(TurnTcpLinkTest, PeerDescriptionsThatCannotBeUsed) {
  struct Case {
    const char* name;
    const char* sdp;
    const char* error;  // empty: none raised
  } cases[] = {
      {"empty description changes nothing", "", ""},
      {"host candidate", "v=0\na=candidate:1 1 UDP 2 10.0.0.1 4000 typ host\n",
       "ATCPError: invalid candidate type host"},
      {"short candidate line", "a=candidate:1 1 UDP\n", "ATCPerror: Invalid ICE candidate line 3"},
      {"only IPv6 relays", "a=candidate:1 1 UDP 2 fd00::1 4000 typ relay\n",
       "ATCP Error: no candidates parsed from SDP"},
      {"no candidate", "v=0\na=fingerprint:sha-256 AA:BB\n",
       "ATCP Error: no candidates parsed from SDP"},
      {"bad IPv4 text", "a=candidate:1 1 UDP 2 10.0.0.300 4000 typ relay\n",
       "ATCP Error: at inet_pton()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new link, since a repeated SetupRemoteICE does nothing and would hide the
    // next case's error.
    link = std::make_shared<VirtualLinkTcp>(descriptor, peer);
    // This field carries the peer's whole session description, not just the fingerprint line.
    peer->fingerprint = c.sdp;
    const std::string error = setupError();
    if (c.error[0] == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_EQ(link->State(), VirtualLinkTcp::kInvalid);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Holds after a failure as well: the first call may have thrown, yet the second returns
    // quietly.
    EXPECT_EQ(setupError(), "") << "a second call does nothing";
  }
  // The ring still holds the messages of every case, so the warning from the IPv6 case can be
  // checked after the loop.
  EXPECT_NE(log().find("The peer offered an IPv6 relayed address over TCP"), std::string::npos);
}

TEST_F(TurnTcpLinkTest, FirstUsableRelayCandidateAndTheFingerprintAreTaken) {
  peer->fingerprint =
      "v=0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=candidate:1 1 UDP 505413887 fd00::7 5000 typ relay\r\n"
      "a=candidate:1 1 UDP 505413887 10.1.2.3 4567 typ relay\r\n"
      "a=candidate:1 1 UDP 505413887 10.9.9.9 1111 typ relay\r\n"
      "a=fingerprint:sha-256 AB:CD:EF\r\n";
  EXPECT_EQ(setupError(), "");
  const sockaddr_in& address = link->Turn().PeerRelayedAddress();
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, "10.1.2.3");
  // The port is stored in network byte order, hence the conversion before comparing.
  EXPECT_EQ(ntohs(address.sin_port), 4567);
  EXPECT_EQ(link->Channel().PeerFingerprint(), "AB:CD:EF");
  // The receive thread started and, with no relay to talk to, failed; Disconnect joins it
  // at once.
  const auto begin = std::chrono::steady_clock::now();
  link->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST_F(TurnTcpLinkTest, FreshLinkReportsItsStateAndDisconnectsAtOnce) {
  Json::Value stats;
  link->GetStats(stats);
  EXPECT_EQ(stats["bytesSent"].asString(), "0");
  EXPECT_EQ(stats["DTLSState"].asString(), "Disconnected");
  // isMember leaves the object alone, whereas operator[] on a non-const Json::Value would insert a
  // null entry for a missing key.
  EXPECT_FALSE(stats.isMember("ip"));
  EXPECT_FALSE(stats.isMember("candidateType"));
  EXPECT_TRUE(link->SupportsPmtu());
  EXPECT_TRUE(link->SetPmtu(true));
  EXPECT_TRUE(link->IsWritable());
  // The limit is changed on a link already in use, so IsWritable has to consult the current value
  // and not one remembered from construction.
  Tunables::MaxQueuedIPPackets.Set(0);
  EXPECT_FALSE(link->IsWritable()) << "no room with a limit of 0 queued chunks";
  const auto begin = std::chrono::steady_clock::now();
  link->Disconnect();
  // Disconnecting twice must be harmless; the one-second bound covers both calls.
  link->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

}  // namespace
}  // namespace skiffen
