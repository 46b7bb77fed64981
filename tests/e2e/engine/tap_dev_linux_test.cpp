// The TUN adapter in a network namespace of its own: device, addresses, MTU and routes as
// `ip` shows them, pings answered through the read and write paths, Down/Up, removal of
// the device from outside, refused input and the bounded send queue.
#include "engine/os/tap_dev_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/frame_pool.h"
#include "engine/tunables.h"
#include "engine/wake_burst.h"
#include "support/eventually.h"
#include "support/ip_packet_builder.h"
#include "support/netns.h"
#include "support/thread_wakeups.h"

using skiffen::TapDescriptor;
using skiffen::TapFrame;
using skiffen::os::TapDevLinux;
using testsupport::NetNs;

namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "orvane0";

TapDescriptor Descriptor() {
  TapDescriptor d;
  d.tapName = kName;
  d.ip4 = "10.77.0.1";
  d.ip4PrefixLen = 24;
  d.mtu4 = 1400;
  d.ip6 = "fd77::1";
  d.ip6PrefixLen = 64;
  d.routes = {{"10.88.0.0", 16, true}, {"fd88::", 64, false}};
  return d;
}

// A UDP packet with 16 bytes of data from a neighbour on the device's subnet to the device's
// own address and `port`.
testsupport::PacketSpec UdpToDevice(std::uint16_t port) {
  testsupport::PacketSpec spec;
  spec.protocol = 17;
  spec.source = "10.77.0.9";
  spec.destination = "10.77.0.1";
  spec.sourcePort = 4000;
  spec.destinationPort = port;
  spec.payloadSize = 16;
  return spec;
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Holds the device's send thread in the write completion of the first frame until Release,
// and on destruction releases it and stops the device before its own members go.
class SendThreadHold {
 public:
  explicit SendThreadHold(TapDevLinux& dev) : dev_(dev), released_(release_.get_future().share()) {
    dev_.SetWriteCompletion([this](std::unique_ptr<TapFrame>) {
      if (completions_++ == 0) {
        entered_.set_value();
        released_.wait();
      }
    });
  }
  ~SendThreadHold() {
    Release();
    dev_.Down();
  }
  bool Entered() { return enteredFuture_.wait_for(30s) == std::future_status::ready; }
  void Release() {
    std::call_once(releaseOnce_, [this] { release_.set_value(); });
  }
  int Completions() const { return completions_.load(); }

 private:
  TapDevLinux& dev_;
  std::promise<void> entered_;
  std::future<void> enteredFuture_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag releaseOnce_;
  std::atomic<int> completions_{0};
};

struct RestoreWriteWait {
  ~RestoreWriteWait() { skiffen::Tunables::AdapterWriteWaitMicros.Reset(); }
};

std::unique_ptr<TapFrame> WritableFrame(const std::vector<std::uint8_t>& packet) {
  auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
  frame->ArmForAdapterWrite();
  return frame;
}

class TapDevLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_ = std::make_unique<TapDevLinux>(); }

  // Answers ICMP and ICMPv6 echo requests for routed addresses in place, on the receive
  // thread, and recycles every other frame.
  void InstallEchoResponder() {
    readCompletionForTest_ = [this](std::unique_ptr<TapFrame> frame) {
      if (frame->ioGood && TurnIntoEchoReply(*frame)) {
        ++echoRequests_;
        frame->payloadLength = frame->bytesTransferred;
        frame->ArmForAdapterWrite();
        dev_->Write(std::move(frame));
        return;
      }
      frame->ArmForReceive();
      dev_->Read(std::move(frame));
    };
    dev_->SetReadCompletion(readCompletionForTest_);
    dev_->SetWriteCompletion([this](std::unique_ptr<TapFrame> frame) {
      if (!frame->ioGood) ++writeFailures_;
      frame->Reset();
      frame->ArmForReceive();
      dev_->Read(std::move(frame));
    });
  }

  // Each frame whose write completed goes back to reading the device.
  void ReadIntoWrittenFrames() {
    dev_->SetWriteCompletion([this](std::unique_ptr<TapFrame> frame) {
      frame->Reset();
      frame->ArmForReceive();
      dev_->Read(std::move(frame));
    });
  }

  static bool TurnIntoEchoReply(TapFrame& frame) {
    std::uint8_t* p = frame.Payload();
    const std::size_t n = frame.bytesTransferred;
    std::vector<std::uint8_t> packet(p, p + n);
    if (n >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 8 && p[16] == 10 && p[17] == 88) {
      std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
      packet[20] = 0;
    } else if (n >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 128 && p[24] == 0xfd &&
               p[25] == 0x88) {
      std::swap_ranges(packet.begin() + 8, packet.begin() + 24, packet.begin() + 24);
      packet[40] = 129;
    } else {
      return false;
    }
    packet = testsupport::WithFreshChecksums(packet);
    std::copy(packet.begin(), packet.end(), p);
    return true;
  }

  void OpenAndUp(const TapDescriptor& descriptor = Descriptor()) {
    ns_.runOnThread([&] { dev_->Open(descriptor); });
    dev_->Up();
    GiveReceiveFrames(2);
  }

  // A device with room for `queueLimit` frames to write, up, whose send thread is held in
  // the completion of a first frame of `packet`; the hold stops the device when it goes.
  void OpenWithHeldSendThread(std::size_t queueLimit, const std::vector<std::uint8_t>& packet) {
    TapDevLinux::Settings settings;
    settings.sendQueueLimit = queueLimit;
    dev_ = std::make_unique<TapDevLinux>(settings);
    hold_ = std::make_unique<SendThreadHold>(*dev_);
    OpenAndUp();
    ASSERT_EQ(0, dev_->Write(WritableFrame(packet)));
    ASSERT_TRUE(hold_->Entered());
  }

  // What RecordEchoReplies saw: each echo reply's sequence and reading thread, and the threads
  // of the idle calls.
  struct EchoLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::uint16_t, std::thread::id>> replies;
    std::vector<std::thread::id> idles;
  };
  // Records the echo replies the device delivers and its idle calls in `log`; every frame
  // goes back to the device.
  void RecordEchoReplies(EchoLog& log) {
    dev_->SetReadCompletion([this, &log](std::unique_ptr<TapFrame> frame) {
      const std::uint8_t* p = frame->Payload();
      if (frame->ioGood && frame->bytesTransferred >= 28 && p[9] == 1 && p[20] == 0) {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.replies.emplace_back(static_cast<std::uint16_t>(p[26] << 8 | p[27]),
                                 std::this_thread::get_id());
        log.cv.notify_all();
      }
      frame->Reset();
      frame->ArmForReceive();
      dev_->Read(std::move(frame));
    });
    dev_->SetReadIdle([&log] {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.idles.push_back(std::this_thread::get_id());
    });
  }

  // Up without IPv6 (the kernel then sends nothing of its own there, and only the answers to
  // the test's packets wait in the device), with `frames` receive frames, its echo replies
  // recorded in `log` and every written frame let go.
  void UpForEchoReplies(EchoLog& log, int frames) {
    RecordEchoReplies(log);
    dev_->SetWriteCompletion([](std::unique_ptr<TapFrame>) {});
    OpenAndUpWithoutIpv6();
    GiveReceiveFrames(frames);
  }

  // Reads through the lease until `done` holds (at most 30 s).
  static void ReadThroughLeaseUntil(skiffen::TapReadLease& lease,
                                    const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{lease.Fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        ASSERT_GE(lease.ReadBurst(64), 0);
      }
    }
  }

  // Opens and starts the device with no IPv6 on it: the kernel then sends nothing of its own
  // there (neighbour, router and group messages, in the first second after the device comes
  // up) that would wait in the device beside the answers to the test's packets.
  void OpenAndUpWithoutIpv6() {
    ns_.check({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    ns_.check({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    TapDescriptor descriptor = Descriptor();
    descriptor.ip6.clear();
    descriptor.routes.clear();
    OpenAndUp(descriptor);
  }

  // Queues an echo request with `sequence` from a neighbour to the device's own address for
  // the send thread; the kernel answers it on the device.
  void QueueEchoRequest(std::uint16_t sequence, std::size_t payloadSize) {
    EXPECT_EQ(0, dev_->Write(EchoRequest(sequence, payloadSize)));
  }

  // An echo request with `sequence` from a neighbour to the device's own address, ready to be
  // written to the device.
  static std::unique_ptr<TapFrame> EchoRequest(std::uint16_t sequence, std::size_t payloadSize) {
    testsupport::PacketSpec spec;
    spec.protocol = 1;
    spec.source = "10.77.0.9";
    spec.destination = "10.77.0.1";
    spec.payloadSize = payloadSize;
    auto packet = testsupport::BuildPacket(spec);
    packet[26] = static_cast<std::uint8_t>(sequence >> 8);
    packet[27] = static_cast<std::uint8_t>(sequence);
    packet = testsupport::WithFreshChecksums(packet);
    auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
    frame->ArmForAdapterWrite();
    return frame;
  }

  // An echo reply from a neighbour to the device's own address (IPv4, or IPv6 with the
  // addresses of Descriptor()), ready to be written to the device; no socket takes it.
  static std::unique_ptr<TapFrame> EchoReply(std::uint16_t sequence, bool ipv6) {
    testsupport::PacketSpec spec;
    spec.version = ipv6 ? 6 : 4;
    spec.protocol = ipv6 ? 58 : 1;
    spec.source = ipv6 ? "fd77::9" : "10.77.0.9";
    spec.destination = ipv6 ? "fd77::1" : "10.77.0.1";
    spec.payloadSize = 32;
    auto packet = testsupport::BuildPacket(spec);
    const std::size_t icmp = ipv6 ? 40 : 20;
    packet[icmp] = ipv6 ? 129 : 0;
    packet[icmp + 6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[icmp + 7] = static_cast<std::uint8_t>(sequence);
    packet = testsupport::WithFreshChecksums(packet);
    auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
    frame->ArmForAdapterWrite();
    return frame;
  }

  void GiveReceiveFrames(int count) {
    for (int i = 0; i < count; ++i) {
      auto frame = std::make_unique<TapFrame>();
      frame->ArmForReceive();
      ASSERT_EQ(0, dev_->Read(std::move(frame)));
    }
  }

  Json::Value IpJson(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NetNs::ipTool(), "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string text = ns_.check(argv);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      ADD_FAILURE() << "ip printed no JSON: " << text;
    }
    return value;
  }

  // The route with this destination on our device, or null.
  Json::Value Route(bool ipv6, const std::string& destination) {
    std::vector<std::string> args;
    if (ipv6) args.push_back("-6");
    args.insert(args.end(), {"route", "show", "dev", dev_->Name()});
    for (const Json::Value& route : IpJson(args)) {
      if (route["dst"].asString() == destination) return route;
    }
    return Json::Value();
  }

  int Ping(const std::string& address, int count, const std::string& interval = "0.05") {
    std::string output;
    const int code = ns_.run({"ping", address.find(':') == std::string::npos ? "-4" : "-6", "-n",
                              "-c", std::to_string(count), "-i", interval, "-W", "2", address},
                             &output, 30s);
    if (code != 0) ADD_FAILURE() << "ping " << address << ": " << output;
    return code;
  }

  // Stops the device's threads when a test's locals that its completions use go away.
  struct StopOnExit {
    TapDevLinux& dev;
    ~StopOnExit() { dev.Down(); }
  };

  NetNs ns_{"tap"};
  std::unique_ptr<TapDevLinux> dev_;      // destroyed before the namespace
  std::unique_ptr<SendThreadHold> hold_;  // destroyed (releasing and stopping dev_) first
  std::atomic<int> echoRequests_{0};
  std::atomic<int> writeFailures_{0};
  skiffen::TapDevInf::Completion readCompletionForTest_;
};

TEST_F(TapDevLinuxTest, OpenAndUpConfigureAddressesMtuAndRoutes) {
  OpenAndUp();
  EXPECT_EQ(kName, dev_->Name());
  std::uint32_t expected;
  inet_pton(AF_INET, "10.77.0.1", &expected);
  EXPECT_EQ(expected, dev_->Ip4());
  EXPECT_EQ(1400, dev_->Mtu());

  const Json::Value links = IpJson({"addr", "show", "dev", kName});
  ASSERT_EQ(1u, links.size());
  const Json::Value& link = links[0];
  EXPECT_EQ(1400, link["mtu"].asInt());
  bool up = false;
  for (const auto& flag : link["flags"]) up = up || flag.asString() == "UP";
  EXPECT_TRUE(up) << link.toStyledString();
  bool v4 = false, v6 = false;
  for (const auto& address : link["addr_info"]) {
    v4 = v4 || (address["local"].asString() == "10.77.0.1" && address["prefixlen"] == 24);
    v6 = v6 || (address["local"].asString() == "fd77::1" && address["prefixlen"] == 64);
  }
  EXPECT_TRUE(v4 && v6) << link.toStyledString();

  for (const auto& [ipv6, destination] :
       std::vector<std::pair<bool, std::string>>{{false, "10.88.0.0/16"}, {true, "fd88::/64"}}) {
    const Json::Value route = Route(ipv6, destination);
    ASSERT_FALSE(route.isNull()) << destination;
    EXPECT_EQ(std::to_string(skiffen::os::RouteNetlink::kRouteProtocol),
              route["protocol"].asString())
        << destination;
    EXPECT_EQ(100, route["metric"].asInt()) << destination;
  }
}

TEST_F(TapDevLinuxTest, PingsArriveAsFramesAndEchoRepliesWrittenBackAnswerThem) {
  InstallEchoResponder();
  // Each burst of packets read ends with the idle call, before the thread waits again.
  std::mutex eventsMutex;
  std::string events;  // 'r': a packet read, 'i': idle
  auto echo = readCompletionForTest_;
  dev_->SetReadCompletion([&, echo](std::unique_ptr<TapFrame> frame) {
    {
      std::lock_guard<std::mutex> lock(eventsMutex);
      events += 'r';
    }
    echo(std::move(frame));
  });
  dev_->SetReadIdle([&] {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events += 'i';
  });
  StopOnExit stop{*dev_};
  OpenAndUp();
  // Spare receive frames, so that a packet of the kernel's own (IPv6 neighbour and
  // multicast traffic) arriving beside a ping never needs a new one.
  GiveReceiveFrames(6);
  ASSERT_EQ(0, Ping("10.88.1.1", 3));
  ASSERT_EQ(0, Ping("fd88::5", 3));
  EXPECT_GE(echoRequests_.load(), 6);

  // Once frames circulate, receiving and answering allocates no frame. Frames freed on one
  // thread reach another through the pool's per-thread caches: enough packets first for
  // those to fill.
  ASSERT_EQ(
      0, Ping("10.88.200.7", 3 * static_cast<int>(skiffen::FramePool::kThreadCacheSize), "0.01"));
  const std::uint64_t fresh = TapFrame::Pool().GetStats().fresh;
  ASSERT_EQ(0, Ping("10.88.200.7", 30));
  EXPECT_EQ(fresh, TapFrame::Pool().GetStats().fresh);
  EXPECT_EQ(0, writeFailures_.load());
  EXPECT_TRUE(orvane::test::eventually(
      [&] {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return !events.empty() && events.back() == 'i';
      },
      30s))
      << "no idle call after the last packet";
  std::lock_guard<std::mutex> lock(eventsMutex);
  EXPECT_GE(std::count(events.begin(), events.end(), 'r'), 36);
}

TEST_F(TapDevLinuxTest, LargestPacketOfNineThousandBytesIsDelivered) {
  std::atomic<std::uint32_t> largest{0};
  InstallEchoResponder();
  auto echo = readCompletionForTest_;
  TapDescriptor descriptor = Descriptor();
  descriptor.mtu4 = 9000;
  dev_->SetReadCompletion([&, echo](std::unique_ptr<TapFrame> frame) {
    if (frame->ioGood && frame->bytesTransferred > largest) largest = frame->bytesTransferred;
    echo(std::move(frame));
  });
  StopOnExit stop{*dev_};
  OpenAndUp(descriptor);
  std::string output;
  // 20 bytes of IPv4 header, 8 of ICMP and 8972 of data: exactly 9000, not fragmented.
  ASSERT_EQ(
      0, ns_.run({"ping", "-4", "-n", "-c", "1", "-W", "2", "-M", "do", "-s", "8972", "10.88.1.1"},
                 &output))
      << output;
  EXPECT_EQ(9000u, largest.load());
}

TEST_F(TapDevLinuxTest, DownStopsAndUpStartsAgain) {
  InstallEchoResponder();
  OpenAndUp();
  ASSERT_EQ(0, Ping("10.88.1.1", 1));
  dev_->Down();
  EXPECT_FALSE(dev_->Running());
  EXPECT_EQ(1, dev_->Read(std::make_unique<TapFrame>()));
  EXPECT_EQ(1, dev_->Write(std::make_unique<TapFrame>()));
  std::string output;
  EXPECT_NE(0, ns_.run({"ping", "-4", "-n", "-c", "1", "-W", "1", "10.88.1.1"}, &output));

  dev_->Up();  // the routes exist already: that counts as success
  EXPECT_TRUE(dev_->Running());
  ASSERT_EQ(0, dev_->Read(std::make_unique<TapFrame>()));
  ASSERT_EQ(0, Ping("10.88.1.1", 2));
  ASSERT_EQ(0, Ping("fd88::5", 1));
  dev_->Close();
  EXPECT_EQ(0u, IpJson({"-4", "addr", "show", "dev", kName})[0]["addr_info"].size());
}

TEST_F(TapDevLinuxTest, RemovalFromOutsideEndsTheThreads) {
  InstallEchoResponder();
  OpenAndUp();
  ns_.check({NetNs::ipTool(), "link", "del", kName});
  ASSERT_TRUE(orvane::test::eventually([&] { return !dev_->Running(); }, 5s))
      << "the receive thread did not notice that the device went away";
  EXPECT_EQ(1, dev_->Write(std::make_unique<TapFrame>()));
  const auto start = std::chrono::steady_clock::now();
  dev_->Down();
  dev_->Close();  // addresses are gone with the device: logged, not raised
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Up on a device that is gone starts and ends its threads and cannot add routes.
  EXPECT_NE(std::string::npos, ErrorOf([&] { dev_->Up(); }).find("failed to add route"));
  dev_->Down();
}

// A read error other than a lost device ends the burst before the receive thread backs off:
// the taker's idle call (which sends what the burst's deliveries held) comes at once, not
// after the wait. The device's descriptor is swapped for a directory's in the middle of a
// burst, so that the next read fails with EISDIR; the back-off is a minute long.
TEST_F(TapDevLinuxTest, AReadErrorEndsTheBurstBeforeTheBackOff) {
  struct Restore {
    ~Restore() { skiffen::Tunables::ReadAfterWrite.Reset(); }
  } restore;
  skiffen::Tunables::ReadAfterWrite.Set(0);
  TapDevLinux::Settings settings;
  settings.errorBackoffMin = std::chrono::minutes(1);
  settings.errorBackoffMax = std::chrono::minutes(1);
  dev_ = std::make_unique<TapDevLinux>(settings);
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  int deviceFd = -1;    // the adapter's descriptor of the device, found once it is open
  int keptDevice = -1;  // keeps the device while the adapter reads the directory
  std::mutex mutex;
  std::condition_variable cv;
  bool delivered = false;
  int idlesAfter = 0;
  dev_->SetReadCompletion([&](std::unique_ptr<TapFrame> frame) {
    const std::uint8_t* p = frame->Payload();
    if (frame->ioGood && frame->bytesTransferred >= 28 && p[9] == 1 && p[20] == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!delivered) ::dup2(directory, deviceFd);  // the next read of this burst fails
      delivered = true;
    }
    frame->Reset();
    frame->ArmForReceive();
    dev_->Read(std::move(frame));
  });
  dev_->SetReadIdle([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (delivered) ++idlesAfter;
    cv.notify_all();
  });
  ReadIntoWrittenFrames();
  {
    StopOnExit stop{*dev_};
    OpenAndUpWithoutIpv6();
    const std::string fdFolder = "/proc/self/fd/";
    for (int fd = 0; fd < 1024 && deviceFd < 0; ++fd) {
      char target[64] = {};
      const std::string link = fdFolder + std::to_string(fd);
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target) == "/dev/net/tun") {
        deviceFd = fd;
      }
    }
    ASSERT_GE(deviceFd, 0) << "no descriptor of /dev/net/tun";
    keptDevice = ::dup(deviceFd);
    ASSERT_GE(keptDevice, 0);

    QueueEchoRequest(1, 32);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return idlesAfter > 0; }))
        << "the burst waited out the back-off (delivered: " << delivered << ")";
  }
  ::close(keptDevice);
  ::close(directory);
}

