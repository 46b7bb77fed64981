#include "engine/tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/byte_order.h"
#include "engine/dns_answer.h"
#include "engine/engine_log.h"
#include "engine/ip_offsets.h"
#include "engine/os/tap_dev_linux.h"
#include "engine/packet_rewrite.h"
#include "engine/ping_trace.h"
#include "engine/skiffen_control.h"
#include "engine/tunables.h"
#include "engine/wake_burst.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// Whether the first `prefix` bits of `address` are those of `net` (both `bytes` long).
bool RouteRequestPrefixHolds(const uint8_t* net, const uint8_t* address, size_t bytes,
                             uint32_t prefix) {
  prefix = std::min<uint32_t>(prefix, static_cast<uint32_t>(bytes * 8));
  const size_t whole = prefix / 8;
  if (std::memcmp(net, address, whole) != 0) return false;
  const uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (net[whole] & mask) == (address[whole] & mask);
}

// Four bytes as they stand, as a 32-bit number in network byte order.
uint32_t RouteRequestRaw32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Slots of the adapter lane; MaxQueuedAdapterFrames bounds how many are used.
constexpr size_t kQueueRing = 4096;
// Packets sent by the adapter's reader from this size on open a send batch for the burst.
constexpr uint32_t kBurstBatchMinBytes = 512;

// The send batch of the adapter's receiving thread while it sends a burst of packets itself;
// per thread, so that it is opened and closed on the thread whose datagrams it holds.
thread_local std::optional<VirtualLink::SendBatch> tlsReaderBatch;

// The packets one large segment from the adapter was split into, queued together once the
// last is read; per thread, like the batch above.
thread_local bool tlsReadGroupOpen = false;
thread_local std::vector<QueuedMessage> tlsReadGroup;

// The adapter's reader's burst, from its first packet to its read-idle call, when the reader
// opened it (a reader inside a burst already, a loop's pass, leaves its end to that): the
// queue's threads are woken when it ends, not for every packet of it.
thread_local bool tlsReaderBurst = false;

// How the adapter lane admits the packets read from the device (tunables, read per packet);
// a lane found full is noted as back-pressure for the device's reading.
struct AdapterLane {
  bool full = false;
  MessageQueue::Admission admission{
      Tunables::MaxQueuedAdapterFrames.Get(),
      std::chrono::microseconds(Tunables::AdapterQueueWaitMicros.Get()), &full};
  ~AdapterLane() {
    if (full) TapReadLease::NoteBackPressure();
  }
};

// The threads of the tunnel's message queue: TunnelSendThreads, at most one per CPU.
size_t SendThreads() {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(Tunables::TunnelSendThreads.Get(), 1, cpus);
}

}  // namespace

BasicTunnel::BasicTunnel(std::unique_ptr<TunnelDescriptor> descriptor, QuonControllerLink* link,
                         std::unique_ptr<TapDevInf> tap)
    : adapter(tap ? std::move(tap) : std::make_unique<os::TapDevLinux>()),
      tunnelDescriptor(std::move(descriptor)),
      controllerLink(link),
      peerNetwork(std::make_unique<PeerNetwork>()),
      transmit([](VirtualLink& l, TapFrame& f) { l.Transmit(f); }),
      messageQueue(kQueueRing, SendThreads()) {
  messageQueue.Start([this](QueuedMessage& message) { OnMessage(message); });
}

BasicTunnel::~BasicTunnel() {
  Shutdown();
  messageQueue.Stop();
  disconnect_all();
}

void BasicTunnel::Configure(std::unique_ptr<TapDescriptor> descriptor) {
  tapDescriptor = std::move(descriptor);
  ownIp4 = tapDescriptor->ip4.empty() ? 0 : stringToIp(tapDescriptor->ip4);
  served.SetOwn(tapDescriptor->ip4, tapDescriptor->ip6);
  served.SetGateway(tapDescriptor->isGateway);
  served.SetRanges(tapDescriptor->servedRanges);
  adapter->Open(*tapDescriptor);
  adapterOpen = true;
  // Before the device keeper starts; the lock is for the analysis.
  core::MutexLock lock(routesMutex);
  for (const auto& route : tapDescriptor->routes) {
    routes.emplace(std::make_pair(route.vip, route.prefixLen), RouteEntry{route.ipv4, true});
  }
}

