// BasicTunnel: the frames that are no IP packet of the device's: those the links bring (the
// peers' ICC messages, link tests and path-MTU probes and replies), and the commands that put
// one frame by hand on a link or into the adapter.
#include <stdexcept>

#include "engine/byte_order.h"
#include "engine/engine_log.h"
#include "engine/links/packet_flow.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

constexpr size_t kMaxHexText = 2 * TapFrame::kFrameSize;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex text into the frame's payload; the byte count, or -1 when the text does not
// fit or has an odd length. A pair that is not hexadecimal raises invalid_argument.
long Decode(const std::string& hex, TapFrame& frame) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > TapFrame::kFrameSize - TapFrame::kHeaderSize) {
    return -1;
  }
  uint8_t* out = frame.Payload();
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("invalid stoi argument");
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return static_cast<long>(hex.size() / 2);
}

std::unique_ptr<TapFrame> DecodeFrame(const std::string& hex, const char* sizeLabel,
                                      const char* decodeLabel) {
  if (hex.size() > kMaxHexText) {
    throw SKIFFEN_EXCEPTION_NOERR(std::string(sizeLabel) + std::to_string(hex.size() / 2) +
                                  " is larger than maximum accepted " +
                                  std::to_string(TapFrame::kFrameSize));
  }
  auto frame = std::make_unique<TapFrame>();
  frame->Reset();
  const long count = Decode(hex, *frame);
  if (count < 0) throw SKIFFEN_EXCEPTION_NOERR(decodeLabel);
  frame->payloadLength = static_cast<uint32_t>(count);
  frame->bytesTransferred = static_cast<uint32_t>(count) + TapFrame::kHeaderSize;
  frame->ioGood = true;
  return frame;
}

// Whether the bytes are UTF-8 (RFC 3629): no overlong forms, surrogates or values beyond
// U+10FFFF. A NUL byte is UTF-8 and passes: the text travels on as a JSON string with its length.
// (GLib's g_utf8_validate_len refuses any NUL, so it is not used here.)
bool IsUtf8(const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const uint8_t c = text[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= length) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

void BasicTunnel::ReceiveLinkFrame(std::unique_ptr<TapFrame> frame, V2LANLink& bundle) {
  switch (ReadFrameType(*frame)) {
    case kFrameIcc: {
      const uint8_t* text = frame->Payload();
      const size_t length = frame->payloadLength;
      if (length > kMaxIccText || !IsUtf8(text, length)) {
        const uint64_t refused = ++counters.iccRefused;
        if (LogPacketFailure(refused)) {
          SKIFFEN_LOG(spdlog::level::info, "skiffen::BasicTunnel::ReceiveLinkFrame",
                      "A text message of {} bytes from {} was refused: not UTF-8 or too long ({} "
                      "so far)",
                      length, bundle.PeerText(), refused);
        }
        return;
      }
      Json::Value request;
      request["Command"] = "ICC";
      request["TunnelId"] = Id();
      request["LinkId"] = bundle.LinkId();
      request["Data"] = std::string(reinterpret_cast<const char*>(text), length);
      Deliver(std::move(request));
      return;
    }
    case kFrameTestRequest: {
      // The echo goes back on the link of the kind the request was sent on (links pair by
      // kind), so that each kind's round trip measures that link alone and a dead link of
      // the peer's cannot silence the replies for the others. Without that link, the active
      // link carries it.
      const auto request = linktest::ReadFrame(frame->data, frame->bytesToTransfer);
      if (!request) {
        ++counters.badFrames;
        return;
      }
      // Its socket tests to the echo server may follow; frames past what tests need are not
      // answered.
      if (!linkQuality.NoteTestAnnounced(bundle)) return;
      ReplyOnLink(std::move(frame), bundle, kFrameTestReply, request->kind);
      return;
    }
    case kFramePmtuProbe: {
      // The reply to a probe is short: it must come back whatever the path's MTU.
      const uint32_t safe = Tunables::PmtuSafeMtu;
      if (frame->bytesToTransfer > safe) frame->bytesToTransfer = safe;
      ReplyOnLink(std::move(frame), bundle, kFramePmtuReply, -1);
      return;
    }
    case kFrameTestReply: {
      const auto reply = linktest::ReadFrame(frame->data, frame->bytesToTransfer);
      if (!reply) {
        ++counters.badFrames;
        return;
      }
      if (bundle.RecordTestReply(*reply)) linkQuality.NoteTestReply(bundle);
      return;
    }
    case kFramePmtuReply: {
      if (frame->payloadLength < 8) {
        ++counters.badFrames;
        return;
      }
      const uint64_t size = ReadBigEndian(frame->Payload(), 8);
      const uint16_t probe = bundle.pmtuProbe.load();
      // Only a reply for the size being probed in this round counts: a late, repeated or
      // forged reply must not raise the path MTU above what was measured.
      if (probe == 0 || size != probe || !bundle.pmtuSearch.OnReply(size)) {
        ++counters.pmtuRepliesRefused;
        return;
      }
      bundle.pmtuLow = bundle.pmtuSearch.low();
      return;
    }
    default: {
      // A peer's frames are counted, never shown: the log must not become the peer's to fill.
      ++counters.badFrames;
      const uint64_t unknown = ++counters.unknownFrames;
      if (LogPacketFailure(unknown)) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::BasicTunnel::ReceiveLinkFrame",
                    "A frame of unknown type {:#06x} ({} bytes) from {} was dropped ({} so far)",
                    ReadFrameType(*frame), frame->bytesToTransfer, bundle.PeerText(), unknown);
      }
      return;
    }
  }
}

