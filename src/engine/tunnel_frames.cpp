// BasicTunnel: the commands that put one frame by hand on a link or into the adapter.
#include <stdexcept>

#include "engine/links/packet_flow.h"
#include "engine/tap_frame.h"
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

}  // namespace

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
