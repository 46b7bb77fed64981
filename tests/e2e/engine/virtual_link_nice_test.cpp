// Two ICE links in two network namespaces joined by a veth pair, their candidates and
// session descriptions exchanged by the test as the link bundles would: direct (P2P) and
// forced through a coturn relay started inside the namespaces (RELAY).
// Longer than our usual bound: every case shares the one fixture of this file (two sides, the
// namespaces, the traffic helpers); splitting the cases means moving that fixture to support/.
#include "engine/links/virtual_link_nice.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "engine/frame_type.h"
#include "engine/links/dtls_record_cipher.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"
#include "support/coturn.h"
#include "support/engine/link_traffic.h"
#include "support/engine/recording_facade.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/thread_wakeups.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.2";
constexpr const char* kNiceTurnAddress = "10.77.0.3";  // a second address of A's end
constexpr uint32_t kPayload = 1000;

// The process's threads, without GLib's shared worker thread "gmain": GLib starts that once
// per process and never ends it.
std::vector<std::string> Threads() {
  std::vector<std::string> names;
  for (auto& name : testsupport::ThreadNames()) {
    if (name != "gmain") names.push_back(name);
  }
  return names;
}

// Polls `done` (a state without a signal of its own) for up to 20 s.
bool PollFor(const std::function<bool()>& done) { return orvane::test::eventually(done, 20s); }

// A's UDP ports, as ss lists them in its namespace.
std::vector<uint16_t> portsOfA(const testsupport::NetNs& nsA) {
  std::vector<uint16_t> ports;
  const std::string sockets = nsA.check({"/usr/bin/ss", "-uanH"});
  const std::string local = std::string(kAddressA) + ":";
  for (size_t at = sockets.find(local); at != std::string::npos; at = sockets.find(local, at + 1)) {
    ports.push_back(static_cast<uint16_t>(std::stoi(sockets.substr(at + local.size()))));
  }
  return ports;
}

// From B's namespace (source port `fromPort`, 0: any), 20 records to each of `ports` of A that
// look like the peer's: application data of epoch 1 with a made-up sequence number and body.
void sendRecordsToA(const testsupport::NetNs& nsB, const std::vector<uint16_t>& ports,
                    uint16_t fromPort) {
  nsB.runOnThread([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(fromPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    for (uint16_t port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, kAddressA, &to.sin_addr);
      for (int i = 0; i < 20; ++i) {
        unsigned char record[13 + 64];
        std::memset(record, 0x5A ^ i, sizeof record);
        record[0] = 23;
        record[1] = 0xFE;
        record[2] = 0xFD;
        record[3] = 0;
        record[4] = 1;
        record[11] = 0;
        record[12] = 64;
        sendto(fd, record, sizeof record, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    close(fd);
  });
}

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + " ";
  return text;
}

// One side: the link, everything its signals told, and the frames it received.
class Side : public sigslot::has_slots<> {
 public:
  Side(const NetNs& ns, const std::string& kind, bool controlling, uint8_t direction)
      : ns(ns), controlling(controlling), direction(direction) {
    descriptor = std::make_shared<VlinkDescriptor>();
    descriptor->uid = kind;
    peer = std::make_shared<PeerDescriptor>();
  }
  ~Side() override {
    disconnect_all();
    if (link) ns.runOnThread([&] { link.reset(); });
  }

  void create() {
    link = std::make_shared<VirtualLinkNice>(descriptor, peer);
    link->deviceReader = deviceReader;
    link->frameReceivedCallback = [this](std::unique_ptr<TapFrame> frame, VirtualLink&) {
      OnFrame(std::move(frame));
    };
    link->SignalLinkUp.connect(this, &Side::OnUp);
    link->SignalLinkDown.connect(this, &Side::OnDown);
    link->SignalLocalCas.connect(this, &Side::OnCas);
  }

  void OnUp(const std::string&, bool isDirect, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    upCount++;
    direct = isDirect;
    upAddress = address;
    cv.notify_all();
  }
  void OnDown(const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    downCount++;
    cv.notify_all();
  }
  void OnCas(const std::string&, const std::string& candidates, const std::string& sdp, bool done) {
    std::lock_guard<std::mutex> lock(mutex);
    casUpdates++;
    if (done) {
      allCandidates = candidates;
      localSdp = sdp;
      gathered = true;
    }
    cv.notify_all();
  }
  void OnFrame(std::unique_ptr<TapFrame> frame) {
    const uint32_t length = frame->bytesToTransfer;
    uint32_t seq = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (IsUpkeepFrame(frame->ioBuffer, length)) {
      upkeep++;
    } else if (testsupport::CheckSequencedFrame(*frame, lengthOf(nextSeq), direction, nextSeq,
                                                seq)) {
      nextSeq++;
    } else if (corrupt++ == 0) {
      firstProblem = "length " + std::to_string(length) + " seq " + std::to_string(seq) +
                     " expected seq " + std::to_string(nextSeq);
    }
    cv.notify_all();
  }

  // The counts as the link's threads last left them.
  int Ups() {
    std::lock_guard<std::mutex> lock(mutex);
    return upCount;
  }
  int Downs() {
    std::lock_guard<std::mutex> lock(mutex);
    return downCount;
  }

  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }

  // Sends `count` frames of the tunnel's upkeep (`type`: a link test or path-MTU frame).
  void sendUpkeep(uint16_t type, uint32_t count, uint32_t length) {
    for (uint32_t i = 0; i < count && link->IsUp(); ++i) {
      TapFrame frame;
      std::memset(frame.data, 0, length);
      WriteFrameHeader(frame, type);
      frame.ioBuffer = frame.data;
      frame.bytesToTransfer = length;
      link->Transmit(frame);
    }
  }

  // Sends `count` frames, never more than `window` ahead of what the peer has received (UDP
  // has no flow control; the test must not overrun the receiver's socket buffer).
  void send(uint32_t count, Side& receiver, uint32_t window = 64, uint32_t first = 0) {
    for (uint32_t seq = first; seq < first + count && link->IsUp(); ++seq) {
      receiver.waitFor([&] { return receiver.nextSeq + window > seq || receiver.corrupt > 0; },
                       10s);
      TapFrame frame;
      testsupport::BuildSequencedFrame(frame, kPayload, seq, receiver.direction);
      link->Transmit(frame);
    }
  }

  // The payload length of frame `seq` of the stream this side receives.
  std::function<uint32_t(uint32_t)> lengthOf = [](uint32_t) { return kPayload; };

  const NetNs& ns;
  const bool controlling;
  const uint8_t direction;
  std::shared_ptr<VlinkDescriptor> descriptor;
  std::shared_ptr<PeerDescriptor> peer;
  std::shared_ptr<VirtualLinkNice> link;
  // Handed to the link when it is made.
  VirtualLink::DeviceReader deviceReader;

  std::mutex mutex;
  std::condition_variable cv;
  int upCount = 0;  // written by the link's signals under `mutex`
  int downCount = 0;
  int casUpdates = 0;
  bool direct = false;
  std::string upAddress;
  bool gathered = false;
  std::string allCandidates;
  std::string localSdp;
  uint32_t nextSeq = 0;
  uint32_t corrupt = 0;
  uint32_t upkeep = 0;  // link-test and path-MTU frames received
  std::string firstProblem;
};

class VirtualLinkNiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ThreadSanitizer starts a helper thread of its own with the first thread a process
    // creates: have that happen before the baseline is taken.
    std::thread([] {}).join();
    baselineThreads = Threads();
    nsA = std::make_unique<NetNs>("h5a");
    nsB = std::make_unique<NetNs>("h5b");
    // IPv4 only, so that the pair ICE selects is known.
    for (NetNs* ns : {nsA.get(), nsB.get()}) {
      ns->check({"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
      ns->check({"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    }
    veth = std::make_unique<testsupport::VethPair>(*nsA, "h5va", std::string(kAddressA) + "/24",
                                                   *nsB, "h5vb", std::string(kAddressB) + "/24");
    // Gathering skips interfaces without carrier: wait until both ends have it.
    for (auto [ns, dev] :
         {std::pair<NetNs*, const char*>{nsA.get(), "h5va"}, {nsB.get(), "h5vb"}}) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      std::string out;
      while (std::chrono::steady_clock::now() < deadline) {
        out = ns->check({NetNs::ipTool(), "link", "show", "dev", dev});
        if (out.find("LOWER_UP") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(out.find("LOWER_UP"), std::string::npos) << out;
    }
  }
  void TearDown() override {
    a.reset();
    b.reset();
    coturn.reset();
    veth.reset();
    nsA.reset();
    nsB.reset();
  }

  void makeRelaySides();
  void makeSides(const std::string& kind) {
    a = std::make_unique<Side>(*nsA, kind, true, 0xA1);
    b = std::make_unique<Side>(*nsB, kind, false, 0xB2);
  }

  // The exchange that two link bundles run through the controller.
  // a leaves `excludedA` (its tunnel addresses, in the service) out of ICE.
  // `beforeB` runs between the two sides' Initialize (tunables read when a link is made).
  void connect(const std::vector<std::string>& excludedA = {},
               const std::function<void()>& beforeB = {}) {
    a->create();
    b->create();
    nsA->runOnThread([&] { a->link->Initialize(true, excludedA); });
    if (beforeB) beforeB();
    ASSERT_TRUE(a->waitFor([&] { return a->gathered; })) << "controlling side gathered nothing";
    b->peer->cas = a->allCandidates;
    b->peer->fingerprint = a->localSdp;
    nsB->runOnThread([&] {
      b->link->Initialize(false, {});
      b->link->StartConnections();
      b->link->RemoteCasCollectionDone();
    });
    ASSERT_TRUE(b->waitFor([&] { return b->gathered; })) << "controlled side gathered nothing";
    a->peer->cas = b->allCandidates;
    a->peer->fingerprint = b->localSdp;
    nsA->runOnThread([&] {
      a->link->SetupRemoteICE();
      a->link->StartConnections();
      a->link->RemoteCasCollectionDone();
    });
    ASSERT_TRUE(a->waitFor([&] { return a->upCount > 0; }))
        << "controlling side never came up: " << stats(*a);
    ASSERT_TRUE(b->waitFor([&] { return b->upCount > 0; }))
        << "controlled side never came up: " << stats(*b);
  }

  static std::string stats(Side& side) {
    Json::Value out;
    side.link->GetStats(out);
    return out.toStyledString();
  }

  // Frames `first` to `first + count - 1` each way.
  void carryFrames(uint32_t count, uint32_t window, uint32_t first = 0) {
    const uint32_t end = first + count;
    std::thread fromA([&] { a->send(count, *b, window, first); });
    std::thread fromB([&] { b->send(count, *a, window, first); });
    fromA.join();
    fromB.join();
    EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == end || a->corrupt > 0; }, 30s));
    EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == end || b->corrupt > 0; }, 30s));
    EXPECT_EQ(a->nextSeq, end) << "frames B->A received in order and intact";
    EXPECT_EQ(b->nextSeq, end) << "frames A->B received in order and intact";
    EXPECT_EQ(a->corrupt, 0u) << a->firstProblem;
    EXPECT_EQ(b->corrupt, 0u) << b->firstProblem;
  }

  void disconnectWithin2s(Side& side) {
    const auto begin = std::chrono::steady_clock::now();
    side.link->Disconnect();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 2s) << side.descriptor->uid << " Disconnect took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_FALSE(side.link->IsUp());
  }

  // Frees both sides and checks that every thread their links started has ended.
  void expectNoThreadLeft() {
    a.reset();
    b.reset();
    // A joined thread may linger in /proc for a moment after it has ended.
    PollFor([&] { return Threads().size() <= baselineThreads.size(); });
    EXPECT_EQ(Threads().size(), baselineThreads.size())
        << "a link thread was left behind: before " << Join(baselineThreads) << ", after "
        << Join(Threads());
  }

  std::vector<std::string> baselineThreads;
  std::unique_ptr<NetNs> nsA, nsB;
  std::unique_ptr<testsupport::VethPair> veth;
  std::unique_ptr<testsupport::Coturn> coturn;
  std::unique_ptr<Side> a, b;
};

