/*
 * Parses committed bytes from the front of one buffer, passes on whole chunks and moves the
 * remainder back to the start, so a Space() pointer taken before Deliver is stale afterwards.
 */
#include "engine/links/chunk_assembler.h"

#include <cstring>
#include <string>

#include "runtime/sys_exception.h"

namespace skiffen {

ChunkAssembler::ChunkAssembler(std::size_t maxChunk)
    // Two whole chunks: a read always has room for at least one more chunk behind the
    // incomplete one kept at the front.
    : maxChunk_(maxChunk), buffer_(2 * (kLengthSize + maxChunk)) {}

std::size_t ChunkAssembler::Deliver(
    const std::function<void(const std::uint8_t*, std::size_t)>& deliver) {
  std::size_t offset = 0;
  std::size_t delivered = 0;
  while (filled_ - offset >= kLengthSize) {
    const std::uint8_t* header = buffer_.data() + offset;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    // Tested before completeness: a chunk above the limit might never fit in the buffer, and the
    // loop would wait for it forever.
    if (length > maxChunk_) {
      throw SKIFFEN_EXCEPTION_NOERR("the relay announced a chunk of " + std::to_string(length) +
                                    " bytes, more than " + std::to_string(maxChunk_));
    }
    if (filled_ - offset < kLengthSize + length) break;
    deliver(header + kLengthSize, length);
    offset += kLengthSize + length;
    ++delivered;
  }
  if (offset > 0) {
    // Overwrites the bytes that `deliver` was given pointers to; source and destination can
    // overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + offset, filled_ - offset);
    filled_ -= offset;
  }
  return delivered;
}

}  // namespace skiffen
