/*
 * Carries a packet through its life in one fixed buffer, with the payload always behind a 3-byte
 * header. The Arm methods move only the I/O view (ioBuffer and bytesToTransfer), so one frame can
 * be filled by the adapter and then sent on a link, or the reverse, without copying the packet.
 * PayloadLength() depends on both payloadLength and bytesTransferred, so whatever fills a frame
 * has to set both before it is armed for writing or sending. Storage for frames made with new
 * comes from one shared pool.
 */
#include "engine/tap_frame.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/engine_log.h"
#include "engine/frame_pool.h"
#include "engine/ip_checksum.h"
#include "engine/ip_offsets.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {
constexpr const char* kInputTooLarge = "Input data is larger than the maximum allowed";
constexpr std::uint32_t kMinIpv4Header = 20;
constexpr std::uint32_t kIcmpHeader = 8;
}  // namespace

TapFrame::TapFrame()
    : payloadLength(0),
      ioBuffer(data),
      bytesToTransfer(kFrameSize),
      bytesTransferred(0),
      ioGood(true),
      echo(Echo::kUnread) {}

TapFrame::TapFrame(PayloadTag, const std::uint8_t* payload, std::size_t count) : TapFrame() {
  if (count > kMaxPayload) throw SKIFFEN_EXCEPTION(kInputTooLarge);
  std::memset(data, 0, sizeof(data));
  if (count > 0) std::memcpy(Payload(), payload, count);
  payloadLength = static_cast<std::uint32_t>(count);
  bytesToTransfer = payloadLength + kHeaderSize;
  // Counts the bytes as already transferred; left at 0, PayloadLength() would report an empty
  // payload.
  bytesTransferred = bytesToTransfer;
}

TapFrame::TapFrame(WholeFrameTag, const std::uint8_t* frame, std::size_t count) : TapFrame() {
  if (count > kFrameSize) throw SKIFFEN_EXCEPTION(kInputTooLarge);
  if (count > 0) std::memcpy(data, frame, count);
  bytesToTransfer = static_cast<std::uint32_t>(count);
  bytesTransferred = bytesToTransfer;
  // A frame of 3 bytes or fewer has no payload, and the test keeps the unsigned subtraction from
  // wrapping; 1503 bytes give 1500.
  payloadLength = count > kHeaderSize ? bytesToTransfer - kHeaderSize : 0;
}

FramePool& TapFrame::Pool() {
  // Never destroyed: frames may still be released while other statics are torn down, and
  // threads hand their cached blocks back when they end.
  static FramePool* pool =
      new FramePool(sizeof(TapFrame), FramePool::kDefaultCapacity, /*threadCaches=*/true);
  return *pool;
}

void* TapFrame::operator new(std::size_t size) { return Pool().Allocate(size); }

void TapFrame::operator delete(void* block, std::size_t size) noexcept {
  Pool().Release(block, size);
}

void TapFrame::Reset() {
  payloadLength = 0;
  ioBuffer = data;
  bytesToTransfer = kFrameSize;
  bytesTransferred = 0;
  echo = Echo::kUnread;
}

// bytesTransferred keeps its old value, but the zero payloadLength makes PayloadLength() return 0
// until a packet is recorded.
void TapFrame::ArmForReceive() {
  payloadLength = 0;
  ioBuffer = Payload();
  bytesToTransfer = kMaxPayload;
}

void TapFrame::ArmForAdapterWrite(Echo parsed) {
  ioBuffer = Payload();
  bytesToTransfer = PayloadLength();
  echo = parsed;
}

void TapFrame::ArmForLink() {
  ioBuffer = data;
  // The header goes along on a link: a 40-byte packet gives 43 here and 40 in ArmForAdapterWrite.
  bytesToTransfer = PayloadLength() + kHeaderSize;
}

void TapFrame::Dump(const TapFrame& frame, const std::string& label) {
  // Checked first so that the hex text is not built when debug logging is off.
  if (!spdlog::default_logger_raw()->should_log(spdlog::level::debug)) return;
  const std::string header = toHexString(frame.data, kHeaderSize, 0, false);
  const std::string payload = toHexString(frame.Payload(), frame.PayloadLength(), 16, true);
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TapFrame::Dump", "{} {} {}\n{}", label,
              "header=", header, payload);
}

void TapFrame::BuildIcmpError(std::unique_ptr<TapFrame>& reply, const TapFrame& offending,
                              std::uint8_t type, std::uint8_t code) {
  const std::uint32_t length = offending.PayloadLength();
  if (offending.bytesTransferred <= kHeaderSize || length < kMinIpv4Header) {
    throw SKIFFEN_EXCEPTION("Payload size to small to be an ip packet");
  }
  const std::uint8_t* packet = offending.Payload();
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value gives
  // 60.
  const std::uint32_t h = (packet[0] & 0x0Fu) * 4;
  if (h < kMinIpv4Header) {
    throw SKIFFEN_EXCEPTION_NOERR("Invalid IPv4 header length " + std::to_string(h) +
                                  " in the packet to answer with an ICMP error");
  }
  if (length < h + kIcmpHeader) {
    throw SKIFFEN_EXCEPTION("Payload size to small to create icmp error message");
  }

  std::uint8_t* ip = reply->Payload();
  std::memcpy(ip, packet, h);
  IpOffsets view(ip);
  *view.ProtocolField() = kProtoIcmp;
  // The addresses are swapped, reading from the offending packet, so the error goes back to its
  // sender. Reply and offending must be different frames.
  std::memcpy(view.SourceAddress(), packet + 16, 4);
  std::memcpy(view.DestinationAddress(), packet + 12, 4);
  std::uint8_t* checksum = view.ChecksumField();
  checksum[0] = checksum[1] = 0;
  const std::uint16_t headerSum = IpChecksum(ip, h);
  std::memcpy(checksum, &headerSum, 2);

  std::uint8_t* icmp = ip + h;
  icmp[0] = type;
  icmp[1] = code;
  std::memset(icmp + 4, 0, 4);
  std::memcpy(icmp + kIcmpHeader, packet, h + kIcmpHeader);

  // Two IP headers and two 8-byte blocks (the ICMP header and the quoted data): 56 bytes when h is
  // 20.
  const std::uint32_t total = 2 * h + 2 * kIcmpHeader;
  const std::uint16_t totalField = htons(static_cast<std::uint16_t>(total));
  // The header sum still covers the copied length, so it is adjusted from old to new before the
  // field is overwritten.
  AdjustChecksum(checksum, view.LengthField(), 2,
                 reinterpret_cast<const std::uint8_t*>(&totalField), 2);
  std::memcpy(view.LengthField(), &totalField, 2);

  // The sum covers its own field, which must therefore be zero first.
  icmp[2] = icmp[3] = 0;
  const std::uint16_t icmpSum = IpChecksum(icmp, total - h);
  std::memcpy(icmp + 2, &icmpSum, 2);

  reply->payloadLength = total;
  // Leaves out the frame header, yet at 56 or more it exceeds kHeaderSize, so PayloadLength()
  // returns total.
  reply->bytesTransferred = total;
}

std::string toHexString(const std::uint8_t* bytes, std::size_t count, std::uint32_t perLine,
                        bool separators) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3 + (perLine > 0 ? count / perLine + 1 : 0));
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
    // No separator follows the last byte, but one does precede a line break when more bytes
    // follow.
    if (separators && i + 1 < count) text.push_back(':');
    if (perLine > 0 && (i + 1) % perLine == 0) text.push_back('\n');
  }
  return text;
}

}  // namespace skiffen