TEST_F(VirtualLinkNiceTest, P2PLinksComeUpCarryTenThousandFramesEachWayAndLeaveNoThread) {
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(a->direct);
  EXPECT_TRUE(b->direct);
  EXPECT_EQ(a->upAddress, kAddressB);
  EXPECT_EQ(b->upAddress, kAddressA);
  carryFrames(10000, 64);

  Json::Value statsA;
  a->link->GetStats(statsA);
  EXPECT_EQ(statsA["DTLSState"].asString(), "Connected");
  EXPECT_EQ(statsA["NiceState"].asString(), "ready");
  EXPECT_EQ(statsA["candidateType"].asString(), "host");
  EXPECT_EQ(statsA["protocol"].asString(), "udp");
  EXPECT_EQ(statsA["ip"].asString(), kAddressB);
  EXPECT_TRUE(statsA["sameVlan"].asBool()) << "both ends lie in 10.77.0.0/24";
  EXPECT_GE(std::stoull(statsA["bytesSent"].asString()), 10000ull * kPayload);
  EXPECT_GE(std::stoull(statsA["bytesReceived"].asString()), 10000ull * kPayload);
  EXPECT_TRUE(a->link->SetPmtu(true));
  EXPECT_TRUE(a->link->SetPmtu(false));

  disconnectWithin2s(*a);
  disconnectWithin2s(*b);
  b->link->Disconnect();  // a second time does nothing
  EXPECT_EQ(a->Downs(), 0) << "Disconnect itself emits no signal";
  expectNoThreadLeft();
}

TEST_F(VirtualLinkNiceTest, TheDirectPairIsReadByItsOwnThreadAndStaysUpPastConsent) {
  // Once the pair is up, each side's receive thread reads it (the agent answering the
  // consent checks inside those reads): frames keep their order, the pair outlives the
  // 30 s within which consent would be lost unanswered, and the link stops under a flood.
  // A frame a second is idle traffic: the receive thread is kept for it here.
  Tunables::DirectReceiveIdleMilli.Set(0);
  struct Restore {
    ~Restore() { Tunables::DirectReceiveIdleMilli.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  for (Side* side : {a.get(), b.get()}) {
    EXPECT_TRUE(PollFor([&] { return side->link->DirectReceiving(); }))
        << side->descriptor->uid << " still reads through the loop";
  }
  carryFrames(2000, 64);
  EXPECT_GT(a->link->DirectlyReceived(), 1000u);
  EXPECT_GT(b->link->DirectlyReceived(), 1000u);

  // 40 s of a frame a second each way: consent checks run both ways meanwhile.
  uint32_t next = 2000;
  const auto quietEnd = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < quietEnd) {
    a->send(1, *b, 64, next);
    b->send(1, *a, 64, next);
    ++next;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == next || b->corrupt > 0; }));
  EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == next || a->corrupt > 0; }));
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_TRUE(a->link->DirectReceiving());
  {
    // The flood below makes A's frame callback count again: read the counts under the locks.
    std::scoped_lock lock(a->mutex, b->mutex);
    EXPECT_EQ(a->corrupt + b->corrupt, 0u) << a->firstProblem << b->firstProblem;
  }

  // B floods A while A stops: its receive thread is reading when Disconnect comes.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    TapFrame frame;
    for (uint32_t seq = 0; flooding && b->link->IsUp(); ++seq) {
      testsupport::BuildSequencedFrame(frame, kPayload, seq, a->direction);
      b->link->Transmit(frame);
    }
  });
  const uint64_t before = a->link->DirectlyReceived();
  EXPECT_TRUE(PollFor([&] { return a->link->DirectlyReceived() > before + 1000; }));
  disconnectWithin2s(*a);
  EXPECT_FALSE(a->link->DirectReceiving());
  flooding = false;
  flood.join();
  disconnectWithin2s(*b);
  expectNoThreadLeft();
}

// A tunnel device's reading as a link sees it: an event descriptor stands for the device, and
// each burst records the thread that read it.
struct LentDevice {
  struct State {
    std::atomic<int> leases{0};
    std::atomic<int> bursts{0};
    std::atomic<bool> failNext{false};
    std::atomic<bool> busyNext{false};
    std::atomic<int> resumes{0};
    std::atomic<int> resumeAnswer{0};
    std::atomic<bool> released{false};
    std::atomic<bool> destroyed{false};
    std::mutex mutex;
    std::vector<std::string> readers;  // thread names
  };
  class Lease : public skiffen::TapReadLease {
   public:
    Lease(std::shared_ptr<State> state, std::atomic<Lease*>& slot)
        : state(std::move(state)), slot(slot), fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Lease() override {
      state->destroyed = true;
      // The device may be lent again.
      Lease* self = this;
      slot.compare_exchange_strong(self, nullptr);
      close(fd);
    }
    int Fd() const override { return fd; }
    int ReadBurst(uint32_t) override {
      uint64_t count = 0;
      while (read(fd, &count, sizeof(count)) > 0) {
      }
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->readers.push_back(std::string(name) + (yields ? " (yields)" : ""));
      }
      ++state->bursts;
      if (state->busyNext.exchange(false)) return kBusy;
      return state->failNext ? kStopped : 1;
    }
    int Resume() override {
      ++state->resumes;
      return state->resumeAnswer;
    }
    void Release() override { state->released = true; }
    void LetOthersTake() override { yields = true; }
    // The device has packets.
    void Ready() const {
      const uint64_t one = 1;
      EXPECT_EQ(static_cast<ssize_t>(sizeof(one)), write(fd, &one, sizeof(one)));
    }

   private:
    std::shared_ptr<State> state;
    std::atomic<Lease*>& slot;
    const int fd;
    std::atomic<bool> yields{false};
  };

  // Lends one lease at a time, after `refusals` calls that find it lent to another thread.
  VirtualLink::DeviceReader Reader(int refusals = 0) {
    return [this, refusals]() -> std::unique_ptr<skiffen::TapReadLease> {
      if (state->leases++ < refusals || lease != nullptr) return nullptr;
      auto fresh = std::make_unique<Lease>(state, lease);
      lease = fresh.get();
      return fresh;
    };
  }

  std::shared_ptr<State> state = std::make_shared<State>();
  // The lease lent now (by the link's loop or receive thread); cleared when it is destroyed.
  std::atomic<Lease*> lease{nullptr};
  // The thread names that read the device so far, " (yields)" after a lease that lets others
  // take it.
  std::vector<std::string> Readers() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->readers;
  }
};

// An idle link keeps no thread of its own: its receive thread and decrypt thread end once it
// carries nothing but pings, its agent runs on a loop thread that other links of the
// namespace share, and traffic that comes back starts what it needs again, in order and
// intact. The shared loop thread ends with the last link.
TEST_F(VirtualLinkNiceTest, AnIdleLinkKeepsNoThreadOfItsOwnAndTrafficStartsThemAgain) {
  Tunables::DecryptIdleMilli.Set(100);
  Tunables::DirectReceiveIdleMilli.Set(300);
  Tunables::ConsentPingMilli.Set(100);
  struct Restore {
    ~Restore() {
      Tunables::DecryptIdleMilli.Reset();
      Tunables::DirectReceiveIdleMilli.Reset();
      Tunables::ConsentPingMilli.Reset();
    }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto named = [](const std::string& name) {
    const auto names = Threads();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  };
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = a->link->DirectlyReceived();
    carryFrames(2000, 64, round * 2000);
    EXPECT_GT(a->link->DirectlyReceived(), before) << "round " << round << ": the receive thread "
                                                   << "did not take the traffic";
    EXPECT_TRUE(PollFor([&] {
      return !a->link->DirectReceiving() && !b->link->DirectReceiving() &&
             named("dtls-decrypt") == 0 && named("nice-recv") == 0;
    })) << "round "
        << round << ": threads of idle links left: " << Join(Threads());
    // One shared loop thread per namespace, whatever the number of links.
    EXPECT_EQ(named("nice-loop"), 2u) << Join(Threads());
    EXPECT_TRUE(a->link->IsUp());
    EXPECT_TRUE(b->link->IsUp());
  }
  // Idle pings alone do not start the threads again.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(a->link->DirectReceiving());
  EXPECT_EQ(named("dtls-decrypt"), 0u);
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
  disconnectWithin2s(*a);
  disconnectWithin2s(*b);
  expectNoThreadLeft();
}

TEST_F(VirtualLinkNiceTest, ALinkTestsBurstLeavesAnIdlePairToTheLoopAndBulkTrafficDoesNot) {
  // A link test (some 40 echoes each way within a second) on an idle pair is read by the
  // loop: starting the receive thread for it, and ending it again, would cost more than the
  // burst itself, on every link at every test. Bulk traffic still starts it at once.
  Tunables::DirectReceiveIdleMilli.Set(300);
  struct Restore {
    ~Restore() { Tunables::DirectReceiveIdleMilli.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(PollFor([&] { return !a->link->DirectReceiving() && !b->link->DirectReceiving(); }))
      << stats(*a) << stats(*b);
  const uint64_t before = a->link->DirectlyReceived() + b->link->DirectlyReceived();
  carryFrames(40, 64);
  // The thread would start right after the burst: give it the time it would take.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a->link->DirectReceiving());
  EXPECT_FALSE(b->link->DirectReceiving());
  EXPECT_EQ(a->link->DirectlyReceived() + b->link->DirectlyReceived(), before);
  carryFrames(2000, 64, 40);
  EXPECT_GT(a->link->DirectlyReceived(), 0u) << "bulk traffic left to the loop";
  EXPECT_GT(b->link->DirectlyReceived(), 0u) << "bulk traffic left to the loop";
}

TEST_F(VirtualLinkNiceTest, AfterABurstAPairCarryingPingsIsReadByTheLoopAsBeforeIt) {
  // Frames every 10 ms each way (a ping's pace) are read by the loop on a pair that carried
  // nothing before; right after bulk traffic the receive thread that the traffic started
  // ends as soon as the pair carries that pace only (the default idle time), and the pace
  // does not start it again: a quiet pair is read the same way whatever came before.
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const uint64_t beforeBulk = a->link->DirectlyReceived() + b->link->DirectlyReceived();
  carryFrames(2000, 64);
  ASSERT_GT(a->link->DirectlyReceived() + b->link->DirectlyReceived(), beforeBulk)
      << "bulk traffic left to the loop";
  uint32_t seq = 2000;
  // Sends one frame each way every 10 ms until `done` or `limit`; whether `done` held.
  const auto pace = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      a->send(1, *b, 64, seq);
      b->send(1, *a, 64, seq);
      ++seq;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  EXPECT_TRUE(pace(10s, [&] { return !a->link->DirectReceiving() && !b->link->DirectReceiving(); }))
      << "a receive thread kept reading a pair at a ping's pace: " << stats(*a) << stats(*b);
  const uint64_t before = a->link->DirectlyReceived() + b->link->DirectlyReceived();
  pace(1500ms, [] { return false; });
  EXPECT_FALSE(a->link->DirectReceiving());
  EXPECT_FALSE(b->link->DirectReceiving());
  EXPECT_EQ(a->link->DirectlyReceived() + b->link->DirectlyReceived(), before);
  EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == seq || a->corrupt > 0; }, 30s));
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == seq || b->corrupt > 0; }, 30s));
  EXPECT_EQ(a->nextSeq, seq) << "frames B->A received in order and intact";
  EXPECT_EQ(b->nextSeq, seq) << "frames A->B received in order and intact";
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
}

