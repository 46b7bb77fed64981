// BasicTunnel: the link stage of a packet from the device, and the far end of the queue. A
// packet a peer takes is handed to the message queue (or sent on the reading thread when
// nothing waits); the queue's threads give each message to its link (OnMessage). The device
// reader's burst is a WakeBurst, and its send batch and the groups of a large segment are
// kept per reading thread here.
#include <optional>
#include <vector>

#include "engine/engine_log.h"
#include "engine/os/tap_dev_linux.h"
#include "engine/ping_trace.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "engine/wake_burst.h"

namespace skiffen {
namespace {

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

}  // namespace

void BasicTunnel::OpenReaderBurst() {
  if (WakeBurst::Begin()) tlsReaderBurst = true;
}

void BasicTunnel::EndReaderBurst() {
  tlsReaderBatch.reset();
  if (tlsReaderBurst) {
    tlsReaderBurst = false;
    WakeBurst::End();
  }
}

void BasicTunnel::ReadGroup(bool begin) {
  tlsReadGroupOpen = begin;
  if (begin || tlsReadGroup.empty()) return;
  counters.queueDrops +=
      messageQueue.SendGroup(tlsReadGroup, Tunables::MaxQueuedIPPackets, AdapterLane().admission);
}

void BasicTunnel::SendToPeer(std::unique_ptr<TapFrame> frame, const OutgoingPacket& packet,
                             std::shared_ptr<V2LANLink> bundle) {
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
  // A packet that finds the path idle, with nothing queued before it, is encrypted and sent
  // on this thread, whatever its size, and leaves at once; so do the first packets of a short
  // burst where InlineBurstPackets allows. The packets close behind those find the path busy
  // and go to the queue's thread. Only where every packet is sent here
  // (InlineIdleMicros 0) do larger ones open a batch: the links then hold the datagrams of a
  // burst from the adapter and send them together when it ends; small ones alone leave at
  // once, so that acknowledgements and pings wait for nothing.
  const uint32_t length = message.frame->payloadLength;
  const bool here = packet.quiet && length <= Tunables::InlineSendMaxBytes.Get();
  if (here && length > kBurstBatchMinBytes && !tlsReaderBatch &&
      Tunables::InlineIdleMicros.Get() == 0) {
    tlsReaderBatch.emplace();
  }
  AdapterLane lane;
  if (!messageQueue.SendOrHandle(std::move(message), Tunables::MaxQueuedIPPackets, here,
                                 lane.admission)) {
    ++counters.queueDrops;
  }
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
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::OnMessage",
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

}  // namespace skiffen