void BasicTunnel::StartAdapter(unsigned frames) {
  adapter->SetReadCompletion([this](std::unique_ptr<TapFrame> f) {
    if (WakeBurst::Begin()) tlsReaderBurst = true;
    TapReadComplete(std::move(f));
  });
  // The datagrams the links held for the burst leave together once the burst has ended, and
  // the queue's threads take the packets queued in it.
  adapter->SetReadIdle([] {
    tlsReaderBatch.reset();
    if (tlsReaderBurst) {
      tlsReaderBurst = false;
      WakeBurst::End();
    }
  });
  adapter->SetReadGroup([this](bool begin) {
    tlsReadGroupOpen = begin;
    if (begin || tlsReadGroup.empty()) return;
    counters.queueDrops +=
        messageQueue.SendGroup(tlsReadGroup, Tunables::MaxQueuedIPPackets, AdapterLane().admission);
  });
  adapter->SetWriteCompletion(
      [this](std::unique_ptr<TapFrame> f) { TapWriteComplete(std::move(f)); });
  if (!deviceKeeper) {
    deviceKeeper = std::make_unique<TunnelDeviceKeeper>(
        tapDescriptor ? tapDescriptor->tapName : Id(),
        TunnelDeviceKeeper::Hooks{[this] { RemakeDevice(); },
                                  [this](bool down) { ReportTunnelState(down); }});
    deviceKeeper->Start();
  }
  adapter->SetDeviceLost([this] { deviceKeeper->DeviceLost(); });
  adapter->Up();
  for (unsigned i = 0; i < frames; ++i) {
    auto frame = std::make_unique<TapFrame>();
    frame->Reset();
    frame->ioGood = true;
    frame->ArmForReceive();
    adapter->Read(std::move(frame));
  }
}

void BasicTunnel::Shutdown() {
  if (shutDown.exchange(true)) return;
  SKIFFEN_LOG(spdlog::level::info, "skiffen::BasicTunnel::Shutdown",
              "Tunnel {} stops; packets dropped: {} queue full, {} blocked, {} without link, {} "
              "bad, {} to a destination not served, {} bad messages, {} not written to the "
              "adapter; in place: {} sent, {} offered to the adapter",
              Id(), counters.queueDrops.load(), counters.blockedDrops.load(),
              counters.noLinkDrops.load(), counters.badFrames.load(), served.Drops(),
              counters.badMessages.load(), counters.adapterWriteFailures.load(),
              messageQueue.HandledInPlace(), counters.adapterWritesOfferedHere.load());
  try {
    // Nothing makes the device again from here on.
    if (deviceKeeper) deviceKeeper->Stop();
    // The link-test and path-MTU threads send through the queue and use the adapter: they
    // are stopped and joined before either goes.
    linkQuality.Stop();
    messageQueue.Stop();
    for (const auto& id : peerNetwork->LinkIds()) peerNetwork->Remove(id);
    peerNetwork->Clear();
    {
      core::MutexLock lock(routesMutex);
      if (tapDescriptor) {
        for (const auto& route : routes) {
          adapter->UpdateRoute(route.first.first, static_cast<uint8_t>(route.first.second),
                               *tapDescriptor, route.second.ipv4, false);
        }
      }
      routes.clear();
    }
    adapter->Down();
    if (adapterOpen.exchange(false)) adapter->Close();
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::Shutdown", "{}", e.what());
  }
}

void BasicTunnel::RemakeDevice() {
  core::MutexLock lock(routesMutex);
  adapter->Reopen();
  for (const auto& route : routes) {
    if (!adapter->UpdateRoute(route.first.first, static_cast<uint8_t>(route.first.second),
                              *tapDescriptor, route.second.ipv4, true)) {
      throw SKIFFEN_EXCEPTION_NOERR("failed to add route " + route.first.first + "/" +
                                    std::to_string(route.first.second));
    }
  }
}

