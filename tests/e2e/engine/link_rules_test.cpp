// Two engines in two namespaces with the rules of a non-mesh network: A may open TCP 80,
// UDP 9999 and ICMP towards B, B may open nothing. Each side enforces them on what it receives,
// also when the sender skips its own check (builds with ORVANE_TEST_UNCHECKED_PEER); and a
// flood of new flows leaves both engines small, their link up and their status answering.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/peer_network.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/tunnel_sockets.h"
#include "support/engine/two_engines.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Address;
using testsupport::Fd;
using testsupport::Listen;
using testsupport::NetNs;
using testsupport::Readable;
using testsupport::Receives;

constexpr const char* kVipA = "10.78.0.1";
constexpr const char* kVipB = "10.78.0.2";

// Whether a TCP connection from `ns` to `ip`:`port` completes within `limit`.
bool Connects(const NetNs& ns, const std::string& ip, uint16_t port,
              std::chrono::milliseconds limit) {
  bool connected = false;
  ns.runOnThread([&] {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in a = Address(ip, port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
      connected = true;
      return;
    }
    if (errno != EINPROGRESS) return;
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return;
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    connected = error == 0;
  });
  return connected;
}

uint16_t Checksum(const uint8_t* bytes, size_t size, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Sends on the raw TCP socket `fd` a SYN from `from`:`fromPort` to `to`:`toPort`.
void SendSyn(int fd, const std::string& from, uint16_t fromPort, const std::string& to,
             uint16_t toPort) {
  uint8_t tcp[20] = {};
  tcp[0] = static_cast<uint8_t>(fromPort >> 8);
  tcp[1] = static_cast<uint8_t>(fromPort);
  tcp[2] = static_cast<uint8_t>(toPort >> 8);
  tcp[3] = static_cast<uint8_t>(toPort);
  tcp[7] = 1;  // sequence number
  tcp[12] = 5 << 4;
  tcp[13] = 0x02;  // SYN
  tcp[14] = 0x20;  // window
  uint8_t pseudo[12] = {};
  inet_pton(AF_INET, from.c_str(), pseudo);
  inet_pton(AF_INET, to.c_str(), pseudo + 4);
  pseudo[9] = IPPROTO_TCP;
  pseudo[11] = sizeof(tcp);
  uint32_t partial = 0;
  for (size_t i = 0; i < sizeof(pseudo); i += 2)
    partial += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  const uint16_t sum = Checksum(tcp, sizeof(tcp), partial);
  tcp[16] = static_cast<uint8_t>(sum >> 8);
  tcp[17] = static_cast<uint8_t>(sum);
  const sockaddr_in a = Address(to, 0);
  ::sendto(fd, tcp, sizeof(tcp), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

// A raw TCP socket in `ns` bound to `from`.
int RawTcpSocket(const NetNs& ns, const std::string& from) {
  int fd = -1;
  ns.runOnThread([&] {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno));
    const sockaddr_in local = Address(from, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  });
  return fd;
}

// Sends from `ns` a TCP SYN from `from`:`fromPort` to `to`:`toPort` on a raw socket, so that
// any source port can be given (the link-test echo server holds 5803 on the tunnel address),
// and waits up to `limit` for the answer (SYN-ACK or reset): whether one came.
bool SynAnswered(const NetNs& ns, const std::string& from, uint16_t fromPort, const std::string& to,
                 uint16_t toPort, std::chrono::milliseconds limit) {
  bool answered = false;
  Fd s(RawTcpSocket(ns, from));
  ns.runOnThread([&] {
    SendSyn(s.fd, from, fromPort, to, toPort);
    const auto end = Clock::now() + limit;
    while (!answered && Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) != 1) break;
      uint8_t packet[1500];
      const ssize_t n = ::recv(s.fd, packet, sizeof(packet), 0);
      if (n < 40) continue;
      const size_t header = (packet[0] & 0x0F) * 4u;
      if (static_cast<size_t>(n) < header + 14) continue;
      const uint8_t* t = packet + header;
      const bool ours = (t[0] << 8 | t[1]) == toPort && (t[2] << 8 | t[3]) == fromPort;
      const uint8_t flags = t[13];
      answered = ours && ((flags & 0x04) != 0 || (flags & 0x12) == 0x12);  // RST, or SYN-ACK
    }
  });
  return answered;
}