TEST_F(TapDevLinuxTest, OpenRefusesBadDescriptors) {
  struct Case {
    const char* name;
    std::function<void(TapDescriptor&)> change;
    const char* message;
  } cases[] = {
      {"bad IPv4", [](TapDescriptor& d) { d.ip4 = "10.77.0.300"; },
       "Failed to convert IP4 string in Tap Descriptor=10.77.0.300 for TAP device orvane0"},
      {"empty IPv4", [](TapDescriptor& d) { d.ip4 = ""; },
       "Failed to convert IP4 string in Tap Descriptor= for TAP device orvane0"},
      {"bad IPv6", [](TapDescriptor& d) { d.ip6 = "fd77::zz"; },
       "Failed to convert IP6 string in Tap Descriptor=fd77::zz for TAP device orvane0"},
      {"gateway with address translation",
       [](TapDescriptor& d) {
         d.isGateway = true;
         d.interfaceName = "eth0";
       },
       TapDevLinux::kGatewayNatUnsupported},
      {"IPv4 prefix", [](TapDescriptor& d) { d.ip4PrefixLen = 33; },
       "Invalid IPv4 prefix length 33"},
      {"MTU", [](TapDescriptor& d) { d.mtu4 = 9001; },
       "The requested mtu is larger than max allowed"},
  };
  for (const Case& c : cases) {
    TapDescriptor descriptor = Descriptor();
    c.change(descriptor);
    TapDevLinux dev;
    const std::string error = ErrorOf([&] { ns_.runOnThread([&] { dev.Open(descriptor); }); });
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.name << ": " << error;
    std::string output;
    EXPECT_NE(0, ns_.run({NetNs::ipTool(), "link", "show", kName}, &output))
        << c.name << ": no device may be left behind";
  }
  EXPECT_NE(std::string::npos, ErrorOf([&] { dev_->Up(); }).find("not open"));
}

