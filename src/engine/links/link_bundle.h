// skiffen::V2LANLink: the bundle of up to three links (P2P, RELAY, ATCP) to one peer, with
// the candidate exchange per link kind, the active and reliable link, fail-over in kind
// order and the rule and flow tables that govern the peer's traffic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "engine/descriptors.h"
#include "engine/links/link_scoring.h"
#include "engine/links/link_test_state.h"
#include "engine/links/packet_filter.h"
#include "engine/links/virtual_link.h"
#include "engine/path_mtu.h"
#include "engine/sigslot.h"
#include "engine/tap_frame.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

// Link kinds: their names key the JSON exchanged with the peer and name the links; their
// order is the order of every loop over a bundle's links and of fail-over.
enum LinkKind : int { kLinkP2P = 0, kLinkRelay = 1, kLinkAtcp = 2 };
const char* LinkKindName(int kind);
// Index of a kind name; anything unknown counts as ATCP, like the statistics do.
int LinkKindIndex(const std::string& name);

// Multi-threaded slot holder: link tasks connect in parallel and link threads disconnect.
class V2LANLink : public sigslot::has_slots<sigslot::multi_threaded> {
 public:
  using FrameCallback = std::function<void(std::unique_ptr<TapFrame>, V2LANLink&)>;
  // Makes the link of one kind from the adjusted descriptor copies; replaceable so tests
  // can run a bundle over fake links.
  using LinkFactory = std::function<std::shared_ptr<VirtualLink>(
      int kind, std::shared_ptr<VlinkDescriptor>, std::shared_ptr<PeerDescriptor>)>;
  static void SetLinkFactory(LinkFactory factory);
  static std::shared_ptr<VirtualLink> DefaultLinkFactory(int kind,
                                                         std::shared_ptr<VlinkDescriptor> link,
                                                         std::shared_ptr<PeerDescriptor> peer);

  // (link id, direct, tcp, address)
  sigslot::locked_signal<const std::string&, bool, bool, const std::string&> SignalLinkUp;
  sigslot::locked_signal<const std::string&> SignalLinkDown;
  // (link id, CAS JSON text, FPR JSON text, gathering done)
  sigslot::locked_signal<const std::string&, const std::string&, const std::string&, bool>
      SignalLocalCas;
  sigslot::locked_signal<const std::string&> SignalVLinkUp;
  sigslot::locked_signal<> SignalActiveLinkChanged;
  // While the bundle is reported up, a change of the kind that carries the traffic, of whether
  // a UDP kind (P2P, RELAY) is usable, or of whether one is still up or connecting: (link id,
  // direct, tcp, address, udp usable, udp trying). A bundle whose UDP kinds all failed says
  // so at once (udp trying false), so that a link made only to find UDP can end.
  sigslot::locked_signal<const std::string&, bool, bool, const std::string&, bool, bool>
      SignalActiveKind;
  // During an up period, a kind went down because its peer fell silent right after traffic
  // while no other kind heard the peer either: every kind silent at once. The way to the peer
  // may have lost its state (a NAT that forgot its mappings). Emitted before the fail-over or
  // SignalLinkDown that the same down brings. (link id)
  sigslot::locked_signal<const std::string&> SignalPathSilent;

  V2LANLink(std::unique_ptr<VlinkDescriptor> vlink, std::unique_ptr<PeerDescriptor> peer);
  ~V2LANLink() override;
  V2LANLink(const V2LANLink&) = delete;
  V2LANLink& operator=(const V2LANLink&) = delete;

  void SetFrameReceivedCallback(FrameCallback callback);
  // Handed to every link of the bundle; set before Initialize.
  void SetDeviceReader(VirtualLink::DeviceReader reader);

