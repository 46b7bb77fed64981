// skiffen::BasicTunnel: one overlay network of the engine: its virtual adapter, its peer
// network of link bundles and the message queue thread that sends frames on the links; it
// routes packets from the adapter to the peers and frames from the peers to the adapter.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <json/json.h>

#include "engine/descriptors.h"
#include "engine/frame_type.h"
#include "engine/idle_gate.h"
#include "engine/links/link_bundle.h"
#include "engine/peer_network.h"
#include "engine/quon_controller_link.h"
#include "engine/route_request_gate.h"
#include "engine/served_destinations.h"
#include "engine/sigslot.h"
#include "engine/tap_dev_inf.h"
#include "engine/tunnel_device_keeper.h"
#include "engine/tunnel_link_quality.h"
#include "engine/tunnel_message_queue.h"

namespace skiffen {

// Multi-threaded slot holder: bundles are wired on the control thread and shut down on others.
class BasicTunnel : public sigslot::has_slots<sigslot::multi_threaded> {
 public:
  // Longest ICC text handed to the core; longer or non-UTF-8 texts are dropped.
  static constexpr size_t kMaxIccText = 4096;

  using TransmitFn = std::function<void(VirtualLink&, TapFrame&)>;

  // (link id, CAS JSON text, FPR JSON text, gathering complete)
  sigslot::locked_signal<const std::string&, const std::string&, const std::string&, bool>
      SignalLocalCas;

  // A null adapter makes the Linux TUN device.
  BasicTunnel(std::unique_ptr<TunnelDescriptor> descriptor, QuonControllerLink* controllerLink,
              std::unique_ptr<TapDevInf> adapter = nullptr);
  ~BasicTunnel() override;
  BasicTunnel(const BasicTunnel&) = delete;
  BasicTunnel& operator=(const BasicTunnel&) = delete;

  void Configure(std::unique_ptr<TapDescriptor> descriptor);
  // Binds the adapter's completions, brings it up and gives it `frames` receive frames
  // (LinkConcurrentAIO; see TapDevInf::Read for what the adapter does with them). A device
  // lost later is made again, with the tunnel's routes, by the device keeper.
  void StartAdapter(unsigned frames);
  // From the loss of the device until it is made again (TunnelState notifications tell the
  // core: "TUNNEL_DOWN", then "TUNNEL_UP").
  bool DeviceDown() const { return deviceKeeper && deviceKeeper->Down(); }
  std::uint64_t DeviceRecoveries() const { return deviceKeeper ? deviceKeeper->Recoveries() : 0; }
  void Shutdown();

  void TapReadComplete(std::unique_ptr<TapFrame> frame);
  void TapWriteComplete(std::unique_ptr<TapFrame> frame);
  void VlinkReadComplete(std::unique_ptr<TapFrame> frame, V2LANLink& bundle);
  void OnMessage(QueuedMessage& message);
  static void BuildTestFrame(std::unique_ptr<TapFrame>& frame, uint8_t kind, uint64_t messageId,
                             int32_t linkIndex, uint32_t frameSize);

  // Links, routes and reports.
  void CreateVlink(std::unique_ptr<VlinkDescriptor> vlink, std::unique_ptr<PeerDescriptor> peer);
  std::shared_ptr<V2LANLink> CreateLinkBundle(std::unique_ptr<VlinkDescriptor> vlink,
                                              std::unique_ptr<PeerDescriptor> peer,
                                              bool controlling);
  void UpdateStaticRoute(const Json::Value& routes);
  // The IPv4 ranges this device serves to its peers ("ServedRanges" entries); packets from
  // peers to other addresses than these and the device's own are dropped.
  void SetServedRanges(const Json::Value& ranges);
  void QueryLinkStats(const std::string& linkId, Json::Value& out);
  void GetTunnelInfo(Json::Value& out) const;
  std::vector<std::string> LinkIds();
  void SetDnsMapping(const Json::Value& mapping);
  void RemoveDnsMapping(const Json::Value& mapping);
  void Cleanup();
  void OnLinkUp(const std::string& linkId, bool direct, bool tcp, const std::string& address);
  void OnLinkDown(const std::string& linkId);
  // The kind that carries a reported-up link's traffic changed, or whether UDP is usable.
  void OnActiveKind(const std::string& linkId, bool direct, bool tcp, const std::string& address,
                    bool udpUsable);
  void OnLocalCas(const std::string& linkId, const std::string& cas, const std::string& fpr,
                  bool done);
  void OnTestRequest(const std::string& linkId);
  void OnPmtuRequest();
  // Asks for a path-MTU discovery run; the first request starts the path-MTU thread.
  void RequestPmtu() { linkQuality.RequestPmtu(); }

