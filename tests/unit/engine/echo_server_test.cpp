// The link-test echo server on a loopback address: TCP and UDP echo, dropped connections,
// a prompt stop, binding to its own address only, and serving only the senders it expects,
// with few connections each and in all, closed once idle.
#include "engine/links/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/links/skiffen_socket.h"
#include "runtime/sys_exception.h"

namespace {

using skiffen::SocketTestServer;

constexpr const char* kAddress = "127.0.0.5";

sockaddr_in Addr(const char* ip, uint16_t port) { return *skiffen::ipv4SocketAddress(ip, port); }

// A free port on kAddress for TCP and UDP, found by binding port 0.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr(kAddress, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(EchoServer, TcpEchoesEveryByteInOrder) {
  const uint16_t port = FreePort();
  SocketTestServer server(kAddress, port);
  Fd c{socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in a = Addr(kAddress, port);
  ASSERT_EQ(connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  // Larger than one receive of the server: comes back in pieces, all of it.
  std::vector<uint8_t> out(50000);
  std::iota(out.begin(), out.end(), 0);
  size_t sent = 0, got = 0;
  std::vector<uint8_t> in(out.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < out.size() && std::chrono::steady_clock::now() < deadline) {
    if (sent < out.size()) {
      const ssize_t s =
          send(c.fd, out.data() + sent, std::min<size_t>(4000, out.size() - sent), MSG_DONTWAIT);
      if (s > 0) sent += static_cast<size_t>(s);
    }
    if (WaitReadable(c.fd, 20)) {
      const ssize_t r = recv(c.fd, in.data() + got, in.size() - got, 0);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
  }
  ASSERT_EQ(got, out.size());
  EXPECT_EQ(in, out);
}

TEST(EchoServer, UdpEchoesWholeDatagram) {
  const uint16_t port = FreePort();
  SocketTestServer server(kAddress, port);
  Fd u{socket(AF_INET, SOCK_DGRAM, 0)};
  const sockaddr_in a = Addr(kAddress, port);
  std::vector<uint8_t> out(10000, 7), in(20000);
  ASSERT_EQ(
      sendto(u.fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)),
      10000);
  ASSERT_TRUE(WaitReadable(u.fd, 3000));
  EXPECT_EQ(recv(u.fd, in.data(), in.size(), 0), 10000);
}

TEST(EchoServer, ConnectCloseThenServesOthersAndStopsPromptly) {
  const uint16_t port = FreePort();
  auto server = std::make_unique<SocketTestServer>(kAddress, port);
  const sockaddr_in a = Addr(kAddress, port);
  {
    Fd gone{socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_EQ(connect(gone.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  }
  Fd idle{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(connect(idle.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(send(idle.fd, "x", 1, 0), 1);
  ASSERT_TRUE(WaitReadable(idle.fd, 3000));
  char c = 0;
  EXPECT_EQ(recv(idle.fd, &c, 1, 0), 1);
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // with an idle connection open
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitReadable(idle.fd, 1000));
  EXPECT_EQ(recv(idle.fd, &c, 1, 0), 0);  // closed by the stop
}

TEST(EchoServer, BindsOwnAddressOnly) {
  const uint16_t port = FreePort();
  SocketTestServer server(kAddress, port);
  // Another address on the same port stays free: a second tunnel can have its server.
  SocketTestServer other("127.0.0.6", port);
  Fd c{socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in a = Addr("127.0.0.7", port);
  EXPECT_NE(connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  // The same address and port twice: the second raises with the failing step.
  try {
    SocketTestServer again(kAddress, port);
    FAIL() << "second server on a taken port";
  } catch (const skiffen::SysException& e) {
    EXPECT_NE(std::string(e.what()).find("CreateTcpListeningSocket bind "), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(SocketTestServer("not-an-address", port), skiffen::SysException);
}

// A TCP connection from `from` (a loopback address) to the server; -1 when connect fails.
int ConnectFrom(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = Addr(from, 0);
  const sockaddr_in a = Addr(kAddress, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server echoes a byte on `fd` within a second (false: it closed the connection or
// said nothing).
bool Echoes(int fd) {
  if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
  if (!WaitReadable(fd, 1000)) return false;
  char c = 0;
  return recv(fd, &c, 1, 0) == 1 && c == 'x';
}

// Whether the server closed `fd` (end of stream or reset) within `ms`.
bool ClosedByServer(int fd, int ms) {
  if (!WaitReadable(fd, ms)) return false;
  char c = 0;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Waits up to 5 s for `condition`, looking every 20 ms.
template <typename F>
bool Within5s(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t OwnDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

uint32_t Raw(const char* ip) { return Addr(ip, 0).sin_addr.s_addr; }

// The fault: every connection to the port was served and kept, whoever made it.
TEST(EchoServer, ServesOnlyExpectedSendersOverTcpAndUdp) {
  const uint16_t port = FreePort();
  SocketTestServer server(kAddress, port, [](uint32_t a) { return a == Raw("127.0.0.8"); });
  Fd expected{ConnectFrom("127.0.0.8", port)};
  Fd stranger{ConnectFrom("127.0.0.9", port)};
  ASSERT_GE(expected.fd, 0);
  ASSERT_GE(stranger.fd, 0);  // the kernel completes it; the server closes it
  EXPECT_TRUE(Echoes(expected.fd));
  EXPECT_TRUE(ClosedByServer(stranger.fd, 3000));
  for (const auto& [from, answered] :
       {std::pair<const char*, bool>{"127.0.0.8", true}, {"127.0.0.9", false}}) {
    SCOPED_TRACE(from);
    Fd u{socket(AF_INET, SOCK_DGRAM, 0)};
    const sockaddr_in local = Addr(from, 0);
    ASSERT_EQ(bind(u.fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    const sockaddr_in a = Addr(kAddress, port);
    ASSERT_EQ(sendto(u.fd, "y", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 1);
    EXPECT_EQ(WaitReadable(u.fd, answered ? 3000 : 300), answered);
  }
  EXPECT_EQ(server.Totals().unexpected, 2u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(EchoServer, HoldsFewConnectionsPerPeerAndInAll) {
  const uint16_t port = FreePort();
  SocketTestServer::Limits limits;
  limits.perPeer = 2;
  limits.total = 3;
  SocketTestServer server(kAddress, port, nullptr, limits);
  struct Case {
    const char* from;
    bool served;
  };
  // Two from .8 are served, its third is not; one from .10 fills the server; .11 finds it full.
  const Case cases[] = {{"127.0.0.8", true},
                        {"127.0.0.8", true},
                        {"127.0.0.8", false},
                        {"127.0.0.10", true},
                        {"127.0.0.11", false}};
  std::vector<std::unique_ptr<Fd>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    held.push_back(std::unique_ptr<Fd>(new Fd{ConnectFrom(c.from, port)}));
    ASSERT_GE(held.back()->fd, 0);
    if (c.served) {
      EXPECT_TRUE(Echoes(held.back()->fd));
    } else {
      EXPECT_TRUE(ClosedByServer(held.back()->fd, 3000));
    }
  }
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(server.Totals().overBound, 2u);
  // A served connection that ends makes room for another.
  held[0].reset();
  EXPECT_TRUE(Within5s([&] { return server.Connections() == 2; }));
  Fd again{ConnectFrom("127.0.0.11", port)};
  EXPECT_TRUE(Echoes(again.fd));
}

TEST(EchoServer, ClosesIdleAndOverAgedConnectionsButNotBusyOnes) {
  const uint16_t port = FreePort();
  SocketTestServer::Limits limits;
  limits.idleMs = 500;
  limits.mostAgeMs = 3000;
  SocketTestServer server(kAddress, port, nullptr, limits);
  Fd idle{ConnectFrom("127.0.0.8", port)};
  Fd busy{ConnectFrom("127.0.0.8", port)};
  ASSERT_TRUE(Echoes(idle.fd));
  // The busy one talks every 100 ms: it outlives the idle time, not the age bound.
  const auto start = std::chrono::steady_clock::now();
  bool idleClosed = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE(Echoes(busy.fd));
    idleClosed = idleClosed || ClosedByServer(idle.fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(idleClosed || ClosedByServer(idle.fd, 2000));
  // Past the age bound it goes too, busy or not.
  bool busyClosed = false;
  while (!busyClosed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    busyClosed = !Echoes(busy.fd);
  }
  EXPECT_TRUE(busyClosed);
  EXPECT_TRUE(Within5s([&] { return server.Connections() == 0; }));
  EXPECT_EQ(server.Totals().expired, 2u);
}

TEST(EchoServer, AFloodOfConnectionsCostsNoDescriptors) {
  const uint16_t port = FreePort();
  SocketTestServer::Limits limits;
  limits.idleMs = 600000;  // the expected sender's connections stay while the flood lasts
  SocketTestServer server(
      kAddress, port, [](uint32_t a) { return a == Raw("127.0.0.8"); }, limits);
  const size_t before = OwnDescriptors();
  // 1,000 connections from an address the server does not expect, each closed by the test
  // once the kernel completed it, and 20 from the expected one, kept open.
  std::vector<std::unique_ptr<Fd>> kept;
  for (int i = 0; i < 20; ++i)
    kept.push_back(std::unique_ptr<Fd>(new Fd{ConnectFrom("127.0.0.8", port)}));
  size_t made = 0;
  for (int i = 0; i < 1000; ++i) {
    Fd c{ConnectFrom("127.0.0.9", port)};
    made += c.fd >= 0 ? 1 : 0;
  }
  EXPECT_GT(made, 700u);
  // The server holds the expected sender's first four only; the test holds its own 20.
  EXPECT_TRUE(Within5s([&] { return server.Connections() == 4; })) << server.Connections();
  EXPECT_TRUE(Within5s([&] { return OwnDescriptors() <= before + 20 + 4; }))
      << OwnDescriptors() << " descriptors, " << before << " before";
  // The expected sender's first connection is served all along.
  EXPECT_TRUE(Echoes(kept[0]->fd));
}

}  // namespace

namespace {

// A client that sends without ever reading: the server's echoes fill its receive buffer.
// Its small buffers make that happen after a few kilobytes.
int NonReadingClient(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  const sockaddr_in local = Addr(from, 0);
  const sockaddr_in a = Addr(kAddress, port);
  bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes `fd` within `ms`: what it sent before is read and thrown away.
bool ClosedAfterDraining(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<char> sink(65536);
  while (std::chrono::steady_clock::now() < end) {
    if (!WaitReadable(fd, 100)) continue;
    if (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0 && errno != EAGAIN) return true;
  }
  return false;
}

}  // namespace

// Clients that do not read their echoes hold nothing up: another peer's echo comes back at
// once while they stall, and they are closed once they have left an echo waiting too long.
TEST(EchoServer, ClientsThatDoNotReadNeitherDelayOthersNorStay) {
  const uint16_t port = FreePort();
  SocketTestServer::Limits limits;
  limits.stalledMs = 1500;
  SocketTestServer server(kAddress, port, nullptr, limits);
  std::vector<std::unique_ptr<Fd>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::unique_ptr<Fd>(new Fd{NonReadingClient("127.0.0.9", port)}));
    ASSERT_GE(stalled.back()->fd, 0);
  }
  Fd other{ConnectFrom("127.0.0.10", port)};
  ASSERT_GE(other.fd, 0);
  std::atomic<bool> stop{false};
  std::thread senders([&] {
    std::vector<char> block(8192, 'y');
    while (!stop.load()) {
      for (const auto& s : stalled)
        send(s->fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Another client's echoes, for three seconds: each comes back promptly.
  double slowestMs = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(Echoes(other.fd));
    slowestMs =
        std::max(slowestMs,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                     .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  senders.join();
  std::cout << "slowest echo while four clients stalled: " << slowestMs << " ms\n";
  // A client that waits on a stalled one waits about a second each time (the old blocking
  // send); served without waiting, an echo on loopback takes far less, also on a busy machine.
  EXPECT_LT(slowestMs, 500.0);
  // The stalled ones are closed (still not reading); the other one stays.
  EXPECT_TRUE(Within5s([&] { return server.Totals().expired >= 4; }));
  EXPECT_TRUE(Within5s([&] { return server.Connections() == 1; }));
  for (const auto& s : stalled) EXPECT_TRUE(ClosedAfterDraining(s->fd, 5000));
  EXPECT_TRUE(Echoes(other.fd));
}
