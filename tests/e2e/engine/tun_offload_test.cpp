// The TUN device's TCP offloads against the kernel, in a network namespace of the test's own:
// the test plays a peer of a local TCP socket through the device. Segments the test queues
// for the device reach the socket as one merged write, and what the socket sends is read as
// a large segment and split into packets of the device's MTU, each with valid checksums.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/os/tap_dev_linux.h"
#include "support/ip_packet_builder.h"
#include "support/netns.h"

using skiffen::TapDescriptor;
using skiffen::TapFrame;
using skiffen::os::TapDevLinux;
using testsupport::NetNs;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr std::uint16_t kPeerPort = 5555;
constexpr std::uint32_t kPeerIsn = 0xFFFFF000u;  // the peer's sequence numbers wrap
constexpr std::size_t kSegment = 1000;
constexpr int kSegmentsIn = 40;
constexpr std::size_t kBytesOut = 30000;
constexpr auto kBound = 30s;

struct Addresses {
  int family;
  std::string local;
  std::string peer;
};

Addresses For(int version) {
  return version == 4 ? Addresses{AF_INET, "10.77.0.1", "10.77.0.9"}
                      : Addresses{AF_INET6, "fd77::1", "fd77::9"};
}

std::uint32_t Get32(const Bytes& p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
}

// What the test sends as the peer; the payload's bytes follow the sequence numbers.
struct Tcp {
  std::uint16_t sourcePort, destinationPort;
  std::uint32_t seq, ack;
  std::uint8_t flags;
  Bytes options;
  std::size_t payload;
};

// What the test reads of a TCP packet from the device.
struct Seen {
  std::uint16_t sourcePort = 0, destinationPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  std::size_t length = 0;
  bool checksumsValid = false;
};

std::optional<Seen> ParseTcp(const Bytes& p) {
  if (p.size() < 40) return std::nullopt;
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = v6 ? 40 : (p[0] & 0x0F) * 4u;
  if ((v6 ? p[6] : p[9]) != 6 || p.size() < ip + 20) return std::nullopt;
  Seen s;
  s.sourcePort = static_cast<std::uint16_t>(p[ip] << 8 | p[ip + 1]);
  s.destinationPort = static_cast<std::uint16_t>(p[ip + 2] << 8 | p[ip + 3]);
  s.seq = Get32(p, ip + 4);
  s.ack = Get32(p, ip + 8);
  s.flags = p[ip + 13];
  s.window = static_cast<std::uint16_t>(p[ip + 14] << 8 | p[ip + 15]);
  const std::size_t header = ip + (p[ip + 12] >> 4) * 4u;
  s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
  s.length = p.size();
  s.checksumsValid = testsupport::WithFreshChecksums(p) == p;
  return s;
}

