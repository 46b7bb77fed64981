/*
 * Builds raw IPv4 and IPv6 packets byte by byte, with TCP, UDP or ICMP echo inside, and computes
 * their checksums independently of the system's network stack. Both builders fill a zeroed buffer
 * with headers and a predictable payload, then pass it to WithFreshChecksums. That step reads
 * header length, protocol and payload length back out of the packet, so those fields must be final
 * before it runs. Text helpers turn addresses and hex dumps into bytes and back.
 */
#include "ip_packet_builder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

// Writes in network byte order, high byte first; the caller makes sure that `at` + 1 lies inside
// `p`.
void Put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t Get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::size_t TransportHeaderSize(std::uint8_t protocol) {
  switch (protocol) {
    case 6:
      return 20;
    case 17:
      return 8;
    default:
      return 8;  // ICMP echo header
  }
}

}  // namespace

// n * 7 alone would repeat every 256 bytes; n / 251 shifts the pattern, so position 0 gives 0 but
// position 256 gives 1. Misplaced blocks therefore show up in a comparison.
std::uint8_t SequenceByte(std::uint32_t n) { return static_cast<std::uint8_t>(n * 7 + n / 251); }

std::vector<std::uint8_t> BuildSegment(const SegmentSpec& s) {
  // The address family must match `version`, since the copies below write as many bytes as the
  // text yields, 4 or 16.
  const std::vector<std::uint8_t> source = AddressBytes(s.source);
  const std::vector<std::uint8_t> destination = AddressBytes(s.destination);
  // Two option words make a 28-byte header and a first byte of 0x47. The length field has four
  // bits and counts words, so at most ten option words fit.
  const std::size_t ipHeader = s.version == 4 ? 20 + 4 * s.ipv4OptionWords : 40;
  const std::size_t transportHeader = s.protocol == 6 ? 20 + s.tcpOptions.size() : 8;
  const std::size_t total = ipHeader + transportHeader + s.payload;
  std::vector<std::uint8_t> p(total, 0);
  if (s.version == 4) {
    p[0] = static_cast<std::uint8_t>(0x40 | ipHeader / 4);
    p[1] = s.tos;
    Put16(p, 2, static_cast<std::uint16_t>(total));
    Put16(p, 4, s.id);
    p[6] = static_cast<std::uint8_t>((s.dontFragment ? 0x40 : 0) | (s.moreFragments ? 0x20 : 0));
    p[8] = s.ttl;
    p[9] = s.protocol;
    std::copy(source.begin(), source.end(), p.begin() + 12);
    std::copy(destination.begin(), destination.end(), p.begin() + 16);
    for (std::size_t i = 20; i < ipHeader; ++i) p[i] = 1;
  } else {
    // The traffic class straddles two bytes: tos 0x2E gives 0x62 here and 0xEA in the next, whose
    // low half already belongs to the flow label.
    p[0] = static_cast<std::uint8_t>(0x60 | s.tos >> 4);
    p[1] = static_cast<std::uint8_t>((s.tos & 0x0F) << 4 | 0x0A);  // and a flow label
    p[2] = 0xBC;
    p[3] = 0xDE;
    Put16(p, 4, static_cast<std::uint16_t>(total - 40));
    p[6] = s.protocol;
    p[7] = s.ttl;
    std::copy(source.begin(), source.end(), p.begin() + 8);
    std::copy(destination.begin(), destination.end(), p.begin() + 24);
  }
  const std::size_t t = ipHeader;
  Put16(p, t, s.sourcePort);
  Put16(p, t + 2, s.destinationPort);
  if (s.protocol == 6) {
    Put16(p, t + 4, static_cast<std::uint16_t>(s.seq >> 16));
    Put16(p, t + 6, static_cast<std::uint16_t>(s.seq));
    Put16(p, t + 8, static_cast<std::uint16_t>(s.ack >> 16));
    Put16(p, t + 10, static_cast<std::uint16_t>(s.ack));
    // The data offset counts 4-byte words in the upper half of the byte: 12 bytes of options make
    // a 32-byte header and 0x80. Options must therefore be padded to a multiple of four.
    p[t + 12] = static_cast<std::uint8_t>(transportHeader / 4 << 4);
    p[t + 13] = s.flags;
    Put16(p, t + 14, s.window);
    std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), p.begin() + t + 20);
  } else {
    Put16(p, t + 4, static_cast<std::uint16_t>(transportHeader + s.payload));
    p[t + 6] = 1;  // not "no checksum": computed below
  }
  for (std::size_t i = 0; i < s.payload; ++i) {
    // The content follows the sequence number, not the place in the packet, so segments cut
    // differently from one stream carry the same byte at the same position.
    p[t + transportHeader + i] = SequenceByte(s.seq + static_cast<std::uint32_t>(i));
  }
  return WithFreshChecksums(std::move(p));
}