void BasicTunnel::ReplyOnLink(std::unique_ptr<TapFrame> frame, const V2LANLink& bundle,
                              uint16_t type, int32_t kind) {
  frame->ioBuffer = frame->data;
  WriteFrameHeader(*frame, type);
  std::shared_ptr<V2LANLink> same = peerNetwork->Find(bundle.LinkId());
  if (!same) return;
  QueuedMessage message;
  message.kind = QueuedMessage::kOnActiveLink;
  if (kind >= 0 && same->IsLinkUp(kind)) {
    message.kind = QueuedMessage::kOnLinkAtIndex;
    message.linkIndex = static_cast<uint32_t>(kind);
  }
  message.bundle = std::move(same);
  message.frame = std::move(frame);
  messageQueue.Send(std::move(message));
}

std::shared_ptr<V2LANLink> BasicTunnel::RequireBundle(const std::string& linkId) {
  std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(linkId);
  if (!bundle) throw SKIFFEN_EXCEPTION_NOERR("No vlink exists by the specified id");
  return bundle;
}

void BasicTunnel::SendData(const std::string& linkId, const std::string& hex) {
  std::shared_ptr<V2LANLink> bundle = RequireBundle(linkId);
  auto frame = DecodeFrame(hex, "Send Data operation failed - frame size ",
                           "Inject Frame operation failed - decode failure");
  WriteFrameHeader(*frame, kFrameIpPacket);
  frame->ArmForLink();
  if (!bundle->Filter().Outbound(ReadPacketFlow(frame->Payload(), frame->payloadLength, true),
                                 frame->payloadLength)) {
    return;
  }
  QueuedMessage message;
  message.kind = QueuedMessage::kDevicePacket;
  message.bundle = std::move(bundle);
  message.frame = std::move(frame);
  messageQueue.Send(std::move(message));
}

void BasicTunnel::BlockLink(const std::string& linkId, bool block) {
  std::shared_ptr<V2LANLink> bundle = RequireBundle(linkId);
  Json::Value object;
  object["Command"] = "PeerLinkBlocked";
  object["Block"] = block;
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  const std::string text = Json::writeString(builder, object);
  if (text.size() > TapFrame::kMaxPayload) {
    throw SKIFFEN_EXCEPTION_NOERR("Input data is larger than the maximum allowed");
  }
  auto frame = std::make_unique<TapFrame>(
      TapFrame::kPayload, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  WriteFrameHeader(*frame, kFrameIcc);
  frame->payloadLength = static_cast<uint32_t>(text.size());
  frame->bytesTransferred = frame->payloadLength + TapFrame::kHeaderSize;
  frame->ArmForLink();
  bundle->SetBlocked(block);
  QueuedMessage message;
  message.kind = QueuedMessage::kOnActiveLink;
  message.bundle = std::move(bundle);
  message.frame = std::move(frame);
  messageQueue.Send(std::move(message));
}

void BasicTunnel::InjectFrame(const std::string& hex) {
  auto frame = DecodeFrame(hex, "Inject Frame operation failed - frame size ",
                           "Inject Frame operation failed - ICC decode failure");
  frame->ArmForAdapterWrite();
  WriteToAdapter(std::move(frame));
}

void BasicTunnel::InjectIcmpResponse(const std::string& hex, uint8_t type, uint8_t code) {
  auto offending = DecodeFrame(hex, "Inject ICMP response operation failed - frame size ",
                               "Inject Frame operation failed - ICC decode failure");
  offending->ArmForAdapterWrite();
  if (offending->payloadLength == 0 || (offending->Payload()[0] >> 4) != 4) return;
  auto reply = std::make_unique<TapFrame>();
  reply->Reset();
  reply->ioGood = true;
  reply->ArmForReceive();
  TapFrame::BuildIcmpError(reply, *offending, type, code);
  reply->ArmForAdapterWrite();
  WriteToAdapter(std::move(reply));
}

}  // namespace skiffen