TEST_F(VirtualLinkNiceTest, TheReceiveThreadReadsALentDeviceUntilItFailsOrTheLinkStops) {
  // Each side's receive thread takes its device's reading once the pair is direct (B's
  // device is lent to another thread at first: B asks again until it gets it), reads it
  // when it is ready, alongside the pair's datagrams, and hands it back when the device
  // fails (A) or the link stops (B). The thread runs while the pair is direct, busy or not.
  Tunables::DirectReceiveIdleMilli.Set(0);
  struct Restore {
    ~Restore() { Tunables::DirectReceiveIdleMilli.Reset(); }
  } restore;
  makeSides("P2P");
  LentDevice deviceA, deviceB;
  a->deviceReader = deviceA.Reader();
  b->deviceReader = deviceB.Reader(2);
  ASSERT_NO_FATAL_FAILURE(connect());
  for (LentDevice* device : {&deviceA, &deviceB}) {
    ASSERT_TRUE(PollFor([&] { return device->lease != nullptr; })) << "no lease taken";
    device->lease.load()->Ready();
    ASSERT_TRUE(PollFor([&] { return device->state->bursts > 0; })) << "a ready device unread";
  }
  carryFrames(1000, 64);
  for (LentDevice* device : {&deviceA, &deviceB}) {
    device->lease.load()->Ready();
    ASSERT_TRUE(PollFor([&] { return device->state->bursts > 1; }));
    std::lock_guard<std::mutex> lock(device->state->mutex);
    for (const std::string& reader : device->state->readers) EXPECT_EQ("nice-recv", reader);
    EXPECT_FALSE(device->state->released);
  }

  // A's device is busy: its descriptor is polled no more, and the reading asked back now and
  // then, until the device gives it.
  deviceA.state->busyNext = true;
  deviceA.lease.load()->Ready();
  ASSERT_TRUE(PollFor([&] { return deviceA.state->resumes >= 2; })) << "never asked back";
  const int busyBursts = deviceA.state->bursts;
  deviceA.lease.load()->Ready();
  const int resumes = deviceA.state->resumes;
  ASSERT_TRUE(PollFor([&] { return deviceA.state->resumes > resumes + 1; }));
  EXPECT_EQ(busyBursts, deviceA.state->bursts.load()) << "read while the device was busy";
  deviceA.state->resumeAnswer = 1;
  ASSERT_TRUE(PollFor([&] { return deviceA.state->bursts > busyBursts; }))
      << "not read again once the device gave the reading back";
  const int finalResumes = deviceA.state->resumes;
  deviceA.lease.load()->Ready();
  ASSERT_TRUE(PollFor([&] { return deviceA.state->bursts > busyBursts + 1; }));
  EXPECT_EQ(finalResumes, deviceA.state->resumes.load()) << "asked back while reading";
  EXPECT_FALSE(deviceA.state->released);

  // A's device fails: the lease is handed back and polled no more.
  deviceA.state->failNext = true;
  deviceA.lease.load()->Ready();
  ASSERT_TRUE(PollFor([&] { return deviceA.state->released.load(); }));
  const int bursts = deviceA.state->bursts;
  deviceA.lease.load()->Ready();
  carryFrames(1000, 64, 1000);  // the receive thread has polled many times meanwhile
  EXPECT_EQ(bursts, deviceA.state->bursts.load());
  EXPECT_EQ(1, deviceA.state->leases.load()) << "the link takes no second lease";

  // B stops: its lease is handed back (destroyed) before the link has gone.
  disconnectWithin2s(*b);
  EXPECT_TRUE(deviceB.state->destroyed);
  disconnectWithin2s(*a);
  EXPECT_TRUE(deviceA.state->destroyed);
  expectNoThreadLeft();
}

TEST_F(VirtualLinkNiceTest, TheLoopReadsTheDeviceWhileThePairIsIdleAndTheReceiveThreadTakesIt) {
  // A ping to an idle link is read by the loop, written to the device there, and its answer
  // read there too: the loop thread holds the device's reading (letting others take it) while
  // the pair has no receive thread, and hands it to the receive thread when traffic starts
  // that. With LoopReadsDevice 0 the loop leaves the device to its own thread.
  Tunables::DirectReceiveIdleMilli.Set(300);
  struct Restore {
    ~Restore() {
      Tunables::DirectReceiveIdleMilli.Reset();
      Tunables::LoopReadsDevice.Reset();
    }
  } restore;
  makeSides("P2P");
  LentDevice device;
  a->deviceReader = device.Reader();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto readBy = [&](const std::string& reader) {
    const size_t before = device.Readers().size();
    LentDevice::Lease* lease = device.lease.load();
    if (lease == nullptr) return false;
    lease->Ready();
    if (!PollFor([&] { return device.Readers().size() > before; })) return false;
    return device.Readers().back() == reader;
  };
  const auto idleWithLoopReading = [&] {
    return PollFor([&] { return !a->link->DirectReceiving() && device.lease != nullptr; });
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(idleWithLoopReading()) << stats(*a);
    EXPECT_TRUE(readBy("nice-loop (yields)")) << Join(device.Readers());
    // Traffic again: the receive thread starts and reads the device in the loop's place.
    carryFrames(2000, 64, round * 2000);
    ASSERT_TRUE(PollFor([&] { return a->link->DirectReceiving(); }));
    ASSERT_TRUE(PollFor([&] { return device.lease != nullptr; }));
    EXPECT_TRUE(readBy("nice-recv")) << Join(device.Readers());
  }
  // Without the loop's reading: once idle, no lease is held.
  Tunables::LoopReadsDevice.Set(0);
  ASSERT_TRUE(PollFor([&] { return !a->link->DirectReceiving(); }));
  EXPECT_TRUE(PollFor([&] { return device.lease == nullptr; })) << Join(device.Readers());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nullptr, device.lease.load()) << "the loop took the device although told not to";
  EXPECT_FALSE(device.state->released) << "no lease ended on a device failure";
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
  disconnectWithin2s(*a);
  disconnectWithin2s(*b);
  EXPECT_EQ(nullptr, device.lease.load()) << "a lease outlived its link";
  expectNoThreadLeft();
}