// Sends one UDP datagram from `ns` to `ip`:`port` on a connected socket and waits up to
// `limit` for the ICMP port-unreachable the peer's kernel answers with: whether it came back.
bool UdpRefusedByPeer(const NetNs& ns, const std::string& ip, uint16_t port,
                      std::chrono::milliseconds limit) {
  bool refused = false;
  ns.runOnThread([&] {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = Address(ip, port);
    ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    const char byte = 'x';
    ::send(s.fd, &byte, 1, 0);
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return;
    char buffer[16];
    refused = ::recv(s.fd, buffer, sizeof(buffer), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  });
  return refused;
}

// Sends from `ns` an ICMP port-unreachable to `to` that quotes a UDP datagram `to` never sent
// (from `to`:`quotedPort` to `from`:`quotedPort`).
void SendForgedUnreachable(const NetNs& ns, const std::string& from, const std::string& to,
                           uint16_t quotedPort) {
  ns.runOnThread([&] {
    Fd s(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (s.fd < 0) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno));
    uint8_t icmp[8 + 28] = {3, 3};
    uint8_t* quoted = icmp + 8;
    quoted[0] = 0x45;
    quoted[3] = 28;
    quoted[8] = 64;
    quoted[9] = IPPROTO_UDP;
    inet_pton(AF_INET, to.c_str(), quoted + 12);
    inet_pton(AF_INET, from.c_str(), quoted + 16);
    quoted[20] = static_cast<uint8_t>(quotedPort >> 8);
    quoted[21] = static_cast<uint8_t>(quotedPort);
    quoted[22] = static_cast<uint8_t>(quotedPort >> 8);
    quoted[23] = static_cast<uint8_t>(quotedPort);
    quoted[25] = 8;
    const uint16_t sum = Checksum(icmp, sizeof(icmp));
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    const sockaddr_in a = Address(to, 0);
    ::sendto(s.fd, icmp, sizeof(icmp), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  });
}

// An address of either family with its length.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};
Endpoint Where(const std::string& ip, uint16_t port) {
  Endpoint e;
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
    *a = Address(ip, port);
    e.length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    e.length = sizeof(sockaddr_in6);
  }
  return e;
}

// A socket of `type` made in `ns` and bound to `ip`:`port` (port 0: any); it stays in `ns`
// whichever thread uses it.
int BoundSocket(const NetNs& ns, int type, const std::string& ip, uint16_t port) {
  int fd = -1;
  ns.runOnThread([&] {
    const Endpoint e = Where(ip, port);
    fd = ::socket(e.address.ss_family, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
      throw std::runtime_error("bind " + ip + ": " + std::strerror(errno));
    }
  });
  return fd;
}

// Resident and peak resident memory of a process, in MB.
struct Memory {
  double rssMb = 0;
  double peakMb = 0;
};
Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssMb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) m.peakMb = std::stod(line.substr(6)) / 1024.0;
  }
  return m;
}

class LinkRulesTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    a = std::make_unique<NetNs>("h44a");
    b = std::make_unique<NetNs>("h44b");
    veth = std::make_unique<testsupport::VethPair>(*a, "h44va", "192.168.78.1/24", *b, "h44vb",
                                                   "192.168.78.2/24");
  }
  void TearDown() override {
    listeners.clear();
    TwoEnginesTest::TearDown();
    veth.reset();
  }

  // What a test adds to the plain setup: tunables, fields of each side's CreateTunnel, and
  // fields of the PeerInfo each side is given of the other.
  struct Extras {
    Json::Value tune;
    Json::Value tunnelA, tunnelB;
    Json::Value peerOfA, peerOfB;  // what B is told of A, what A is told of B
  };

  void Start(bool peersSkipTheirChecks, const Extras& extras = {}) {
    std::vector<std::string> env;
    if (peersSkipTheirChecks) env.push_back("ORVANE_TEST_SKIP_OUTBOUND_CHECK=1");
    StartEngines(*a, *b, env, env);
    if (extras.tune.isObject()) ASSERT_TRUE(Tune(extras.tune));
    if (!extras.tunnelA.isObject() && !extras.tunnelB.isObject()) {
      ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvr", kVipA, kVipB));
      Connect({}, std::chrono::seconds(30));
      return;
    }
    vipA = kVipA;
    vipB = kVipB;
    for (auto [e, ip, extra] : {std::make_tuple(ea.get(), kVipA, &extras.tunnelA),
                                std::make_tuple(eb.get(), kVipB, &extras.tunnelB)}) {
      Json::Value r = *extra;
      r["Command"] = "CreateTunnel";
      r["TunnelId"] = "t";
      r["TapName"] = "orvr";
      r["IP4"] = ip;
      r["IP4PrefixLen"] = 24;
      r["MTU4"] = 1400;
      const Json::Value answer = Ask(*e, r);
      ASSERT_TRUE(answer["Response"]["Success"].asBool()) << answer.toStyledString();
    }
    // The exchange Connect makes, with the extra peer fields.
    auto request = [&](const char* peerVip, const Json::Value& texts, const Json::Value& extra) {
      Json::Value r = testsupport::CreateLinkRequest(peerVip, texts);
      for (const auto& name : extra.getMemberNames()) {
        if (name == "RouteTable") {
          r["RouteTable"] = extra[name];
        } else {
          r["PeerInfo"][name] = extra[name];
        }
      }
      return r;
    };
    const auto timeout = std::chrono::seconds(30);
    const Json::Value fromA = Ask(*ea, request(kVipB, Json::Value(), extras.peerOfB), timeout);
    ASSERT_TRUE(fromA["Response"]["Success"].asBool()) << fromA.toStyledString();
    const Json::Value fromB =
        Ask(*eb, request(kVipA, fromA["Response"]["Message"], extras.peerOfA), timeout);
    ASSERT_TRUE(fromB["Response"]["Success"].asBool()) << fromB.toStyledString();
    ea->Send(request(kVipB, fromB["Response"]["Message"], extras.peerOfB));
    auto up = [](const Json::Value& v) { return testsupport::IsLinkState(v, "LINK_STATE_UP"); };
    ASSERT_FALSE(ea->WaitFor(up, timeout).isNull());
    ASSERT_FALSE(eb->WaitFor(up, timeout).isNull());
  }

  // Both engines linked, with the rules of a non-mesh link that A opens (A may open TCP 80,
  // UDP 9999 and ICMP; B nothing) and listeners on TCP 22 and 80 of B and 80 of A.
  void StartWithRules(bool peersSkipTheirChecks, const Extras& extras = {}) {
    ASSERT_NO_FATAL_FAILURE(Start(peersSkipTheirChecks, extras));
    ASSERT_NO_FATAL_FAILURE(ApplyNonMeshRules({{6, 80, 80}, {17, 9999, 9999}, {1}}));
    for (const auto& [ns, ip, port] :
         {std::tuple<NetNs*, const char*, uint16_t>{b.get(), kVipB, 80},
          {b.get(), kVipB, 22},
          {a.get(), kVipA, 80}}) {
      listeners.push_back(std::make_unique<Fd>(Listen(*ns, ip, port)));
    }
  }

  Json::Value Stats(testsupport::EngineHarness& e) {
    Json::Value query;
    query["Command"] = "QueryLinkStats";
    return Ask(e, query)["Response"]["Message"][0]["Links"][0];
  }
  uint64_t Refused(testsupport::EngineHarness& e) {
    return Stats(e)["Stats"]["PacketsRefused"].asUInt64();
  }
  int Ping(const NetNs& ns, const std::string& to, int count) {
    return ns.run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, nullptr,
                  std::chrono::seconds(20));
  }

  std::unique_ptr<NetNs> a, b;
  std::unique_ptr<testsupport::VethPair> veth;
  std::vector<std::unique_ptr<Fd>> listeners;
};

constexpr auto kAllowedWait = std::chrono::milliseconds(10000);
// A refused connection never completes: this only bounds how long the test waits to see that.
constexpr auto kRefusedWait = std::chrono::milliseconds(2000);

