// Reading and writing big-endian (network order) integers of 1 to 8 bytes at any alignment,
// for the header fields of packets and frames.
#pragma once

#include <cstdint>

namespace skiffen {

inline std::uint64_t ReadBigEndian(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
  return value;
}

inline void WriteBigEndian(std::uint8_t* bytes, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace skiffen
