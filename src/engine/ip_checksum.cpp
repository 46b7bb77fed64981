#include "engine/ip_checksum.h"

#include <cstring>

#include "engine/ip_offsets.h"

namespace skiffen {

namespace {

// Adds with the carry out of bit 63 brought back in (end-around carry).
inline std::uint64_t AddCarry(std::uint64_t sum, std::uint64_t value) {
  sum += value;
  return sum + (sum < value);
}

// Adds the last bytes (fewer than 16) of a range to a sum of 32-bit words: zeros after them
// add nothing, and an odd last byte stays where the first byte of a word lies in memory (its
// high byte in network order, whatever the host's order).
inline std::uint64_t AddTail(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t w[4] = {0, 0, 0, 0};
  std::memcpy(w, bytes, count);
  return sum + w[0] + w[1] + w[2] + w[3];
}

// 32-bit words are summed into four 64-bit lanes without carries (each lane has room for
// 2^32 words), which the compiler can run side by side; the lanes and the running sum are
// joined with end-around carries. With kCopy the bytes are also copied to `out` in the same
// pass.
template <bool kCopy>
std::uint64_t SumWords(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                       std::size_t count) {
  std::uint64_t lanes[4] = {0, 0, 0, 0};
  while (count >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, bytes, 16);
    if constexpr (kCopy) {
      std::memcpy(out, w, 16);
      out += 16;
    }
    for (int i = 0; i < 4; ++i) lanes[i] += w[i];
    bytes += 16;
    count -= 16;
  }
  if constexpr (kCopy) std::memcpy(out, bytes, count);
  lanes[0] = AddTail(lanes[0], bytes, count);
  for (std::uint64_t lane : lanes) sum = AddCarry(sum, lane);
  return sum;
}

}  // namespace

std::uint64_t ChecksumAdd(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count) {
  return SumWords<false>(sum, nullptr, bytes, count);
}

std::uint64_t ChecksumCopy(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                           std::size_t count) {
  return SumWords<true>(sum, out, bytes, count);
}

std::uint16_t ChecksumFold(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t IpChecksum(const std::uint8_t* bytes, std::size_t count) {
  // Starting at 0xFFFF (one's-complement zero, the same in either byte order) keeps the
  // folded sum in 1..0xFFFF, so a range of zeros yields 0x0000 and the result is never
  // 0xFFFF.
  return static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0xFFFF, bytes, count)));
}

void AdjustChecksum(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                    const std::uint8_t* newBytes, std::size_t newCount) {
  // Taking an old word out is adding its complement with an end-around carry, and a chain of
  // such 16-bit additions folds to the same value as their wide sum: the field becomes
  // 0xFFFF only when the complement of the old field and every word added are all zero.
  // A trailing odd byte is not part of a word and is left out.
  std::uint16_t word;
  std::memcpy(&word, field, 2);
  std::uint64_t sum = static_cast<std::uint16_t>(~word);
  for (std::size_t i = 0; i + 1 < oldCount; i += 2) {
    std::memcpy(&word, oldBytes + i, 2);
    sum += static_cast<std::uint16_t>(~word);
  }
  sum = ChecksumAdd(sum, newBytes, newCount & ~static_cast<std::size_t>(1));
  word = static_cast<std::uint16_t>(~ChecksumFold(sum));
  std::memcpy(field, &word, 2);
}

}  // namespace skiffen