TEST_F(LinkRulesTest, StockPeersKeepToTheRulesWhateverThePorts) {
  ASSERT_NO_FATAL_FAILURE(StartWithRules(false));
  EXPECT_TRUE(Connects(*a, kVipB, 80, kAllowedWait));
  // A SYN to the open port is answered; from the link-test port to a refused one it is not,
  // from either side.
  EXPECT_TRUE(SynAnswered(*a, kVipA, 40123, kVipB, 80, kAllowedWait));
  EXPECT_FALSE(SynAnswered(*a, kVipA, 5803, kVipB, 22, kRefusedWait));
  EXPECT_FALSE(SynAnswered(*b, kVipB, 5803, kVipA, 80, kRefusedWait));
  EXPECT_FALSE(Connects(*b, kVipA, 80, kRefusedWait));
  // A's ping opens the way for A's pings only.
  EXPECT_EQ(Ping(*a, kVipB, 2), 0);
  EXPECT_NE(Ping(*b, kVipA, 2), 0);
  // The port-unreachable for A's datagram comes back to A.
  EXPECT_TRUE(UdpRefusedByPeer(*a, kVipB, 9999, kAllowedWait));
}

TEST_F(LinkRulesTest, PeersThatSkipTheirOwnCheckAreRefusedWhereTheirPacketsArrive) {
#ifndef ORVANE_TEST_UNCHECKED_PEER
  GTEST_SKIP() << "needs a build with -DORVANE_TEST_UNCHECKED_PEER=ON";
#endif
  ASSERT_NO_FATAL_FAILURE(StartWithRules(true));
  EXPECT_TRUE(Connects(*a, kVipB, 80, kAllowedWait));
  // A's SYNs to a refused port reach B, which drops and counts them.
  const uint64_t refusedByB = Refused(*eb);
  EXPECT_FALSE(Connects(*a, kVipB, 22, kRefusedWait));
  EXPECT_FALSE(SynAnswered(*a, kVipA, 5803, kVipB, 22, kRefusedWait));
  EXPECT_TRUE(orvane::test::eventually([&] { return Refused(*eb) >= refusedByB + 2; },
                                       std::chrono::seconds(10)));

  // B may open nothing: its connection and, after A's ping, its pings die at A.
  const uint64_t refusedByA = Refused(*ea);
  EXPECT_FALSE(Connects(*b, kVipA, 80, kRefusedWait));
  EXPECT_EQ(Ping(*a, kVipB, 2), 0);
  EXPECT_NE(Ping(*b, kVipA, 2), 0);
  EXPECT_TRUE(orvane::test::eventually([&] { return Refused(*ea) >= refusedByA + 3; },
                                       std::chrono::seconds(10)));
  const uint64_t afterPings = Refused(*ea);

  // An ICMP error that quotes no flow of A's is dropped at A; one that quotes A's datagram
  // reaches it.
  SendForgedUnreachable(*b, kVipB, kVipA, 4444);
  EXPECT_TRUE(orvane::test::eventually([&] { return Refused(*ea) > afterPings; },
                                       std::chrono::seconds(10)));
  EXPECT_TRUE(UdpRefusedByPeer(*a, kVipB, 9999, kAllowedWait));
}

