// The batched sender against real sockets: what a batch delivers and in which order, how it
// groups datagrams into segmentation-offload sends, and what it drops and counts when the
// kernel refuses a message, segmentation or room.
#include "engine/links/udp_batch_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

namespace skiffen {
namespace {

// A socket closed with its object.
struct BatchFd {
  int fd;
  explicit BatchFd(int f) : fd(f) {}
  ~BatchFd() {
    if (fd >= 0) close(fd);
  }
  BatchFd(const BatchFd&) = delete;
  BatchFd& operator=(const BatchFd&) = delete;
};

// Datagram `index` of a test: `size` bytes that name their index.
std::vector<uint8_t> Datagram(size_t index, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(index * 31 + i);
  return data;
}

// A sender on a UDP socket and a receiver socket, both on loopback with ports of their own.
class UdpPair {
 public:
  UdpPair() : receiver(socket(AF_INET, SOCK_DGRAM, 0)), sender(socket(AF_INET, SOCK_DGRAM, 0)) {
    EXPECT_GE(receiver.fd, 0);
    EXPECT_GE(sender.fd, 0);
    const int big = 8 * 1024 * 1024;
    setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(receiver.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(receiver.fd, reinterpret_cast<sockaddr*>(&address), &length);
    route.fd = sender.fd;
    std::memcpy(&route.to, &address, sizeof(address));
    route.length = sizeof(address);
  }

  // Every datagram waiting at the receiver, in order.
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(70000);
    for (;;) {
      const ssize_t n = recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return out;
  }

  BatchFd receiver;
  BatchFd sender;
  UdpRoute route;
};

struct BatchCase {
  const char* name;
  std::vector<size_t> sizes;
  uint64_t segmented;  // datagrams expected to leave in segmented sends
};

class BatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTest, EveryHeldDatagramArrivesIntactAndInOrder) {
  const BatchCase& param = GetParam();
  UdpPair pair;
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  for (size_t i = 0; i < param.sizes.size(); ++i) {
    const auto data = Datagram(i, param.sizes[i]);
    ASSERT_FALSE(sender.Hold(data.data(), data.size())) << "hold full after " << i + 1;
  }
  sender.SendHeld(pair.route);
  EXPECT_FALSE(sender.HasHeld());

  // Loopback delivers synchronously: everything sent is waiting now.
  const auto received = pair.Drain();
  ASSERT_EQ(received.size(), param.sizes.size());
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i], Datagram(i, param.sizes[i])) << "datagram " << i;
  }
  EXPECT_EQ(bytesSent.load(), std::accumulate(param.sizes.begin(), param.sizes.end(), 0ul));
  EXPECT_EQ(sender.SegmentedDatagrams(), param.segmented);
  EXPECT_EQ(sender.SendDrops(), 0u);
  EXPECT_FALSE(sender.SegmentationRefused());
}