  // Queues a packet of the socket test under way for `bundle` on the link under test; true
  // when it took the frame (adapter receive thread).
  bool SteerSocketTest(const std::shared_ptr<V2LANLink>& bundle, std::unique_ptr<TapFrame>& frame) {
    return linkQuality.SteerSocketTest(bundle, frame);
  }
  // Whether the link-test echo server listens (tests wait for it).
  bool EchoServerRunning() const { return linkQuality.EchoServerRunning(); }

  // Frame commands.
  void SendData(const std::string& linkId, const std::string& hex);
  void BlockLink(const std::string& linkId, bool block);
  void InjectFrame(const std::string& hex);
  void InjectIcmpResponse(const std::string& hex, uint8_t type, uint8_t code);

  void SetDnsAddress(uint16_t port, uint16_t fakePort, uint32_t address);
  void SetTunnelAddresses(const std::vector<std::string>& addresses);
  std::vector<std::string> TunnelAddresses() const;

  const std::string& Id() const { return tunnelDescriptor->uid; }
  // The tunnel's IPv4 address text; empty before Configure.
  std::string Ip4Text() const { return tapDescriptor ? tapDescriptor->ip4 : std::string(); }
  PeerNetwork& Peers() { return *peerNetwork; }
  TapDevInf& Adapter() { return *adapter; }
  // Replaces how frames go out on a link (tests watch the send path with it).
  void SetTransmit(TransmitFn fn) { transmit = std::move(fn); }

  struct Counters {
    std::atomic<uint64_t> queueDrops{0};
    std::atomic<uint64_t> blockedDrops{0};
    std::atomic<uint64_t> noLinkDrops{0};
    std::atomic<uint64_t> badFrames{0};
    // Frames from a link of a type this engine does not know (counted among badFrames too).
    std::atomic<uint64_t> unknownFrames{0};
    std::atomic<uint64_t> iccRefused{0};
    std::atomic<uint64_t> routeRequests{0};
    // Packets without a link dropped because route requests were past their bound.
    std::atomic<uint64_t> routeRequestsOverBound{0};
    std::atomic<uint64_t> pmtuRepliesRefused{0};
    // Queued messages of an unknown kind or for a link index out of range.
    std::atomic<uint64_t> badMessages{0};
    // Frames the adapter did not write (a failed write, or a refused one).
    std::atomic<uint64_t> adapterWriteFailures{0};
    // Device packets too large for their peer's path, answered with an ICMP "too big".
    std::atomic<uint64_t> tooBigAnswers{0};
    // Packets from a link that the tunnel offered the adapter to write in place.
    std::atomic<uint64_t> adapterWritesOfferedHere{0};
    // Packets from a link that the link's rules and flows refused.
    std::atomic<uint64_t> ruleDrops{0};
  };
  const Counters& Stats() const { return counters; }
  // Packets from peers dropped for a destination this device does not serve.
  uint64_t DestinationDrops() const { return served.Drops(); }

