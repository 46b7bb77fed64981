// skiffen::TunnelLinkQuality: a tunnel's link-quality work: the link-test cycle over its
// bundles, the link-test echo server on the tunnel's own address with the socket tests through
// it, and path-MTU discovery, each on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/descriptors.h"
#include "engine/ip_offsets.h"
#include "engine/links/echo_server.h"
#include "engine/links/link_bundle.h"
#include "engine/links/link_test_state.h"
#include "engine/path_mtu.h"
#include "engine/peer_network.h"
#include "engine/tap_dev_inf.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"
#include "engine/tunnel_message_queue.h"
#include "runtime/log_throttle.h"

namespace skiffen {

class TunnelLinkQuality {
 public:
  // What the link-quality work uses of its tunnel; each outlives this object.
  struct TunnelParts {
    PeerNetwork& peers;
    // Test frames and probes leave through the tunnel's queue.
    MessageQueue& queue;
    TapDevInf& adapter;
    // Set when the tunnel is configured; path-MTU discovery waits for it.
    const std::unique_ptr<TapDescriptor>& tapDescriptor;
    const std::atomic<uint32_t>& ownIp4;
    const std::atomic<bool>& shutDown;
    // Counts socket-test packets that found the queue full.
    std::atomic<uint64_t>& queueDrops;
  };

  // Starts the link-test thread.
  explicit TunnelLinkQuality(const TunnelParts& tunnel);
  ~TunnelLinkQuality();
  TunnelLinkQuality(const TunnelLinkQuality&) = delete;
  TunnelLinkQuality& operator=(const TunnelLinkQuality&) = delete;

  // Ends the link-test thread, the echo server and the path-MTU thread, which send through
  // the queue and use the adapter; idempotent.
  void Stop();
  // Asks for a link-test cycle at once (a link came up): it starts as soon as the running one
  // has ended.
  void RequestTests();
  // A link-test echo of `bundle` was recorded (the thread that received it): once every echo
  // of the bundle under test is back, its cycle goes on without waiting out TestWaitTime.
  void NoteTestReply(const V2LANLink& bundle);
  // Asks for a path-MTU discovery run; the first request starts the path-MTU thread.
  void RequestPmtu();

  // Whether a packet (`flow` read from it: from the device or from a peer) belongs to the
  // connection of the socket test this tunnel runs: a flow the engine itself opened, from the
  // port its socket bound on the tunnel's address to the peer's link-test port. Only these
  // pass without the rule table and stay out of the flow statistics; any other use of the
  // link-test port is plain traffic.
  bool IsOwnTestFlow(const PacketFlow& flow) const {
    const uint16_t client = socketTestLocalPort.load();
    return client != 0 && OwnAddressTcp(flow) && flow.key.localPort == client &&
           flow.key.remotePort == Tunables::LinkTestPort.Get();
  }
  // Whether a packet from `bundle`'s peer goes to this tunnel's link-test echo server for a
  // link test the engine expects: TCP to the tunnel's own address and the port the server
  // listens on, from the peer's own overlay address, while the peer's link tests are under way
  // (announced by its test frames on the link). Such a packet reaches the server's socket and
  // nothing else; the flow is counted, so the server's answers pass as replies.
  bool IsEchoServerConnection(const PacketFlow& flow, const V2LANLink& bundle) const;
  // `bundle`'s peer sent a link-test frame: its socket tests may follow for a while. False
  // when the peer sent more than its tests need (TestAnnouncementRate): the frame is refused.
  bool NoteTestAnnounced(const V2LANLink& bundle);
  // Whether a link test from `address` (IPv4, network byte order) is expected now.
  bool ExpectsTestFrom(uint32_t address) const;
  // Queues a packet of the socket test under way for `bundle` on the link under test; true
  // when it took the frame (adapter receive thread).
  bool SteerSocketTest(const std::shared_ptr<V2LANLink>& bundle, std::unique_ptr<TapFrame>& frame);
  // Whether the link-test echo server listens.
  bool EchoServerRunning() const { return echoServerUp.load(); }

 private:
  // Link tests (tunnel_link_quality.cpp).
  void RunLinkTests();
  void StopLinkTests();
  void TestBundle(const std::shared_ptr<V2LANLink>& bundle, std::unique_lock<std::mutex>& lock);
  void SocketTestBundle(const std::shared_ptr<V2LANLink>& bundle,
                        std::unique_lock<std::mutex>& lock);
  void EnsureEchoServer();
  bool TestsStopping() const { return testStop.load() || tunnel.shutDown.load(); }
  // Path-MTU discovery (tunnel_pmtu.cpp): the thread body and one run over the bundles.
  void RunVLinkPmtu();
  void PmtuRun();

  // Whether a flow is TCP over IPv4 with the tunnel's own address on the device's side and
  // its ports read: the echo server and the socket test use such connections.
  bool OwnAddressTcp(const PacketFlow& flow) const {
    const uint32_t own = tunnel.ownIp4.load();
    return flow.version == 4 && flow.key.protocol == kProtoTcp && flow.portsRead && own != 0 &&
           flow.key.localIpv4 == own;
  }

  const TunnelParts tunnel;
  // The path-MTU thread; joined after the link-test thread.
  PmtuWorker pmtuWorker;
  // The MTU the last run set on the device (0 before any): a run that finds the same says so
  // at debug only. Used by the path-MTU thread alone.
  uint16_t reportedMtu = 0;

  std::atomic<bool> testRequested{false};
  std::mutex testMutex;  // held by the link-test thread except while it waits
  std::condition_variable testWake;
  std::condition_variable socketTestDone;
  std::atomic<bool> testStop{false};
  bool socketTestFinished = false;  // under testMutex
  // The bundle whose echoes the link-test thread waits for (null when none), how many it
  // sent and how many came back.
  std::atomic<const V2LANLink*> echoBundle{nullptr};
  std::atomic<size_t> echoesSent{0};
  std::atomic<size_t> echoesBack{0};
  // The bundle and link kind whose socket test runs; null when none (read per packet).
  std::atomic<V2LANLink*> socketTestBundle{nullptr};
  std::atomic<uint32_t> socketTestLinkIndex{0};
  // The local port of the running socket test's connection; 0 when none runs.
  std::atomic<uint16_t> socketTestLocalPort{0};
  std::unique_ptr<SocketTestServer> echoServer;  // link-test thread only
  // Peers (IPv4 overlay address, network byte order) whose link tests are under way, until
  // when (steady ms).
  mutable std::mutex announcedMutex;
  std::unordered_map<uint32_t, int64_t> announced;  // guarded by announcedMutex
  TestAnnouncementRate announcementRate;
  core::LogThrottle announcementLog{std::chrono::seconds(10)};
  std::atomic<bool> echoServerUp{false};
  int64_t echoRetryAtMs = 0;
  // Starts the link-test thread once every other member exists; joins it on destruction.
  struct TestThread {
    explicit TestThread(TunnelLinkQuality* quality);
    ~TestThread();
    TunnelLinkQuality* quality;
    std::thread thread;
  } testThread{this};
};

}  // namespace skiffen