// The IP version, and whether the device runs with its offloads (without them, the same
// traffic passes as plain packets).
class TunOffloadTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    addresses_ = For(std::get<0>(GetParam()));
    offload_ = std::get<1>(GetParam());
    TapDevLinux::Settings settings;
    settings.offload = offload_;
    dev_ = std::make_unique<TapDevLinux>(settings);
    dev_->SetReadCompletion([this](std::unique_ptr<TapFrame> frame) {
      if (frame->ioGood) {
        std::lock_guard<std::mutex> lock(mutex_);
        read_.emplace_back(frame->ioBuffer, frame->ioBuffer + frame->bytesTransferred);
      }
      readSignal_.notify_all();
      frame->Reset();
      frame->ArmForReceive();
      dev_->Read(std::move(frame));
    });
    dev_->SetWriteCompletion([this](std::unique_ptr<TapFrame> frame) {
      if (!frame->ioGood) ++writeFailures_;
      // The gate holds the send thread until the frames after it are queued.
      if (gateArmed_.exchange(false)) gateOpen_.wait_for(kBound);
    });
    TapDescriptor d;
    d.tapName = "orvtso";
    d.ip4 = "10.77.0.1";
    d.ip4PrefixLen = 24;
    d.ip6 = "fd77::1";
    d.ip6PrefixLen = 64;
    d.mtu4 = 1400;
    ns_.runOnThread([&] { dev_->Open(d); });
    dev_->Up();
    for (int i = 0; i < 8; ++i) {
      auto frame = std::make_unique<TapFrame>();
      frame->ArmForReceive();
      ASSERT_EQ(0, dev_->Read(std::move(frame)));
    }
    ns_.runOnThread([&] { socket_ = ::socket(addresses_.family, SOCK_STREAM | SOCK_NONBLOCK, 0); });
    ASSERT_GE(socket_, 0);
  }

  void TearDown() override {
    gate_.set_value();
    dev_->Down();
    if (socket_ >= 0) ::close(socket_);
    dev_.reset();
  }

  // The next TCP packet from the device that `accept` takes, within the bound.
  template <typename F>
  std::optional<Seen> NextTcp(F accept, std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      while (!read_.empty()) {
        Bytes packet = std::move(read_.front());
        read_.pop_front();
        std::optional<Seen> seen = ParseTcp(packet);
        if (seen && seen->destinationPort == kPeerPort && accept(*seen)) return seen;
      }
      if (readSignal_.wait_until(lock, deadline) == std::cv_status::timeout && read_.empty()) {
        return std::nullopt;
      }
    }
  }

  void WritePacket(const Bytes& packet) {
    auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
    frame->ArmForAdapterWrite();
    ASSERT_EQ(0, dev_->Write(std::move(frame)));
  }

  Bytes FromPeer(const Tcp& t) {
    testsupport::SegmentSpec spec;
    spec.version = addresses_.family == AF_INET ? 4 : 6;
    spec.source = addresses_.peer;
    spec.destination = addresses_.local;
    spec.sourcePort = t.sourcePort;
    spec.destinationPort = t.destinationPort;
    spec.seq = t.seq;
    spec.ack = t.ack;
    spec.flags = t.flags;
    spec.window = 65535;
    spec.tcpOptions = t.options;
    spec.payload = t.payload;
    return testsupport::BuildSegment(spec);
  }

  // Connects the socket to the peer, the test answering the handshake.
  void Connect() {
    sockaddr_storage peer{};
    socklen_t size;
    if (addresses_.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      in->sin_family = AF_INET;
      in->sin_port = htons(kPeerPort);
      inet_pton(AF_INET, addresses_.peer.c_str(), &in->sin_addr);
      size = sizeof(sockaddr_in);
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(kPeerPort);
      inet_pton(AF_INET6, addresses_.peer.c_str(), &in->sin6_addr);
      size = sizeof(sockaddr_in6);
    }
    ASSERT_NE(0, ::connect(socket_, reinterpret_cast<sockaddr*>(&peer), size));
    ASSERT_EQ(EINPROGRESS, errno);
    const std::optional<Seen> syn = NextTcp([](const Seen& s) { return s.flags == kSyn; });
    ASSERT_TRUE(syn) << "no SYN from the socket";
    localPort_ = syn->sourcePort;
    localNext_ = syn->seq + 1;
    // MSS 1360: the device's MTU decides the packets' size, not a default. As a real peer
    // does, the SYN-ACK goes again while no acknowledgment comes, so that one packet lost
    // either way on a loaded machine does not end the handshake (the kernel answers a
    // repeated SYN-ACK with another ACK).
    const Bytes synAck = FromPeer({kPeerPort,
                                   localPort_,
                                   kPeerIsn,
                                   localNext_,
                                   static_cast<std::uint8_t>(kSyn | kAck),
                                   {2, 4, 0x05, 0x50},
                                   0});
    std::optional<Seen> ack;
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    while (!ack && std::chrono::steady_clock::now() < giveUp) {
      WritePacket(synAck);
      ack = NextTcp([](const Seen& s) { return s.flags == kAck; }, 1s);
    }
    ASSERT_TRUE(ack) << "no acknowledgment of the SYN-ACK";
    window_ = ack->window;  // not scaled: the peer offered no window scaling
    pollfd p{socket_, POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())));
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length);
    ASSERT_EQ(0, error) << std::strerror(error);
  }

  // Reads `count` bytes from the socket within the bound.
  Bytes Receive(std::size_t count) {
    Bytes data;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      std::uint8_t buffer[65536];
      const ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      data.insert(data.end(), buffer, buffer + n);
    }
    return data;
  }

  NetNs ns_{"tso"};
  Addresses addresses_;
  bool offload_ = true;
  std::unique_ptr<TapDevLinux> dev_;
  int socket_ = -1;
  std::uint16_t localPort_ = 0;
  std::uint32_t localNext_ = 0;
  std::uint16_t window_ = 0;  // the socket's receive window after the handshake
  std::mutex mutex_;
  std::condition_variable readSignal_;
  std::deque<Bytes> read_;
  std::atomic<int> writeFailures_{0};
  std::atomic<bool> gateArmed_{false};
  std::promise<void> gate_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
};

