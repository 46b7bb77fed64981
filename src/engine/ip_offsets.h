// skiffen::IpOffsets and skiffen::Ip6Offsets: views that locate the fields of one IPv4 or
// IPv6 header in a packet; they own nothing and check no lengths.
#pragma once

#include <cstdint>

namespace skiffen {

// IP protocol numbers the engine looks at.
constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmp6 = 58;

// Field offsets inside the transport header.
constexpr unsigned kSourcePortOffset = 0;
constexpr unsigned kDestinationPortOffset = 2;
constexpr unsigned kUdpChecksumOffset = 6;
constexpr unsigned kTcpChecksumOffset = 16;
constexpr unsigned kIcmpChecksumOffset = 2;

// The IP version of the packet at `header` (high nibble of the first byte).
inline unsigned IpVersion(const std::uint8_t* header) { return header[0] >> 4; }

class IpOffsets {
 public:
  explicit IpOffsets(std::uint8_t* header) : header_(header) {}
  virtual ~IpOffsets() = default;

  std::uint8_t* Header() const { return header_; }
  virtual std::uint8_t HeaderLength() const {
    return static_cast<std::uint8_t>((header_[0] & 0x0F) * 4);
  }
  virtual std::uint8_t* LengthField() const { return header_ + 2; }
  virtual std::uint8_t* HopLimitField() const { return header_ + 8; }
  virtual std::uint8_t* ProtocolField() const { return header_ + 9; }
  virtual std::uint8_t* ChecksumField() const { return header_ + 10; }
  virtual std::uint8_t* SourceAddress() const { return header_ + 12; }
  virtual std::uint8_t* DestinationAddress() const { return header_ + 16; }
  virtual std::uint8_t* Transport() const { return header_ + HeaderLength(); }

 protected:
  std::uint8_t* header_;
};

class Ip6Offsets : public IpOffsets {
 public:
  static constexpr std::uint8_t kHeaderLength = 40;

  explicit Ip6Offsets(std::uint8_t* header) : IpOffsets(header) {}

  std::uint8_t HeaderLength() const override { return kHeaderLength; }
  std::uint8_t* LengthField() const override { return header_ + 4; }
  std::uint8_t* HopLimitField() const override { return header_ + 7; }
  std::uint8_t* ProtocolField() const override { return header_ + 6; }
  // IPv6 has no header checksum; ChecksumField is inherited and must not be used.
  std::uint8_t* SourceAddress() const override { return header_ + 8; }
  std::uint8_t* DestinationAddress() const override { return header_ + 24; }
  std::uint8_t* Transport() const override { return header_ + kHeaderLength; }
};

}  // namespace skiffen