// Ones' complement sum of big-endian words, with an odd last byte padded by a zero. FF FF 00 02
// adds up to 0x10001, folds to 0x0002 and returns 0xFFFD.
std::uint16_t ReferenceChecksum(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    std::uint32_t word = static_cast<std::uint32_t>(bytes[i]) << 8;
    if (i + 1 < count) word |= bytes[i + 1];
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The size of the result tells the family: 4 bytes for IPv4, 16 for IPv6. Host names and empty
// text throw.
std::vector<std::uint8_t> AddressBytes(const std::string& text) {
  std::uint8_t buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return {buffer, buffer + 4};
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return {buffer, buffer + 16};
  throw std::invalid_argument("not an address: " + text);
}

std::vector<std::uint8_t> HexBytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    // Spaces, colons and line breaks are skipped, but the 0 of an "0x" prefix counts as a digit:
    // "0x45" leaves three digits and throws.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text");
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

std::vector<std::uint8_t> BuildPacket(const PacketSpec& spec) {
  const std::vector<std::uint8_t> src = AddressBytes(spec.source);
  const std::vector<std::uint8_t> dst = AddressBytes(spec.destination);
  const std::size_t ipHeader = spec.version == 4 ? 20 + 4 * spec.ipv4OptionWords : 40;
  const std::size_t transport = TransportHeaderSize(spec.protocol);
  const std::size_t total = ipHeader + transport + spec.payloadSize;
  std::vector<std::uint8_t> p(total, 0);
  if (spec.version == 4) {
    p[0] = static_cast<std::uint8_t>(0x40 | (ipHeader / 4));
    Put16(p, 2, static_cast<std::uint16_t>(total));
    Put16(p, 4, 0x1234);  // identification
    p[8] = spec.ttl;
    p[9] = spec.protocol;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    for (std::size_t i = 20; i < ipHeader; ++i) p[i] = 1;  // no-op options
  } else {
    p[0] = 0x60;
    Put16(p, 4, static_cast<std::uint16_t>(total - 40));
    p[6] = spec.protocol;
    p[7] = spec.ttl;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
  }
  std::uint8_t* t = p.data() + ipHeader;
  if (spec.protocol == 6 || spec.protocol == 17) {
    Put16(p, ipHeader, spec.sourcePort);
    Put16(p, ipHeader + 2, spec.destinationPort);
    if (spec.protocol == 6) {
      // Only the upper half is written, so the number is 0x01020000.
      Put16(p, ipHeader + 4, 0x0102);  // sequence number
      t[12] = 0x50;                    // data offset 5 words
      t[13] = 0x18;                    // PSH, ACK
      Put16(p, ipHeader + 14, 0xFFFF);
    } else {
      Put16(p, ipHeader + 4, static_cast<std::uint16_t>(transport + spec.payloadSize));
      Put16(p, ipHeader + 6, 0xFFFF);  // nonzero: "checksum present"
    }
  } else {
    // Every protocol but 6 and 17 gets this echo header. Its checksum is filled in only for
    // protocol 1 over IPv4 and 58 over IPv6.
    t[0] = spec.version == 4 ? 8 : 128;  // echo request
    Put16(p, ipHeader + 4, 0x4242);      // identifier
    Put16(p, ipHeader + 6, 7);           // sequence
  }
  for (std::size_t i = 0; i < spec.payloadSize; ++i) {
    t[transport + i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return WithFreshChecksums(std::move(p));
}

// Expects a whole packet whose length fields match its size; for IPv6 the transport header must
// follow the fixed 40 bytes directly.
std::vector<std::uint8_t> WithFreshChecksums(std::vector<std::uint8_t> p) {
  const int version = p[0] >> 4;
  std::size_t ipHeader;
  std::uint8_t protocol;
  std::vector<std::uint8_t> pseudo;
  if (version == 4) {
    ipHeader = (p[0] & 0x0F) * 4u;
    protocol = p[9];
    // The checksum field lies within the bytes being summed, so it must be zero first.
    p[10] = p[11] = 0;
    Put16(p, 10, ReferenceChecksum(p.data(), ipHeader));
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.push_back(0);
    pseudo.push_back(protocol);
    // The pseudo-header holds the transport length, not the total: 128 bytes with a 20-byte header
    // give 108.
    const std::size_t length = Get16(p, 2) - ipHeader;
    pseudo.push_back(static_cast<std::uint8_t>(length >> 8));
    pseudo.push_back(static_cast<std::uint8_t>(length));
  } else {
    ipHeader = 40;
    protocol = p[6];
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    const std::size_t length = Get16(p, 4);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length), 0, 0, 0, protocol});
  }
  std::size_t checksumAt;
  bool withPseudo = true;
  if (protocol == 6) {
    checksumAt = ipHeader + 16;
  } else if (protocol == 17) {
    checksumAt = ipHeader + 6;
    // Zero in UDP over IPv4 means the sender computed no checksum, and such a packet stays that
    // way.
    if (version == 4 && p[checksumAt] == 0 && p[checksumAt + 1] == 0) return p;
  } else if (protocol == 1 && version == 4) {
    // ICMP over IPv4 covers only its own message, whereas ICMPv6 below includes the pseudo-header.
    checksumAt = ipHeader + 2;
    withPseudo = false;
  } else if (protocol == 58 && version == 6) {
    checksumAt = ipHeader + 2;
  } else {
    return p;
  }
  p[checksumAt] = p[checksumAt + 1] = 0;
  std::vector<std::uint8_t> covered = withPseudo ? pseudo : std::vector<std::uint8_t>{};
  covered.insert(covered.end(), p.begin() + ipHeader, p.end());
  std::uint16_t sum = ReferenceChecksum(covered.data(), covered.size());
  // A computed zero would read as "no checksum" in UDP; 0xFFFF is its equal in ones' complement.
  if (protocol == 17 && sum == 0) sum = 0xFFFF;
  Put16(p, checksumAt, sum);
  return p;
}

}  // namespace testsupport
