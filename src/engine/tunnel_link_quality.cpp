// TunnelLinkQuality: the link-test cycle. One thread per tunnel tests every bundle each
// TestIntervalMilli, or at once when one of its links comes up: echo frames on each connected
// link choose the active link and find dead ones, and with two or more connected links a
// TCP socket test per link, through the peer's echo server, chooses the reliable link.
#include "engine/tunnel_link_quality.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "engine/engine_log.h"
#include "engine/links/socket_link_tester.h"
#include "engine/process_memory.h"
#include "engine/tunnel.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {
namespace {

// How often the thread looks for the tunnel's address before the echo server runs, and how
// long it waits before trying again after the server could not be made.
constexpr int64_t kEchoPollMs = 100;
constexpr int64_t kEchoRetryMs = 5000;
// Added to the time a peer's link tests may take, for clocks and queues on the way.
constexpr int64_t kAnnouncedSlackMs = 10000;

// Waits up to `ms` for `done`. Every change that ends a wait (a trigger, the last echo, a
// socket test's report, the stop) is signalled under testMutex, so the thread sleeps through an
// idle interval without waking. True when `done` holds.
template <typename Done>
bool WaitForTestEvent(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms,
                      Done done) {
  return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
}

}  // namespace

TunnelLinkQuality::TestThread::TestThread(TunnelLinkQuality* q) : quality(q) {
  thread = std::thread([q] { q->RunLinkTests(); });
}

TunnelLinkQuality::TestThread::~TestThread() { quality->StopLinkTests(); }

TunnelLinkQuality::TunnelLinkQuality(const TunnelParts& parts) : tunnel(parts) {}

TunnelLinkQuality::~TunnelLinkQuality() { Stop(); }

void TunnelLinkQuality::Stop() {
  StopLinkTests();
  pmtuWorker.Stop();
}

void TunnelLinkQuality::RequestTests() {
  // Under the mutex, so that the link-test thread cannot miss it between its look at the
  // flag and its wait.
  std::lock_guard<std::mutex> lock(testMutex);
  testRequested = true;
  testWake.notify_all();
}

void TunnelLinkQuality::NoteTestReply(const V2LANLink& bundle) {
  if (echoBundle.load() != &bundle) return;
  if (echoesBack.fetch_add(1) + 1 != echoesSent.load()) return;
  // The last echo: under the mutex, so that the thread cannot miss the wake-up between its
  // look at the count and its wait.
  std::lock_guard<std::mutex> lock(testMutex);
  testWake.notify_all();
}

void TunnelLinkQuality::StopLinkTests() {
  {
    // Under the mutex, so that the thread cannot miss the wake-up between its look at the
    // flag and its wait.
    std::lock_guard<std::mutex> lock(testMutex);
    testStop = true;
    testWake.notify_all();
    socketTestDone.notify_all();
  }
  if (testThread.thread.joinable() && testThread.thread.get_id() != std::this_thread::get_id()) {
    testThread.thread.join();
  }
  if (echoServer) {
    echoServer->Stop();
    echoServer.reset();
    echoServerUp = false;
  }
}

namespace {

// A peer's IPv4 overlay address in network byte order; 0 when it has none.
uint32_t EchoPeerAddress(const V2LANLink& bundle) {
  in_addr address{};
  const std::string& text = bundle.Peer().vip4;
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return address.s_addr;
}

}  // namespace

bool TunnelLinkQuality::IsEchoServerConnection(const PacketFlow& flow,
                                               const V2LANLink& bundle) const {
  if (!echoServerUp.load() || !OwnAddressTcp(flow)) return false;
  if (flow.key.localPort != Tunables::LinkTestPort.Get()) return false;
  // The peer's source as it sent it.
  const uint32_t peer = EchoPeerAddress(bundle);
  return peer != 0 && flow.key.remoteIpv4 == peer && ExpectsTestFrom(peer);
}

bool TunnelLinkQuality::NoteTestAnnounced(const V2LANLink& bundle) {
  // One whole cycle of a peer's echo test: every kind's throughput and latency messages (at
  // least kMinCycleFrames, should the peer's settings differ); cycles come no closer than the
  // cycle spacing or the wait for their echoes, whichever is less.
  const uint64_t cycleFrames =
      static_cast<uint64_t>(kLinkKinds) *
      (Tunables::TestNumMessagesThroughput.Get() + Tunables::TestNumMessagesLatency.Get());
  const TestAnnouncementRate::Limits limits{
      std::max<uint64_t>(cycleFrames, TestAnnouncementRate::kMinCycleFrames),
      static_cast<int64_t>(
          std::min(Tunables::TestIntervalMilli.Get(), Tunables::TestWaitTime.Get())),
      3};
  if (!announcementRate.Admit(bundle.LinkId(), limits, core::steadyMs())) {
    if (const auto held = announcementLog.pass("refused")) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::NoteTestAnnounced",
                  "link {}: link-test frames past what its tests need refused ({} since the "
                  "last report, {} in all)",
                  bundle.LinkId(), *held + 1, announcementRate.Refused());
    }
    return false;
  }
  const uint32_t peer = EchoPeerAddress(bundle);
  if (peer == 0) return true;
  // The peer's socket tests follow its echo test: after at most TestWaitTime, one per link
  // kind, each at most LinkTestWaitTime.
  const int64_t window = static_cast<int64_t>(Tunables::TestWaitTime.Get()) +
                         3 * static_cast<int64_t>(Tunables::LinkTestWaitTime.Get()) +
                         kAnnouncedSlackMs;
  const int64_t now = core::steadyMs();
  std::lock_guard<std::mutex> lock(announcedMutex);
  for (auto it = announced.begin(); it != announced.end();) {
    it = it->second <= now ? announced.erase(it) : std::next(it);
  }
  announced[peer] = now + window;
  return true;
}