INSTANTIATE_TEST_SUITE_P(
    Groupings, BatchTest,
    ::testing::Values(
        BatchCase{"EqualSizesGoAsOneSegmentedSend", std::vector<size_t>(10, 1200), 10},
        // A shorter datagram may end a run; one after it starts the next.
        BatchCase{"AShorterLastDatagramEndsTheRun", {1200, 1200, 1200, 500, 1200, 1200}, 6},
        // Only a shorter next datagram joins one: 1,200 and 900 go together.
        BatchCase{"MixedSizesJoinOnlyAShorterNext", {1000, 1200, 900, 1300}, 2},
        BatchCase{"ALoneDatagramIsNotSegmented", {1200}, 0},
        // 64 datagrams at most per send, then the next run.
        BatchCase{"RunsSplitAtTheSegmentLimit", std::vector<size_t>(70, 800), 70},
        // 60,000 bytes at most per send: 42 datagrams of 1,400, then the other 8.
        BatchCase{"RunsSplitAtTheByteLimit", std::vector<size_t>(50, 1400), 50},
        // Longer than a frame: not segmented, sent alone.
        BatchCase{"OversizedDatagramsAreNotSegmented", {12000, 12000, 300, 300}, 2}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

TEST(UdpBatchSenderTest, HoldIsFullAtItsDatagramOrByteLimit) {
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  const auto small = Datagram(0, 100);
  for (size_t i = 1; i < UdpBatchSender::kMaxHeld; ++i) {
    ASSERT_FALSE(sender.Hold(small.data(), small.size())) << i;
  }
  EXPECT_TRUE(sender.Hold(small.data(), small.size()));
  sender.Clear();
  EXPECT_FALSE(sender.HasHeld());

  const auto large = Datagram(0, 9000);
  size_t held = 0;
  while (!sender.Hold(large.data(), large.size())) ++held;
  EXPECT_EQ(held + 1, (UdpBatchSender::kHeldBytes + large.size() - 1) / large.size());
}

// An idle link keeps no room for a batch: it is taken with the first datagram held, given
// back only while nothing is held, and a batch after that still arrives whole.
TEST(UdpBatchSenderTest, TheHoldsRoomIsTakenWhenUsedAndGivenBackWhileEmpty) {
  UdpPair pair;
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  EXPECT_EQ(sender.HeldCapacity(), 0u) << "room taken before any batch";
  const auto data = Datagram(1, 1200);
  sender.Hold(data.data(), data.size());
  EXPECT_GE(sender.HeldCapacity(), UdpBatchSender::kHeldBytes);
  sender.Release();
  EXPECT_TRUE(sender.HasHeld()) << "a held datagram was dropped by Release";
  EXPECT_GE(sender.HeldCapacity(), UdpBatchSender::kHeldBytes);
  sender.SendHeld(pair.route);
  sender.Release();
  EXPECT_EQ(sender.HeldCapacity(), 0u);
  for (size_t i = 0; i < 3; ++i) sender.Hold(data.data(), data.size());
  sender.SendHeld(pair.route);
  EXPECT_EQ(pair.Drain().size(), 4u);
  EXPECT_EQ(bytesSent.load(), 4 * data.size());
  EXPECT_EQ(sender.SendDrops(), 0u);
}

TEST(UdpBatchSenderTest, WithoutASocketTheHeldDatagramsAreDroppedAndCounted) {
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  const auto data = Datagram(0, 1200);
  for (int i = 0; i < 5; ++i) sender.Hold(data.data(), data.size());
  sender.SendHeld(UdpRoute());
  EXPECT_EQ(sender.SendDrops(), 5u);
  EXPECT_EQ(bytesSent.load(), 0u);
  EXPECT_FALSE(sender.HasHeld());
}

TEST(UdpBatchSenderTest, AMessageTheKernelRefusesIsLostAndTheOthersStillGo) {
  // The second datagram is larger than UDP allows: sendmmsg takes the first message only,
  // the next call fails for the second, and the third still leaves.
  UdpPair pair;
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  const std::vector<size_t> sizes = {100, 70000, 90};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto data = Datagram(i, sizes[i]);
    sender.Hold(data.data(), data.size());
  }
  sender.SendHeld(pair.route);
  const auto received = pair.Drain();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], Datagram(0, 100));
  EXPECT_EQ(received[1], Datagram(2, 90));
  EXPECT_EQ(sender.SendDrops(), 1u);
  EXPECT_EQ(bytesSent.load(), 190u);
}

TEST(UdpBatchSenderTest, RefusedSegmentationFallsBackToOneDatagramPerMessage) {
  // Without UDP checksums the kernel refuses segmentation offload (EINVAL).
  UdpPair pair;
  const int on = 1;
  ASSERT_EQ(setsockopt(pair.sender.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  for (int batch = 0; batch < 2; ++batch) {
    for (size_t i = 0; i < 8; ++i) {
      const auto data = Datagram(i, 1200);
      sender.Hold(data.data(), data.size());
    }
    sender.SendHeld(pair.route);
    const auto received = pair.Drain();
    ASSERT_EQ(received.size(), 8u) << "batch " << batch;
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], Datagram(i, 1200));
  }
  EXPECT_TRUE(sender.SegmentationRefused());
  EXPECT_EQ(sender.SegmentedDatagrams(), 0u);
  EXPECT_EQ(sender.SendDrops(), 0u);
}

TEST(UdpBatchSenderTest, AFullSocketBufferDropsTheRestOfTheBatch) {
  // A datagram socket pair whose receiver reads nothing: the sender's small buffer fills
  // after a few datagrams, sendmmsg takes only those, and the next call finds no room.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  BatchFd a(fds[0]), b(fds[1]);
  const int small = 4096;
  ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  UdpRoute route;
  route.fd = a.fd;  // connected: no address
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  // Growing sizes: no two datagrams form a segmented run.
  const size_t count = UdpBatchSender::kMaxHeld - 1;
  for (size_t i = 0; i < count; ++i) {
    const auto data = Datagram(i, 1000 + i);
    sender.Hold(data.data(), data.size());
  }
  sender.SendHeld(route);

  std::vector<uint8_t> buffer(4096);
  size_t delivered = 0;
  for (;; ++delivered) {
    const ssize_t n = recv(b.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
              Datagram(delivered, 1000 + delivered));
  }
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, count);
  EXPECT_EQ(sender.SendDrops(), count - delivered);
  EXPECT_FALSE(sender.HasHeld());
}

TEST(UdpBatchSenderTest, OneDatagramSentAtOnceIsCountedOrDropped) {
  UdpPair pair;
  std::atomic<uint64_t> bytesSent{0};
  UdpBatchSender sender("t", bytesSent);
  const auto data = Datagram(3, 500);
  sender.SendOne(pair.route, data.data(), data.size());
  const auto received = pair.Drain();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], data);
  EXPECT_EQ(bytesSent.load(), 500u);

  const auto tooLarge = Datagram(0, 70000);
  sender.SendOne(pair.route, tooLarge.data(), tooLarge.size());
  EXPECT_EQ(sender.SendDrops(), 1u);
  EXPECT_EQ(bytesSent.load(), 500u);
}

}  // namespace
}  // namespace skiffen