 private:
  void Deliver(Json::Value request);
  void RecycleToAdapter(std::unique_ptr<TapFrame> frame);
  // Hands a frame whose I/O view holds a packet to the adapter; a refusal is counted.
  void WriteToAdapter(std::unique_ptr<TapFrame> frame);
  void CountAdapterWriteFailure(const char* what);
  // A device packet larger than `bundle`'s path carries is answered into the device with the
  // path's MTU ("fragmentation needed" / "packet too big") instead of being sent; true when
  // it took the frame. `destination` is the packet's destination before translation.
  bool AnswerTooBig(std::unique_ptr<TapFrame>& frame, const V2LANLink& bundle,
                    const uint8_t* destination);
  void RequestRoute(std::unique_ptr<TapFrame> frame);
  // The bundle's peer addresses may be asked for again at once.
  void ReleaseRouteRequests(const V2LANLink& bundle);
  // Whether a packet (from the device when `outbound`, else from a peer) belongs to the
  // tunnel's own socket-test connection, which passes without the rule table and stays out of
  // the flow statistics.
  bool IsOwnTestFlow(const TapFrame& frame, bool outbound) const {
    return linkQuality.IsOwnTestFlow(frame, outbound);
  }
  // The receive-side access check of a packet from `bundle`'s peer (CheckInbound, and the
  // link-test echo server's connections); a refusal is counted and logged now and then.
  bool AdmitFromLink(const TapFrame& frame, V2LANLink& bundle, V2LANLink::InboundCheck& check);
  static bool ValidPacket(const TapFrame& frame);
  std::shared_ptr<V2LANLink> RequireBundle(const std::string& linkId);
  // The device keeper's work: the device anew, then every route of `routes`.
  void RemakeDevice();
  void ReportTunnelState(bool down);
  // Adds or deletes one route of `routes` on the adapter (routesMutex held); while the device
  // is lost a failure is no error: the route is added when the device is made again.
  bool UpdateAdapterRoute(const std::string& address, uint32_t prefixLength, bool ipv4, bool add);

  struct RouteEntry {
    bool ipv4 = false;
    bool mark = false;
  };

  std::unique_ptr<TapDevInf> adapter;
  std::unique_ptr<TapDescriptor> tapDescriptor;
  std::unique_ptr<TunnelDescriptor> tunnelDescriptor;
  QuonControllerLink* controllerLink;
  // Guards routes: the control thread changes them, the device keeper adds them again.
  std::mutex routesMutex;
  std::map<std::pair<std::string, uint32_t>, RouteEntry> routes;
  std::unique_ptr<PeerNetwork> peerNetwork;
  std::atomic<bool> shutDown{false};
  std::atomic<bool> adapterOpen{false};
  mutable std::mutex addressesMutex;  // guards tunnelAddresses
  std::vector<std::string> tunnelAddresses;
  std::atomic<uint16_t> dnsFakePort{0};
  std::atomic<uint16_t> dnsPort{0};
  std::atomic<uint32_t> dnsAddress{0};
  std::atomic<uint32_t> ownIp4{0};
  ServedDestinations served;
  RouteRequestGate routeRequests;
  TransmitFn transmit;
  Counters counters;
  // Packets read from the adapter and handed to it: a stage takes a packet in place only
  // after a quiet spell (tunable InlineIdleMicros).
  IdleGate adapterReads;
  IdleGate adapterWrites;
  // Made by StartAdapter; stopped first by Shutdown.
  std::unique_ptr<TunnelDeviceKeeper> deviceKeeper;
  // Last: stopped (its thread joined) before anything it uses goes away.
  MessageQueue messageQueue;
  // Link tests, the echo server and path-MTU discovery. After the queue and everything else
  // it uses: its threads, which queue test frames and probes, are stopped before those go.
  TunnelLinkQuality linkQuality{TunnelLinkQuality::TunnelParts{
      *peerNetwork, messageQueue, *adapter, tapDescriptor, ownIp4, shutDown, counters.queueDrops}};
};

}  // namespace skiffen
