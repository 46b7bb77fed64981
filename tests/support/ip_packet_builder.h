// Builds IPv4 and IPv6 test packets (TCP, UDP, ICMP) with correct checksums, and
// recomputes every checksum of a packet from scratch, independently of the engine's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct PacketSpec {
  int version = 4;            // 4 or 6
  std::uint8_t protocol = 6;  // 6 TCP, 17 UDP, 1 ICMP (58 ICMPv6 for version 6)
  std::string source;         // address text of the version
  std::string destination;
  std::uint16_t sourcePort = 0;  // TCP and UDP
  std::uint16_t destinationPort = 0;
  std::size_t payloadSize = 0;      // bytes after the transport header, filled with a pattern
  std::size_t ipv4OptionWords = 0;  // 4-byte words of IPv4 options (all no-op)
  std::uint8_t ttl = 64;
};

std::vector<std::uint8_t> BuildPacket(const PacketSpec& spec);

// A TCP segment (or, with protocol 17, a UDP datagram) with every header field a test of
// segmentation may set. Its payload bytes are a function of their sequence number
// (SequenceByte), so consecutive segments joined are the bytes of one segment built from the
// first one's sequence number.
struct SegmentSpec {
  int version = 4;
  std::string source = "10.1.0.1";
  std::string destination = "10.2.0.2";
  std::uint16_t sourcePort = 40000;
  std::uint16_t destinationPort = 5201;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 502;
  std::size_t payload = 1000;
  std::vector<std::uint8_t> tcpOptions;  // a multiple of 4 bytes
  std::size_t ipv4OptionWords = 0;       // no-op options
  std::uint8_t tos = 0;                  // IPv6: the traffic class
  std::uint8_t ttl = 64;
  std::uint16_t id = 1;
  bool dontFragment = true;
  bool moreFragments = false;
  std::uint8_t protocol = 6;
};

std::vector<std::uint8_t> BuildSegment(const SegmentSpec& spec);
std::uint8_t SequenceByte(std::uint32_t sequenceNumber);

// The packet with its IPv4 header checksum and its TCP, UDP, ICMP or ICMPv6 checksum
// computed from scratch (UDP over IPv4 with checksum 0 keeps it 0).
std::vector<std::uint8_t> WithFreshChecksums(std::vector<std::uint8_t> packet);

// RFC 1071 checksum of the bytes, host byte order, the textbook way.
std::uint16_t ReferenceChecksum(const std::uint8_t* bytes, std::size_t count);

std::vector<std::uint8_t> AddressBytes(const std::string& text);  // 4 or 16 bytes
std::vector<std::uint8_t> HexBytes(const std::string& hex);       // "0A ff..." -> bytes
std::string Hex(const std::vector<std::uint8_t>& bytes);          // upper case, no spaces

}  // namespace testsupport
