// skiffen::ChunkAssembler: cuts the byte stream of the TCP link into its length-framed chunks
// (4-byte big-endian length, then the chunk), so that one read from the socket can carry many
// chunks and a chunk can arrive over several reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace skiffen {

class ChunkAssembler {
 public:
  static constexpr std::size_t kLengthSize = 4;

  // Chunks longer than `maxChunk` bytes are refused.
  explicit ChunkAssembler(std::size_t maxChunk);

  // Where the next read may store bytes, and how many: always room for a whole chunk of the
  // largest size.
  std::uint8_t* Space() { return buffer_.data() + filled_; }
  std::size_t SpaceSize() const { return buffer_.size() - filled_; }
  // `count` bytes were stored at Space().
  void Commit(std::size_t count) { filled_ += count; }

  // Hands every complete chunk to `deliver` in stream order, keeps the start of an incomplete
  // one, and returns how many chunks were delivered. Throws SysException for a length above
  // the limit (the stream cannot be resynchronised after that).
  std::size_t Deliver(const std::function<void(const std::uint8_t*, std::size_t)>& deliver);

  // Bytes of an incomplete chunk waiting for the rest.
  std::size_t Pending() const { return filled_; }

 private:
  const std::size_t maxChunk_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
};

}  // namespace skiffen
