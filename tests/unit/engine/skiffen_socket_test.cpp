// The socket helpers on loopback: connect with a time limit, waits that a doorbell ends, and
// whole sends and reads.
#include "engine/links/skiffen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace skiffen {
namespace {

using namespace std::chrono_literals;

// A socket closed with its object.
struct Fd {
  // Owned by this object; a negative value, as from a failed socket(), is not closed.
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on a free loopback port.
uint16_t Listen(Fd& listener) {
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
  sockaddr_in address = Loopback(0);
  EXPECT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(listener.fd, 4), 0);
  socklen_t length = sizeof(address);
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// For a bad descriptor fcntl() gives -1, which has all bits set, so the answer is false.
bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0; }

TEST(SkiffenSocketTest, ConnectsToAListenerAndLeavesTheSocketBlocking) {
  Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  const uint16_t port = Listen(listener);
  Fd client(socket(AF_INET, SOCK_STREAM, 0));
  // Nobody calls accept(): the kernel completes the connection from the listen backlog, so no
  // second thread is needed.
  EXPECT_TRUE(tcpConnect(client.fd, Loopback(port)));
  EXPECT_TRUE(IsBlocking(client.fd));
}

TEST(SkiffenSocketTest, RefusedPortFailsWithoutClosingTheSocket) {
  uint16_t port;
  {
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    port = Listen(probe);
  }  // closed: nothing listens there any more
  Fd client(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(tcpConnect(client.fd, Loopback(port)));
  // F_GETFD fails with -1 on a closed descriptor, so any other result proves that it is still
  // open.
  EXPECT_GE(fcntl(client.fd, F_GETFD), 0) << "the caller still owns an open socket";
}

TEST(SkiffenSocketTest, BlockingModeSwitchesBothWays) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(setBlocking(fd.fd, false));
  EXPECT_FALSE(IsBlocking(fd.fd));
  EXPECT_TRUE(setBlocking(fd.fd, true));
  EXPECT_TRUE(IsBlocking(fd.fd));
  EXPECT_FALSE(setBlocking(-1, true));
}

class ConnectedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  void TearDown() override {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // -1 means nothing to close, which also covers a SetUp() that failed. A test that closes an end
  // itself must set it back to -1, or TearDown() closes that number a second time.
  int a = -1;
  int b = -1;
};

TEST_F(ConnectedPair, PollWithoutDataAnswersFalseAtOnceAndTrueOnceDataIsThere) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(pollSocket(a, POLLIN, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
  ASSERT_EQ(write(b, "x", 1), 1);
  EXPECT_TRUE(pollSocket(a, POLLIN, 1000));
}

TEST_F(ConnectedPair, DoorbellEndsAWaitAndEveryLaterWait) {
  WakeEvent wake;
  std::thread ring([&] {
    std::this_thread::sleep_for(100ms);
    wake.Signal();
  });
  const auto begin = std::chrono::steady_clock::now();
  // The bell rings after 100 ms of a 10 s wait, so coming back within 2 s shows that the bell
  // ended it and not the time limit.
  EXPECT_FALSE(pollSocket(a, POLLIN, 10000, &wake));
  ring.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  char buffer[4];
  EXPECT_EQ(recvExact(a, buffer, sizeof(buffer), 10000, &wake), -1);
  EXPECT_EQ(errno, ECANCELED);
  // The bell stays rung, so even a send that the empty socket buffer could take at once is
  // cancelled.
  EXPECT_EQ(sendAll(a, "abcd", 4, 10000, &wake), -1);
  EXPECT_EQ(errno, ECANCELED);
}

TEST_F(ConnectedPair, WholeReadsAndSendsCrossPartialTransfers) {
  // 1 MiB is more than a Unix socket normally buffers, so the send has to go on in parts while the
  // reader thread drains the other end.
  std::vector<uint8_t> data(1 << 20);
  // The bytes repeat after 256 steps (i = 37 gives 259, stored as 3), so lost or swapped pieces
  // show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(data.size());
  ssize_t received = 0;
  std::thread reader([&] { received = recvExact(b, got.data(), got.size(), 5000); });
  EXPECT_EQ(sendAll(a, data.data(), data.size(), 5000), static_cast<ssize_t>(data.size()));
  reader.join();
  EXPECT_EQ(received, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(got, data);
}

TEST_F(ConnectedPair, ReadEndsWithZeroWhenThePeerClosesMidwayAndTimesOutWhenItStalls) {
  char buffer[8];
  ASSERT_EQ(write(b, "abc", 3), 3);
  const auto begin = std::chrono::steady_clock::now();
  // Three of the eight bytes are there; the missing five run into the 200 ms limit, and the call
  // fails instead of returning 3.
  EXPECT_EQ(recvExact(a, buffer, sizeof(buffer), 200), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  close(b);
  b = -1;
  // 0 marks the end of the stream, apart from the -1 of a time limit or a cancelled wait.
  EXPECT_EQ(recvExact(a, buffer, sizeof(buffer), 1000), 0);
  // Sending to a closed peer fails instead of raising SIGPIPE.
  EXPECT_LE(sendAll(a, "abcd", 4, 1000), 0);
}

}  // namespace
}  // namespace skiffen
