// BasicTunnel: device packets too large for their peer's path are answered with the path's
// MTU, written back to the device, so that only the packets to that peer become smaller.
#include <cstring>

#include "engine/engine_log.h"
#include "engine/peer_mtu.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"

namespace skiffen {

bool BasicTunnel::AnswerTooBig(std::unique_ptr<TapFrame>& frame, const V2LANLink& bundle,
                               const uint8_t* destination) {
  // The peer's measured path; while its first measurement runs, the size every path is
  // assumed to carry.
  uint16_t peerMtu = bundle.pmtu.load();
  if (peerMtu == 0 && bundle.pmtuSearching.load()) {
    const uint32_t header = Tunables::PmtuHeader;
    const uint16_t safe = Tunables::PmtuSafeMtu;
    peerMtu = safe > header ? static_cast<uint16_t>(safe - header) : 0;
  }
  const uint8_t* packet = frame->Payload();
  const uint32_t length = frame->payloadLength;
  const uint16_t mtu = TooBigAnswerMtu(packet, length, peerMtu);
  if (mtu == 0) return false;
  uint8_t answer[kTooBigAnswerMax];
  const size_t size = BuildTooBigAnswer(packet, length, destination, mtu, answer);
  const uint64_t answered = ++counters.tooBigAnswers;
  if (LogPacketFailure(answered)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::AnswerTooBig",
                "Tunnel {}: a packet of {} bytes for link {} exceeds its path: MTU {} told to the "
                "sender ({} so far)",
                Id(), length, bundle.LinkId(), mtu, answered);
  }
  // The frame carries the answer back to the device.
  std::memcpy(frame->Payload(), answer, size);
  frame->payloadLength = static_cast<uint32_t>(size);
  frame->bytesTransferred = static_cast<uint32_t>(size) + TapFrame::kHeaderSize;
  frame->ArmForAdapterWrite();
  WriteToAdapter(std::move(frame));
  return true;
}

}  // namespace skiffen
