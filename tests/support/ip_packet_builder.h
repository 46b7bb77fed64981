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

// The packet with its IPv4 header checksum and its TCP, UDP, ICMP or ICMPv6 checksum
// computed from scratch (UDP over IPv4 with checksum 0 keeps it 0).
std::vector<std::uint8_t> WithFreshChecksums(std::vector<std::uint8_t> packet);

// RFC 1071 checksum of the bytes, host byte order, the textbook way.
std::uint16_t ReferenceChecksum(const std::uint8_t* bytes, std::size_t count);

std::vector<std::uint8_t> AddressBytes(const std::string& text);  // 4 or 16 bytes
std::vector<std::uint8_t> HexBytes(const std::string& hex);       // "0A ff..." -> bytes
std::string Hex(const std::vector<std::uint8_t>& bytes);          // upper case, no spaces

}  // namespace testsupport