TEST_F(VirtualLinkNiceTest, WithDirectReceiveOffTheLoopReadsEveryDatagram) {
  Tunables::DirectReceive.Set(0);
  struct Restore {
    ~Restore() { Tunables::DirectReceive.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(2000, 64);
  EXPECT_FALSE(a->link->DirectReceiving());
  EXPECT_FALSE(b->link->DirectReceiving());
  EXPECT_EQ(a->link->DirectlyReceived() + b->link->DirectlyReceived(), 0u);
  // The loops read the peers' records themselves, and leave the agents a turn between bursts.
  EXPECT_GT(a->link->LoopPairTaken(), 0u);
  EXPECT_GT(b->link->LoopPairTaken(), 0u);
}

// Another host of the peer's network sends records that look like the peer's to every UDP
// port of the link's side (as a peer that skips its own checks would): the loop's own reading
// of the pair leaves them to the agent, and the link carries on unharmed.
TEST_F(VirtualLinkNiceTest, RecordsFromAnotherSenderOnThePairsPortAreLeftToTheAgent) {
  Tunables::DirectReceive.Set(0);
  struct Restore {
    ~Restore() { Tunables::DirectReceive.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(200, 16);
  ASSERT_GT(a->link->LoopPairTaken(), 0u);
  const std::vector<uint16_t> ports = portsOfA(*nsA);
  ASSERT_FALSE(ports.empty());
  const uint64_t left = a->link->LoopPairLeft();
  sendRecordsToA(*nsB, ports, 0);
  EXPECT_TRUE(PollFor([&] { return a->link->LoopPairLeft() > left; }))
      << "the loop took no notice of the other sender";
  carryFrames(500, 64, 200);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
}

// B's datagrams stop reaching A (dropped on B's way out) while A carries data: A pings B, and
// with its ping unanswered looks for B elsewhere. Another sender of B's host then sends records
// that look like B's: A judges them inside the session, they fail it, and A's pair stays where
// it was; once B gets through again the link carries on.
TEST_F(VirtualLinkNiceTest, ForgedRecordsFromAnotherSenderMoveNothingWhileTheLinkLooksForItsPeer) {
  // The short window of a busy link stays out of the way of the blocked spell.
  Tunables::ConsentBusyProofMilli.Set(20000);
  struct Restore {
    ~Restore() { Tunables::ConsentBusyProofMilli.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(200, 16);
  const std::vector<uint16_t> ports = portsOfA(*nsA);
  ASSERT_FALSE(ports.empty());
  constexpr uint16_t kForger = 40999;
  const std::string nft = "/usr/sbin/nft";
  nsB->check({nft, "add", "table", "inet", "vlnseek"});
  nsB->check(
      {nft, "add", "chain", "inet", "vlnseek", "out", "{ type filter hook output priority 0 ; }"});
  nsB->check({nft, "add", "rule", "inet", "vlnseek", "out", "ip", "daddr", kAddressA, "udp",
              "sport", "!=", std::to_string(kForger), "drop"});
  struct Unblock {
    const testsupport::NetNs& ns;
    ~Unblock() { ns.run({"/usr/sbin/nft", "delete", "table", "inet", "vlnseek"}); }
  } unblock{*nsB};
  // Data keeps leaving A meanwhile, so that A stays busy and notices the silence at once.
  std::atomic<bool> sending{true};
  uint32_t next = 200;
  std::thread sender([&] {
    while (sending) {
      a->send(1, *b, 64, next++);
      std::this_thread::sleep_for(50ms);
    }
  });
  const bool judged = PollFor([&] {
    sendRecordsToA(*nsB, ports, kForger);
    std::this_thread::sleep_for(100ms);
    return a->link->StrangersJudged() > 0;
  });
  sending = false;
  sender.join();
  EXPECT_TRUE(judged) << "A never looked at the other sender's records" << stats(*a);
  EXPECT_EQ(a->link->PeerMoves(), 0u);
  EXPECT_GT(a->link->Channel().ForgedRecords(), 0u);
  nsB->check({nft, "delete", "table", "inet", "vlnseek"});
  // A's frames all reached B; B sent none meanwhile: both streams go on from A's next.
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == next || b->corrupt > 0; }));
  {
    std::lock_guard<std::mutex> lock(a->mutex);
    a->nextSeq = next;
  }
  carryFrames(300, 16, next);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
}

TEST_F(VirtualLinkNiceTest, DisconnectWhileTrafficAndControlCallsRunOnOtherThreads) {
  // Frames flow both ways and other threads query and drive the link while it is taken
  // down: the agent's sockets must not close under a thread still using them, every call
  // either completes or reports the stopped link, and nothing is left running.
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  auto blast = [&](Side& side, uint8_t direction) {
    TapFrame frame;
    // A sends in batches of 16, so that Disconnect also meets datagrams a batch holds.
    const bool batched = &side == a.get();
    std::unique_ptr<VirtualLink::SendBatch> batch;
    for (uint32_t seq = 0; !stop; ++seq) {
      if (batched && seq % 16 == 0) {
        batch.reset();
        batch = std::make_unique<VirtualLink::SendBatch>();
      }
      testsupport::BuildSequencedFrame(frame, kPayload, seq, direction);
      if (!side.link->IsUp()) {  // also races Disconnect: it may go down in Transmit
        std::this_thread::sleep_for(1ms);
        continue;
      }
      side.link->Transmit(frame);
      sent++;
      if (seq % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  std::atomic<int> refused{0};
  auto control = [&](Side& side, const std::string& peerCandidates) {
    while (!stop) {
      Json::Value stats;
      side.link->GetStats(stats);
      side.link->SetPmtu(false);
      try {
        side.link->AddRemoteCandidates(peerCandidates);
      } catch (const SysException&) {
        refused++;  // the link stopped under the call: it says so instead of hanging
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  std::thread ta([&] { blast(*a, 0xB2); });
  std::thread tb([&] { blast(*b, 0xA1); });
  std::thread ca([&] { control(*a, b->allCandidates); });
  std::thread cb([&] { control(*b, a->allCandidates); });
  std::this_thread::sleep_for(500ms);
  disconnectWithin2s(*a);
  std::this_thread::sleep_for(100ms);
  disconnectWithin2s(*b);
  stop = true;
  for (std::thread* t : {&ta, &tb, &ca, &cb}) t->join();
  EXPECT_GT(sent.load(), 0u);
  EXPECT_GT(refused.load(), 0) << "calls after Disconnect must fail, not run on a dead loop";
  EXPECT_FALSE(a->link->SetPmtu(true)) << "no sockets after Disconnect";
  Json::Value stats;
  a->link->GetStats(stats);
  EXPECT_EQ(stats["DTLSState"].asString(), "Failed") << stats.toStyledString();
}

// Frames sent in batches, with runs of equal sizes broken by shorter, longer and tiny ones,
// on a path whose MTU takes them whole or only in fragments (where the kernel refuses
// segmentation offload and the link must send one datagram per message).
struct BatchCase {
  const char* name;
  int mtu;
  bool txChecksumOffload;
  bool socketChecksumOff;  // SO_NO_CHECK: the kernel refuses segmentation offload
  bool segmentationRefused;
};

// Sets SO_NO_CHECK on this process's UDP sockets bound to `address`; returns how many.
int DisableUdpChecksum(const char* address) {
  int changed = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        bound.sin_family != AF_INET || bound.sin_addr.s_addr != ::inet_addr(address) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)) == 0) ++changed;
  }
  return changed;
}

// Switches the transmit checksum offload of `dev` in `ns` (what `ethtool -K dev tx` does).
void SetTxChecksum(const NetNs& ns, const char* dev, bool on) {
  ns.runOnThread([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ethtool_value value{ETHTOOL_STXCSUM, on ? 1u : 0u};
    ifreq request{};
    std::strncpy(request.ifr_name, dev, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&value);
    const int result = ::ioctl(fd, SIOCETHTOOL, &request);
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(result, 0) << dev << ": " << std::strerror(error);
  });
}

// Sends `frames` frames (sizes from the receiver's lengthOf) in batches of `batch`, never
// more than `ahead` batches before what the receiver has taken.
void SendInBatches(Side& from, Side& to, uint32_t frames, uint32_t batch, uint32_t ahead) {
  TapFrame frame;
  for (uint32_t seq = 0; seq < frames && from.link->IsUp();) {
    to.waitFor([&] { return to.nextSeq + ahead * batch > seq || to.corrupt > 0; }, 10s);
    // The batch ends (and its datagrams leave) at the end of this scope.
    VirtualLink::SendBatch sendBatch;
    for (uint32_t i = 0; i < batch && seq < frames; ++i, ++seq) {
      testsupport::BuildSequencedFrame(frame, to.lengthOf(seq), seq, to.direction);
      from.link->Transmit(frame);
    }
  }
}

class BatchedSendTest : public VirtualLinkNiceTest,
                        public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchedSendTest, MixedSizesInOneBatchArriveIntactAndInOrder) {
  const BatchCase& param = GetParam();
  for (auto [ns, dev] : {std::pair<NetNs*, const char*>{nsA.get(), "h5va"}, {nsB.get(), "h5vb"}}) {
    ns->check({NetNs::ipTool(), "link", "set", "dev", dev, "mtu", std::to_string(param.mtu)});
    ASSERT_NO_FATAL_FAILURE(SetTxChecksum(*ns, dev, param.txChecksumOffload));
  }
  makeSides("P2P");
  // Equal runs (the last of a run shorter), single odd sizes, and frames above the MTU.
  static const std::vector<uint32_t> kSizes = {1200, 1200, 1200, 1199, 1200, 1200, 1200, 60,
                                               60,   60,   1200, 4000, 1200, 1200, 700,  1300,
                                               1300, 20,   1200, 1200, 1200, 1200, 1200, 1200};
  const auto lengthOf = [](uint32_t seq) { return kSizes[seq % kSizes.size()]; };
  b->lengthOf = lengthOf;
  ASSERT_NO_FATAL_FAILURE(connect());
  if (param.socketChecksumOff) {
    ASSERT_GT(DisableUdpChecksum(kAddressA), 0);
  }
  constexpr uint32_t kFrames = 6000;
  constexpr uint32_t kBatch = 64;
  SendInBatches(*a, *b, kFrames, kBatch, 2);
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == kFrames || b->corrupt > 0; }, 30s));
  EXPECT_EQ(b->nextSeq, kFrames) << "frames received in order and intact";
  EXPECT_EQ(b->corrupt, 0u) << b->firstProblem;
  EXPECT_EQ(a->link->SegmentationRefused(), param.segmentationRefused);
  if (param.segmentationRefused) {
    EXPECT_EQ(a->link->SegmentedDatagrams(), 0u);
  } else {
    EXPECT_GT(a->link->SegmentedDatagrams(), kFrames / 10) << "runs of equal sizes went whole";
  }
  EXPECT_EQ(a->link->SendDrops(), 0u);
  // The link still carries single frames after batches.
  b->send(10, *a);
  EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == 10 || a->corrupt > 0; }));
  EXPECT_EQ(a->nextSeq, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BatchedSendTest,
    ::testing::Values(BatchCase{"Segmented", 1500, true, false, false},
                      BatchCase{"AboveMtuFragmented", 1000, true, false, false},
                      BatchCase{"NoDeviceChecksumOffload", 1500, false, false, false},
                      BatchCase{"SegmentationRefused", 1500, true, true, true}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

TEST_F(VirtualLinkNiceTest, ForgedFingerprintNeverComesUp) {
  // B's session description reaches A with another certificate's fingerprint: ICE connects
  // but the channel fails on both sides, and no link is reported up.
  makeSides("P2P");
  a->create();
  b->create();
  nsA->runOnThread([&] { a->link->Initialize(true, {}); });
  ASSERT_TRUE(a->waitFor([&] { return a->gathered; }));
  b->peer->cas = a->allCandidates;
  b->peer->fingerprint = a->localSdp;
  nsB->runOnThread([&] {
    b->link->Initialize(false, {});
    b->link->StartConnections();
    b->link->RemoteCasCollectionDone();
  });
  ASSERT_TRUE(b->waitFor([&] { return b->gathered; }));
  std::string forged = b->localSdp;
  const auto at = forged.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  const std::string other = skiffendtls::GenerateCertificate("P2P").fingerprint;
  forged.replace(at + 22, other.size(), other);
  a->peer->cas = b->allCandidates;
  a->peer->fingerprint = forged;
  nsA->runOnThread([&] {
    a->link->SetupRemoteICE();
    a->link->StartConnections();
    a->link->RemoteCasCollectionDone();
  });
  const auto settled = [](Side& side) {
    return side.link->Channel().GetState() == skiffendtls::DTLSWrapper::Failed &&
           !side.link->IsConnecting();
  };
  // The channel state has no signal of its own: poll it.
  orvane::test::eventually([&] { return settled(*a) && settled(*b); }, 15s, 50ms);
  EXPECT_TRUE(settled(*a)) << stats(*a);
  EXPECT_TRUE(settled(*b)) << stats(*b);
  EXPECT_EQ(a->Ups() + b->Ups(), 0);
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << "never up: no link-down signal either";
}

TEST_F(VirtualLinkNiceTest, PeerGoingAwayTakesTheLinkDown) {
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  disconnectWithin2s(*b);
  // Consent freshness notices the silent peer; the link goes down once.
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 60s)) << stats(*a);
  EXPECT_FALSE(a->link->IsUp());
  EXPECT_FALSE(a->link->IsConnecting());
  EXPECT_EQ(a->Downs(), 1);
  // The pair failed: the loop reads the component again.
  EXPECT_TRUE(PollFor([&] { return !a->link->DirectReceiving(); }));
}

// Drops, at a namespace's input, every datagram that an nft match selects, until lifted.
class InputDrop {
 public:
  // `verdict` "accept": only counts what matches.
  InputDrop(const NetNs& ns, const std::string& match, const std::string& verdict = "drop")
      : ns(ns) {
    ns.check({"/usr/sbin/nft", "add table inet h5drop"});
    ns.check({"/usr/sbin/nft",
              "add chain inet h5drop in { type filter hook input priority 0; policy accept; }"});
    ns.check({"/usr/sbin/nft", "add rule inet h5drop in " + match + " counter " + verdict});
  }
  // Datagrams the rule matched so far.
  uint64_t matched() const {
    const std::string text = rules();
    const auto at = text.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
  }
  ~InputDrop() { lift(); }
  void lift() {
    if (active) ns.run({"/usr/sbin/nft", "delete table inet h5drop"});
    active = false;
  }
  std::string rules() const { return ns.check({"/usr/sbin/nft", "list table inet h5drop"}); }

 private:
  const NetNs& ns;
  bool active = true;
};

// STUN messages (magic cookie 0x2112A442 after the UDP header and the message's first word).
constexpr const char* kStunMatch = "udp length >= 28 @th,96,32 0x2112a442";
// STUN binding requests (the message type, 0x0001, right after the UDP header).
constexpr const char* kStunRequestMatch = "udp length >= 28 @th,64,16 0x0001 @th,96,32 0x2112a442";

// Sets, for one test, whether the links made meanwhile have their agents check consent.
struct AgentConsentChecks {
  explicit AgentConsentChecks(uint8_t on) { Tunables::NiceConsentChecks.Set(on); }
  ~AgentConsentChecks() { Tunables::NiceConsentChecks.Reset(); }
};

