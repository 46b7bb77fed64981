// The resolver's UDP sockets on loopback: binding and its errors, poll results, a poll
// blocked in another thread woken by close, batches taken and sent in one call (and one by
// one), and the set that waits on many sockets.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dns/os/linux_udp_socket.h"
#include "dns/os/linux_udp_socket_set.h"
#include "support/dns/forwarding_udp_socket.h"

namespace {

using core::os::LinuxUdpSocket;

// Returns the text of the exception the constructor throws. When the bind succeeds the result is
// "(no error)", so a search for an expected message fails. The socket lives only inside the try
// block, so an unexpected success does not keep the port taken for later checks.
std::string bindError(const std::string& address, uint16_t port) {
  try {
    LinuxUdpSocket socket(address, port);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(UdpSocket, BindsToChosenPortAndReportsBindErrors) {
  // Port 0 leaves the choice to the kernel, so localPort() has to report the port really bound and
  // not the 0 that was asked for.
  LinuxUdpSocket any("", 0);
  EXPECT_NE(any.localPort(), 0);
  LinuxUdpSocket first("127.0.0.1", 0);
  const uint16_t port = first.localPort();
  // `first` is still open and holds the port, so a second bind to the same address and port fails
  // with 98, EADDRINUSE on Linux. The message must also name the address and port.
  EXPECT_NE(bindError("127.0.0.1", port)
                .find("bind() failed!Error : 98 (127.0.0.1:" + std::to_string(port) + ")"),
            std::string::npos);
  // This text is no IPv4 address, so the failure comes from converting it (22 is EINVAL) and the
  // message differs from that of a failed bind.
  EXPECT_NE(bindError("not-an-address", 0).find("InetPton failed with error : 22"),
            std::string::npos);
  // An address that is not local.
  EXPECT_NE(bindError("192.0.2.1", 0).find("bind() failed!Error : 99"), std::string::npos);
}

TEST(UdpSocket, PollSendAndReceive) {
  LinuxUdpSocket receiver("127.0.0.1", 0);
  LinuxUdpSocket sender("127.0.0.1", 0);
  // A limit of 0 returns at once. The result 0 means nothing is waiting, 1 that a datagram can be
  // read, and -1, as the next test shows, that the socket is closed.
  EXPECT_EQ(receiver.poll(0), 0);
  EXPECT_EQ(sender.sendToAddress("ping", 4, "127.0.0.1", receiver.localPort()), 4);
  // Errors come back as negated errno values. This call sends nothing, so "ping" stays the only
  // datagram the receiver gets.
  EXPECT_EQ(sender.sendToAddress("ping", 4, "no-address", receiver.localPort()), -EINVAL);
  ASSERT_EQ(receiver.poll(30000), 1);
  char buffer[16];
  sockaddr_in from{};
  // The length is read as well as written by the receive: it must hold the size of the address
  // structure before the call.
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
  // The task uses the socket by reference. `polled` is declared after `socket`, so it is destroyed
  // first, and its destructor waits for the task while the socket still exists.
  auto polled = std::async(std::launch::async, [&socket] { return socket.poll(-1); });
  // The poll has no time limit: only close can end it.
  EXPECT_EQ(polled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(socket.close(), 0);
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(polled.get(), -1);
  // A closed socket answers -1, which keeps it apart from the 0 of a poll that merely ran out of
  // time.
  EXPECT_EQ(socket.poll(10000), -1);
  // Closing twice is allowed and succeeds both times.
  EXPECT_EQ(socket.close(), 0);
  EXPECT_EQ(socket.localPort(), 0);
  EXPECT_EQ(socket.sendToAddress("x", 1, "127.0.0.1", 9), -EBADF);
}

// Each case runs over the socket's own batch calls and over the interface's one-by-one ones.
class UdpSocketBatch : public testing::TestWithParam<bool> {
 protected:
  // A socket on a loopback port chosen by the system.
  std::unique_ptr<core::IUdpSocket> make() {
    // True picks the forwarding socket (the "OneByOne" runs) and false the socket with its own
    // batch calls ("Batched").
    if (GetParam()) return std::make_unique<testsupport::ForwardingUdpSocket>("127.0.0.1", 0);
    return std::make_unique<LinuxUdpSocket>("127.0.0.1", 0);
  }

  // The datagram points into `bytes` and copies nothing, so the string must stay alive and
  // unchanged until the send is done. The non-const reference also keeps temporaries from being
  // passed.
  static core::IUdpSocket::Datagram to(std::string& bytes, uint16_t port) {
    core::IUdpSocket::Datagram datagram;
    datagram.data = reinterpret_cast<uint8_t*>(bytes.data());
    datagram.size = bytes.size();
    EXPECT_EQ(core::IUdpSocket::makeAddress(datagram.peer, "127.0.0.1", port), 0);
    return datagram;
  }
};

TEST_P(UdpSocketBatch, ReceivesWhatWaitsWithEachSenderAndCutsWhatIsTooLong) {
  const std::unique_ptr<core::IUdpSocket> made = make();
  core::IUdpSocket& receiver = *made;
  LinuxUdpSocket first("127.0.0.1", 0);
  LinuxUdpSocket second("127.0.0.1", 0);
  const std::string longer(100, 'L');
  EXPECT_EQ(first.sendToAddress("one", 3, "127.0.0.1", receiver.localPort()), 3);
  // An empty datagram is still a datagram: the send reports 0 bytes, yet the receiver must get an
  // entry for it with its sender.
  EXPECT_EQ(second.sendToAddress("", 0, "127.0.0.1", receiver.localPort()), 0);
  EXPECT_EQ(first.sendToAddress(longer.data(), longer.size(), "127.0.0.1", receiver.localPort()),
            100);
  EXPECT_EQ(second.sendToAddress("four", 4, "127.0.0.1", receiver.localPort()), 4);

  // Rooms of 64 bytes: the 100-byte datagram is cut to its room and the next one is whole.
  struct Seen {
    std::string bytes;
    uint16_t from;
  };
  std::vector<Seen> seen;
  std::vector<std::array<uint8_t, 64>> rooms(8);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One call may take fewer than the four datagrams sent, so rounds go on until all are seen. The
  // deadline ends the loop if one never comes.
  while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (receiver.poll(1000) != 1) continue;
    std::vector<core::IUdpSocket::Datagram> batch(rooms.size());
    // `size` is the room's capacity going in and the received length coming out. The entries are
    // therefore built anew each round; a leftover size of 3 from "one" would shrink that room to 3
    // bytes.
    for (size_t i = 0; i < rooms.size(); ++i) batch[i] = {rooms[i].data(), rooms[i].size(), {}};
    const int taken = receiver.receiveMany(batch.data(), static_cast<int>(batch.size()));
    // The result counts datagrams and not bytes, so it is above 0 even if only the empty one was
    // taken.
    ASSERT_GT(taken, 0);
    for (int i = 0; i < taken; ++i) {
      EXPECT_EQ(core::IUdpSocket::addressText(batch[i].peer), "127.0.0.1");
      // The bytes are copied out here because the next round receives into the same rooms.
      seen.push_back({std::string(reinterpret_cast<char*>(batch[i].data), batch[i].size),
                      ntohs(batch[i].peer.sin_port)});
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].bytes, "one");
  EXPECT_EQ(seen[0].from, first.localPort());
  EXPECT_EQ(seen[1].bytes, "");
  EXPECT_EQ(seen[1].from, second.localPort());
  EXPECT_EQ(seen[2].bytes, std::string(64, 'L'));
  EXPECT_EQ(seen[2].from, first.localPort());
  EXPECT_EQ(seen[3].bytes, "four");
  EXPECT_EQ(seen[3].from, second.localPort());

  core::IUdpSocket::Datagram room{rooms[0].data(), rooms[0].size(), {}};
  EXPECT_EQ(receiver.receiveMany(&room, 1), -EAGAIN) << "nothing waits: no block";
  // Closing does not destroy the object: `made` still owns it, so `receiver` remains a valid
  // reference for the call below.
  made->close();
  EXPECT_EQ(receiver.receiveMany(&room, 1), -EBADF);
}

TEST_P(UdpSocketBatch, SendsInOrderAndStopsAtTheFirstRefusedDatagram) {
  const std::unique_ptr<core::IUdpSocket> made = make();
  core::IUdpSocket& sender = *made;
  LinuxUdpSocket receiver("127.0.0.1", 0);
  // 70000 bytes are more than a UDP datagram over IPv4 can carry (65507), so the system refuses
  // this one with EMSGSIZE.
  std::string a = "alpha", tooLong(70000, 'x'), b = "beta";
  const std::vector<core::IUdpSocket::Datagram> batch = {
      to(a, receiver.localPort()), to(tooLong, receiver.localPort()), to(b, receiver.localPort())};
  // The result is the number of datagrams sent before the first failure. An error code appears
  // only when the very first one fails, as in the next call, so a caller learns the reason by
  // sending again from where the count stopped.
  EXPECT_EQ(sender.sendMany(batch.data(), 3), 1) << "the datagram before the refused one";
  EXPECT_EQ(sender.sendMany(batch.data() + 1, 2), -EMSGSIZE) << "the refused one first";
  EXPECT_EQ(sender.sendMany(batch.data() + 2, 1), 1);

  std::vector<std::string> arrived;
  char buffer[64];
  while (arrived.size() < 2 && receiver.poll(30000) == 1) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int received = receiver.recvFrom(buffer, sizeof(buffer), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(received, 0);
    EXPECT_EQ(ntohs(from.sin_port), sender.localPort());
    // The buffer has no terminating zero, so the received length sets the end of the string.
    arrived.emplace_back(buffer, static_cast<size_t>(received));
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"alpha", "beta"}));
  made->close();
  EXPECT_EQ(sender.sendMany(batch.data(), 1), -EBADF);
}

INSTANTIATE_TEST_SUITE_P(OwnAndOneByOne, UdpSocketBatch, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneByOne" : "Batched";
                         });