void BasicTunnel::ReportTunnelState(bool down) {
  Json::Value request;
  request["Command"] = "TunnelState";
  request["Data"] = down ? "TUNNEL_DOWN" : "TUNNEL_UP";
  request["TunnelName"] = tapDescriptor ? tapDescriptor->tapName : std::string();
  Deliver(std::move(request));
  // The device came back with the MTU it was opened with: the paths are measured again.
  if (!down) RequestPmtu();
}

void BasicTunnel::Deliver(Json::Value request) {
  if (controllerLink == nullptr) return;
  SkiffenControl control;
  request["TunnelId"] = Id();
  control.GetRequest() = std::move(request);
  controllerLink->Deliver(control.ToJson());
}

void BasicTunnel::RecycleToAdapter(std::unique_ptr<TapFrame> frame) {
  frame->Reset();
  frame->ioGood = true;
  frame->ArmForReceive();
  adapter->Read(std::move(frame));
}

// From the device to a peer, stage by stage:
//   read   the packet the device completed, parsed once: every later stage reads it through
//          what ReadFromDevice took from it;
//   route  the peer network picks the bundle whose filter lets the flow out, rewriting a
//          mapped destination;
//   send   to the bundle's link, through the queue or on this thread.
// A packet no peer takes is turned back into the device (to this device's resolver, to its
// own address, or the tunnel's socket test), or asks for a route.
void BasicTunnel::TapReadComplete(std::unique_ptr<TapFrame> frame) {
  OutgoingPacket packet = ReadFromDevice(*frame);
  if (packet.flow.valid) {
    PingTrace::Send(*frame, PingTrace::kRead);
    if (std::shared_ptr<V2LANLink> bundle = peerNetwork->Route(*frame, packet.flow, packet.test)) {
      SendToPeer(std::move(frame), packet, std::move(bundle));
      return;
    }
    if (TurnToDevice(frame, packet)) return;
    ++counters.noLinkDrops;
    RequestRoute(packet, *frame);
  }
  RecycleToAdapter(std::move(frame));
}

BasicTunnel::OutgoingPacket BasicTunnel::ReadFromDevice(TapFrame& frame) {
  // A failed read leaves nothing to parse.
  frame.payloadLength = frame.ioGood ? frame.bytesTransferred : 0;
  frame.ioBuffer = frame.data;
  frame.bytesToTransfer = frame.payloadLength + TapFrame::kHeaderSize;
  OutgoingPacket packet{ReadPacketFlow(frame.Payload(), frame.payloadLength, true)};
  const PacketFlow& flow = packet.flow;
  if (!flow.valid) {
    if (frame.ioGood) ++counters.badFrames;
    return packet;
  }
  // Every packet counts, whatever its way: a flow's packets keep the pipeline.
  packet.quiet = adapterReads.Arrive(Tunables::InlineIdleMicros.Get());
  packet.test = IsOwnTestFlow(flow);
  // Outbound: the remote address is the destination, as the device sent it (Route may
  // translate it).
  if (flow.version == 6) {
    packet.destination = flow.key.remoteIpv6;
  } else {
    std::memcpy(packet.destination.data(), &flow.key.remoteIpv4, 4);
  }
  // The answer of a resolver on this device, to a peer (from port 53) or to one of its own
  // programs (from the resolver's address), is read here once for the stages that learn from
  // it.
  const bool udp = flow.key.protocol == kProtoUdp && flow.portsRead;
  const uint32_t resolver = dnsAddress.load();
  if (udp && (flow.key.localPort == kDnsServerPort ||
              (flow.version == 4 && resolver != 0 && flow.key.remoteIpv4 == resolver &&
               flow.key.remotePort != dnsPort.load()))) {
    packet.answer = ReadUdpAnswerAddresses(flow, frame.Payload(), frame.payloadLength);
  }
  return packet;
}