  void Initialize(bool controlling, const std::vector<std::string>& excludedAddresses);
  void SetPeerCandidates(const std::string& casJson);
  std::string GetPeerCandidates() const;
  void SetPeerFingerprint(const std::string& fprJson);
  std::string GetLocalSdp() const;
  std::string GetLocalCandidates() const;
  // Whether every present link has finished gathering.
  bool GatheringDone() const;
  bool HasLocalCandidates() const;
  void SetupRemoteICE();
  void StartConnections();
  void RemoteCasCollectionDone();
  bool IsActiveLinkUp() const;
  // Milliseconds since the peer was last heard on an up kind that can tell; -1 when none can.
  int64_t SinceHeardMs() const;
  void QueryStats(Json::Value& out);
  void Shutdown();

  // Slots of the links' signals.
  void VLinkUp(const std::string& kind, bool direct, const std::string& address);
  void VLinkDown(const std::string& kind);
  void VLinkCasUpdated(const std::string& kind, const std::string& candidates,
                       const std::string& sdp, bool done);

  // The access rules and flows of the peer: every packet either way is checked and counted
  // there.
  PacketFilter& Filter() { return filter; }
  const PacketFilter& Filter() const { return filter; }

  const std::string& LinkId() const { return vlinkDescriptor->uid; }
  const PeerDescriptor& Peer() const { return *peerDescriptor; }
  // The peer as log lines name it: its overlay IPv4 address, else its id.
  const std::string& PeerText() const {
    return peerDescriptor->vip4.empty() ? peerDescriptor->uid : peerDescriptor->vip4;
  }
  const std::array<std::shared_ptr<VirtualLink>, kLinkKinds>& Links() const { return links; }
  VirtualLink* ActiveLink() const { return activeLink.load(); }
  VirtualLink* ReliableLink() const { return reliableLink.load(); }
  void SetReliableLink(VirtualLink* link) { reliableLink.store(link); }
  bool Controlling() const { return controlling; }
  bool Blocked() const { return blocked.load(); }
  void SetBlocked(bool value) { blocked.store(value); }

  // Link quality (echo test and socket test results), on the tunnel's link-test thread
  // except RecordTestReply, which runs where received frames are handled.
  // The echo-test plan for the connected links; opens the cycle.
  std::vector<TestMessage> GenerateTestData();
  // Kinds (ascending) whose link exists and counts as connected.
  std::vector<int32_t> ConnectedLinkKinds() const;
  // Records an echoed test reply; false when no cycle is open or it does not fit the plan.
  bool RecordTestReply(const TestPayload& reply);
  // Closes the cycle: may switch the active link and declares silent links down.
  void TestDone();
  // One socket test's outcome per kind: success, throughput (bytes per ms), average latency.
  struct TcpTestResult {
    bool success = false;
    double throughput = 0;
    double latencyMs = 0;
  };
  // Chooses the reliable link from the socket tests (or clears it).
  void SetTcpTestResults(const std::array<TcpTestResult, kLinkKinds>& results);
  // The last echo-test figures of one kind; null when that kind had no test messages.
  Json::Value TestResultsJson(int kind, bool verbose) const;
  // Whether the link of `kind` exists, is up and was not found dead by the echo test.
  bool IsLinkConnected(int kind) const;
  // Whether the link of `kind` exists and its transport reports it up, whatever the echo
  // test found: such a link is still tested, so that it can come back when it answers.
  bool IsLinkUp(int kind) const;
  const LinkTestState& TestState() const { return linkTests; }

  // Path-MTU state: the probe size whose reply is awaited (0: none) and the results.
  std::atomic<uint16_t> pmtu{0};
  std::atomic<uint16_t> pmtuLow{0};
  std::atomic<uint16_t> pmtuProbe{0};
  std::atomic<bool> pmtuSearching{false};
  // The bisection of the path-MTU run in progress; fed by the probe replies.
  PmtuSearch pmtuSearch;

 private:
  PacketFilter filter;
  static Json::Value ReadPerKind(const std::string& text, const char* label);
  // Stores each kind's member of the per-kind JSON `text` in that link's peer `field`.
  void SetPeerPerKind(const std::string& text, const char* label,
                      std::string PeerDescriptor::*field);
  void CreateLink(int kind, const Json::Value& fpr, const Json::Value& cas);
  void ForwardFrame(std::unique_ptr<TapFrame> frame) ABSL_LOCKS_EXCLUDED(callbackMutex);
  // Runs `step` on the links that `select` picks; raises `label` + errors when all three
  // count as failed.
  void RemoteStep(const char* label, const char* suffix,
                  const std::function<int(VirtualLink&)>& step);