TEST_F(TapDevLinuxTest, GatewayWithoutAddressTranslationOpensAsAPlainTunnel) {
  TapDescriptor descriptor = Descriptor();
  descriptor.isGateway = true;
  descriptor.natDisabled = true;
  OpenAndUp(descriptor);
  const Json::Value links = IpJson({"link", "show", kName});
  ASSERT_EQ(1u, links.size());
  EXPECT_TRUE(dev_->UpdateGwInterface("", true));
  EXPECT_FALSE(dev_->UpdateGwInterface("eth0", false));
}

TEST_F(TapDevLinuxTest, LongNameIsCutAndSmallMtuRaised) {
  TapDescriptor descriptor = Descriptor();
  descriptor.tapName = "orvane-tunnel-0123456789";
  descriptor.mtu4 = 576;
  descriptor.ip6.clear();
  ns_.runOnThread([&] { dev_->Open(descriptor); });
  EXPECT_EQ("orvane-tunnel-0", dev_->Name());
  EXPECT_EQ(576, dev_->Mtu());
  const Json::Value links = IpJson({"link", "show", "orvane-tunnel-0"});
  EXPECT_EQ(1280, links[0]["mtu"].asInt());
}

TEST_F(TapDevLinuxTest, RouteUpdates) {
  OpenAndUp();
  const TapDescriptor d = Descriptor();
  EXPECT_TRUE(dev_->UpdateRoute("10.99.1.7", 16, d, true, true));  // host bits are cleared
  EXPECT_TRUE(dev_->UpdateRoute("10.99.0.0", 16, d, true, true));  // exists: success
  EXPECT_FALSE(Route(false, "10.99.0.0/16").isNull());
  EXPECT_FALSE(dev_->UpdateRoute("10.99.0.x", 16, d, true, true));
  EXPECT_FALSE(dev_->UpdateRoute("10.99.0.0", 33, d, true, true));
  EXPECT_FALSE(dev_->UpdateRoute("fd99::", 64, d, true, true)) << "IPv6 text as IPv4";
  EXPECT_TRUE(dev_->UpdateRoute("fd99::", 64, d, false, true));
  EXPECT_FALSE(Route(true, "fd99::/64").isNull());

  EXPECT_TRUE(dev_->UpdateRoute("10.99.0.0", 16, d, true, false));
  EXPECT_TRUE(Route(false, "10.99.0.0/16").isNull());
  EXPECT_TRUE(dev_->UpdateRoute("10.99.0.0", 16, d, true, false)) << "already gone";
  EXPECT_TRUE(dev_->UpdateRoute("fd99::", 64, d, false, false));
  EXPECT_TRUE(Route(true, "fd99::/64").isNull());

  // A route added by someone else on our device is not ours to delete.
  ns_.check({NetNs::ipTool(), "route", "add", "10.55.0.0/16", "dev", kName, "metric", "100"});
  // Deleting it finds no route of ours, which counts as already gone.
  EXPECT_TRUE(dev_->UpdateRoute("10.55.0.0", 16, d, true, false));
  EXPECT_FALSE(Route(false, "10.55.0.0/16").isNull());
}