TEST_P(TunOffloadTest, QueuedSegmentsReachTheSocketAsOneMergedWrite) {
  ASSERT_EQ(offload_, dev_->MergesWrites());
  Connect();
  // A packet the send thread holds on to until the segments are queued behind it.
  gateArmed_ = true;
  WritePacket(
      FromPeer({kPeerPort, static_cast<std::uint16_t>(localPort_ + 1), 1, 0, kAck, {}, {}}));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (gateArmed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(gateArmed_) << "the send thread never wrote the first packet";
  // As many segments as the socket's window takes, up to 40.
  const int segments = std::min<int>(kSegmentsIn, window_ / kSegment);
  ASSERT_GE(segments, 2) << "receive window " << window_;
  std::uint32_t seq = kPeerIsn + 1;
  for (int i = 0; i < segments; ++i) {
    const std::uint8_t flags = i + 1 == segments ? kAck | kPsh : kAck;
    WritePacket(FromPeer({kPeerPort, localPort_, seq, localNext_, flags, {}, kSegment}));
    seq += kSegment;
  }
  gate_.set_value();
  gate_ = std::promise<void>();  // TearDown's release goes to a promise nobody waits on

  const Bytes received = Receive(segments * kSegment);
  ASSERT_EQ(segments * kSegment, received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(testsupport::SequenceByte(kPeerIsn + 1 + static_cast<std::uint32_t>(i)), received[i])
        << "byte " << i;
  }
  // The kernel hands the bytes to the socket inside the write call, so the counters can move
  // just after the socket has read them.
  const std::uint64_t wantWrites = offload_ ? 1u : 0u;
  const auto countDeadline = std::chrono::steady_clock::now() + kBound;
  while (dev_->MergedWrites() < wantWrites && std::chrono::steady_clock::now() < countDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(wantWrites, dev_->MergedWrites());
  EXPECT_EQ(offload_ ? static_cast<std::uint64_t>(segments) : 0u, dev_->MergedSegments());
  EXPECT_EQ(0, writeFailures_.load());
  // The socket acknowledges the whole stream.
  EXPECT_TRUE(NextTcp([&](const Seen& s) { return s.ack == seq; })) << "no acknowledgment";
}

TEST_P(TunOffloadTest, WhatTheSocketSendsIsSplitIntoPacketsOfTheMtu) {
  ASSERT_EQ(offload_, dev_->SplitsReads());
  Connect();
  Bytes data(kBytesOut);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = testsupport::SequenceByte(static_cast<std::uint32_t>(i));
  }
  std::size_t sent = 0;
  Bytes arrived;
  std::size_t largest = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (arrived.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    if (sent < data.size()) {
      const ssize_t n = ::send(socket_, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const std::optional<Seen> segment = NextTcp([](const Seen& s) { return !s.payload.empty(); });
    ASSERT_TRUE(segment) << "no data from the socket after " << arrived.size() << " bytes";
    ASSERT_TRUE(segment->checksumsValid) << "packet at " << segment->seq;
    ASSERT_LE(segment->length, 1400u);
    largest = std::max(largest, segment->length);
    // The test acknowledges each packet, but a slow test may see one sent again: only its
    // new bytes count. Nothing is lost on the way, so there is never a gap.
    const std::uint32_t already = localNext_ - segment->seq;
    ASSERT_LT(static_cast<std::int32_t>(segment->seq - localNext_), 1)
        << "gap before " << segment->seq;
    if (already < segment->payload.size()) {
      arrived.insert(arrived.end(), segment->payload.begin() + already, segment->payload.end());
      localNext_ += static_cast<std::uint32_t>(segment->payload.size() - already);
    }
    WritePacket(FromPeer({kPeerPort, localPort_, kPeerIsn + 1, localNext_, kAck, {}, 0}));
  }
  ASSERT_EQ(data.size(), arrived.size());
  EXPECT_TRUE(data == arrived) << "the bytes differ";
  if (offload_) {
    EXPECT_GE(dev_->SplitReads(), 1u);
    EXPECT_GT(dev_->SplitSegments(), dev_->SplitReads());
  } else {
    EXPECT_EQ(0u, dev_->SplitReads()) << "the kernel cut the segments itself";
  }
  EXPECT_EQ(1400u, largest) << "the packets fill the MTU";
}

INSTANTIATE_TEST_SUITE_P(Versions, TunOffloadTest,
                         ::testing::Values(std::make_tuple(4, true), std::make_tuple(6, true),
                                           std::make_tuple(4, false)),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return "IPv" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "" : "WithoutOffloads");
                         });

}  // namespace
