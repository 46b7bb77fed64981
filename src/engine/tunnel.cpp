#include "engine/tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/byte_order.h"
#include "engine/dns_answer.h"
#include "engine/engine_log.h"
#include "engine/ip_offsets.h"
#include "engine/links/link_test_state.h"
#include "engine/os/tap_dev_linux.h"
#include "engine/ping_trace.h"
#include "engine/skiffen_control.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// Slots of the adapter lane; MaxQueuedAdapterFrames bounds how many are used.
constexpr size_t kQueueRing = 4096;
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
  // The reader's burst holds the queue's wake-ups; the datagrams the links held for it leave
  // together once it has ended.
  adapter->SetReadCompletion([this](std::unique_ptr<TapFrame> f) {
    OpenReaderBurst();
    TapReadComplete(std::move(f));
  });
  adapter->SetReadIdle([] { EndReaderBurst(); });
  adapter->SetReadGroup([this](bool begin) { ReadGroup(begin); });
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
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::Shutdown",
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
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::Shutdown",
                "the tunnel device was not closed in order: {}", ReasonText(e));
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

// From the device to a peer, stage by stage:
//   read   the packet the device completed, parsed once: every later stage reads it through
//          what ReadFromDevice took from it;
//   route  the peer network picks the bundle whose filter lets the flow out, rewriting a
//          mapped destination;
//   send   to the bundle's link, through the queue or on this thread (tunnel_send.cpp).
// A packet no peer takes is turned back into the device (to this device's resolver, to its
// own address, or the tunnel's socket test), or asks for a route (tunnel_no_peer.cpp). The
// frame of a packet that goes nowhere returns to the device's reading (tunnel_adapter.cpp).
void BasicTunnel::TapReadComplete(std::unique_ptr<TapFrame> frame) {
  OutgoingPacket packet = ReadFromDevice(*frame);
  if (packet.flow.valid) {
    PingTrace::Send(*frame, PingTrace::kRead);
    if (std::shared_ptr<V2LANLink> bundle = peerNetwork->Route(*frame, packet.flow, packet.test)) {
      if (!bundle->Blocked()) {
        SendToPeer(std::move(frame), packet, std::move(bundle));
        return;
      }
      ++counters.blockedDrops;
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::TapReadComplete", "Frame blocked!");
    } else {
      if (TurnToDevice(frame, packet)) return;
      ++counters.noLinkDrops;
      RequestRoute(packet, *frame);
    }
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
  // Every packet counts, whatever its way: a flow's packets keep the pipeline. The later
  // fragments of a datagram go the way of its first; a packet read after exactly one packet
  // came from a peer the whole way on its receiving thread (exchangeWrites) is an exchange's
  // next turn.
  packet.quiet = adapterReads.Arrive(
      Tunables::InlineIdleMicros.Get(), Tunables::InlineBusyMicros.Get(),
      Tunables::InlineBurstPackets.Get(), false, flow.fragment == FragmentPart::kLater,
      exchangeWrites.load(std::memory_order_relaxed));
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
  WriteToAdapter(std::move(frame), flow.fragment == FragmentPart::kLater);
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
                "Link-test frames of {} bytes cannot hold the test's data: {} bytes are sent", size,
                23);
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
  WriteBigEndian(payload + 12, linktest::NowMs(), 8);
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