TEST_F(TapDevLinuxTest, FailingRouteMakesUpRaiseAndKeepsEarlierRoutes) {
  TapDescriptor descriptor = Descriptor();
  descriptor.routes = {{"10.88.0.0", 16, true}, {"bogus", 24, true}, {"10.66.0.0", 16, true}};
  ns_.runOnThread([&] { dev_->Open(descriptor); });
  EXPECT_NE(std::string::npos, ErrorOf([&] { dev_->Up(); }).find("failed to add route bogus 24"));
  EXPECT_FALSE(Route(false, "10.88.0.0/16").isNull());
  EXPECT_TRUE(Route(false, "10.66.0.0/16").isNull());
  dev_->Down();
}

TEST_F(TapDevLinuxTest, FullSendQueueRefusesAndCountsFrames) {
  RestoreWriteWait restore;
  const auto packet = testsupport::BuildPacket(UdpToDevice(9));
  OpenWithHeldSendThread(2, packet);
  if (HasFatalFailure()) return;
  EXPECT_EQ(0, dev_->Write(WritableFrame(packet)));
  EXPECT_EQ(0, dev_->Write(WritableFrame(packet)));
  // A full queue refuses after the writer's bounded wait for room (and at once with 0).
  EXPECT_EQ(1, dev_->Write(WritableFrame(packet)));
  skiffen::Tunables::AdapterWriteWaitMicros.Set(0);
  EXPECT_EQ(1, dev_->Write(WritableFrame(packet)));
  EXPECT_EQ(2u, dev_->DroppedWrites());
  // A writer that may wait long enough gets its frame in once the send thread takes the
  // queued ones out.
  skiffen::Tunables::AdapterWriteWaitMicros.Set(60'000'000);
  auto waiting = std::async(std::launch::async, [&] { return dev_->Write(WritableFrame(packet)); });
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(200ms)) << "the writer did not wait";
  hold_->Release();
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(30s));
  EXPECT_EQ(0, waiting.get());
  ASSERT_TRUE(orvane::test::eventually([&] { return hold_->Completions() == 4; }, 30s))
      << hold_->Completions();
  dev_->Down();
  EXPECT_EQ(2u, dev_->DroppedWrites());
}