  // The bundle's copies of each link's local texts, readable while a link reports.
  struct CasCache {
    Json::Value candidates;
    std::string sdp;
  };
  void RememberLocal(int kind, const Json::Value& candidates, const std::string& sdp);
  void SeedLocalCache();
  // Emits SignalActiveKind when the active kind or the usability of the UDP kinds differs
  // from what was last reported (the first report of an up period is SignalLinkUp's).
  void ReportActiveKind() ABSL_LOCKS_EXCLUDED(kindMutex);
  // Emits SignalLinkUp for the active kind, once an up period.
  void ReportUp() ABSL_LOCKS_EXCLUDED(kindMutex);
  bool UdpUsable() const;
  // The kind whose slot holds `link` (the links never move: the array is filled by the
  // constructor); -1 for none. Pointer compares only: it runs for every packet sent.
  int KindOf(const VirtualLink* link) const;
  // Whether a UDP kind's link is up or still connecting.
  bool UdpTrying() const;

  std::array<std::shared_ptr<VirtualLink>, kLinkKinds> links;
  LinkTestState linkTests;
  // A link that answered no echo test for AllTestsFailedCount cycles while its transport still
  // reports it up: it counts as down until it answers an echo test again or its transport
  // reports it up again.
  std::array<std::atomic<bool>, kLinkKinds> testDown{};
  // Whether a test result was logged at information: only the first one is.
  std::atomic<bool> testsLogged{false};
  core::Mutex casMutex;  // guards casCache; never held while a link lock is taken
  std::array<CasCache, kLinkKinds> casCache ABSL_GUARDED_BY(casMutex);
  std::atomic<VirtualLink*> activeLink{nullptr};
  // Guards upInfo, reportedKind, reportedUdpUsable, reportedUdpTrying and the changes of
  // upReported; held while
  // SignalLinkUp and SignalActiveKind are emitted, so that reports leave in the order of the
  // changes. Never held while a link lock is taken. The slots of those signals run under it and
  // take the tunnel's locks (BasicTunnel::OnLinkUp takes PeerNetwork::lock): kindMutex comes
  // before PeerNetwork::lock, which is therefore never held while a link reports.
  core::Mutex kindMutex;
  struct UpInfo {
    bool direct = false;
    std::string address;
  };
  // Each kind's direct flag and peer address as its link last reported them up.
  std::array<UpInfo, kLinkKinds> upInfo ABSL_GUARDED_BY(kindMutex);
  int reportedKind ABSL_GUARDED_BY(kindMutex) = -1;
  bool reportedUdpUsable ABSL_GUARDED_BY(kindMutex) = false;
  bool reportedUdpTrying ABSL_GUARDED_BY(kindMutex) = false;
  std::atomic<VirtualLink*> reliableLink{nullptr};
  std::unique_ptr<VlinkDescriptor> vlinkDescriptor;
  std::unique_ptr<PeerDescriptor> peerDescriptor;
  std::vector<std::string> excludedAddresses;
  bool controlling = false;
  std::atomic<bool> upReported{false};
  std::atomic<bool> blocked{false};
  std::atomic<bool> shutDown{false};
  // Guards frameCallback: Shutdown swaps it while a link thread may be forwarding. Held while
  // the callback runs the whole receive path of the frame (the tunnel's rule check, address
  // translation, the device write in place and what that reads back), so that Shutdown
  // waits for a frame on its way: it is the outermost lock of the receive path.
  core::Mutex callbackMutex;
  FrameCallback frameCallback ABSL_GUARDED_BY(callbackMutex);
  VirtualLink::DeviceReader deviceReader;
};

}  // namespace skiffen