void BasicTunnel::SendToPeer(std::unique_ptr<TapFrame> frame, const OutgoingPacket& packet,
                             std::shared_ptr<V2LANLink> bundle) {
  if (bundle->Blocked()) {
    ++counters.blockedDrops;
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::SendToPeer", "Frame blocked!");
    RecycleToAdapter(std::move(frame));
    return;
  }
  WriteFrameHeader(*frame, kFrameIpPacket);
  served.NoteResolverAnswer(packet.flow, packet.answer);
  if (AnswerTooBig(frame, *bundle, packet.destination.data())) return;
  if (packet.test && SteerSocketTest(bundle, frame)) return;  // onto the link under socket test
  QueuedMessage message;
  message.kind = QueuedMessage::kDevicePacket;
  message.preferReliable = packet.flow.key.protocol == kProtoTcp;
  message.bundle = std::move(bundle);
  message.frame = std::move(frame);
  if (tlsReadGroupOpen) {
    tlsReadGroup.push_back(std::move(message));
    return;
  }
  // A small packet with nothing queued before it is encrypted and sent on this thread.
  // Once larger packets are sent here too, the links hold the datagrams of a burst from
  // the adapter and send them together when it ends; small ones alone leave at once, so
  // that acknowledgements and pings wait for nothing.
  const uint32_t length = message.frame->payloadLength;
  const bool here = packet.quiet && length <= Tunables::InlineSendMaxBytes.Get();
  if (here && length > kBurstBatchMinBytes && !tlsReaderBatch) tlsReaderBatch.emplace();
  AdapterLane lane;
  if (!messageQueue.SendOrHandle(std::move(message), Tunables::MaxQueuedIPPackets, here,
                                 lane.admission)) {
    ++counters.queueDrops;
  }
}

bool BasicTunnel::TurnToDevice(std::unique_ptr<TapFrame>& frame, const OutgoingPacket& packet) {
  const PacketFlow& flow = packet.flow;
  PacketRewrite rewrite;
  const bool resolver = RedirectToResolver(packet, rewrite);
  const bool own = flow.version == 6 ? flow.key.localIpv6 == flow.key.remoteIpv6
                                     : flow.key.localIpv4 == flow.key.remoteIpv4;
  if (!resolver && !own && !packet.test) return false;
  if (resolver) RewritePacket(*frame, flow, rewrite);
  frame->ArmForAdapterWrite(flow.echo);
  WriteToAdapter(std::move(frame));
  return true;
}

bool BasicTunnel::RedirectToResolver(const OutgoingPacket& packet, PacketRewrite& rewrite) {
  // Only UDP and TCP carry DNS; other protocols to that address are not redirected.
  const PacketFlow& flow = packet.flow;
  const uint32_t resolver = dnsAddress.load();
  const uint8_t protocol = flow.key.protocol;
  if (flow.version != 4 || resolver == 0 || flow.key.remoteIpv4 != resolver ||
      (protocol != kProtoTcp && protocol != kProtoUdp)) {
    return false;
  }
  const uint32_t own = ownIp4.load();
  rewrite.Source(reinterpret_cast<const uint8_t*>(&resolver), 4);
  rewrite.Destination(reinterpret_cast<const uint8_t*>(&own), 4);
  // A later piece of a datagram carries no ports. A query goes to the resolver's own port;
  // an answer comes from the resolver's address and port.
  if (!flow.portsRead) return true;
  if (flow.key.remotePort == dnsPort.load()) {
    rewrite.destinationPort = dnsFakePort.load();
    return true;
  }
  rewrite.sourcePort = dnsPort.load();
  // The answer of this device's resolver to one of its programs: the addresses in the
  // tunnel's ranges that it hands out are named, for the records' time (bounded).
  for (const AnsweredAddress& address : packet.answer) {
    if (!InOverlayRanges(address.bytes.data(), address.size == 16)) continue;
    routeRequests.NoteNamed(address.bytes.data(), address.size, address.seconds * 1000);
  }
  return true;
}

