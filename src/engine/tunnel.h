// skiffen::BasicTunnel: one overlay network of the engine: its virtual adapter, its peer
// network of link bundles and the message queue thread that sends frames on the links; it
// routes packets from the adapter to the peers and frames from the peers to the adapter.
//
// The data path: each stage of a packet, the thread that runs it and the locks it takes.
//
// From the device to a peer
//  1. Read. TapDevLinux's "tap-recv" thread reads the TUN device in bursts, holding its
//     readMutex_ through a burst. Two others may read in its place: a link's receive thread
//     that holds the device's read lease (VirtualLink::deviceReader, tunable LinkReadsDevice;
//     Lease::ReadBurst takes the lease state's mutex, then readMutex_), and a thread that has
//     just written a packet in place (stage 11: TapDevLinux::ReadAnswers, with a try-lock of
//     readMutex_). Whoever reads runs stages 2 and 3 itself, and 4 and 5 when it sends in
//     place, still holding readMutex_.
//  2. Parse and route (TapReadComplete): the packet is read once (ReadPacketFlow) and its flow
//     goes with it through every later stage. PeerNetwork::Route picks the bundle under
//     PeerNetwork::lock; under it the bundle's outbound check takes its PacketFilter lock,
//     the one lock of the rules and both flow tables. Packets without a bundle go to the
//     local resolver (stage 11) or become a route request to the controller link.
//  3. Queue or send here: MessageQueue::SendOrHandle takes the bundle's worker's mutex only
//     to admit the message. A packet that finds the path idle (IdleGate: tunables
//     InlineIdleMicros, InlineBusyMicros, InlineBurstPackets), with nothing queued for that
//     worker, is handled on the reading thread with no queue lock held, whatever its size
//     (the later fragments of a datagram go the way of its first, here and at stages 7 and
//     11, and an exchange's next turn counts as no close packet: here a packet read after
//     exactly one packet that stages 7 to 11 carried on the receiving thread, at stage 7 a
//     record after exactly one datagram the channel sent, at stage 11 a packet decrypted in
//     place after exactly one read); otherwise (packets close together: a queue to share) the
//     worker's "tunnel-queue" thread takes it in a batch. The pieces of one large segment are
//     admitted together (SendGroup).
//     The reader's burst is a WakeBurst (from its first packet to its read-idle call): inside
//     it the worker's wake-up is held until the burst ends, or every HeldWakes::kWakeEvery
//     messages.
//  4. Encrypt (OnMessage -> VirtualLink::Transmit -> DTLSWrapper::Encrypt): under the
//     channel's sealMutex once it seals its own records, else under its sslMutex. The
//     encrypted callback runs under that lock.
//  5. Send: VirtualLinkNice::EncryptedCallback sends a direct UDP pair's datagrams itself
//     under its sendMutex (pairMutex inside it); inside a batch (the queue thread's, or a
//     reading burst's) it holds them and sends them together when the batch ends. Any other
//     pair goes through nice_agent_send. VirtualLinkTcp queues the record under its
//     queueMutex for its "atcp-send" thread, which writes to the TURN server's connection.
//
// From a peer to the device
//  6. Receive: a direct UDP pair is read by the link's receive thread (NiceDirectReader,
//     tunable DirectReceive); any other pair by libnice on the link's loop thread
//     (OnReceive). TURN over TCP: the link's "atcp-recv" thread, chunk by chunk. The receive
//     thread's pass between two polls is one WakeBurst: NiceReceivePath gathers the pass's
//     records and hands them to the channel together when it ends.
//  7. Decrypt: NiceReceivePath hands a single record to DecryptHereIfIdle, which decrypts it
//     on the receiving thread when it finds the channel idle, or its thread parked (within
//     the parked budget for records close together), and nothing is queued; anything else
//     is queued (the channel's queueMutex) for its "dtls-decrypt" thread, started again
//     under threadMutex after it parked. Own records
//     are opened without a lock by whoever decrypts; OpenSSL's under sslMutex. No channel
//     lock is held while the decrypted and state callbacks run.
//  8. VirtualLinkNice::OnDecrypted ends pings and pongs there; every other frame goes to
//     V2LANLink::ForwardFrame, which holds the bundle's callbackMutex through stages 9 to 11.
//  9. Check (ReceiveFromPeer): the packet is read once, as the peer sent it; the source
//     (PeerNetwork::TranslateInbound under PeerNetwork::lock) and the served destinations
//     first, so that nothing is recorded for a packet they drop; then the rules and flows,
//     checked and counted in one step (AdmitFromLink: the bundle's PacketFilter lock, which
//     guards its rules and flow tables) on the flow read before the translation.
// 10. Control frames (link tests, path-MTU probes) are answered through the queue (stage 3).
// 11. Write (WriteToAdapter): a packet that finds the device's writing idle (as in stage 3)
//     is written by this thread when nothing waits (TapDevLinux::WriteHereIfIdle: sendMutex_
//     only to claim the writing), which then reads what the device answered at once (stage
//     1, so the send path runs nested here); otherwise it is queued under sendMutex_ for the
//     "tap-send" thread, which merges TCP and UDP segments into large writes. Inside a
//     WakeBurst (the decrypt thread's batch, the receive thread's pass) that thread's wake-up
//     is held until the burst ends, or every HeldWakes::kWakeEvery frames.
//
// The engine's lock order, outer first. Locks in different lines of the chain below may be
// held together only in this order; the analysis checks what each lock guards, and within a
// class the order where it is written with ABSL_ACQUIRED_AFTER.
//  - V2LANLink::callbackMutex (the receive path of a frame);
//  - TapDevLinux: the lease state's mutex, then readMutex_ (the send path of what is read;
//    only tried, never waited for, under callbackMutex);
//  - V2LANLink::kindMutex: held while SignalLinkUp and SignalActiveKind are emitted; the
//    tunnel's slots take PeerNetwork::lock (OnLinkUp's Prefer), the path-MTU worker's lock
//    and whatever the controller link's Deliver takes (it never calls back into the
//    engine). A channel delivers its state changes from whichever thread flushes them, the
//    send path's too, and Connected reports the link up: kindMutex comes after the device's
//    read lock;
//  - PeerNetwork::lock, then a bundle's PacketFilter lock (which guards its rule table and
//    flow tables too); a filter that needs room from other bundles' tables lets go of its
//    lock first, then takes the list of flow tables, then one other filter's lock at a time;
//  - RouteRequestGate::mutex (the tunnel's routeRequests): a leaf, no other lock is taken
//    while it is held;
//  - MessageQueue's worker mutex: a leaf, never held while a message is handled;
//  - DTLSWrapper::sslMutex, then sealMutex, pendingMutex and threadMutex; threadMutex before
//    the channel's queueMutex;
//  - the link's send locks (VirtualLinkNice::sendMutex, then pairMutex; VirtualLinkTcp's
//    queueMutex);
//  - TapDevLinux::sendMutex_: a leaf on the data path.
// Beside the data path: VirtualLink::candidatesMutex (held while a link reports candidates),
// then V2LANLink::casMutex; TapDevLinux::deviceMutex_ before all of the device's locks.
// What the analysis cannot express: a lock held by the caller of a callback or a signal's
// slot (the chain above), and state confined to one thread (a link's loop thread, the
// holder of a channel's `decrypting`, LinkManager's worker).
//
// Destruction. No link, and no channel of one, is stopped or destroyed on a thread that runs
// one of its channel's callbacks (the decrypt thread, or a receiving thread decrypting in
// place), so the receive path (stages 6 to 11) may go on touching its link after a callback
// returns. The callbacks only report: the link's OnDecrypted and DTLSStateCallback, the
// bundle's VLinkUp, VLinkDown and ForwardFrame, the tunnel's OnLinkUp, OnLinkDown and
// VlinkReadComplete, a TURN test's slots. Removal comes back later as a control command: a
// bundle leaves only through PeerNetwork::Remove (the RemoveLink command, or Shutdown on the
// control thread), which shuts the bundle down first; each link's Disconnect stops its
// channel, which joins the decrypt thread and waits for a decryption in place. A finished
// TURN test is stopped on a thread of its own (StopTestLater). DTLSWrapper aborts with a log
// line when stopped or destroyed on such a thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
#include "engine/dns_answer.h"
#include "engine/frame_type.h"
#include "engine/idle_gate.h"
#include "engine/links/link_bundle.h"
#include "engine/packet_rewrite.h"
#include "engine/peer_network.h"
#include "engine/quon_controller_link.h"
#include "engine/route_request_gate.h"
#include "engine/served_destinations.h"
#include "engine/sigslot.h"
#include "engine/tap_dev_inf.h"
#include "engine/tunnel_device_keeper.h"
#include "engine/tunnel_link_quality.h"
#include "engine/tunnel_message_queue.h"
#include "runtime/annotated_mutex.h"
#include "runtime/log_throttle.h"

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
  // Ends the link and takes it out of the peer network (may wait for its sockets and threads).
  // Its peer is a peer still: the next packet for it may ask for a route at once.
  void RemoveLink(const std::string& linkId);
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
  // Every kind of the link fell silent at once after traffic: unless another link heard its
  // peer since, link management is told that the way out may have lost its state
  // (LinkStateChange "LINK_STATE_SILENT").
  void OnPathSilent(const std::string& linkId);
  // The kind that carries a reported-up link's traffic changed, or whether UDP is usable, or
  // whether a UDP kind is still up or connecting.
  void OnActiveKind(const std::string& linkId, bool direct, bool tcp, const std::string& address,
                    bool udpUsable, bool udpTrying);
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
  // The organisation's device addresses (4 or 16 bytes each), as the controller lists them:
  // packets for them without a link ask ahead of unknown addresses. The count taken.
  size_t NameDevices(const std::vector<std::vector<uint8_t>>& addresses) {
    return routeRequests.NameDevices(addresses);
  }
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
    // Packets without a link for an address outside the tunnel's subnets and routes.
    std::atomic<uint64_t> routeRequestsOutsideRanges{0};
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
  // `laterFragment`: the packet is a fragment after its datagram's first (it goes that one's
  // way).
  void WriteToAdapter(std::unique_ptr<TapFrame> frame, bool laterFragment = false);
  void CountAdapterWriteFailure(const char* what);
  // A device packet larger than `bundle`'s path carries is answered into the device with the
  // path's MTU ("fragmentation needed" / "packet too big") instead of being sent; true when
  // it took the frame. `destination` is the packet's destination before translation.
  bool AnswerTooBig(std::unique_ptr<TapFrame>& frame, const V2LANLink& bundle,
                    const uint8_t* destination);
  // What the stages of a packet from the device (TapReadComplete) take from it, read once.
  struct OutgoingPacket {
    PacketFlow flow;
    // Its destination as the device sent it (IPv4 in the first four bytes), before Route
    // translates a mapped one.
    std::array<uint8_t, 16> destination{};
    // The address records of the DNS answer it carries when it is the answer of a resolver on
    // this device; empty for any other packet.
    std::vector<AnsweredAddress> answer;
    bool quiet = false;  // the device's reads were quiet before this packet
    bool test = false;   // a packet of the tunnel's own socket test
  };
  // Reads the packet the device completed; its flow is not valid after a failed read or for a
  // packet that is no IP packet.
  OutgoingPacket ReadFromDevice(TapFrame& frame);
  // The device reader's burst: opened by its first packet (unless the thread is inside one),
  // ended by its read-idle call, with the reader's send batch.
  static void OpenReaderBurst();
  static void EndReaderBurst();
  // The pieces of one large segment from the device: queued together once the last is read.
  void ReadGroup(bool begin);
  // To `bundle`'s link (not blocked), through the queue or on this thread.
  void SendToPeer(std::unique_ptr<TapFrame> frame, const OutgoingPacket& packet,
                  std::shared_ptr<V2LANLink> bundle);
  // A packet no peer takes that goes back into the device: to this device's resolver (see
  // RedirectToResolver), to its own address, or the tunnel's socket test. True when it took
  // the frame.
  bool TurnToDevice(std::unique_ptr<TapFrame>& frame, const OutgoingPacket& packet);
  // Whether the packet goes to this device's resolver address: then `rewrite` makes it come
  // from there and go to the device (ports to the resolver's own), so the device's resolver
  // answers it. The addresses its answers to the device's programs hand out become named
  // destinations of the route-request gate.
  bool RedirectToResolver(const OutgoingPacket& packet, PacketRewrite& rewrite);
  // Asks the core for a route to the packet's destination, within the gate's bounds.
  void RequestRoute(const OutgoingPacket& packet, const TapFrame& frame);
  // The stages of a packet from a peer (VlinkReadComplete, an IP packet frame).
  void ReceiveFromPeer(std::unique_ptr<TapFrame> frame, V2LANLink& bundle);
  // A frame from `bundle`'s link that is no IP packet: an ICC message, a link test or its
  // reply, a path-MTU probe or its reply (VlinkReadComplete).
  void ReceiveLinkFrame(std::unique_ptr<TapFrame> frame, V2LANLink& bundle);
  // Sends a link frame back to `bundle`'s peer as a frame of `type`: on the link of `kind`
  // when that link is up, else (and for a negative kind) on the active link.
  void ReplyOnLink(std::unique_ptr<TapFrame> frame, const V2LANLink& bundle, uint16_t type,
                   int32_t kind);
  // Whether `destination` (4 or 16 bytes) lies in the tunnel's own subnet or one of its routes:
  // only there can a peer be.
  bool InOverlayRanges(const uint8_t* destination, bool v6);
  // The bundle's peer addresses may be asked for again at once.
  void ReleaseRouteRequests(const V2LANLink& bundle);
  // Whether a packet (`flow` read from it) belongs to the tunnel's own socket-test
  // connection, which passes without the rule table and stays out of the flow statistics.
  bool IsOwnTestFlow(const PacketFlow& flow) const { return linkQuality.IsOwnTestFlow(flow); }
  // The receive-side access check of a packet from `bundle`'s peer (`flow` read from it as
  // the peer sent it), checked and counted in one step by the bundle's filter (and the
  // link-test echo server's connections); a refusal is counted and logged at most once per
  // window per link.
  bool AdmitFromLink(const PacketFlow& flow, const TapFrame& frame, V2LANLink& bundle);
  std::shared_ptr<V2LANLink> RequireBundle(const std::string& linkId);
  // The device keeper's work: the device anew, then every route of `routes`.
  void RemakeDevice();
  void ReportTunnelState(bool down);
  // Adds or deletes one route of `routes` on the adapter (routesMutex held); while the device
  // is lost a failure is no error: the route is added when the device is made again.
  bool UpdateAdapterRoute(const std::string& address, uint32_t prefixLength, bool ipv4, bool add)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(routesMutex);

  struct RouteEntry {
    bool ipv4 = false;
    bool mark = false;
  };

  std::unique_ptr<TapDevInf> adapter;
  std::unique_ptr<TapDescriptor> tapDescriptor;
  std::unique_ptr<TunnelDescriptor> tunnelDescriptor;
  QuonControllerLink* controllerLink;
  // Guards routes: the control thread changes them, the device keeper adds them again.
  core::Mutex routesMutex;
  std::map<std::pair<std::string, uint32_t>, RouteEntry> routes ABSL_GUARDED_BY(routesMutex);
  std::unique_ptr<PeerNetwork> peerNetwork;
  std::atomic<bool> shutDown{false};
  std::atomic<bool> adapterOpen{false};
  mutable core::Mutex addressesMutex;
  std::vector<std::string> tunnelAddresses ABSL_GUARDED_BY(addressesMutex);
  std::atomic<uint16_t> dnsFakePort{0};
  std::atomic<uint16_t> dnsPort{0};
  std::atomic<uint32_t> dnsAddress{0};
  std::atomic<uint32_t> ownIp4{0};
  ServedDestinations served;
  RouteRequestGate routeRequests;
  core::LogThrottle routeRequestLog{std::chrono::seconds(10)};
  TransmitFn transmit;
  Counters counters;
  core::LogThrottle refusalLog{std::chrono::seconds(10)};
  // Packets read from the adapter and handed to it: a stage takes a packet in place only
  // while it is idle (tunables InlineIdleMicros, InlineBusyMicros, InlineBurstPackets).
  IdleGate adapterReads;
  IdleGate adapterWrites;
  // Packets (but the later fragments of a datagram) written to the adapter on the thread that
  // received and decrypted them: the other way of adapterReads, whose next turn of an
  // exchange is a packet read after exactly one of these.
  std::atomic<uint64_t> exchangeWrites{0};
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