TEST_F(LinkRulesTest, AFloodOfNewFlowsLeavesBothEnginesSmallAndTheLinkUp) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // The flood: one-byte datagrams from A to every port of B in turn for 20 s, while the
  // status of both engines is asked for every second.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    a->runOnThread([&] {
      Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const char byte = 'x';
      uint16_t port = 1;
      while (!stop.load()) {
        for (int i = 0; i < 256; ++i) {
          const sockaddr_in to = Address(kVipB, port);
          port = static_cast<uint16_t>(port == 65535 ? 1 : port + 1);
          if (::sendto(s.fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
              1) {
            ++sent;
          }
        }
      }
    });
  });
  const auto start = Clock::now();
  double slowestStatusMs = 0;
  size_t statusAnswers = 0;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    for (auto* e : {ea.get(), eb.get()}) {
      const auto asked = Clock::now();
      const Json::Value stats = Stats(*e);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      slowestStatusMs = std::max(slowestStatusMs, ms);
      if (!stats.isNull()) ++statusAnswers;
      EXPECT_LE(stats["Stats"]["Connections"].size(),
                2 * skiffen::PeerNetwork::kReportedConnections);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  flood.join();
  const Json::Value statsA = Stats(*ea);
  const Json::Value statsB = Stats(*eb);
  const Memory memoryA = MemoryOf(ea->Pid());
  const Memory memoryB = MemoryOf(eb->Pid());
  std::cout << "flood: " << sent.load() << " datagrams in 20 s; engine A rss " << memoryA.rssMb
            << " MB (peak " << memoryA.peakMb << "), engine B rss " << memoryB.rssMb << " MB (peak "
            << memoryB.peakMb << "); flows A " << statsA["Stats"]["ConnectionCount"] << ", B "
            << statsB["Stats"]["ConnectionCount"] << "; evicted A "
            << statsA["Stats"]["ConnectionsEvicted"] << ", B "
            << statsB["Stats"]["ConnectionsEvicted"] << "; slowest status answer "
            << slowestStatusMs << " ms over " << statusAnswers << " answers" << std::endl;
  EXPECT_GT(sent.load(), 20000u);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory comes on top of every page the engine touches (about four
  // times: 147 MB where the plain build's receiving engine peaks at 38 MB).
  constexpr double kPeakMb = 400.0;
#else
  constexpr double kPeakMb = 100.0;
#endif
  EXPECT_LT(memoryA.peakMb, kPeakMb);
  EXPECT_LT(memoryB.peakMb, kPeakMb);
  EXPECT_EQ(statsA["Status"].asString(), "ONLINE");
  EXPECT_EQ(statsB["Status"].asString(), "ONLINE");
  // The link still carries traffic.
  EXPECT_EQ(Ping(*a, kVipB, 2), 0);
}

// An idle connection that both sides answered outlives any number of new ones: a full flow
// table puts out the new, closing and unanswered flows, never an established one.
TEST_F(LinkRulesTest, AnIdleConnectionOutlivesAFloodOfNewOnes) {
  Extras extras;
  extras.tune["MaxFlowsPerLink"] = 256;  // the flood below is six times the bound
  ASSERT_NO_FATAL_FAILURE(StartWithRules(false, extras));
  const int listener = listeners[0]->fd;  // B's TCP 80
  Fd client(BoundSocket(*a, SOCK_STREAM, kVipA, 0));
  const Endpoint server = Where(kVipB, 80);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&server.address), server.length),
            0)
      << std::strerror(errno);
  ASSERT_TRUE(Readable(listener, kAllowedWait));
  Fd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  ASSERT_EQ(::send(client.fd, "hello\n", 6, 0), 6);
  ASSERT_TRUE(Receives(accepted.fd, "hello\n", kAllowedWait));
  ASSERT_EQ(::send(accepted.fd, "hi\n", 3, 0), 3);
  ASSERT_TRUE(Receives(client.fd, "hi\n", kAllowedWait));

  // The flood: 1,500 connections from A to B's port 80, which B accepts and closes, A closing
  // its ends a hundred at a time; some are never answered (B's backlog is short).
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      if (!Readable(listener, std::chrono::milliseconds(50))) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  a->runOnThread([&] {
    std::vector<int> open;
    const sockaddr_in to = Address(kVipB, 80);
    for (int i = 0; i < 1500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      open.push_back(fd);
      if (open.size() == 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int f : open) ::close(f);
        open.clear();
      }
    }
    for (int f : open) ::close(f);
  });
  stop = true;
  acceptor.join();
  const Json::Value statsA = Stats(*ea);
  const Json::Value statsB = Stats(*eb);
  std::cout << "flows A " << statsA["Stats"]["ConnectionCount"] << " (evicted "
            << statsA["Stats"]["ConnectionsEvicted"] << "), B "
            << statsB["Stats"]["ConnectionCount"] << " (evicted "
            << statsB["Stats"]["ConnectionsEvicted"] << ")" << std::endl;
  EXPECT_GT(statsA["Stats"]["ConnectionsEvicted"].asUInt64(), 0u);
  EXPECT_LE(statsA["Stats"]["ConnectionCount"].asUInt64(), 2u * 256u);

  // B speaks first on the idle connection, then A.
  ASSERT_EQ(::send(accepted.fd, "after\n", 6, 0), 6);
  EXPECT_TRUE(Receives(client.fd, "after\n", kAllowedWait));
  ASSERT_EQ(::send(client.fd, "back\n", 5, 0), 5);
  EXPECT_TRUE(Receives(accepted.fd, "back\n", kAllowedWait));
}