// Frames written inside a burst (the decrypt thread's batch, the receive thread's pass) wake
// the sleeping send thread once, when the burst ends, or every kWakeEvery frames; none is left
// behind, and a burst that ends after its device is gone reaches nothing of it.
TEST_F(TapDevLinuxTest, ABurstOfWritesWakesTheSendThreadOnceAndLeavesNothingBehind) {
  std::atomic<std::uint32_t> completed{0};
  std::atomic<bool> inOrder{true};
  dev_->SetWriteCompletion([&](std::unique_ptr<TapFrame> frame) {
    std::uint32_t index;
    std::memcpy(&index, frame->ioBuffer + 28, sizeof(index));
    if (index != completed.load()) inOrder = false;
    ++completed;
  });
  // Stops whichever device the test holds then, before the counters above go.
  struct DownOnExit {
    std::unique_ptr<TapDevLinux>& dev;
    ~DownOnExit() {
      if (dev) dev->Down();
    }
  } down{dev_};
  OpenAndUp();
  auto frameOf = [&](std::uint32_t index) {
    auto packet = testsupport::BuildPacket(UdpToDevice(9));
    std::memcpy(packet.data() + 28, &index, sizeof(index));
    return WritableFrame(testsupport::WithFreshChecksums(packet));
  };
  auto isSendThread = [](const std::string& name) { return name == "tap-send"; };
  // The send thread runs and sleeps in its wait before the burst.
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        const auto sample = orvane::test::sampleThreads();
        return std::any_of(sample.begin(), sample.end(),
                           [&](const auto& entry) { return isSendThread(entry.second.name); });
      },
      30s));
  std::this_thread::sleep_for(200ms);

  // A slow burst (a frame every 2 ms): without the hold each frame would wake the thread.
  constexpr std::uint32_t kBurst = 10;
  static_assert(kBurst < skiffen::HeldWakes::kWakeEvery, "the burst stays below the bound");
  const auto before = orvane::test::sampleThreads();
  {
    skiffen::WakeBurst burst;
    for (std::uint32_t n = 0; n < kBurst; ++n) {
      ASSERT_EQ(0, dev_->Write(frameOf(n)));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(0u, completed.load()) << "written before the burst ended";
  }
  ASSERT_TRUE(orvane::test::eventually([&] { return completed.load() == kBurst; }, 30s))
      << completed.load();
  std::this_thread::sleep_for(200ms);
  // One wake-up for the burst; one more is tolerated (a preempted wait), one per frame not.
  EXPECT_LE(orvane::test::wakeupsBetween(before, orvane::test::sampleThreads(), isSendThread), 2);

  // A long burst is written every kWakeEvery frames before it ends; fewer than that wait for
  // its end.
  const std::uint32_t longEnd = kBurst + 3 * skiffen::HeldWakes::kWakeEvery + 5;
  {
    skiffen::WakeBurst burst;
    for (std::uint32_t n = kBurst; n < longEnd; ++n) ASSERT_EQ(0, dev_->Write(frameOf(n)));
    EXPECT_TRUE(orvane::test::eventually(
        [&] { return completed.load() + skiffen::HeldWakes::kWakeEvery > longEnd; }, 30s))
        << completed.load();
  }
  ASSERT_TRUE(orvane::test::eventually([&] { return completed.load() == longEnd; }, 30s))
      << completed.load();
  EXPECT_TRUE(inOrder.load());

  // The device goes while a burst holds its send thread's wake-up: the burst's end reaches
  // nothing of it (a sanitizer build sees any touch of the freed device).
  {
    skiffen::WakeBurst burst;
    ASSERT_EQ(0, dev_->Write(frameOf(longEnd)));
    dev_->SetWriteCompletion(nullptr);
    dev_->Down();
    dev_.reset();
  }
  dev_ = std::make_unique<TapDevLinux>();
}

// A writer waiting for room in a full queue is let go when the device stops.
TEST_F(TapDevLinuxTest, DownEndsAWaitForRoom) {
  RestoreWriteWait restore;
  skiffen::Tunables::AdapterWriteWaitMicros.Set(60'000'000);
  const auto packet = testsupport::BuildPacket(UdpToDevice(9));
  OpenWithHeldSendThread(1, packet);
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, dev_->Write(WritableFrame(packet)));
  auto waiting = std::async(std::launch::async, [&] { return dev_->Write(WritableFrame(packet)); });
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(200ms)) << "the writer did not wait";
  // Down waits for the send thread, which the completion holds: release it from aside.
  auto down = std::async(std::launch::async, [&] { dev_->Down(); });
  const std::future_status writer = waiting.wait_for(30s);
  hold_->Release();  // before any check can leave: the future of Down waits for it
  ASSERT_EQ(std::future_status::ready, writer) << "Down left the writer waiting";
  EXPECT_EQ(1, waiting.get());
  ASSERT_EQ(std::future_status::ready, down.wait_for(30s));
}

// A frame given to WriteHereIfIdle while the send thread writes queues behind the others;
// once nothing waits it is written on the calling thread. The device gets every frame in
// the order given either way.
TEST_F(TapDevLinuxTest, WriteHereIfIdleWritesOnTheCallerWhenIdleAndKeepsTheOrder) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::thread::id>> completed;
  bool holding = false;
  bool released = false;
  auto indexOf = [](const TapFrame& frame) {
    std::uint32_t index;
    std::memcpy(&index, frame.ioBuffer + 28, sizeof(index));
    return index;
  };
  dev_->SetWriteCompletion([&](std::unique_ptr<TapFrame> frame) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint32_t index = indexOf(*frame);
    completed.emplace_back(index, std::this_thread::get_id());
    cv.notify_all();
    if (index != 0) return;
    holding = true;
    cv.wait(lock, [&] { return released; });
  });
  StopOnExit stop{*dev_};
  struct Releaser {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& released;
    ~Releaser() {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cv.notify_all();
    }
  } releaser{mutex, cv, released};
  OpenAndUp();

  int sock = -1;
  ns_.runOnThread([&] { sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(sock, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4999);
  inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  timeval timeout{30, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  const testsupport::PacketSpec spec = UdpToDevice(4999);
  auto frameOf = [&](std::uint32_t index) {
    auto packet = testsupport::BuildPacket(spec);
    std::memcpy(packet.data() + 28, &index, sizeof(index));
    packet = testsupport::WithFreshChecksums(packet);
    auto frame = std::make_unique<TapFrame>(TapFrame::kPayload, packet.data(), packet.size());
    frame->ArmForAdapterWrite();
    return frame;
  };
  auto completions = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return completed.size();
  };

  ASSERT_EQ(0, dev_->Write(frameOf(0)));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holding; }));
  }
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(0, dev_->WriteHereIfIdle(frameOf(i)));
  EXPECT_EQ(0u, dev_->WrittenInPlace()) << "the send thread was writing";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(orvane::test::eventually([&] { return completions() == 6; }, 30s)) << completions();
  // The send thread lets go of the device just after its last completion: the first frame
  // that finds it idle is written here.
  std::uint32_t next = 6;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (dev_->WrittenInPlace() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(0, dev_->WriteHereIfIdle(frameOf(next++)));
    ASSERT_TRUE(orvane::test::eventually([&] { return completions() == next; }, 30s));
  }
  ASSERT_EQ(1u, dev_->WrittenInPlace());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(completed.back().first, next - 1);
    EXPECT_EQ(completed.back().second, std::this_thread::get_id());
    for (std::uint32_t i = 0; i + 1 < completed.size(); ++i) {
      EXPECT_EQ(completed[i].first, i);
      EXPECT_NE(completed[i].second, std::this_thread::get_id()) << "frame " << i;
    }
  }
  for (std::uint32_t i = 0; i < next; ++i) {
    std::uint8_t datagram[64];
    const ssize_t n = ::recv(sock, datagram, sizeof(datagram), 0);
    ASSERT_EQ(16, n) << "datagram " << i << ": " << std::strerror(errno);
    std::uint32_t index;
    std::memcpy(&index, datagram, sizeof(index));
    EXPECT_EQ(i, index);
  }
}

