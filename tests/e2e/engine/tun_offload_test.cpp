// The TUN device's TCP and UDP offloads against the kernel, in a network namespace of the
// test's own: the test plays a peer of a local TCP (or UDP) socket through the device.
// Segments (or equal-sized datagrams) the test queues for the device reach the socket as one
// merged write, and what the socket sends is read as a large segment (or datagram) and split
// into packets of the device's MTU, each with valid checksums.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "engine/tunables.h"
#include "support/eventually.h"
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
constexpr std::uint16_t kLocalUdpPort = 6000;
constexpr auto kBound = 30s;

// The device's offloads in a run: none (plain packets), TCP's alone, or TCP's and UDP's (where
// the kernel has them).
enum Offloads { kNone = 0, kTcpOnly = 1, kAll = 2 };

// Whether the running kernel has UDP segmentation offload on TUN devices (6.2 and later).
bool KernelHasTunUdpOffload() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 2);
}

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

// What the test reads of a TCP packet (or UDP datagram: ports, payload) from the device.
struct Seen {
  std::uint16_t sourcePort = 0, destinationPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  std::size_t length = 0;
  bool checksumsValid = false;
};

// Reads the ports, length and checksums of a TCP (6) or UDP (17) packet into `s`; returns
// where its transport header starts, 0 when it is no such packet with at least `header` bytes
// of transport header.
std::size_t ReadTransport(const Bytes& p, std::uint8_t protocol, std::size_t header, Seen& s) {
  if (p.size() < 20) return 0;
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = v6 ? 40 : (p[0] & 0x0F) * 4u;
  if ((v6 ? p[6] : p[9]) != protocol || p.size() < ip + header) return 0;
  s.sourcePort = static_cast<std::uint16_t>(p[ip] << 8 | p[ip + 1]);
  s.destinationPort = static_cast<std::uint16_t>(p[ip + 2] << 8 | p[ip + 3]);
  s.length = p.size();
  s.checksumsValid = testsupport::WithFreshChecksums(p) == p;
  return ip;
}

// A UDP datagram read from the device (its ports, payload and checksums).
std::optional<Seen> ParseUdp(const Bytes& p) {
  Seen s;
  const std::size_t ip = ReadTransport(p, 17, 8, s);
  if (ip == 0) return std::nullopt;
  s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(ip + 8), p.end());
  return s;
}

std::optional<Seen> ParseTcp(const Bytes& p) {
  Seen s;
  const std::size_t ip = ReadTransport(p, 6, 20, s);
  if (ip == 0) return std::nullopt;
  s.seq = Get32(p, ip + 4);
  s.ack = Get32(p, ip + 8);
  s.flags = p[ip + 13];
  s.window = static_cast<std::uint16_t>(p[ip + 14] << 8 | p[ip + 15]);
  const std::size_t header = ip + (p[ip + 12] >> 4) * 4u;
  s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
  return s;
}

// The IP version, and the device's offloads (without them, the same traffic passes as plain
// packets).
class TunOffloadTest : public ::testing::TestWithParam<std::tuple<int, Offloads>> {
 protected:
  void SetUp() override {
    addresses_ = For(std::get<0>(GetParam()));
    offloads_ = std::get<1>(GetParam());
    offload_ = offloads_ != kNone;
    udpOffload_ = offloads_ == kAll && KernelHasTunUdpOffload();
    TapDevLinux::Settings settings;
    settings.offload = offload_;
    settings.udpOffload = offloads_ == kAll;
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
      if (gateArmed_.exchange(false)) {
        // A copy to wait on: the test may arm the next gate while this wait still runs.
        std::shared_future<void> open;
        {
          std::lock_guard<std::mutex> lock(gateMutex_);
          open = gateOpen_;
        }
        open.wait_for(kBound);
      }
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
    skiffen::Tunables::TunMergeUdp.Reset();
    gate_.set_value();
    dev_->Down();
    if (socket_ >= 0) ::close(socket_);
    dev_.reset();
  }