void BasicTunnel::ReleaseRouteRequests(const V2LANLink& bundle) {
  const PeerDescriptor& peer = bundle.Peer();
  in_addr v4{};
  if (!peer.vip4.empty() && inet_pton(AF_INET, peer.vip4.c_str(), &v4) == 1) {
    routeRequests.Release(reinterpret_cast<const uint8_t*>(&v4), 4);
  }
  in6_addr v6{};
  if (!peer.vip6.empty() && inet_pton(AF_INET6, peer.vip6.c_str(), &v6) == 1) {
    routeRequests.Release(reinterpret_cast<const uint8_t*>(&v6), 16);
  }
}

bool BasicTunnel::InOverlayRanges(const uint8_t* destination, bool v6) {
  const size_t bytes = v6 ? 16 : 4;
  // The resolver's address is routed into the tunnel by the service itself.
  if (!v6 && dnsAddress.load() != 0 && RouteRequestRaw32(destination) == dnsAddress.load()) {
    return true;
  }
  const auto holds = [&](const std::string& text, uint32_t prefix) {
    uint8_t net[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), net) != 1) return false;
    return RouteRequestPrefixHolds(net, destination, bytes, prefix);
  };
  if (tapDescriptor) {
    if (!v6 && !tapDescriptor->ip4.empty() &&
        holds(tapDescriptor->ip4, tapDescriptor->ip4PrefixLen)) {
      return true;
    }
    if (v6 && !tapDescriptor->ip6.empty() &&
        holds(tapDescriptor->ip6, tapDescriptor->ip6PrefixLen)) {
      return true;
    }
  }
  core::MutexLock lock(routesMutex);
  for (const auto& route : routes) {
    if (route.second.ipv4 != !v6) continue;
    if (holds(route.first.first, route.first.second)) return true;
  }
  return false;
}

void BasicTunnel::RequestRoute(const OutgoingPacket& packet, const TapFrame& frame) {
  const PacketFlow& flow = packet.flow;
  const uint8_t* destination = packet.destination.data();
  const bool v6 = flow.version == 6;
  // No peer can be outside the tunnel's subnet and routes: such packets never reach the core,
  // nor spend what the addresses inside may ask.
  if (!InOverlayRanges(destination, v6)) {
    const uint64_t outside = ++counters.routeRequestsOutsideRanges;
    // The kernel's own link-local multicast on the device (router solicitations, listener
    // reports to ff02::/16) is no one's traffic to act on.
    const bool linkLocalMulticast = v6 && destination[0] == 0xff && (destination[1] & 0x0f) == 2;
    if (const auto held = routeRequestLog.pass(linkLocalMulticast ? "link-local" : "outside")) {
      SKIFFEN_LOG(linkLocalMulticast ? spdlog::level::debug : spdlog::level::warn,
                  "skiffen::BasicTunnel::RequestRoute",
                  "Tunnel {}: packets for addresses outside the tunnel's ranges dropped, such as "
                  "{} ({} since the last report, {} in all)",
                  Id(),
                  v6 ? ipv6ToString(destination) : ipv4ToString(RouteRequestRaw32(destination)),
                  *held + 1, outside);
    }
    return;
  }
  const RouteRequestGate::Decision decision = routeRequests.Admit(
      destination, v6 ? 16 : 4,
      {Tunables::RouteRequestIntervalMilli.Get(), Tunables::RouteRequestsPerSecond.Get(),
       Tunables::RouteRequestBurst.Get()});
  const RouteRequestGate::Verdict verdict = decision.verdict;
  if (verdict == RouteRequestGate::Verdict::kOverBound) {
    const uint64_t dropped = ++counters.routeRequestsOverBound;
    if (const auto held = routeRequestLog.pass("bound")) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::RequestRoute",
                  "Tunnel {}: route requests past their bound ({} a second, {} at once, for "
                  "each of peers, returning and new addresses): packets for addresses without a "
                  "link dropped ({} since the last report, {} in all)",
                  Id(), Tunables::RouteRequestsPerSecond.Get(), Tunables::RouteRequestBurst.Get(),
                  *held + 1, dropped);
    }
  }
  if (verdict != RouteRequestGate::Verdict::kAsk) return;
  ++counters.routeRequests;
  // The core needs the addresses, protocol and ports only: the IP header and the start of the
  // transport header, never the packet's data.
  const size_t ipHeader = v6 ? 40 : flow.transportOffset;
  const size_t shown = std::min<size_t>(frame.PayloadLength(), ipHeader + 20);
  Json::Value request;
  request["Command"] = "ReqRouteUpdate";
  request["TunnelId"] = Id();
  request["Data"] = toHexString(frame.Payload(), shown, 0, false);
  if (v6) {
    request["VIP6"] = ipv6ToString(destination);
  } else {
    request["VIP4"] = ipv4ToString(flow.key.remoteIpv4);
  }
  request["Protocol"] = flow.key.protocol;
  // The core puts peers and returning addresses ahead of new ones.
  request["Standing"] = RouteRequestGate::Name(decision.standing);
  if (flow.portsRead) {
    request["DestinationPort"] = static_cast<uint32_t>(flow.key.remotePort);
    request["SourcePort"] = static_cast<uint32_t>(flow.key.localPort);
  }
  Deliver(std::move(request));
}

