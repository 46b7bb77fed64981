// The TURN exchanges over TCP against Debian's coturn inside a network namespace: two
// sessions allocate, connect to each other through their relays and carry bytes; refreshes
// of a short allocation with stale nonces; a wrong password; the release at the end.
#include "engine/links/turn_tcp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/coturn.h"
#include "support/netns.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

constexpr const char* kTurnAddress = "10.79.0.1";

class TurnTcpCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = std::make_unique<NetNs>("h8s");
    // An address of its own for the server, not a loopback one: coturn refuses loopback peers.
    ns->check({NetNs::ipTool(), "addr", "add", std::string(kTurnAddress) + "/32", "dev", "lo"});
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    spdlog::default_logger()->sinks().push_back(ring);
    // The exchanges with the relay are logged at debug.
    previousLevel = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    spdlog::default_logger()->set_level(previousLevel);
    coturn.reset();
    ns.reset();
  }
  void startCoturn(int maxLifetime = 0, int staleNonce = 0) {
    options.listenAddress = kTurnAddress;
    options.port = 3478;
    options.allowTcpRelay = true;
    options.netns = ns.get();
    options.maxAllocateLifetime = maxLifetime;
    options.staleNonce = staleNonce;
    options.verbose = true;
    coturn = std::make_unique<testsupport::Coturn>(options);
  }
  TurnDescriptor server(const std::string& password = "") const {
    TurnDescriptor d;
    d.address = coturn->address();
    d.user = options.user;
    d.password = password.empty() ? options.password : password;
    d.transport = "tcp";
    return d;
  }
  std::string log() const {
    std::string text;
    for (const auto& line : ring->last_formatted()) text += line;
    return text;
  }
  static sockaddr_in Relayed(const TurnTcpSession& s) {
    sockaddr_in in{};
    std::memcpy(&in, &s.RelayedAddress(), sizeof(in));
    return in;
  }

  std::unique_ptr<NetNs> ns;
  testsupport::Coturn::Options options;
  std::unique_ptr<testsupport::Coturn> coturn;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  spdlog::level::level_enum previousLevel = spdlog::level::info;
};

TEST_F(TurnTcpCoturnTest, TwoSessionsConnectThroughTheirRelaysAndCarryBytesBothWays) {
  startCoturn();
  WakeEvent stopA, stopB;
  TurnTcpSession a("A", stopA), b("B", stopB);
  ns->runOnThread([&] {
    ASSERT_TRUE(a.AllocateConnection(kTurnAddress, options.port, server())) << log();
    ASSERT_TRUE(b.AllocateConnection(kTurnAddress, options.port, server())) << log();
  });
  EXPECT_EQ(a.RelayedAddressText(), kTurnAddress);
  EXPECT_NE(a.RelayedPort(), b.RelayedPort());
  EXPECT_GT(a.Lifetime(), 0u);
  a.SetPeerRelayedAddress(Relayed(b));
  b.SetPeerRelayedAddress(Relayed(a));

  bool okA = false, okB = false;
  ns->runOnThread([&] {
    std::thread other([&] {
      StunMessage m;
      okB = b.CreateDataConnection(m, false);
    });
    StunMessage m;
    std::this_thread::sleep_for(300ms);  // the peer's permission comes first
    okA = a.CreateDataConnection(m, true);
    other.join();
  });
  ASSERT_TRUE(okA) << log() << coturn->log();
  ASSERT_TRUE(okB) << log() << coturn->log();
  EXPECT_NE(a.ConnectionId(), 0u);
  EXPECT_NE(b.ConnectionId(), 0u);
  // The data connections carry pings and acknowledgements: a small write must not wait for
  // the previous one's ACK (Nagle's algorithm off).
  for (const int socket : {a.DataSocket(), b.DataSocket()}) {
    int noDelay = 0;
    socklen_t size = sizeof(noDelay);
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
  }

  // The two data connections are one pipe now: 40 MiB one way, then the other. (Both ways at
  // full speed at once stall inside coturn 4.6's relay-to-relay forwarding.)
  const size_t total = 40u << 20;
  std::vector<uint8_t> pattern(1 << 16);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
  const auto transfer = [&](int from, int to) {
    bool drained = true;
    std::thread drain([&] {
      std::vector<uint8_t> in(pattern.size());
      for (size_t got = 0; got < total && drained; got += in.size()) {
        drained = recvExact(to, in.data(), in.size(), 10000) > 0 && in == pattern;
      }
    });
    bool pumped = true;
    for (size_t sent = 0; sent < total && pumped; sent += pattern.size()) {
      pumped = sendAll(from, pattern.data(), pattern.size(), 10000) > 0;
    }
    drain.join();
    return pumped && drained;
  };
  EXPECT_TRUE(transfer(a.DataSocket(), b.DataSocket())) << "A to B";
  EXPECT_TRUE(transfer(b.DataSocket(), a.DataSocket())) << "B to A";

  // Release: the server confirms with lifetime 0.
  StunMessage m;
  a.SendDisconnectRequest(m);
  EXPECT_EQ(a.Lifetime(), 0u);
  EXPECT_EQ(log().find("A Error:"), std::string::npos) << log();
  EXPECT_EQ(log().find(options.password), std::string::npos) << "password logged";
}

// (The stale-nonce answer and its retry are checked against a scripted server in the unit
// tests: coturn 4.6 does not let a test age its nonces.)
TEST_F(TurnTcpCoturnTest, AllocationIsRefreshedWhenDueAndReleasedAtTheEnd) {
  startCoturn();
  WakeEvent stop;
  TurnTcpSession s("A", stop);
  ns->runOnThread([&] { ASSERT_TRUE(s.AllocateConnection(kTurnAddress, options.port, server())); });
  ASSERT_GT(s.Lifetime(), 10u);
  // Due once fewer than lifetime - 2 s remain: 2 s after the allocation.
  struct Margin {
    explicit Margin(uint32_t ms) { TurnTcpSession::RefreshMarginMilli.Set(ms); }
    ~Margin() { TurnTcpSession::RefreshMarginMilli.Reset(); }
  } margin(s.Lifetime() * 1000 - 2000);
  const int64_t firstExpiry = s.AllocationExpiryMs();
  StunMessage m;
  s.RefreshTurnBind(m);
  EXPECT_EQ(log().find("SendRefreshRequest"), std::string::npos) << "not due yet";
  std::this_thread::sleep_for(2500ms);
  EXPECT_NO_THROW(s.RefreshTurnBind(m)) << log() << coturn->log();
  EXPECT_NE(log().find("SendRefreshRequest"), std::string::npos);
  EXPECT_GE(s.AllocationExpiryMs(), firstExpiry + 2000) << "the server granted a new lifetime";
  s.SendDisconnectRequest(m);
  EXPECT_EQ(s.Lifetime(), 0u) << log();
  EXPECT_EQ(log().find("Error:"), std::string::npos) << log();
}

TEST_F(TurnTcpCoturnTest, WrongPasswordFailsTheAllocationWithUnauthorized) {
  startCoturn();
  WakeEvent stop;
  TurnTcpSession s("ATCP", stop);
  bool ok = true;
  ns->runOnThread(
      [&] { ok = s.AllocateConnection(kTurnAddress, options.port, server("wrong-password")); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log().find("RecvAllocResponse error response Unauthorized"), std::string::npos)
      << log();
}

}  // namespace
}  // namespace skiffen