// A peer that sends SYNs to an allowed, open port and never completes the handshakes leaves
// the link able to open new connections: a connection counts as established only once its
// opener acknowledged the answer, so the half-open ones make room for new flows.
TEST_F(LinkRulesTest, AHalfOpenSynFloodLeavesTheLinkAbleToOpenNewConnections) {
  Extras extras;
  extras.tune["MaxFlowsPerLink"] = 256;  // the flood below is eight times the bound
  ASSERT_NO_FATAL_FAILURE(StartWithRules(false, extras));
  // A's kernel would answer B's SYN-ACKs with resets (no socket of A's sent the SYNs), which
  // close the flows: a flooding peer does not send them, so they are dropped here.
  a->check({"/usr/sbin/nft", "add", "table", "ip", "halfopen"});
  a->check({"/usr/sbin/nft", "add", "chain", "ip", "halfopen", "out",
            "{ type filter hook output priority 0 ; }"});
  a->check(
      {"/usr/sbin/nft", "add", "rule", "ip", "halfopen", "out", "tcp", "flags", "rst", "drop"});
  Fd raw(RawTcpSocket(*a, kVipA));
  a->runOnThread([&] {
    for (int i = 0; i < 2048; ++i) {
      SendSyn(raw.fd, kVipA, static_cast<uint16_t>(20000 + i), kVipB, 80);
      if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // B answered the SYNs (its SYN-ACKs reached A): both tables saw the half-open flows.
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        const Json::Value stats = Stats(*eb)["Stats"];
        return stats["ConnectionCount"].asUInt64() + stats["ConnectionsEvicted"].asUInt64() >= 256;
      },
      std::chrono::seconds(20)))
      << Stats(*eb);
  const Json::Value statsA = Stats(*ea);
  const Json::Value statsB = Stats(*eb);
  std::cout << "after the SYN flood: flows A " << statsA["Stats"]["ConnectionCount"] << " (evicted "
            << statsA["Stats"]["ConnectionsEvicted"] << "), B "
            << statsB["Stats"]["ConnectionCount"] << " (evicted "
            << statsB["Stats"]["ConnectionsEvicted"] << ")" << std::endl;
  // New connections open, while the half-open ones are still within their time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Connects(*a, kVipB, 80, kAllowedWait)) << i;
  }
  EXPECT_EQ(Ping(*a, kVipB, 2), 0);
}