void BasicTunnel::TapWriteComplete(std::unique_ptr<TapFrame> frame) {
  if (!frame->ioGood) CountAdapterWriteFailure("failed");
  PingTrace::Receive(*frame, PingTrace::kWritten);
}

void BasicTunnel::WriteToAdapter(std::unique_ptr<TapFrame> frame) {
  // A small packet with nothing queued before it, after a quiet spell, is written on this
  // thread.
  const bool quiet = adapterWrites.Arrive(Tunables::InlineIdleMicros.Get());
  const bool here = quiet && frame->bytesToTransfer <= Tunables::InlineWriteMaxBytes.Get();
  if (here) ++counters.adapterWritesOfferedHere;
  const int refused =
      here ? adapter->WriteHereIfIdle(std::move(frame)) : adapter->Write(std::move(frame));
  if (refused != 0) CountAdapterWriteFailure("refused");
}

void BasicTunnel::CountAdapterWriteFailure(const char* what) {
  const uint64_t failures = ++counters.adapterWriteFailures;
  if (LogPacketFailure(failures)) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::CountAdapterWriteFailure",
                "Tunnel {}: adapter write {} ({} frames not written so far)", Id(), what, failures);
  }
}

// From a link: an IP packet takes the way to the device (ReceiveFromPeer); the other frames
// are the links' own (ReceiveLinkFrame).
void BasicTunnel::VlinkReadComplete(std::unique_ptr<TapFrame> frame, V2LANLink& bundle) {
  if (frame->bytesToTransfer < TapFrame::kHeaderSize) {
    ++counters.badFrames;
    return;
  }
  frame->payloadLength = frame->bytesToTransfer - TapFrame::kHeaderSize;
  frame->bytesTransferred = frame->bytesToTransfer;
  if (ReadFrameType(*frame) == kFrameIpPacket) {
    ReceiveFromPeer(std::move(frame), bundle);
    return;
  }
  ReceiveLinkFrame(std::move(frame), bundle);
}

// From a peer to the device, stage by stage, the link having opened the record: parse (the flow
// as the peer sent it, before any translation: the rules are checked on it), the source (and
// its translation) and the destination, so that a packet they drop opens no flow and leaves
// no fragment record in the tables it would then be refused from; then the filter, and the
// device.
void BasicTunnel::ReceiveFromPeer(std::unique_ptr<TapFrame> frame, V2LANLink& bundle) {
  if (bundle.Blocked()) {
    ++counters.blockedDrops;
    return;
  }
  const PacketFlow flow = ReadPacketFlow(frame->Payload(), frame->payloadLength, false);
  if (!flow.valid) {
    ++counters.badFrames;
    return;
  }
  PingTrace::Receive(*frame, PingTrace::kDecrypted);
  if (!peerNetwork->TranslateInbound(*frame, flow, bundle)) return;
  if (!served.Admit(frame->Payload(), frame->payloadLength, bundle.LinkId())) return;
  if (!IsOwnTestFlow(flow) && !AdmitFromLink(flow, *frame, bundle)) return;
  PingTrace::Receive(*frame, PingTrace::kWriting);
  frame->ArmForAdapterWrite(flow.echo);
  WriteToAdapter(std::move(frame));
}