bool TunnelLinkQuality::ExpectsTestFrom(uint32_t address) const {
  std::lock_guard<std::mutex> lock(announcedMutex);
  const auto it = announced.find(address);
  return it != announced.end() && it->second > core::steadyMs();
}

void TunnelLinkQuality::EnsureEchoServer() {
  const uint32_t own = tunnel.ownIp4.load();
  if (echoServer || own == 0 || core::steadyMs() < echoRetryAtMs) return;
  try {
    SocketTestServer::Limits limits;
    // No socket test lasts longer than its wait.
    limits.mostAgeMs = static_cast<int64_t>(Tunables::LinkTestWaitTime.Get()) + kAnnouncedSlackMs;
    echoServer = std::make_unique<SocketTestServer>(
        ipv4ToString(own), Tunables::LinkTestPort,
        [this](uint32_t address) { return ExpectsTestFrom(address); }, limits);
    echoServerUp = true;
  } catch (const std::exception& e) {
    echoRetryAtMs = core::steadyMs() + kEchoRetryMs;
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelLinkQuality::EnsureEchoServer",
                "link-test echo server not started: {}", ReasonText(e));
  }
}

void TunnelLinkQuality::RunLinkTests() {
  core::nameThisThread("link-tests");
  std::unique_lock<std::mutex> lock(testMutex);
  int64_t lastCycle = core::steadyMs();
  while (!TestsStopping()) {
    EnsureEchoServer();
    // Read at each turn, so that a new interval applies from the next wait on.
    const int64_t nextCycle = lastCycle + Tunables::TestIntervalMilli.Get();
    if (!testRequested.load()) {
      int64_t until = nextCycle;
      // Until the echo server runs, look again soon: the address comes with Configure.
      if (!echoServer) until = std::min(until, core::steadyMs() + kEchoPollMs);
      WaitForTestEvent(testWake, lock, std::max<int64_t>(until - core::steadyMs(), 0),
                       [this] { return testRequested.load() || TestsStopping(); });
      if (!testRequested.load() && core::steadyMs() < nextCycle) continue;
    }
    testRequested = false;
    if (TestsStopping()) break;
    for (const auto& id : tunnel.peers.LinkIds()) {
      std::shared_ptr<V2LANLink> bundle = tunnel.peers.Find(id);
      if (!bundle) continue;
      try {
        TestBundle(bundle, lock);
      } catch (const std::exception& e) {
        SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelLinkQuality::RunLinkTests",
                    "link test of {} failed: {}", id, ReasonText(e));
      }
      if (TestsStopping()) break;
    }
    lastCycle = core::steadyMs();
    // Frame blocks left idle by the last bursts of traffic go back to the heap about once a
    // cycle (whichever tunnel's cycle comes first).
    ProcessMemory::ReleaseIdleFrames();
  }
}

void TunnelLinkQuality::TestBundle(const std::shared_ptr<V2LANLink>& bundle,
                                   std::unique_lock<std::mutex>& lock) {
  if (!bundle->IsActiveLinkUp() || bundle->Peer().vip4.empty()) return;
  const std::vector<TestMessage> plan = bundle->GenerateTestData();
  echoesBack = 0;
  echoesSent = plan.size();
  echoBundle = bundle.get();
  // The whole plan goes to the queue at once: its thread wakes once for it and sends the
  // frames back to back, as it would once it had caught up with them one by one.
  std::vector<QueuedMessage> messages(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    QueuedMessage& message = messages[i];
    message.kind = QueuedMessage::kOnLinkAtIndex;
    message.bundle = bundle;
    message.linkIndex = static_cast<uint32_t>(plan[i].kind);
    BasicTunnel::BuildTestFrame(message.frame, 2, plan[i].id, plan[i].kind, plan[i].size);
  }
  tunnel.queue.SendAll(messages);
  if (!plan.empty()) {
    // The echoes have TestWaitTime to come back; the cycle goes on once all are back. A new
    // trigger (a link coming up elsewhere) does not end the wait: judged before its echoes
    // could arrive, a working link would count a failed cycle, and two in a row take it out.
    // The trigger stays set, and the next cycle starts as soon as this one has ended.
    WaitForTestEvent(testWake, lock, Tunables::TestWaitTime.Get(),
                     [this] { return echoesBack.load() >= echoesSent.load() || TestsStopping(); });
    echoBundle = nullptr;
    bundle->TestDone();
  }
  echoBundle = nullptr;
  if (!TestsStopping()) SocketTestBundle(bundle, lock);
}