// A frame each way every 100 ms until `done` holds or `limit` has passed; `next` is the
// sequence number of the next frame.
template <typename Done>
bool TrickleUntil(Side& a, Side& b, uint32_t& next, std::chrono::seconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    a.send(1, b, 64, next);
    b.send(1, a, 64, next);
    ++next;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ConsentLossTest : public VirtualLinkNiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConsentLossTest, APairWhosePeerAnswersOutlivesLostConsentChecksAndEndsWithThePeer) {
  // Every STUN message that reaches B is lost, as under a flood that overruns B's socket: A's
  // consent checks and the answers to B's. Both agents give up on consent after about 10 s;
  // the pings inside the session still pass both ways, so both links keep their pair.
  AgentConsentChecks checks(1);
  Tunables::DirectReceive.Set(static_cast<uint8_t>(GetParam()));
  struct Restore {
    ~Restore() { Tunables::DirectReceive.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  uint32_t next = 0;
  {
    InputDrop drop(*nsB, kStunMatch);
    EXPECT_TRUE(TrickleUntil(*a, *b, next, 40s,
                             [&] {
                               return (a->link->ConsentKept() && b->link->ConsentKept()) ||
                                      !a->link->IsUp() || !b->link->IsUp();
                             }))
        << stats(*a) << stats(*b);
    EXPECT_TRUE(a->link->ConsentKept()) << stats(*a);
    EXPECT_TRUE(b->link->ConsentKept()) << stats(*b);
    Json::Value statsA;
    a->link->GetStats(statsA);
    EXPECT_EQ(statsA["NiceState"].asString(), "failed");
    EXPECT_TRUE(statsA["consentKept"].asBool());
    // Kept pairs carry traffic (and, without the receive thread, the loop still reads it).
    TrickleUntil(*a, *b, next, 2s, [] { return false; });
    const std::string rules = drop.rules();
    EXPECT_EQ(rules.find("packets 0 "), std::string::npos) << "no STUN message was dropped\n"
                                                           << rules;
  }
  // STUN passes again: A's next check nominates the pair at B, whose agent takes it again.
  EXPECT_TRUE(TrickleUntil(*a, *b, next, 30s, [&] { return !b->link->ConsentKept(); }))
      << stats(*b);
  EXPECT_TRUE(a->waitFor([&] { return a->nextSeq == next || a->corrupt > 0; }));
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == next || b->corrupt > 0; }));
  EXPECT_EQ(a->nextSeq, next) << "frames B->A received in order and intact";
  EXPECT_EQ(b->nextSeq, next) << "frames A->B received in order and intact";
  EXPECT_EQ(a->Downs() + b->Downs(), 0);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->link->ConsentKeptPeriods(), 1u);
  EXPECT_EQ(b->link->ConsentKeptPeriods(), 1u);
  EXPECT_GT(a->link->Pongs(), 10u);

  // The peer goes away: whether A's pair is still kept or its agent took it again, the link
  // goes down once, and no datagram goes to the pair after that.
  disconnectWithin2s(*b);
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 40s)) << stats(*a);
  EXPECT_EQ(a->Downs(), 1);
  EXPECT_FALSE(a->link->IsUp());
  // The channel's end is signalled at once; the loop lets the kept pair go just after.
  EXPECT_TRUE(PollFor([&] { return !a->link->ConsentKept(); }));
  EXPECT_TRUE(PollFor([&] { return !a->link->DirectReceiving(); }));
}

INSTANTIATE_TEST_SUITE_P(ReceiveModes, ConsentLossTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param ? "ReceiveThread" : "Loop");
                         });

// Sets ping tunables for one test and puts them back after it.
struct PingTunables {
  PingTunables(uint32_t pingMs, uint32_t proofMs, uint32_t idlePingMs, uint32_t idleAfterMs) {
    Tunables::ConsentPingMilli.Set(pingMs);
    Tunables::ConsentProofMilli.Set(proofMs);
    Tunables::ConsentIdlePingMilli.Set(idlePingMs);
    Tunables::ConsentIdleAfterMilli.Set(idleAfterMs);
  }
  ~PingTunables() {
    Tunables::ConsentPingMilli.Reset();
    Tunables::ConsentProofMilli.Reset();
    Tunables::ConsentIdlePingMilli.Reset();
    Tunables::ConsentIdleAfterMilli.Reset();
  }
};

// Answers the pongs that `side` receives within `period`.
uint64_t PongsWithin(Side& side, std::chrono::milliseconds period) {
  const uint64_t before = side.link->Pongs();
  std::this_thread::sleep_for(period);
  return side.link->Pongs() - before;
}

TEST_F(VirtualLinkNiceTest, AnIdleLinkPingsSeldomAndDataOrAnUnansweredPingBringsTheBusyPaceBack) {
  // Busy pace 100 ms, idle pace 1.5 s after 300 ms without data.
  PingTunables tunables(100, 10000, 1500, 300);
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(200, 64);
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle() && b->link->PingsIdle(); }))
      << stats(*a) << stats(*b);
  // About two pings in 3 s instead of thirty, each answered. The bound leaves room for what a
  // loaded machine rightly adds: the first idle ping goes out as the link turns idle, one of
  // the peer's pings may draw one of A's along, and an answer later than a busy interval
  // brings two busy pings before the link is idle again.
  const uint64_t idlePongs = PongsWithin(*a, 3000ms);
  EXPECT_GE(idlePongs, 1u);
  EXPECT_LE(idlePongs, 10u) << "the busy pace answers about thirty pings in 3 s";
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());

  // Data, one way: both ends are busy at once, not at their next idle ping.
  uint32_t next = 200;
  const auto dataStart = std::chrono::steady_clock::now();
  a->send(1, *b, 64, next++);
  ASSERT_TRUE(PollFor([&] { return !a->link->PingsIdle() && !b->link->PingsIdle(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - dataStart, 1000ms);
  // While data flows the pings keep the busy pace.
  uint64_t busyPongs = 0;
  {
    const uint64_t before = a->link->Pongs();
    const auto end = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < end) {
      a->send(1, *b, 64, next++);
      std::this_thread::sleep_for(50ms);
    }
    busyPongs = a->link->Pongs() - before;
  }
  EXPECT_GE(busyPongs, 10u) << "busy pace: about 20 pings in 2 s";
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == next || b->corrupt > 0; }));
  EXPECT_EQ(b->nextSeq, next);

  // Idle again, then nothing of A's reaches B: the first unanswered idle ping brings the
  // busy pace back without any data.
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle(); }));
  InputDrop drop(*nsB, std::string("ip saddr ") + kAddressA + " meta l4proto udp");
  // Read once the drop is in place (making it can take a while on a loaded machine, long
  // enough for an idle ping or two to be answered meanwhile): an answer B sent before the drop
  // may still be on its way.
  const uint64_t answered = a->link->Pongs();
  ASSERT_TRUE(PollFor([&] { return !a->link->PingsIdle(); })) << stats(*a);
  EXPECT_LE(a->link->Pongs(), answered + 1);
  // The peer stays silent: the link is found down, no later than a busy one would be.
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 40s)) << stats(*a);
  EXPECT_FALSE(a->link->IsUp());
  EXPECT_FALSE(a->link->ConsentKept());
}

TEST_F(VirtualLinkNiceTest, ALinkTestsBurstAndItsEchoesLeaveBothEndsAtTheIdlePace) {
  // A link test's burst and its echoes are the tunnel's upkeep, not traffic: both ends stay at
  // the idle pace throughout, where data would make them busy at once for at least one busy
  // interval. Busy pace 1 s (an idle ping's answer has that long even on a loaded machine),
  // idle pace 5 s after 300 ms without data.
  PingTunables tunables(1000, 10000, 5000, 300);
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(20, 64);
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle() && b->link->PingsIdle(); }))
      << stats(*a) << stats(*b);
  std::atomic<bool> watching{true};
  std::atomic<bool> leftIdle{false};
  std::thread watcher([&] {
    while (watching) {
      if (!a->link->PingsIdle() || !b->link->PingsIdle()) leftIdle = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  a->sendUpkeep(kFrameTestRequest, 20, 1000);
  EXPECT_TRUE(b->waitFor([&] { return b->upkeep == 20; })) << stats(*b);
  b->sendUpkeep(kFrameTestReply, 20, 1000);
  EXPECT_TRUE(a->waitFor([&] { return a->upkeep == 20; })) << stats(*a);
  std::this_thread::sleep_for(500ms);
  watching = false;
  watcher.join();
  EXPECT_FALSE(leftIdle) << stats(*a) << stats(*b);
}

TEST_F(VirtualLinkNiceTest, TheIdlePingsOfBothEndsShareTheirWakeUps) {
  // At rest a loop thread wakes for its own ping and the answer, and for the peer's ping; an
  // answer that came needs no look one busy interval later, and the peer's ping takes this
  // end's next one along, so both ends ping in the same moments. Busy pace 1 s, idle pace
  // 1.5 s after 300 ms without data; the loop reads the idle pair.
  PingTunables tunables(1000, 10000, 1500, 300);
  Tunables::DecryptIdleMilli.Set(100);
  Tunables::DirectReceiveIdleMilli.Set(300);
  struct Restore {
    ~Restore() {
      Tunables::DecryptIdleMilli.Reset();
      Tunables::DirectReceiveIdleMilli.Reset();
    }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(20, 64);
  ASSERT_TRUE(PollFor([&] {
    return a->link->PingsIdle() && b->link->PingsIdle() && !a->link->DirectReceiving() &&
           !b->link->DirectReceiving();
  })) << stats(*a)
      << stats(*b);
  // Two idle intervals to fall into step.
  std::this_thread::sleep_for(4000ms);
  const auto isLoop = [](const std::string& name) { return name == "nice-loop"; };
  const auto before = orvane::test::sampleThreads();
  const uint64_t pongsA = a->link->Pongs();
  const uint64_t pongsB = b->link->Pongs();
  const uint64_t timerRuns = a->link->PingTimerRuns() + b->link->PingTimerRuns();
  std::this_thread::sleep_for(12000ms);
  const auto after = orvane::test::sampleThreads();
  // Each end still pings once per idle interval and hears every answer: eight each.
  EXPECT_GE(a->link->Pongs() - pongsA, 6u) << stats(*a);
  EXPECT_GE(b->link->Pongs() - pongsB, 6u) << stats(*b);
  EXPECT_LE(a->link->Pongs() - pongsA, 10u) << stats(*a);
  EXPECT_LE(b->link->Pongs() - pongsB, 10u) << stats(*b);
  EXPECT_TRUE(a->link->PingsIdle() && b->link->PingsIdle());
  // Eight rounds: the ping timer of one end fires once a round, and the other end's not at
  // all, where each end's fired for its ping and again for the look at its answer (some 24).
  EXPECT_LE(a->link->PingTimerRuns() + b->link->PingTimerRuns() - timerRuns, 16u)
      << a->link->PingTimerRuns() << " " << b->link->PingTimerRuns();
  // Some four wake-ups a round for both loop threads together; libnice's own keep-alives add
  // a few.
  EXPECT_LE(orvane::test::wakeupsBetween(before, after, isLoop), 48)
      << orvane::test::threadNames(after);
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
}

TEST_F(VirtualLinkNiceTest, AnIdleLinkWhoseConsentChecksAreLostStaysUpAndEndsWithThePeer) {
  // The idle pace (2.5 s) is longer than the time a kept pair waits for an answer (1 s), so
  // when the agents give up on consent the last answer is older than that: the peer
  // answered every ping, so each side keeps its pair and asks again at once.
  AgentConsentChecks checks(1);
  PingTunables tunables(200, 1000, 2500, 300);
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle() && b->link->PingsIdle(); }));
  {
    InputDrop drop(*nsB, kStunMatch);
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!(a->link->ConsentKept() && b->link->ConsentKept()) && a->link->IsUp() &&
           b->link->IsUp() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(a->link->ConsentKept()) << stats(*a);
    ASSERT_TRUE(b->link->ConsentKept()) << stats(*b);
    // Kept for many times the wait for an answer, with no data at all.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(a->link->IsUp());
    EXPECT_TRUE(b->link->IsUp());
    EXPECT_TRUE(a->link->ConsentKept());
    EXPECT_FALSE(a->link->PingsIdle()) << "a kept pair pings at the busy pace";
    EXPECT_EQ(a->Downs() + b->Downs(), 0);
  }
  // Nothing of B reaches A any more: A's kept pair goes down once its pings stay unanswered.
  InputDrop silence(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 20s)) << stats(*a);
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 5s) << "a kept pair waits about 1 s";
  EXPECT_EQ(a->Downs(), 1);
  EXPECT_FALSE(a->link->ConsentKept());
}