// An echo request written in place is answered by the kernel during the write: the writing
// thread reads the reply itself and ends the burst it began with the idle call. With
// ReadAfterWrite 0 only the receive thread reads. Either way every reply arrives once.
TEST_F(TapDevLinuxTest, TheWriterInPlaceReadsTheKernelsAnswerToItsWrite) {
  struct Restore {
    ~Restore() { skiffen::Tunables::ReadAfterWrite.Reset(); }
  } restore;
  EchoLog log;
  std::mutex& mutex = log.mutex;
  std::condition_variable& cv = log.cv;
  auto& replies = log.replies;
  auto& idles = log.idles;
  StopOnExit stop{*dev_};
  // The writer reads one packet after an echo request: with IPv6 on, it could be one of the
  // kernel's own instead of the reply.
  UpForEchoReplies(log, 6);
  std::uint16_t sequence = 0;
  const auto replied = [&](std::uint16_t s) {
    std::lock_guard<std::mutex> lock(mutex);
    return !replies.empty() && replies.back().first == s;
  };

  // The receive thread, woken by the kernel's answer as well, would race the writer for it,
  // and once it has read one reply it may still hold the reading when the next request is
  // written (its burst ends only when the device is empty): a loaded machine can make it win
  // any number of times in a row. With the reading lent it leaves the device alone, so the
  // writer is the only one to read; the lease's holder (this thread) reads only a reply that
  // the kernel made after the write had returned, and then the writer tries again.
  std::unique_ptr<skiffen::TapReadLease> lease = dev_->LendReader();
  ASSERT_NE(nullptr, lease);
  bool readHere = false;
  for (int i = 0; i < 20 && !readHere && !HasFailure(); ++i) {
    ++sequence;
    std::size_t idlesBefore;
    {
      std::lock_guard<std::mutex> lock(mutex);
      idlesBefore = idles.size();
    }
    ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(sequence, 32)));
    readHere = replied(sequence);
    if (!readHere) {
      ReadThroughLeaseUntil(*lease, [&] { return replied(sequence); });
      ASSERT_TRUE(replied(sequence)) << "no reply to echo request " << sequence;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(replies.back().second, std::this_thread::get_id());
    EXPECT_NE(std::find(idles.begin() + static_cast<std::ptrdiff_t>(idlesBefore), idles.end(),
                        std::this_thread::get_id()),
              idles.end())
        << "the writer's burst did not end with the idle call";
  }
  ASSERT_TRUE(readHere) << "no reply was read on the writing thread";
  EXPECT_EQ(1u, dev_->ReadsAfterWrite()) << "the writer read what was not its reply";
  lease.reset();  // the receive thread reads again

  skiffen::Tunables::ReadAfterWrite.Set(0);
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    ++sequence;
    ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(sequence, 32)));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s,
                            [&] { return !replies.empty() && replies.back().first == sequence; }))
        << "no reply to echo request " << sequence;
    EXPECT_NE(replies.back().second, std::this_thread::get_id()) << "request " << sequence;
  }
  EXPECT_EQ(1u, dev_->ReadsAfterWrite());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(static_cast<std::size_t>(sequence), replies.size()) << "a reply came twice";
}

// The writer in place reads what the kernel answered during its write, and not in vain:
// after an echo reply (the answer to a local ping, which the kernel never answers) it leaves
// the device alone, and after an echo request it reads the one reply and stops. Whatever else
// waits is left to the device's reader.
TEST_F(TapDevLinuxTest, TheWriterInPlaceReadsOnlyTheAnswersItsPacketCanHave) {
  struct Restore {
    ~Restore() { skiffen::Tunables::ReadAfterWrite.Reset(); }
  } restore;
  EchoLog log;
  StopOnExit stop{*dev_};
  // Nothing but the replies waits in the device.
  UpForEchoReplies(log, 6);
  // The lease keeps the receive thread from reading; its holder does not read either, and
  // neither do the writers of the first requests (ReadAfterWrite 0), so the kernel's replies
  // to them wait in the device.
  std::unique_ptr<skiffen::TapReadLease> lease = dev_->LendReader();
  ASSERT_NE(nullptr, lease);
  skiffen::Tunables::ReadAfterWrite.Set(0);
  ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(1, 32)));
  ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(2, 32)));
  skiffen::Tunables::ReadAfterWrite.Set(64);
  pollfd waiting{lease->Fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&waiting, 1, 30000)) << "the kernel's replies never came";
  const auto readHere = [&] {
    std::vector<std::uint16_t> sequences;
    std::lock_guard<std::mutex> lock(log.mutex);
    for (const auto& reply : log.replies) {
      if (reply.second == std::this_thread::get_id()) sequences.push_back(reply.first);
    }
    return sequences;
  };
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ICMPv6" : "ICMP");
    ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoReply(9, ipv6)));
    EXPECT_TRUE(readHere().empty()) << "the writer of an echo reply read the device";
  }
  // One read: the oldest waiting reply (1); the others (2, and 3's own) stay.
  ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(3, 32)));
  EXPECT_EQ(std::vector<std::uint16_t>{1}, readHere());
  ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(4, 32)));
  EXPECT_EQ((std::vector<std::uint16_t>{1, 2}), readHere());
  EXPECT_EQ(6u, dev_->WrittenInPlace()) << "a write was queued for the send thread";
  EXPECT_EQ(2u, dev_->ReadsAfterWrite());
  // The rest is the lease's.
  ReadThroughLeaseUntil(*lease, [&] { return readHere().size() >= 4; });
  EXPECT_EQ((std::vector<std::uint16_t>{1, 2, 3, 4}), readHere());
}