TEST(UdpSocket, AddressTextOfEveryWidth) {
  for (const char* text :
       {"0.0.0.0", "1.2.3.4", "9.10.99.100", "127.0.0.1", "255.255.255.255", "10.201.0.200"}) {
    sockaddr_in address{};
    // The port is needed to fill the address but does not show in its text. The list covers parts
    // of one, two and three digits, including 0 and 255.
    ASSERT_EQ(core::IUdpSocket::makeAddress(address, text, 53), 0) << text;
    EXPECT_EQ(core::IUdpSocket::addressText(address), text);
  }
}

TEST(UdpSocketSet, SeesSocketsAddedDuringAWaitAndCloseEndsIt) {
  core::os::LinuxUdpSocketSet set;
  LinuxUdpSocket first("127.0.0.1", 0);
  LinuxUdpSocket second("127.0.0.1", 0);
  LinuxUdpSocket sender("127.0.0.1", 0);
  std::vector<uint64_t> ready;
  EXPECT_EQ(set.wait(0, ready), 0);
  // The number given with a socket is the tag that wait() puts in its list when that socket has
  // something to read.
  ASSERT_TRUE(set.add(first, 7));
  // A wait already under way sees a socket added by another thread.
  auto waited = std::async(std::launch::async, [&set] {
    std::vector<uint64_t> tags;
    set.wait(-1, tags);
    return tags;
  });
  // Whether the other thread is already waiting at this point is not fixed; the result must be the
  // same either way.
  ASSERT_TRUE(set.add(second, 9));
  EXPECT_EQ(sender.sendToAddress("x", 1, "127.0.0.1", second.localPort()), 1);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Nothing was sent to `first`, so its tag 7 must be absent.
  EXPECT_EQ(waited.get(), std::vector<uint64_t>{9});
  // The datagram sent to `second` was never received, so that socket is still readable. Only its
  // removal can make the next wait return 0.
  set.remove(second);
  EXPECT_EQ(set.wait(0, ready), 0) << "a removed socket is not watched";

  auto closing = std::async(std::launch::async, [&set] {
    std::vector<uint64_t> tags;
    return set.wait(-1, tags);
  });
  // The close may come before or during the other thread's wait. Both must end in -1, and the last
  // check covers a wait begun after the close.
  set.close();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(closing.get(), -1);
  EXPECT_EQ(set.wait(1000, ready), -1);
}

}  // namespace
