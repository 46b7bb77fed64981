// The resolver's UDP socket on loopback: binding and its errors, poll results, and a poll
// blocked in another thread woken by close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "dns/os/linux_udp_socket.h"

namespace {

using core::os::LinuxUdpSocket;

std::string bindError(const std::string& address, uint16_t port) {
  try {
    LinuxUdpSocket socket(address, port);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(UdpSocket, BindsToChosenPortAndReportsBindErrors) {
  LinuxUdpSocket any("", 0);
  EXPECT_NE(any.localPort(), 0);
  LinuxUdpSocket first("127.0.0.1", 0);
  const uint16_t port = first.localPort();
  EXPECT_NE(bindError("127.0.0.1", port)
                .find("bind() failed!Error : 98 (127.0.0.1:" + std::to_string(port) + ")"),
            std::string::npos);
  EXPECT_NE(bindError("not-an-address", 0).find("InetPton failed with error : 22"),
            std::string::npos);
  // An address that is not local.
  EXPECT_NE(bindError("192.0.2.1", 0).find("bind() failed!Error : 99"), std::string::npos);
}

TEST(UdpSocket, PollSendAndReceive) {
  LinuxUdpSocket receiver("127.0.0.1", 0);
  LinuxUdpSocket sender("127.0.0.1", 0);
  EXPECT_EQ(receiver.poll(0), 0);
  EXPECT_EQ(sender.sendToAddress("ping", 4, "127.0.0.1", receiver.localPort()), 4);
  EXPECT_EQ(sender.sendToAddress("ping", 4, "no-address", receiver.localPort()), -EINVAL);
  ASSERT_EQ(receiver.poll(30000), 1);
  char buffer[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  EXPECT_EQ(
      receiver.recvFrom(buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
      4);
  EXPECT_EQ(core::IUdpSocket::addressText(from), "127.0.0.1");
  EXPECT_EQ(ntohs(from.sin_port), sender.localPort());
  // Nothing waits: a receive does not block.
  EXPECT_EQ(receiver.recvFrom(buffer, sizeof(buffer), 0, nullptr, nullptr), -EAGAIN);
}

TEST(UdpSocket, CloseWakesABlockedPollAndStaysClosed) {
  LinuxUdpSocket socket("127.0.0.1", 0);
  auto polled = std::async(std::launch::async, [&socket] { return socket.poll(-1); });
  // The poll has no time limit: only close can end it.
  EXPECT_EQ(polled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(socket.close(), 0);
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(polled.get(), -1);
  EXPECT_EQ(socket.poll(10000), -1);
  EXPECT_EQ(socket.close(), 0);
  EXPECT_EQ(socket.localPort(), 0);
  EXPECT_EQ(socket.sendToAddress("x", 1, "127.0.0.1", 9), -EBADF);
}

}  // namespace