class AgentConsentTest : public VirtualLinkNiceTest,
                         public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AgentConsentTest, OnlyAnAgentToldToCheckConsentSendsChecksOnAnIdlePair) {
  // The agent's consent checks (a STUN request every few seconds) cost every idle link
  // wake-ups; by default the pings are the only check, and the agent sends no request once
  // the pair is up. The links stay up either way.
  AgentConsentChecks checks(GetParam());
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  // The connectivity checks' last answers and retransmissions are over.
  std::this_thread::sleep_for(1s);
  InputDrop count(*nsB, std::string("ip saddr ") + kAddressA + " " + kStunRequestMatch, "accept");
  std::this_thread::sleep_for(7s);  // more than one consent interval (about 5 s)
  if (GetParam() != 0) {
    EXPECT_GE(count.matched(), 1u) << count.rules();
  } else {
    EXPECT_EQ(count.matched(), 0u) << count.rules();
  }
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->Downs() + b->Downs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentConsentTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param ? "AgentChecks" : "PingsOnly");
                         });

TEST_F(VirtualLinkNiceTest, AnIdlePairWhosePeerFallsSilentGoesDownOnItsUnansweredPings) {
  // Without the agent's checks, an idle link (pings 1.5 s apart) whose peer no longer
  // answers goes down once its pings have stayed unanswered for the proof window (2 s): not
  // before, and within the idle gap and the window. The log says why.
  AgentConsentChecks checks(0);
  PingTunables tunables(200, 2000, 1500, 300);
  test::LogCapture log;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle(); })) << stats(*a);
  // Idle for a while: answered pings keep it up.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_EQ(a->Downs(), 0);
  // The drop takes effect somewhere inside the command that sets it, which a loaded machine
  // can make last a second: the window is measured from before the command (down no earlier)
  // and from after it (down no later).
  const auto beforeSilence = std::chrono::steady_clock::now();
  InputDrop silence(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 20s)) << stats(*a);
  const auto down = std::chrono::steady_clock::now();
  EXPECT_GE(down - beforeSilence, 2s) << "down before the window had passed";
  EXPECT_LT(down - silent, 8s) << "idle gap 1.5 s and window 2 s";
  EXPECT_EQ(a->Downs(), 1);
  EXPECT_FALSE(a->link->IsUp());
  // The silent pair is no longer used: the loop reads the component again.
  EXPECT_TRUE(PollFor([&] { return !a->link->DirectReceiving(); }));
  EXPECT_NE(log.All().find("no answer from the peer to its pings"), std::string::npos);
  // The links log from their threads until they are gone: before the capture goes.
  a.reset();
  b.reset();
}

class MixedConsentTest : public VirtualLinkNiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MixedConsentTest, APeerWhoseAgentChecksConsentLinksAndStaysUp) {
  // One side checks consent through its agent (the behaviour of earlier engines), the other
  // through pings only: the link comes up, and the checking side's agent never gives up,
  // since the other agent answers its checks; the other side's pings are echoed.
  const bool controllingChecks = GetParam();
  AgentConsentChecks checks(controllingChecks ? 1 : 0);
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(
      connect({}, [&] { Tunables::NiceConsentChecks.Set(controllingChecks ? 0 : 1); }));
  Side& checking = controllingChecks ? *a : *b;
  Side& pinging = controllingChecks ? *b : *a;
  // Longer than the checking agent takes to give up when its checks go unanswered (10 s).
  std::this_thread::sleep_for(12s);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->Downs() + b->Downs(), 0);
  EXPECT_EQ(checking.link->ConsentKeptPeriods(), 0u) << stats(checking);
  Json::Value state;
  checking.link->GetStats(state);
  EXPECT_EQ(state["NiceState"].asString(), "ready");
  EXPECT_GT(pinging.link->Pongs(), 0u);
  // Both pairs went idle long before: their loops read them, and the checks and their answers
  // that met the loops' own reading were left to the agents.
  EXPECT_TRUE(PollFor([&] { return a->link->LoopPairLeft() + b->link->LoopPairLeft() > 0; }));
  EXPECT_TRUE(PollFor([&] { return !a->link->DirectReceiving() && !b->link->DirectReceiving(); }))
      << stats(*a) << stats(*b);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  carryFrames(500, 64);
  // The first records of the traffic come to the loops, which read them themselves. A loop
  // that has just left a consent check to its agent lets the agent read until it watches
  // again, and the agent's first records hand the pair to the receive thread: so a side that
  // met a check at the traffic's start may have read none itself, but not both sides.
  EXPECT_GT(a->link->LoopPairTaken() + b->link->LoopPairTaken(), 0u) << stats(*a) << stats(*b);
}

INSTANTIATE_TEST_SUITE_P(Roles, MixedConsentTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ControllingChecks"
                                                         : "ControlledChecks");
                         });

