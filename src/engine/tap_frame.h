// skiffen::TapFrame: the fixed-size buffer that carries one frame (3-byte frame header and
// an IP packet) between the virtual adapter, the tunnel and the links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace skiffen {

class FramePool;

class TapFrame final {
 public:
  static constexpr std::uint32_t kFrameSize = 9216;
  static constexpr std::uint32_t kHeaderSize = 3;
  // Largest payload copied into a frame or received from the adapter.
  static constexpr std::uint32_t kMaxPayload = 9003;
  // Largest packet accepted from the virtual adapter.
  static constexpr std::uint32_t kMaxAdapterPacket = 9000;

  // Tags choosing what the bytes given to a constructor are.
  struct PayloadTag {};
  struct WholeFrameTag {};
  static constexpr PayloadTag kPayload{};
  static constexpr WholeFrameTag kWholeFrame{};

  // Empty frame: I/O view on the whole buffer; the contents are left as they are.
  TapFrame();
  // Frame whose payload is `count` bytes (at most kMaxPayload); the rest is zeroed and the
  // header is left for the caller to write.
  TapFrame(PayloadTag, const std::uint8_t* payload, std::size_t count);
  // Frame made of `count` bytes received whole, header included (at most kFrameSize).
  TapFrame(WholeFrameTag, const std::uint8_t* frame, std::size_t count);

  // ioBuffer points into the frame itself: a copy would point into the wrong buffer.
  TapFrame(const TapFrame&) = delete;
  TapFrame& operator=(const TapFrame&) = delete;

  // Frames live in the process-wide frame pool so that packets allocate nothing.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
  static FramePool& Pool();

  // Payload length as every consumer reads it: payloadLength, but only when more than the
  // header was transferred.
  std::uint32_t PayloadLength() const { return bytesTransferred > kHeaderSize ? payloadLength : 0; }
  std::uint8_t* Payload() { return data + kHeaderSize; }
  const std::uint8_t* Payload() const { return data + kHeaderSize; }
  std::uint8_t* PayloadEnd() { return Payload() + PayloadLength(); }

  // Back to the state of a newly constructed empty frame.
  void Reset();
  // Ready for the adapter to store a packet at the payload.
  void ArmForReceive();
  // Whether the packet is an ICMP or ICMPv6 echo message, as the tunnel's parse found it: the
  // device's writer learns from it what the kernel may answer, without reading the packet
  // again. kUnread: nobody parsed it, the writer reads the type itself.
  enum class Echo : std::uint8_t { kUnread, kNone, kRequest, kReply };

  // Ready to write the payload (the packet) to the adapter; `echo` as the parse found it.
  void ArmForAdapterWrite(Echo parsed = Echo::kUnread);
  // Ready to send the whole frame, header included, on a link.
  void ArmForLink();

  // Writes the frame to the log at debug level with `label` in front (a hex dump of several
  // lines is no line for a person).
  static void Dump(const TapFrame& frame, const std::string& label);

  // Fills `reply` with an ICMP error (type, code) answering the IPv4 packet in `offending`.
  // Throws SysException when the offending frame is too short for it.
  static void BuildIcmpError(std::unique_ptr<TapFrame>& reply, const TapFrame& offending,
                             std::uint8_t type, std::uint8_t code);

  std::uint8_t data[kFrameSize];
  std::uint32_t payloadLength;
  std::uint8_t* ioBuffer;
  std::uint32_t bytesToTransfer;
  std::uint32_t bytesTransferred;
  bool ioGood;
  Echo echo;
};

// Upper-case hexadecimal text of `count` bytes, ":" between bytes when `separators`, and a
// line break after every `perLine`-th byte when perLine is above 0.
std::string toHexString(const std::uint8_t* bytes, std::size_t count, std::uint32_t perLine,
                        bool separators);

}  // namespace skiffen