TEST_F(TapDevLinuxTest, ALeaseReadsInPlaceOfTheReceiveThreadUntilHandedBack) {
  struct Restore {
    ~Restore() {
      skiffen::Tunables::ReadAfterWrite.Reset();
      skiffen::Tunables::LinkReadsDeviceMaxMbps.Reset();
    }
  } restore;
  skiffen::Tunables::ReadAfterWrite.Set(0);  // only the lease or the receive thread reads
  EchoLog log;
  RecordEchoReplies(log);
  std::mutex& mutex = log.mutex;
  std::condition_variable& cv = log.cv;
  auto& replies = log.replies;
  auto& idles = log.idles;
  ReadIntoWrittenFrames();
  EXPECT_EQ(nullptr, dev_->LendReader()) << "lent before the device runs";
  OpenAndUp();
  GiveReceiveFrames(6);
  std::size_t payloadSize = 32;
  std::uint16_t sequence = 0;
  auto request = [&] { QueueEchoRequest(++sequence, payloadSize); };
  auto replyCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return replies.size();
  };

  std::unique_ptr<skiffen::TapReadLease> lease = dev_->LendReader();
  ASSERT_NE(nullptr, lease);
  EXPECT_TRUE(dev_->Lent());
  EXPECT_EQ(nullptr, dev_->LendReader()) << "lent twice at once";
  for (int i = 0; i < 5; ++i) request();
  // The replies wait for the lease: polled on its descriptor, read here, in order.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int bursts = 0;
  while (replyCount() < 5 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{lease->Fd(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int read = lease->ReadBurst(1);
    ASSERT_GE(read, 0);
    ASSERT_LE(read, 1) << "a burst went past its limit";
    ++bursts;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(5u, replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(i + 1, replies[i].first);
      EXPECT_EQ(std::this_thread::get_id(), replies[i].second)
          << "reply " << i + 1 << " read by the receive thread while lent";
    }
    EXPECT_NE(std::find(idles.begin(), idles.end(), std::this_thread::get_id()), idles.end())
        << "a lease's burst did not end with the idle call";
  }
  EXPECT_GE(bursts, 5);
  EXPECT_GE(dev_->LentReads(), 5u);
  EXPECT_EQ(0u, dev_->BusyHandBacks());

  // Heavy traffic (above 1 Mbit/s here: 1,250 bytes in 10 ms) goes back to the receive
  // thread; the lease takes the reading again once it is light.
  skiffen::Tunables::LinkReadsDeviceMaxMbps.Set(1);
  payloadSize = 400;
  const auto busyDeadline = std::chrono::steady_clock::now() + 30s;
  int read = 0;
  // Ten replies of 428 bytes at a time, until one burst finds the rate above the limit.
  while (read != skiffen::TapReadLease::kBusy && std::chrono::steady_clock::now() < busyDeadline) {
    for (int i = 0; i < 10; ++i) request();
    while (read != skiffen::TapReadLease::kBusy && replyCount() < sequence &&
           std::chrono::steady_clock::now() < busyDeadline) {
      pollfd ready{lease->Fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      read = lease->ReadBurst(64);
      ASSERT_NE(skiffen::TapReadLease::kStopped, read);
    }
  }
  ASSERT_EQ(skiffen::TapReadLease::kBusy, read);
  EXPECT_FALSE(dev_->Lent());
  EXPECT_EQ(1u, dev_->BusyHandBacks());
  EXPECT_EQ(skiffen::TapReadLease::kBusy, lease->ReadBurst(64)) << "read after handing back";
  payloadSize = 32;
  request();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return replies.size() == sequence; }));
    EXPECT_NE(std::this_thread::get_id(), replies.back().second) << "read by the busy lease";
  }
  ASSERT_TRUE(orvane::test::eventually([&] { return lease->Resume() == 1; }, 30s));
  EXPECT_TRUE(dev_->Lent());
  EXPECT_EQ(1, lease->Resume()) << "taken back twice";
  request();
  while (replyCount() < sequence && std::chrono::steady_clock::now() < busyDeadline + 30s) {
    pollfd ready{lease->Fd(), POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      ASSERT_GE(lease->ReadBurst(64), 0);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sequence, replies.size());
    EXPECT_EQ(std::this_thread::get_id(), replies.back().second) << "not read by the lease";
  }

  // Handed back: the receive thread reads again, and the old lease reads nothing.
  lease->Release();
  lease->Release();
  EXPECT_FALSE(dev_->Lent());
  EXPECT_EQ(skiffen::TapReadLease::kStopped, lease->ReadBurst(64));
  EXPECT_EQ(skiffen::TapReadLease::kStopped, lease->Resume());
  request();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return replies.size() == sequence; }));
    EXPECT_NE(std::this_thread::get_id(), replies.back().second);
  }
  lease.reset();

  // A lease outlives Down and the adapter itself: it reads nothing and is freed safely.
  std::unique_ptr<skiffen::TapReadLease> last = dev_->LendReader();
  ASSERT_NE(nullptr, last);
  dev_->Down();
  EXPECT_EQ(skiffen::TapReadLease::kStopped, last->ReadBurst(64));
  EXPECT_EQ(nullptr, dev_->LendReader()) << "lent while down";
  dev_.reset();
  EXPECT_EQ(skiffen::TapReadLease::kStopped, last->ReadBurst(64));
  last->Release();
}

// A lease's burst by the spacing of the packets: one that comes after a quiet spell ends the
// burst (the holder's poll brings the next, and no read finds the device empty on its round
// trip); close ones are read on to the end of the burst.
struct LeaseSpacingCase {
  const char* name;
  std::uint32_t idleMicros;
  std::uint32_t busyMicros;
  bool readsOn;
  friend void PrintTo(const LeaseSpacingCase& c, std::ostream* os) { *os << c.name; }
};

class TapDevLinuxLeaseSpacingTest : public TapDevLinuxTest,
                                    public ::testing::WithParamInterface<LeaseSpacingCase> {};