// A datagram larger than the path leaves in fragments; the later ones carry no ports and pass
// because their datagram's first fragment did, both ways, over IPv4 and IPv6.
TEST_F(LinkRulesTest, FragmentedDatagramsArriveWholeBothWaysAndFamilies) {
  Extras extras;
  extras.tunnelA["IP6"] = "fd78::1";
  extras.tunnelA["IP6_Prefix"] = 64;
  extras.tunnelB["IP6"] = "fd78::2";
  extras.tunnelB["IP6_Prefix"] = 64;
  extras.peerOfA["VIP6"] = "fd78::1";
  extras.peerOfB["VIP6"] = "fd78::2";
  ASSERT_NO_FATAL_FAILURE(StartWithRules(false, extras));
  constexpr size_t kSize = 4000;
  for (const auto& [ipA, ipB] : {std::make_pair(std::string(kVipA), std::string(kVipB)),
                                 std::make_pair(std::string("fd78::1"), std::string("fd78::2"))}) {
    SCOPED_TRACE(ipB);
    // An echo server on B's UDP 9999 that answers each datagram with one of kSize bytes.
    Fd server(BoundSocket(*b, SOCK_DGRAM, ipB, 9999));
    Fd client(BoundSocket(*a, SOCK_DGRAM, ipA, 0));
    const Endpoint to = Where(ipB, 9999);
    std::string request(kSize, 'q');
    std::string answer(kSize, 'a');
    for (size_t i = 0; i < kSize; ++i) answer[i] = static_cast<char>('a' + i % 26);
    bool whole = false;
    // The first datagram may meet an address still settling in: a few tries, each bounded.
    for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
      ::sendto(client.fd, request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&to.address), to.length);
      if (!Readable(server.fd, std::chrono::milliseconds(3000))) continue;
      std::string got(kSize + 1, '\0');
      sockaddr_storage from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t n = ::recvfrom(server.fd, got.data(), got.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      EXPECT_EQ(n, static_cast<ssize_t>(kSize)) << "the request arrived cut";
      ::sendto(server.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
      if (!Readable(client.fd, std::chrono::milliseconds(3000))) continue;
      got.assign(kSize + 1, '\0');
      const ssize_t m = ::recv(client.fd, got.data(), got.size(), MSG_DONTWAIT);
      whole = m == static_cast<ssize_t>(kSize) && got.compare(0, kSize, answer) == 0;
    }
    EXPECT_TRUE(whole) << "no whole answer of " << kSize << " bytes over " << ipB;
  }
}

// On a gateway a flow belongs to the served host that opened it: the peer's "reply" to the
// same port of another served host is refused where it arrives, even when the peer skips its
// own check.
TEST_F(LinkRulesTest, AFlowOfOneServedHostOpensNoWayToAnother) {
#ifndef ORVANE_TEST_UNCHECKED_PEER
  GTEST_SKIP() << "needs a build with -DORVANE_TEST_UNCHECKED_PEER=ON";
#endif
  // A serves 10.79.0.0/24 (two hosts, here addresses of A's own namespace).
  Json::Value range;
  range["VIp"] = "10.79.0.0";
  range["IpPrefixLen"] = 24;
  range["ipv4"] = true;
  Extras extras;
  extras.tunnelA["ServedRanges"].append(range);
  extras.peerOfA["RouteTable"].append(range);
  for (const char* host : {"10.79.0.1/32", "10.79.0.2/32"}) {
    ASSERT_EQ(a->run({"ip", "addr", "add", host, "dev", "lo"}), 0);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithRules(true, extras));
  ASSERT_EQ(b->run({"ip", "route", "replace", "10.79.0.0/24", "dev", "orvr"}), 0);

  // Host .1 opens UDP 5353 -> B:9999, which the rules let A open.
  Fd atB(BoundSocket(*b, SOCK_DGRAM, kVipB, 9999));
  Fd host1(BoundSocket(*a, SOCK_DGRAM, "10.79.0.1", 5353));
  Fd host2(BoundSocket(*a, SOCK_DGRAM, "10.79.0.2", 5353));
  const Endpoint b9999 = Where(kVipB, 9999);
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    ::sendto(host1.fd, "q", 1, 0, reinterpret_cast<const sockaddr*>(&b9999.address), b9999.length);
    opened = Readable(atB.fd, std::chrono::milliseconds(3000));
  }
  ASSERT_TRUE(opened);
  char byte;
  ::recv(atB.fd, &byte, 1, MSG_DONTWAIT);

  const uint64_t refusedBefore = Refused(*ea);
  for (const auto& [host, fd, expected] : {std::make_tuple("10.79.0.2", host2.fd, false),
                                           std::make_tuple("10.79.0.1", host1.fd, true)}) {
    SCOPED_TRACE(host);
    const Endpoint to = Where(host, 5353);
    ::sendto(atB.fd, "r", 1, 0, reinterpret_cast<const sockaddr*>(&to.address), to.length);
    EXPECT_EQ(Readable(fd, expected ? kAllowedWait : kRefusedWait), expected);
  }
  EXPECT_TRUE(orvane::test::eventually([&] { return Refused(*ea) > refusedBefore; },
                                       std::chrono::seconds(10)));
}

}  // namespace