void BasicTunnel::OnMessage(QueuedMessage& message) {
  V2LANLink& bundle = *message.bundle;
  VirtualLink* link = nullptr;
  switch (message.kind) {
    case QueuedMessage::kDevicePacket:
      link = message.preferReliable ? bundle.ReliableLink() : nullptr;
      if (link == nullptr) link = bundle.ActiveLink();
      break;
    case QueuedMessage::kOnActiveLink:
      link = bundle.ActiveLink();
      break;
    case QueuedMessage::kOnLinkAtIndex:
      if (message.linkIndex < static_cast<uint32_t>(kLinkKinds)) {
        link = bundle.Links()[message.linkIndex].get();
        break;
      }
      [[fallthrough]];
    default: {
      const uint64_t bad = ++counters.badMessages;
      if (LogPacketFailure(bad)) {
        SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::OnMessage",
                    "Tunnel {}: message of kind {} for link index {} to {} dropped ({} so far)",
                    Id(), message.kind, message.linkIndex, bundle.LinkId(), bad);
      }
      break;
    }
  }
  if (link != nullptr) {
    if (message.kind == QueuedMessage::kDevicePacket)
      PingTrace::Send(*message.frame, PingTrace::kDequeued);
    message.frame->ioBuffer = message.frame->data;
    transmit(*link, *message.frame);
    if (message.kind == QueuedMessage::kDevicePacket)
      PingTrace::Send(*message.frame, PingTrace::kSent);
  }
  if (message.kind == QueuedMessage::kDevicePacket && message.frame)
    RecycleToAdapter(std::move(message.frame));
}

void BasicTunnel::BuildTestFrame(std::unique_ptr<TapFrame>& frame, uint8_t kind, uint64_t messageId,
                                 int32_t linkIndex, uint32_t size) {
  if (size > TapFrame::kFrameSize) {
    throw SKIFFEN_EXCEPTION_NOERR("BuildTestFrame - frame size " + std::to_string(size) +
                                  " is larger than maximum accepted " +
                                  std::to_string(TapFrame::kFrameSize));
  }
  if (size < 23) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::BuildTestFrame",
                "BuildTestFrame - frame size {} is smaller than needed for test data {}", size, 23);
    size = 23;
  }
  frame = std::make_unique<TapFrame>();
  std::memset(frame->data, 0, size);
  WriteFrameHeader(*frame, static_cast<uint16_t>(0x0100 | kind));
  frame->payloadLength = size - TapFrame::kHeaderSize;
  frame->ioBuffer = frame->data;
  frame->bytesToTransfer = size;
  frame->bytesTransferred = size;
  frame->ioGood = true;
  uint8_t* payload = frame->Payload();
  WriteBigEndian(payload, messageId, 8);
  WriteBigEndian(payload + 8, static_cast<uint32_t>(linkIndex), 4);
  WriteBigEndian(payload + 12, static_cast<uint64_t>(core::epochMs()), 8);
}

void BasicTunnel::SetDnsAddress(uint16_t port, uint16_t fakePort, uint32_t address) {
  dnsPort = port;
  dnsFakePort = fakePort;
  dnsAddress = address;
}

void BasicTunnel::SetTunnelAddresses(const std::vector<std::string>& addresses) {
  core::MutexLock lock(addressesMutex);
  tunnelAddresses = addresses;
}

std::vector<std::string> BasicTunnel::TunnelAddresses() const {
  core::MutexLock lock(addressesMutex);
  return tunnelAddresses;
}

}  // namespace skiffen
