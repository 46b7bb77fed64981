// The Internet checksum: sums, folds and incremental updates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skiffen {

// One's-complement sums of the Internet checksum, taken over the bytes as they lie in memory:
// words summed in host byte order and folded give the byte-swapped fold of the network-order
// words, so a folded value is stored into a packet as it is (memcpy), never swapped.
//
// Adds `count` bytes to the running `sum`; the bytes start at an even offset of the
// checksummed range, and an odd last byte counts as the high byte (in network order) of a
// word whose low byte is zero. Sums of consecutive ranges add up.
std::uint64_t ChecksumAdd(std::uint64_t sum, const std::uint8_t* bytes, std::size_t count);
// The same, while copying the bytes to `out` (one pass over them).
std::uint64_t ChecksumCopy(std::uint64_t sum, std::uint8_t* out, const std::uint8_t* bytes,
                           std::size_t count);
// Folds a running sum to 16 bits (host order as above); 0 only when every word summed was 0.
std::uint16_t ChecksumFold(std::uint64_t sum);

// RFC 1071 checksum of `count` bytes, returned in network byte order (store it as is); never
// 0xFFFF: a range of zeros gives 0x0000.
std::uint16_t IpChecksum(const std::uint8_t* bytes, std::size_t count);

// RFC 1624 incremental update of the big-endian checksum at `field` for `oldBytes`
// replaced by `newBytes` (even counts).
void AdjustChecksum(std::uint8_t* field, const std::uint8_t* oldBytes, std::size_t oldCount,
                    const std::uint8_t* newBytes, std::size_t newCount);

}  // namespace skiffen