  // The next TCP packet from the device that `accept` takes, within the bound.
  template <typename F>
  std::optional<Seen> NextTcp(F accept, std::chrono::milliseconds bound = kBound) {
    return Next(&ParseTcp, accept, bound);
  }
  // The next packet from the device that `parse` reads and `accept` takes, within the bound.
  template <typename Parse, typename F>
  auto Next(Parse parse, F accept, std::chrono::milliseconds bound) -> decltype(parse(Bytes())) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      while (!read_.empty()) {
        Bytes packet = std::move(read_.front());
        read_.pop_front();
        auto seen = parse(packet);
        if (seen && seen->destinationPort == kPeerPort && accept(*seen)) return seen;
      }
      if (readSignal_.wait_until(lock, deadline) == std::cv_status::timeout && read_.empty()) {
        return std::nullopt;
      }
    }
  }

  // Holds the send thread in the write completion of the packet written next, until the
  // ones after it are queued (OpenGate): those then go to the device as one batch.
  void WriteHeld(const Bytes& packet) {
    // A gate of its own each time (the send thread reads it only once armed).
    gate_ = std::promise<void>();
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      gateOpen_ = gate_.get_future().share();
    }
    gateArmed_ = true;
    WritePacket(packet);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (gateArmed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(gateArmed_) << "the send thread never wrote the first packet";
  }
  void OpenGate() {
    gate_.set_value();
    gate_ = std::promise<void>();  // TearDown's release goes to a promise nobody waits on
  }

  // The peer's UDP datagram to the local UDP port: `payload` bytes from SequenceByte(`at`).
  Bytes DatagramFromPeer(std::uint32_t at, std::size_t payload, std::uint16_t id) {
    testsupport::SegmentSpec spec;
    spec.version = addresses_.family == AF_INET ? 4 : 6;
    spec.protocol = 17;
    spec.source = addresses_.peer;
    spec.destination = addresses_.local;
    spec.sourcePort = kPeerPort;
    spec.destinationPort = kLocalUdpPort;
    spec.seq = at;
    spec.id = id;
    spec.payload = payload;
    return testsupport::BuildSegment(spec);
  }
  sockaddr_storage Address(const std::string& text, std::uint16_t port, socklen_t& size) const {
    sockaddr_storage address{};
    if (addresses_.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, text.c_str(), &in->sin_addr);
      size = sizeof(sockaddr_in);
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&address);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(port);
      inet_pton(AF_INET6, text.c_str(), &in->sin6_addr);
      size = sizeof(sockaddr_in6);
    }
    return address;
  }
  // A UDP socket on the local address and port, in the namespace.
  int UdpSocket() {
    int fd = -1;
    ns_.runOnThread([&] { fd = ::socket(addresses_.family, SOCK_DGRAM | SOCK_NONBLOCK, 0); });
    if (fd < 0) return fd;
    socklen_t size = 0;
    const sockaddr_storage local = Address(addresses_.local, kLocalUdpPort, size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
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
  Offloads offloads_ = kAll;
  bool offload_ = true;
  bool udpOffload_ = true;  // UDP's offload asked for, and the kernel has it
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
  // Guards gateOpen_, which the send thread copies once the gate is armed.
  std::mutex gateMutex_;
  std::shared_future<void> gateOpen_ = gate_.get_future().share();
};

TEST_P(TunOffloadTest, QueuedSegmentsReachTheSocketAsOneMergedWrite) {
  ASSERT_EQ(offload_, dev_->MergesWrites());
  Connect();
  // A packet the send thread holds on to until the segments are queued behind it.
  ASSERT_NO_FATAL_FAILURE(WriteHeld(
      FromPeer({kPeerPort, static_cast<std::uint16_t>(localPort_ + 1), 1, 0, kAck, {}, {}})));
  // As many segments as the socket's window takes, up to 40.
  const int segments = std::min<int>(kSegmentsIn, window_ / kSegment);
  ASSERT_GE(segments, 2) << "receive window " << window_;
  std::uint32_t seq = kPeerIsn + 1;
  for (int i = 0; i < segments; ++i) {
    const std::uint8_t flags = i + 1 == segments ? kAck | kPsh : kAck;
    WritePacket(FromPeer({kPeerPort, localPort_, seq, localNext_, flags, {}, kSegment}));
    seq += kSegment;
  }
  OpenGate();

  const Bytes received = Receive(segments * kSegment);
  ASSERT_EQ(segments * kSegment, received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(testsupport::SequenceByte(kPeerIsn + 1 + static_cast<std::uint32_t>(i)), received[i])
        << "byte " << i;
  }
  // The kernel hands the bytes to the socket inside the write call, so the counters can move
  // just after the socket has read them.
  const std::uint64_t wantWrites = offload_ ? 1u : 0u;
  orvane::test::eventually([&] { return dev_->MergedWrites() >= wantWrites; }, kBound);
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

// Datagrams of one flow queued for the device reach the socket whole and in order: one by one
// by default (a merged write fills the receiver's socket in one step), in one merged write
// where the engine is told to merge them and the device can.
TEST_P(TunOffloadTest, QueuedDatagramsOfOneSizeReachTheSocketMergedOnlyWhenAskedFor) {
  EXPECT_EQ(udpOffload_, dev_->MergesUdp());
  struct Case {
    std::uint8_t mergeUdp;  // the engine tunable
    bool merged;            // one merged write expected (where the device can)
  };
  const Case cases[] = {{0, false}, {1, true}};
  std::uint32_t at = 0;
  std::uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("TunMergeUdp " + std::to_string(c.mergeUdp));
    skiffen::Tunables::TunMergeUdp.Set(c.mergeUdp);
    const int udp = UdpSocket();
    ASSERT_GE(udp, 0) << std::strerror(errno);
    const std::uint64_t mergedBefore = dev_->MergedDatagrams();
    const std::uint64_t writesBefore = dev_->MergedWrites();
    // The datagrams after the held one go to the device in one batch: 20 of 1,000 bytes and
    // a shorter last one, as a sender cuts a message.
    constexpr int kDatagrams = 21;
    std::vector<std::size_t> sizes(kDatagrams, 1000);
    sizes.back() = 300;
    std::uint32_t expected = at;
    ASSERT_NO_FATAL_FAILURE(WriteHeld(DatagramFromPeer(at, 1000, id++)));
    at += 1000;
    for (int i = 0; i < kDatagrams; ++i) {
      WritePacket(DatagramFromPeer(at, sizes[i], id++));
      at += static_cast<std::uint32_t>(sizes[i]);
    }
    OpenGate();

    // Every datagram arrives by itself, whole and in order.
    sizes.insert(sizes.begin(), 1000);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes buffer(65536);
      ssize_t n = -1;
      while (n < 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{udp, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) n = ::recv(udp, buffer.data(), buffer.size(), 0);
      }
      ASSERT_EQ(static_cast<ssize_t>(sizes[i]), n) << "datagram " << i;
      for (ssize_t b = 0; b < n; ++b) {
        ASSERT_EQ(testsupport::SequenceByte(expected + static_cast<std::uint32_t>(b)), buffer[b])
            << "datagram " << i << " byte " << b;
      }
      expected += static_cast<std::uint32_t>(n);
    }
    ::close(udp);
    const bool merged = c.merged && udpOffload_;
    const std::uint64_t wantMerged = mergedBefore + (merged ? kDatagrams : 0);
    orvane::test::eventually([&] { return dev_->MergedDatagrams() >= wantMerged; }, kBound);
    EXPECT_EQ(wantMerged, dev_->MergedDatagrams());
    EXPECT_EQ(writesBefore + (merged ? 1u : 0u), dev_->MergedWrites());
  }
  EXPECT_EQ(0, writeFailures_.load());
}