void TunnelLinkQuality::SocketTestBundle(const std::shared_ptr<V2LANLink>& bundle,
                                         std::unique_lock<std::mutex>& lock) {
  const std::vector<int32_t> kinds = bundle->ConnectedLinkKinds();
  if (kinds.size() < 2) return;
  SocketTest::Params params;
  params.ThroughputSize = Tunables::LinkTestMessageSizeThroughput;
  params.ThroughputLoop = Tunables::LinkTestNumMessagesThroughput;
  params.ThroughputIgnore = Tunables::LinkTestNumMessagesIgnore;
  params.LatencySize = Tunables::LinkTestMessageSizeLatency;
  params.LatencyLoop = Tunables::LinkTestNumMessagesLatency;
  params.LatencyIgnore = Tunables::LinkTestNumMessagesIgnore;
  std::array<V2LANLink::TcpTestResult, kLinkKinds> results{};
  for (const int32_t kind : kinds) {
    if (TestsStopping()) break;
    socketTestLinkIndex = static_cast<uint32_t>(kind);
    socketTestBundle = bundle.get();
    socketTestFinished = false;
    bool success = false;
    bool timedOut = false;
    SocketTest::Results report;
    report.error = "invalid";
    auto test = std::make_unique<SocketTest>(
        bundle->LinkId() + "-" + std::to_string(kind), params,
        [this, &success, &report](const std::string&, bool ok, const SocketTest::Results& r) {
          std::lock_guard<std::mutex> guard(testMutex);
          success = ok;
          report = r;
          socketTestFinished = true;
          socketTestDone.notify_all();
        },
        bundle->Peer().vip4, Tunables::LinkTestPort);
    test->SetBoundCallback([this](uint16_t port) { socketTestLocalPort = port; });
    // From the tunnel's own address: the peer's echo server serves only the peers it expects.
    test->SetLocalAddress(tunnel.ownIp4.load());
    try {
      test->Run();
      const bool reported =
          WaitForTestEvent(socketTestDone, lock, Tunables::LinkTestWaitTime.Get(),
                           [this] { return socketTestFinished || TestsStopping(); });
      timedOut = !reported || !socketTestFinished;
    } catch (const std::exception& e) {
      success = false;
      report.error = ReasonText(e);
    }
    // The test's callback takes testMutex: stop it (which joins its thread) without holding it.
    lock.unlock();
    test.reset();
    socketTestLocalPort = 0;
    lock.lock();
    if (timedOut) {
      success = false;
      report = SocketTest::Results();
      report.error = "test timeout";
    }
    auto& result = results[static_cast<size_t>(kind)];
    result.success = success && report.error.empty();
    if (result.success) {
      result.throughput = SocketTestThroughput(params.ThroughputLoop, params.ThroughputIgnore,
                                               report.throughputErrors, params.ThroughputSize,
                                               report.throughputNetTime);
      result.latencyMs = static_cast<double>(report.latencyAvgMs);
    } else {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::SocketTestBundle",
                  "socket test {}-{}: {}", bundle->LinkId(), LinkKindName(kind), report.error);
    }
  }
  socketTestBundle = nullptr;
  if (!TestsStopping() && bundle->IsActiveLinkUp()) bundle->SetTcpTestResults(results);
}

bool TunnelLinkQuality::SteerSocketTest(const std::shared_ptr<V2LANLink>& bundle,
                                        std::unique_ptr<TapFrame>& frame) {
  if (socketTestBundle.load() != bundle.get()) return false;
  const uint8_t* packet = frame->Payload();
  const bool v6 = IpVersion(packet) == 6;
  if ((v6 ? packet[6] : packet[9]) != kProtoTcp) return false;
  const size_t header = v6 ? 40 : (packet[0] & 0x0F) * 4u;
  if (frame->PayloadLength() < header + 4) return false;
  const uint16_t destination = static_cast<uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
  if (destination != Tunables::LinkTestPort.Get()) return false;
  QueuedMessage message;
  message.kind = QueuedMessage::kOnLinkAtIndex;
  message.bundle = bundle;
  message.linkIndex = socketTestLinkIndex.load();
  message.frame = std::move(frame);
  if (!tunnel.queue.Send(std::move(message), Tunables::MaxQueuedIPPackets)) ++tunnel.queueDrops;
  return true;
}

}  // namespace skiffen