TEST_P(TapDevLinuxLeaseSpacingTest, APacketAfterAQuietSpellEndsTheBurstAndCloseOnesReadOn) {
  const LeaseSpacingCase& c = GetParam();
  struct Restore {
    ~Restore() {
      skiffen::Tunables::ReadAfterWrite.Reset();
      skiffen::Tunables::InlineIdleMicros.Reset();
      skiffen::Tunables::InlineBusyMicros.Reset();
    }
  } restore;
  skiffen::Tunables::ReadAfterWrite.Set(0);  // the replies wait for the lease
  skiffen::Tunables::InlineIdleMicros.Set(c.idleMicros);
  skiffen::Tunables::InlineBusyMicros.Set(c.busyMicros);
  EchoLog log;
  StopOnExit stop{*dev_};
  UpForEchoReplies(log, 12);
  std::unique_ptr<skiffen::TapReadLease> lease = dev_->LendReader();
  ASSERT_NE(nullptr, lease);
  const auto replyCount = [&] {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.replies.size();
  };
  // Rounds of five requests written at once; their replies wait in the device together
  // (most often all five by the first read: the kernel answers during each write).
  std::uint16_t sequence = 0;
  int largest = 0;
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, dev_->WriteHereIfIdle(EchoRequest(++sequence, 32)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (replyCount() < sequence && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{lease->Fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int read = lease->ReadBurst(64);
      ASSERT_GE(read, 0);
      largest = std::max(largest, read);
    }
    ASSERT_EQ(static_cast<std::size_t>(sequence), replyCount()) << "round " << round;
    if (!c.readsOn) {
      EXPECT_EQ(1, largest) << "round " << round << ": a burst read past a packet that was alone";
    } else if (largest > 1) {
      break;
    }
  }
  if (c.readsOn) {
    EXPECT_GT(largest, 1) << "no burst read past its first packet";
  }
  std::lock_guard<std::mutex> lock(log.mutex);
  for (std::size_t i = 0; i < log.replies.size(); ++i) {
    EXPECT_EQ(i + 1, log.replies[i].first) << "out of order";
    EXPECT_EQ(std::this_thread::get_id(), log.replies[i].second) << "not read by the lease";
  }
}

constexpr std::uint32_t kMinuteMicros = 60u * 1000 * 1000;

INSTANTIATE_TEST_SUITE_P(
    Spacing, TapDevLinuxLeaseSpacingTest,
    ::testing::Values(
        // Every packet finds the reading as quiet as the first one did.
        LeaseSpacingCase{"EachPacketFindsTheReadingQuiet", kMinuteMicros, 0, false},
        // The packets after the first come within the busy spacing of each other.
        LeaseSpacingCase{"ThePacketsFindTheReadingBusy", kMinuteMicros, kMinuteMicros, true},
        // Every packet in place: a burst always reads on until the device is empty.
        LeaseSpacingCase{"EveryPacketInPlace", 0, 0, true}),
    [](const ::testing::TestParamInfo<LeaseSpacingCase>& info) { return info.param.name; });

TEST_F(TapDevLinuxTest, ALeaseThatLetsOthersTakeItGoesToTheNextAskerAndSaysSo) {
  // A loop thread holds the reading while its link is idle and lets others take it: a busy
  // link's receive thread that asks gets it, the old holder's next burst and resume answer
  // kTaken (and read nothing), and its release leaves the new holder's reading alone.
  struct Restore {
    ~Restore() { skiffen::Tunables::ReadAfterWrite.Reset(); }
  } restore;
  skiffen::Tunables::ReadAfterWrite.Set(0);
  EchoLog log;
  RecordEchoReplies(log);
  ReadIntoWrittenFrames();
  StopOnExit stop{*dev_};
  OpenAndUp();
  GiveReceiveFrames(6);
  std::uint16_t sequence = 0;
  // Sends an echo request and reads its reply through `lease`; the thread that read it.
  const auto readThrough = [&](skiffen::TapReadLease& lease) {
    QueueEchoRequest(++sequence, 32);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.replies.size() == sequence) return log.replies.back().second;
      }
      pollfd ready{lease.Fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        EXPECT_GE(lease.ReadBurst(64), 0);
      }
    }
    return std::thread::id();
  };

  std::unique_ptr<skiffen::TapReadLease> yielding = dev_->LendReader();
  ASSERT_NE(nullptr, yielding);
  EXPECT_EQ(nullptr, dev_->LendReader()) << "taken before the holder let others take it";
  yielding->LetOthersTake();
  EXPECT_EQ(std::this_thread::get_id(), readThrough(*yielding));

  std::unique_ptr<skiffen::TapReadLease> taker = dev_->LendReader();
  ASSERT_NE(nullptr, taker) << "a lease that lets others take it kept the reading";
  EXPECT_TRUE(dev_->Lent());
  EXPECT_EQ(1u, dev_->TakenOver());
  EXPECT_EQ(nullptr, dev_->LendReader()) << "taken from a holder that does not let others";
  EXPECT_EQ(skiffen::TapReadLease::kTaken, yielding->ReadBurst(64));
  EXPECT_EQ(skiffen::TapReadLease::kTaken, yielding->Resume());
  yielding->Release();
  EXPECT_TRUE(dev_->Lent()) << "the old holder's release ended the new holder's reading";
  std::thread::id reader;
  std::thread([&] { reader = readThrough(*taker); }).join();
  EXPECT_NE(std::thread::id(), reader) << "the new holder read no reply";
  EXPECT_NE(std::this_thread::get_id(), reader);

  // Handed back: the device's own thread reads again.
  taker.reset();
  EXPECT_FALSE(dev_->Lent());
  QueueEchoRequest(++sequence, 32);
  std::unique_lock<std::mutex> lock(log.mutex);
  ASSERT_TRUE(log.cv.wait_for(lock, 30s, [&] { return log.replies.size() == sequence; }));
  EXPECT_NE(reader, log.replies.back().second);
  EXPECT_NE(std::this_thread::get_id(), log.replies.back().second);
}

TEST_F(TapDevLinuxTest, ALeaseEndsItsBurstOnBackPressureAndNeverWaitsForTheDevicesReader) {
  struct Restore {
    ~Restore() { skiffen::Tunables::ReadAfterWrite.Reset(); }
  } restore;
  skiffen::Tunables::ReadAfterWrite.Set(0);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint16_t, std::thread::id>> replies;  // echo sequence, reader
  std::uint16_t pressAt = 0;  // the reply whose taker finds its queue full
  std::uint16_t holdAt = 0;   // the reply whose taker keeps the reader until `held` ends
  bool holding = false;
  bool held = true;
  dev_->SetReadCompletion([&](std::unique_ptr<TapFrame> frame) {
    const std::uint8_t* p = frame->Payload();
    if (frame->ioGood && frame->bytesTransferred >= 28 && p[9] == 1 && p[20] == 0) {
      const auto sequence = static_cast<std::uint16_t>(p[26] << 8 | p[27]);
      std::unique_lock<std::mutex> lock(mutex);
      replies.emplace_back(sequence, std::this_thread::get_id());
      if (sequence == pressAt) skiffen::TapReadLease::NoteBackPressure();
      if (sequence == holdAt) {
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return !held; });
      }
      cv.notify_all();
    }
    frame->Reset();
    frame->ArmForReceive();
    dev_->Read(std::move(frame));
  });
  ReadIntoWrittenFrames();
  StopOnExit stop{*dev_};
  OpenAndUp();
  GiveReceiveFrames(6);
  auto waitForReplies = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return replies.size() >= count; });
  };

  // The taker of reply 2 finds its queue full: the lease's burst ends right there, the
  // reading goes back to the device's thread, and that thread reads replies 3 and 4.
  std::unique_ptr<skiffen::TapReadLease> lease = dev_->LendReader();
  ASSERT_NE(nullptr, lease);
  {
    std::lock_guard<std::mutex> lock(mutex);
    pressAt = 2;
  }
  for (std::uint16_t sequence = 1; sequence <= 2; ++sequence) QueueEchoRequest(sequence, 32);
  // Both replies are queued on the device once the kernel has answered: read them in one go.
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        pollfd ready{lease->Fd(), POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
      },
      30s));
  int read = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read >= 0 && std::chrono::steady_clock::now() < deadline) read = lease->ReadBurst(64);
  ASSERT_EQ(skiffen::TapReadLease::kBusy, read);
  EXPECT_FALSE(dev_->Lent());
  for (std::uint16_t sequence = 3; sequence <= 4; ++sequence) QueueEchoRequest(sequence, 32);
  ASSERT_TRUE(waitForReplies(4));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::this_thread::get_id(), replies[1].second);
    EXPECT_NE(std::this_thread::get_id(), replies[2].second) << "read by the lease after the note";
    EXPECT_NE(std::this_thread::get_id(), replies[3].second);
  }

  // While the device's thread is inside a delivery (it holds the reading), asking for the
  // reading back answers at once instead of waiting for that thread.
  {
    std::lock_guard<std::mutex> lock(mutex);
    holdAt = 5;
  }
  QueueEchoRequest(5, 32);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holding; }));
  }
  auto asked = std::async(std::launch::async, [&] { return lease->Resume(); });
  const bool answered = asked.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
  }
  cv.notify_all();
  ASSERT_TRUE(answered) << "Resume waited for the device's reader";
  EXPECT_EQ(0, asked.get());
  ASSERT_TRUE(waitForReplies(5));
  // Once the device is quiet, the lease takes the reading back.
  EXPECT_TRUE(orvane::test::eventually([&] { return lease->Resume() == 1; }, 30s));
  EXPECT_TRUE(dev_->Lent());
}

}  // namespace
