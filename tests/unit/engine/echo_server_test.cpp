// The link-test echo server on a loopback address: TCP and UDP echo, dropped connections,
// a prompt stop, and binding to its own address only.
#include "engine/links/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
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

}  // namespace