TEST_F(VirtualLinkNiceTest, ALinkWhoseDatagramsNoLongerArriveGoesDownDespiteWhatItReceives) {
  // Nothing of A's reaches B any more, while B's frames, pings and checks still reach A: A
  // hears its peer all the time, but nothing proves that its own datagrams arrive, so its
  // link must not keep sending to that address: it goes down once its pings are unanswered for
  // ConsentProofMilli (the short window of a busy link does not apply: its peer is heard). B
  // hears nothing and goes down as well. B would go down within the short window of a busy
  // link, and its frames stop with it: that window is off here, so that A hears B throughout.
  Tunables::ConsentBusyProofMilli.Set(0);
  struct Restore {
    ~Restore() { Tunables::ConsentBusyProofMilli.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  InputDrop drop(*nsB, std::string("ip saddr ") + kAddressA + " meta l4proto udp");
  uint32_t next = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    b->send(1, *a, 64, next++);
    if (a->waitFor([&] { return a->downCount > 0; }, 100ms)) break;
  }
  {
    std::lock_guard<std::mutex> lock(a->mutex);
    EXPECT_EQ(a->downCount, 1);  // under the lock taken above
    EXPECT_GT(a->nextSeq, 50u) << "B's frames kept arriving at A";
  }
  EXPECT_FALSE(a->link->IsUp());
  EXPECT_FALSE(a->link->ConsentKept());
  EXPECT_TRUE(b->waitFor([&] { return b->downCount > 0; }, 30s)) << stats(*b);
  EXPECT_FALSE(b->link->ConsentKept());
}

// Sends a frame from `from` to `to` every 10 ms, without waiting for the receiver (some are
// dropped on purpose), until `done` holds or `limit` has passed.
template <typename Done>
bool StreamUntil(Side& from, Side& to, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (uint32_t seq = 0; !done(); ++seq) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TapFrame frame;
    testsupport::BuildSequencedFrame(frame, kPayload, seq, to.direction);
    from.link->Transmit(frame);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(VirtualLinkNiceTest, ABusyLinkThatHearsNothingAtAllGoesDownSoonUnlessThePeerIsBackFirst) {
  // Both ways blocked for a second while A sends, as when the peer is held back: both links
  // stay up and carry again. Then nothing of B's reaches A any more while A sends, as when B's
  // process died: A goes down within the short window of a busy link (ConsentBusyProofMilli),
  // well before the ConsentProofMilli that a peer which is heard gets (above).
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto never = [] { return false; };
  const auto frames = [](Side& side) {
    std::lock_guard<std::mutex> lock(side.mutex);
    return side.nextSeq + side.corrupt;  // the stream's order is not kept here
  };
  StreamUntil(*a, *b, 2s, never);
  {
    InputDrop dropA(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
    InputDrop dropB(*nsB, std::string("ip saddr ") + kAddressA + " meta l4proto udp");
    StreamUntil(*a, *b, 1s, never);
  }
  const uint64_t pongsA = a->link->Pongs();
  const uint64_t pongsB = b->link->Pongs();
  const uint32_t framesB = frames(*b);
  // Each side heard an answer to its pings again: the silence is over for both.
  EXPECT_TRUE(StreamUntil(*a, *b, 20s,
                          [&] {
                            return a->link->Pongs() > pongsA && b->link->Pongs() > pongsB &&
                                   frames(*b) > framesB;
                          }))
      << stats(*a) << stats(*b);
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);

  InputDrop dropA(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(StreamUntil(*a, *b, 30s, [&] { return a->Downs() > 0; })) << stats(*a);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::cout << "[ figures ] A heard nothing while it sent: down after " << seconds << " s\n";
  EXPECT_GE(seconds, Tunables::ConsentBusyProofMilli.Get() / 1000.0 - 0.5);
  EXPECT_LT(seconds, Tunables::ConsentProofMilli.Get() / 1000.0 - 1.0)
      << "not the short window: " << stats(*a);
  EXPECT_EQ(a->Downs(), 1);
  EXPECT_FALSE(a->link->IsUp());
}

TEST_F(VirtualLinkNiceTest, ALinkThatLosesThePingAnswersButHearsThePeersDataDoesNotSeekThePeer) {
  // As under a flood that overruns A's decryption: the answers to A's pings (and B's own
  // pings, records of one byte) are lost on their way to A while B's frames keep arriving.
  // Those frames are the peer's, authenticated by the session, from the pair's address: the
  // peer has not moved, and A neither looks for it elsewhere nor hands its receive thread
  // back to the loop. Then nothing at all of B's reaches A while A sends: A looks for B. The
  // receive thread reads throughout, although B's frames come at a ping's pace only.
  Tunables::DirectReceiveIdleMilli.Set(0);
  struct Restore {
    ~Restore() { Tunables::DirectReceiveIdleMilli.Reset(); }
  } restore;
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto frames = [](Side& side) {
    std::lock_guard<std::mutex> lock(side.mutex);
    return side.nextSeq + side.corrupt;  // the stream's order is not kept here
  };
  ASSERT_TRUE(StreamUntil(*b, *a, 10s, [&] { return a->link->DirectReceiving(); })) << stats(*a);
  const uint64_t seeks = a->link->PeerSeeks();
  std::atomic<bool> watching{true};
  std::atomic<bool> handedBack{false};
  std::thread watcher([&] {
    while (watching) {
      if (!a->link->DirectReceiving()) handedBack = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  uint64_t pongs = 0;
  uint32_t arrived = 0;
  {
    const std::string oneByteRecord =
        "udp length " + std::to_string(8 + skiffendtls::DtlsRecordCipher::kOverhead + 1);
    InputDrop drop(*nsA, std::string("ip saddr ") + kAddressB + " " + oneByteRecord);
    pongs = a->link->Pongs();
    arrived = frames(*a);
    // Four busy ping intervals, well within the window in which unanswered pings end a link.
    StreamUntil(*b, *a, 4s, [] { return false; });
    EXPECT_GT(drop.matched(), 0u) << "no answer to a ping was dropped";
  }
  watching = false;
  watcher.join();
  EXPECT_LE(a->link->Pongs(), pongs + 1) << "answers got through";
  EXPECT_GT(frames(*a), arrived + 100) << "B's frames kept arriving";
  EXPECT_EQ(a->link->PeerSeeks(), seeks) << stats(*a);
  EXPECT_FALSE(handedBack) << "the receive thread was handed back to the loop";
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);

  const uint64_t seeksBeforeSilence = a->link->PeerSeeks();
  InputDrop silence(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(StreamUntil(*a, *b, 10s, [&] { return a->link->PeerSeeks() > seeksBeforeSilence; }))
      << stats(*a);
  std::cout << "[ figures ] A heard nothing while it sent: looked for B after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()
            << " s\n";
}

// Log lines of the links go to `ring` too while one of these is alive.
struct LogRing {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
  // The links' lines about consent and their peer are at debug.
  LogRing() : previousLevel(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(ring);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogRing() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    spdlog::default_logger()->set_level(previousLevel);
  }
  spdlog::level::level_enum previousLevel;
  std::string text() const {
    std::string log;
    for (const auto& line : ring->last_formatted()) log += line;
    return log;
  }
};

// coturn on a second address of A's end, and two RELAY sides that only relay through it.
void VirtualLinkNiceTest::makeRelaySides() {
  nsA->check(
      {NetNs::ipTool(), "addr", "add", std::string(kNiceTurnAddress) + "/24", "dev", "h5va"});
  testsupport::Coturn::Options options;
  options.listenAddress = kNiceTurnAddress;
  options.netns = nsA.get();
  coturn = std::make_unique<testsupport::Coturn>(options);
  makeSides("RELAY");
  for (Side* side : {a.get(), b.get()}) {
    TurnDescriptor turn;
    turn.address = coturn->address();
    turn.user = options.user;
    turn.password = options.password;
    turn.transport = "udp";
    side->descriptor->turnServers.push_back(turn);
    side->descriptor->turnOnly = true;
  }
}

TEST_F(VirtualLinkNiceTest, RelayLinksGoThroughCoturnAndAreNotDirect) {
  // Every log line of the links goes here too, to check that no credential shows.
  LogRing logs;
  makeRelaySides();
  const testsupport::Coturn::Options options = coturn->options();
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_FALSE(a->direct);
  EXPECT_FALSE(b->direct);
  EXPECT_EQ(a->upAddress, kNiceTurnAddress) << "the relay's address is reported";
  EXPECT_TRUE(a->link->IsRelayed());
  EXPECT_TRUE(b->link->IsRelayed());
  EXPECT_FALSE(a->link->DirectReceiving()) << "a relayed pair is read through the agent's loop";
  Json::Value statsA;
  a->link->GetStats(statsA);
  EXPECT_EQ(statsA["candidateType"].asString(), "relay");
  EXPECT_EQ(statsA["ip"].asString(), kNiceTurnAddress);
  EXPECT_FALSE(statsA.isMember("sameVlan"));
  EXPECT_EQ(a->allCandidates.find("typ host"), std::string::npos) << "force-relay offers no host";
  // A relay drops bursts that overrun its sockets: a smaller window keeps the test exact.
  carryFrames(1000, 8);
  // A relayed pair is pinged as well (its TURN server may lose the allocation).
  EXPECT_TRUE(PollFor([&] { return a->link->Pongs() > 0 && b->link->Pongs() > 0; }));

  disconnectWithin2s(*a);
  disconnectWithin2s(*b);

  // Neither the TURN password nor an ICE password may appear in the log.
  const std::string log = logs.text();
  EXPECT_EQ(log.find(options.password), std::string::npos) << "TURN password logged";
  const std::string sdp = a->localSdp;
  const auto pwd = sdp.find("a=ice-pwd:");
  ASSERT_NE(pwd, std::string::npos);
  const std::string icePassword = sdp.substr(pwd + 10, sdp.find_first_of("\r\n", pwd) - pwd - 10);
  ASSERT_FALSE(icePassword.empty());
  EXPECT_EQ(log.find(icePassword), std::string::npos) << "ICE password logged";
}

TEST_F(VirtualLinkNiceTest, AnIdleRelayedLinkWakesItsLoopOnlyForItsPingsAndStaysUp) {
  // At rest a relayed pair's loop wakes for the pings inside the session (idle pace 4 s here)
  // and their answers, and for libnice's own keep-alives; the agent sends no consent checks
  // of its own, which through a relay cost each end a request, its answer and retransmission
  // ticks every few seconds. The pings keep the link up and the relay open.
  PingTunables tunables(1000, 10000, 4000, 300);
  makeRelaySides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(20, 64);
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle() && b->link->PingsIdle(); }))
      << stats(*a) << stats(*b);
  // The connectivity checks' last answers and retransmissions are over.
  std::this_thread::sleep_for(2s);
  const auto isLoop = [](const std::string& name) { return name == "nice-loop"; };
  const auto before = orvane::test::sampleThreads();
  const uint64_t pongsA = a->link->Pongs();
  const uint64_t pongsB = b->link->Pongs();
  std::this_thread::sleep_for(16s);
  const auto after = orvane::test::sampleThreads();
  const long wakeups = orvane::test::wakeupsBetween(before, after, isLoop);
  std::cout << "[ figures ] relayed pair at rest: " << wakeups
            << " wake-ups of the loop threads in 16 s\n";
  // Four idle rounds, each end's ping answered.
  EXPECT_GE(a->link->Pongs() - pongsA, 2u) << stats(*a);
  EXPECT_GE(b->link->Pongs() - pongsB, 2u) << stats(*b);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_TRUE(b->link->IsUp());
  EXPECT_EQ(a->Downs() + b->Downs(), 0) << stats(*a) << stats(*b);
  // Some four wake-ups a round for both loop threads together, and the keep-alives: about 20.
  // The agents' consent checks alone added some 60 in this time.
  EXPECT_LE(wakeups, 40) << orvane::test::threadNames(after);
  // Still carries, through the relay.
  carryFrames(200, 8, 20);
}

TEST_F(VirtualLinkNiceTest, AnIdleRelayedLinkOutlivesTheRelaysPermissionLifetime) {
  // The relay forwards a peer's datagrams only under a permission, which lasts five minutes;
  // libnice drops its own every four and asks again at its next send through the relay. An
  // idle relayed pair sends only its pings (and libnice's keep-alives), which must keep the
  // permissions of both ends alive. Long: run with ORVANE_TEST_RELAY_IDLE_SECONDS=330.
  const char* text = std::getenv("ORVANE_TEST_RELAY_IDLE_SECONDS");
  const int idleSeconds = text != nullptr ? std::atoi(text) : 0;
  if (idleSeconds <= 0) {
    GTEST_SKIP() << "idles for minutes: set ORVANE_TEST_RELAY_IDLE_SECONDS (330 passes the "
                    "relay's five-minute permission lifetime)";
  }
  makeRelaySides();
  ASSERT_NO_FATAL_FAILURE(connect());
  carryFrames(20, 8);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(idleSeconds);
  while (std::chrono::steady_clock::now() < end && a->link->IsUp() && b->link->IsUp()) {
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(a->link->PingsIdle()) << stats(*a);
  EXPECT_TRUE(a->link->IsUp()) << stats(*a);
  EXPECT_TRUE(b->link->IsUp()) << stats(*b);
  EXPECT_EQ(a->Downs() + b->Downs(), 0);
  carryFrames(200, 8, 20);
}

TEST_F(VirtualLinkNiceTest, AnIdleRelayedLinkWhosePeerFallsSilentGoesDownOnItsUnansweredPings) {
  // Nothing of the relay reaches B any more: A's pings are neither answered nor echoed. An
  // idle relayed link (pings 1.5 s apart) goes down once they have stayed unanswered for the
  // proof window (2 s), not after the agent's consent time-out of some 30 s.
  PingTunables tunables(200, 2000, 1500, 300);
  test::LogCapture log;
  makeRelaySides();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(PollFor([&] { return a->link->PingsIdle(); })) << stats(*a);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(a->link->IsUp());
  EXPECT_EQ(a->Downs(), 0);
  InputDrop silence(*nsB, std::string("ip saddr ") + kNiceTurnAddress + " meta l4proto udp");
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->waitFor([&] { return a->downCount > 0; }, 40s)) << stats(*a);
  const auto took = std::chrono::steady_clock::now() - silent;
  EXPECT_GE(took, 2s) << "down before the window had passed";
  EXPECT_LT(took, 12s) << "idle gap 1.5 s and window 2 s";
  EXPECT_EQ(a->Downs(), 1);
  EXPECT_FALSE(a->link->IsUp());
  EXPECT_NE(log.All().find("Nice-RELAY no answer from the peer to its pings"), std::string::npos);
  // The links log from their threads until they are gone: before the capture goes.
  a.reset();
  b.reset();
}

// A busy link that hears nothing asks the peer's host whether the pair's port is still open.
// A "port unreachable" that B's host sends while B still runs (forged here by a rule at B that
// refuses the probes) does not end the link once B is heard again. When B's link is gone (its
// socket closed, its last words dropped), A's link goes down soon after B's host refuses the
// probes, well before the short window of a busy link. B's host answers every datagram (no
// ICMP rate limit), so that the probes are never outrun by A's own datagrams.
TEST_F(VirtualLinkNiceTest, APeerWhosePortIsClosedIsLeftSoonButOneStillHeardIsKept) {
  Tunables::ConsentBusyProofMilli.Set(8000);
  Tunables::ConsentRefusedProofMilli.Set(4000);
  struct Restore {
    ~Restore() {
      Tunables::ConsentBusyProofMilli.Reset();
      Tunables::ConsentRefusedProofMilli.Reset();
    }
  } restore;
  LogRing log;
  const auto logged = [&](const std::string& text) {
    return log.text().find(text) != std::string::npos;
  };
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto never = [] { return false; };
  StreamUntil(*a, *b, 2s, never);
  nsB->check({"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0"});
  const std::string nft = "/usr/sbin/nft";
  nsB->check({nft, "add table inet h5refuse"});
  nsB->check({nft, "add chain inet h5refuse in { type filter hook input priority 0; }"});
  nsB->check({nft, std::string("add rule inet h5refuse in ip saddr ") + kAddressA +
                       " udp length 8 reject with icmp type port-unreachable"});
  {
    // Nothing of B's reaches A until A's probe is refused.
    InputDrop dropA(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
    EXPECT_TRUE(StreamUntil(*a, *b, 20s, [&] { return logged("says that its port is closed"); }))
        << stats(*a);
  }
  EXPECT_TRUE(StreamUntil(*a, *b, 20s, [&] { return logged("but the peer is heard: link kept"); }))
      << stats(*a);
  EXPECT_EQ(a->Downs(), 0) << stats(*a);
  EXPECT_TRUE(a->link->IsUp());
  nsB->check({nft, "delete table inet h5refuse"});

  // B's link ends while its datagrams no longer reach A (so A is not told): its port closes.
  Tunables::ConsentRefusedProofMilli.Reset();
  InputDrop dropA(*nsA, std::string("ip saddr ") + kAddressB + " meta l4proto udp");
  b->link->Disconnect();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(StreamUntil(*a, *b, 30s, [&] { return a->Downs() > 0; })) << stats(*a);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::cout << "[ figures ] B's port closed while A sent: A down after " << seconds << " s\n";
  EXPECT_TRUE(logged("the peer's port is closed and nothing came from the peer")) << stats(*a);
  EXPECT_LT(seconds, Tunables::ConsentBusyProofMilli.Get() / 1000.0) << stats(*a);
  EXPECT_EQ(a->Downs(), 1);
}

TEST_F(VirtualLinkNiceTest, ARelayedLinkWhoseTurnServerRestartsGoesDownOnTheShortWindow) {
  // The TURN server restarts and has lost the allocations: it relays nothing any more, and
  // neither side hears the other. Carrying data, A goes down within the short window of a busy
  // link, long before its agent's consent checks would give up, so that a new link (with a new
  // allocation) takes the traffic soon.
  LogRing logs;
  makeRelaySides();
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto never = [] { return false; };
  StreamUntil(*a, *b, 1s, never);
  const testsupport::Coturn::Options options = coturn->options();
  coturn.reset();
  coturn = std::make_unique<testsupport::Coturn>(options);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(StreamUntil(*a, *b, 30s, [&] { return a->Downs() > 0; })) << stats(*a);
  std::cout << "[ figures ] relayed link down "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count()
            << " s after its TURN server listened again\n";
  EXPECT_NE(logs.text().find("Nice-RELAY carries data and nothing came from the peer"),
            std::string::npos)
      << "not the short window";
  EXPECT_EQ(a->Downs(), 1);
}

TEST_F(VirtualLinkNiceTest, ExcludedAddressesCompareWholeAddresses) {
  // 10.77.0.1 is excluded; 10.77.0.12 contains it as text but is another address.
  nsA->check({NetNs::ipTool(), "addr", "add", "10.77.0.12/24", "dev", "h5va"});
  makeSides("P2P");
  a->create();
  nsA->runOnThread([&] { a->link->Initialize(true, {kAddressA}); });
  ASSERT_TRUE(a->waitFor([&] { return a->gathered; }));
  EXPECT_NE(a->allCandidates.find(" 10.77.0.12 "), std::string::npos) << a->allCandidates;
  EXPECT_EQ(a->allCandidates.find(" 10.77.0.1 "), std::string::npos) << a->allCandidates;
}

TEST_F(VirtualLinkNiceTest, AnExcludedAddressSendsNoConnectivityChecks) {
  // a's excluded address stands for its tunnel's: no check may leave from it, since in the
  // service such a check would go into the tunnel itself.
  nsA->check({NetNs::ipTool(), "addr", "add", "10.77.0.12/24", "dev", "h5va"});
  nsA->check({"/usr/sbin/nft", "add table ip h5ex"});
  nsA->check({"/usr/sbin/nft",
              "add chain ip h5ex out { type filter hook output priority 0; policy accept; }"});
  nsA->check({"/usr/sbin/nft", "add rule ip h5ex out ip saddr 10.77.0.1 meta l4proto udp counter"});
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect({kAddressA}));
  carryFrames(100, 16);
  const std::string rules = nsA->check({"/usr/sbin/nft", "list table ip h5ex"});
  EXPECT_NE(rules.find("packets 0 "), std::string::npos) << rules;
}

TEST_F(VirtualLinkNiceTest, GatheringWithoutAnyCandidateTakesTheLinkDown) {
  makeSides("P2P");
  a->create();
  nsA->runOnThread([&] { a->link->Initialize(true, {kAddressA}); });
  ASSERT_TRUE(a->waitFor([&] { return a->downCount > 0 || a->gathered; }));
  EXPECT_EQ(a->Downs(), 1) << "no candidate: link down although it never came up";
  EXPECT_FALSE(a->link->IsConnecting());
  EXPECT_TRUE(a->link->IsGatheringDone());
}

class LostNonceTest : public VirtualLinkNiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostNonceTest, OneLostNonceStillConnects) {
  // The first 128-byte datagram (UDP length 136) that one side sends is lost on the wire.
  NetNs& lossy = GetParam() ? *nsA : *nsB;
  lossy.check({"/usr/sbin/nft", "add table ip h5loss"});
  lossy.check({"/usr/sbin/nft",
               "add chain ip h5loss out { type filter hook output priority 0; policy accept; }"});
  lossy.check(
      {"/usr/sbin/nft",
       "add rule ip h5loss out udp length 136 limit rate 1/hour burst 1 packets counter drop"});
  makeSides("P2P");
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string rules = lossy.check({"/usr/sbin/nft", "list table ip h5loss"});
  EXPECT_NE(rules.find("packets 1 "), std::string::npos) << "no nonce was dropped:\n" << rules;
  carryFrames(100, 16);
}

INSTANTIATE_TEST_SUITE_P(Sides, LostNonceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ControllingNonceLost"
                                                         : "ControlledNonceLost");
                         });