TEST_P(TunOffloadTest, ASendersLargeDatagramIsSplitIntoDatagramsOfTheMtu) {
  const int udp = UdpSocket();
  ASSERT_GE(udp, 0) << std::strerror(errno);
  // 12 datagrams of 1,200 bytes and one of 500 in one send (UDP_SEGMENT): the kernel hands
  // them to a device with UDP offload as one large datagram, to any other already cut.
  constexpr std::size_t kSize = 1200, kTotal = 12 * kSize + 500;
  Bytes data(kTotal);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = testsupport::SequenceByte(static_cast<std::uint32_t>(i));
  }
  const int segment = kSize;
  ASSERT_EQ(0, ::setsockopt(udp, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)))
      << std::strerror(errno);
  socklen_t size = 0;
  const sockaddr_storage peer = Address(addresses_.peer, kPeerPort, size);
  ASSERT_EQ(static_cast<ssize_t>(kTotal), ::sendto(udp, data.data(), data.size(), 0,
                                                   reinterpret_cast<const sockaddr*>(&peer), size))
      << std::strerror(errno);
  Bytes arrived;
  std::size_t datagrams = 0;
  while (arrived.size() < kTotal) {
    const std::optional<Seen> datagram = Next(
        &ParseUdp, [](const Seen& s) { return s.sourcePort == kLocalUdpPort; }, kBound);
    ASSERT_TRUE(datagram) << "no datagram after " << arrived.size() << " bytes";
    ASSERT_TRUE(datagram->checksumsValid) << "datagram " << datagrams;
    ASSERT_EQ(arrived.size() + kSize < kTotal ? kSize : kTotal - arrived.size(),
              datagram->payload.size())
        << "datagram " << datagrams;
    arrived.insert(arrived.end(), datagram->payload.begin(), datagram->payload.end());
    ++datagrams;
  }
  ::close(udp);
  EXPECT_TRUE(data == arrived) << "the bytes differ";
  EXPECT_EQ(13u, datagrams);
  if (udpOffload_) {
    EXPECT_EQ(1u, dev_->SplitReads());
    EXPECT_EQ(13u, dev_->SplitSegments());
  } else {
    EXPECT_EQ(0u, dev_->SplitReads()) << "the kernel cut the datagram itself";
  }
}

std::string OffloadsName(const ::testing::TestParamInfo<std::tuple<int, Offloads>>& info) {
  static const char* const kSuffix[] = {"WithoutOffloads", "WithTcpOffloadsOnly", ""};
  return "IPv" + std::to_string(std::get<0>(info.param)) + kSuffix[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Versions, TunOffloadTest,
                         ::testing::Values(std::make_tuple(4, kAll), std::make_tuple(6, kAll),
                                           std::make_tuple(4, kTcpOnly), std::make_tuple(4, kNone)),
                         OffloadsName);

}  // namespace