TEST_F(VirtualLinkNiceTest, SameSubnetUsesTheOnLinkPrefixOfUsableInterfaces) {
  // An interface that is left down: one end of a veth pair kept inside the namespace.
  nsA->check({NetNs::ipTool(), "link", "add", "h5d1", "type", "veth", "peer", "name", "h5d2"});
  nsA->check({NetNs::ipTool(), "addr", "add", "10.88.0.1/24", "dev", "h5d1"});
  const auto v4 = [](const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  };
  struct Case {
    const char* local;
    const char* remote;
    bool same;
  } cases[] = {
      {kAddressA, "10.77.0.200", true},  {kAddressA, "10.77.1.1", false},
      {"10.9.9.9", "10.9.9.10", false},   // not an address of this host
      {"10.88.0.1", "10.88.0.2", false},  // interface down
      {"127.0.0.1", "127.0.0.2", false},  // loopback
  };
  nsA->runOnThread([&] {
    for (const Case& c : cases) {
      const sockaddr_in local = v4(c.local);
      const sockaddr_in remote = v4(c.remote);
      EXPECT_EQ(VirtualLink::SameSubnet(reinterpret_cast<const sockaddr&>(local),
                                        reinterpret_cast<const sockaddr&>(remote)),
                c.same)
          << c.local << " / " << c.remote;
    }
  });
}

TEST_F(VirtualLinkNiceTest, UnknownHostResolvesToNothing) {
  nsA->runOnThread(
      [] { EXPECT_EQ(VirtualLink::GetIpByHostname("no-such-host.invalid"), nullptr); });
}

struct ConfigCase {
  const char* label;
  std::vector<std::string> stun;
  TurnDescriptor turn;  // used when its address is not empty
  const char* message;  // expected in what()
  bool connectingAfter;
};

class ConfigErrorTest : public VirtualLinkNiceTest,
                        public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigErrorTest, InitializeRefusesBadServerEntries) {
  const ConfigCase& c = GetParam();
  makeSides("RELAY");
  a->descriptor->stunServers = c.stun;
  if (!c.turn.address.empty()) a->descriptor->turnServers.push_back(c.turn);
  a->create();
  std::string what;
  bool sys = false;
  nsA->runOnThread([&] {
    try {
      a->link->Initialize(true, {});
    } catch (const SysException& e) {
      sys = true;
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    }
  });
  ASSERT_FALSE(what.empty()) << "Initialize accepted it";
  EXPECT_TRUE(sys) << what;
  EXPECT_NE(what.find(std::string("\nRELAY ") + c.message), std::string::npos) << what;
  EXPECT_EQ(a->link->IsConnecting(), c.connectingAfter);
}

TurnDescriptor Turn(const std::string& address, const std::string& transport) {
  TurnDescriptor t;
  t.address = address;
  t.transport = transport;
  t.user = "u";
  t.password = "p";
  return t;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigErrorTest,
                         ::testing::Values(ConfigCase{"turn address without port",
                                                      {},
                                                      Turn("turnhost", "udp"),
                                                      "invalid turn port turnhost",
                                                      false},
                                           ConfigCase{"upper-case transport",
                                                      {},
                                                      Turn("10.77.0.9:3478", "UDP"),
                                                      "invalid turn transport UDP",
                                                      true},
                                           ConfigCase{"turn port out of range",
                                                      {},
                                                      Turn("10.77.0.9:70000", "udp"),
                                                      "invalid turn port 10.77.0.9:70000",
                                                      false},
                                           ConfigCase{
                                               "unknown stun host",
                                               {"no-such-host.invalid:3478"},
                                               TurnDescriptor{},
                                               "cannot resolve the name no-such-host.invalid:3478",
                                               false}),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           std::string name = info.param.label;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(VirtualLinkNiceTest, BadRemoteInputIsRefusedOrSkipped) {
  makeSides("P2P");
  a->create();
  nsA->runOnThread([&] { a->link->Initialize(true, {}); });
  try {
    a->link->AddRemoteCandidates("not json");
    ADD_FAILURE() << "no exception";
  } catch (const SysException& e) {
    EXPECT_NE(std::string(e.what()).find("\nP2P the peer's candidate list is not JSON\n"),
              std::string::npos)
        << e.what();
  }
  for (const char* text : {R"({"Candidates": []})", "{}", R"({"Candidates": 5})",
                           R"({"Candidates": [{"candidate": "garbage"}, 7, {"candidate": 3}]})"}) {
    EXPECT_NO_THROW(a->link->AddRemoteCandidates(text)) << text;
  }
  Json::Value stats;
  a->link->GetStats(stats);
  EXPECT_EQ(stats.getMemberNames(),
            (std::vector<std::string>{"DTLSState", "NiceState", "bytesReceived", "bytesSent"}))
      << stats.toStyledString();
  // Text that is no session description carries no fingerprint to pin.
  a->peer->fingerprint = "this is no session description";
  EXPECT_NO_THROW(a->link->SetupRemoteICE());
  EXPECT_EQ(a->link->Channel().PeerFingerprint(), "");
}

}  // namespace
}  // namespace skiffen

namespace skiffen {
namespace {

// Segmentation-offload sends of A reach B's socket whole when B's pair takes receive offload
// (tunable DirectReceiveGro): B cuts each read into its records. Every frame must arrive
// once, intact and in order, whatever the run of sizes; without the offload no read is
// joined.
class ReceiveOffloadTest : public VirtualLinkNiceTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiveOffloadTest, SegmentedBurstsArriveOnceAndInOrder) {
  const bool offload = GetParam();
  Tunables::DirectReceiveGro.Set(offload ? 1 : 0);
  struct Restore {
    ~Restore() { Tunables::DirectReceiveGro.Reset(); }
  } restore;
  makeSides("P2P");
  // Long runs of full frames (each send of up to 60000 bytes, near the largest read), runs
  // that end shorter, and single small frames between them.
  static const std::vector<uint32_t> kSizes = {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200,
                                               1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200,
                                               1200, 1200, 1200, 1200, 1200, 1200, 1200, 900,
                                               40,   1400, 1400, 1400, 1400, 1400, 200,  60};
  const auto lengthOf = [](uint32_t seq) { return kSizes[seq % kSizes.size()]; };
  b->lengthOf = lengthOf;
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(PollFor([&] { return b->link->DirectReceiving(); }));
  EXPECT_EQ(b->link->ReceivePath().ReceiveOffloadOn(), offload);
  const NiceReceivePath& path = b->link->ReceivePath();
  // The handshake's datagrams may hold several records each: count from here.
  const uint64_t readsBefore = path.CoalescedReads();

  constexpr uint32_t kFrames = 20000;
  constexpr uint32_t kBatch = 64;
  // A few batches in flight: far below the receive buffer, so that no datagram is lost.
  SendInBatches(*a, *b, kFrames, kBatch, 4);
  EXPECT_TRUE(b->waitFor([&] { return b->nextSeq == kFrames || b->corrupt > 0; }, 30s));
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    EXPECT_EQ(b->nextSeq, kFrames) << "frames received once, in order and intact";
    EXPECT_EQ(b->corrupt, 0u) << b->firstProblem;
  }
  EXPECT_GT(a->link->SegmentedDatagrams(), kFrames / 2);
  EXPECT_EQ(path.SplitFaults(), 0u);
  EXPECT_EQ(path.StunInReads(), 0u) << "the agent's STUN is never joined to a segmented send";
  if (offload) {
    EXPECT_GT(path.CoalescedReads() - readsBefore, kFrames / kBatch / 2);
    EXPECT_GT(path.CoalescedRecords(), kFrames / 2);
  } else {
    EXPECT_EQ(path.CoalescedReads(), readsBefore);
  }
  // Stopping hands the sockets back to the loop with the offload switched off.
  disconnectWithin2s(*b);
  EXPECT_FALSE(b->link->ReceivePath().ReceiveOffloadOn());
  disconnectWithin2s(*a);
  expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Offload, ReceiveOffloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
}  // namespace skiffen
