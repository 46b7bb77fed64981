#include "engine/links/chunk_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

std::vector<uint8_t> Framed(const std::vector<std::string>& chunks) {
  std::vector<uint8_t> stream;
  for (const auto& chunk : chunks) {
    const auto n = static_cast<uint32_t>(chunk.size());
    stream.insert(stream.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  }
  return stream;
}

// Feeds `stream` in reads of `readSize` bytes (or as much as there is room for) and returns
// the chunks delivered, in order.
std::vector<std::string> Feed(ChunkAssembler& assembler, const std::vector<uint8_t>& stream,
                              size_t readSize) {
  std::vector<std::string> out;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min({readSize, stream.size() - at, assembler.SpaceSize()});
    std::memcpy(assembler.Space(), stream.data() + at, n);
    assembler.Commit(n);
    at += n;
    assembler.Deliver([&](const uint8_t* data, size_t length) {
      out.emplace_back(reinterpret_cast<const char*>(data), length);
    });
  }
  return out;
}

TEST(ChunkAssembler, DeliversEveryChunkInOrderWhateverTheReadsCutOff) {
  const std::vector<std::string> chunks = {
      "a", std::string(1000, 'b'), "", std::string(64, 'c'), std::string(1000, 'd'), "ef"};
  const auto stream = Framed(chunks);
  // One byte at a time (a length split over reads), reads cutting chunks in the middle, and
  // all of it at once.
  for (const size_t readSize : {size_t{1}, size_t{3}, size_t{7}, size_t{999}, stream.size()}) {
    ChunkAssembler assembler(1000);
    EXPECT_EQ(Feed(assembler, stream, readSize), chunks) << "reads of " << readSize;
    EXPECT_EQ(assembler.Pending(), 0u);
  }
}

TEST(ChunkAssembler, AlwaysHasRoomForAWholeChunkBehindAnIncompleteOne) {
  ChunkAssembler assembler(1000);
  const auto stream = Framed({std::string(1000, 'x'), std::string(1000, 'y')});
  // All but the last byte: the first chunk goes out, the second waits whole.
  std::memcpy(assembler.Space(), stream.data(), stream.size() - 1);
  assembler.Commit(stream.size() - 1);
  EXPECT_EQ(assembler.Deliver([](const uint8_t*, size_t) {}), 1u);
  EXPECT_EQ(assembler.Pending(), 1003u);
  EXPECT_GE(assembler.SpaceSize(), 1004u);
}

TEST(ChunkAssembler, ALengthAboveTheLimitIsRefused) {
  ChunkAssembler assembler(100);
  const auto stream = Framed({"ok", std::string(101, 'z')});
  std::vector<std::string> out;
  std::memcpy(assembler.Space(), stream.data(), 10);  // "ok" and the next length
  assembler.Commit(10);
  EXPECT_THROW(assembler.Deliver([&](const uint8_t* data, size_t length) {
    out.emplace_back(reinterpret_cast<const char*>(data), length);
  }),
               SysException);
  EXPECT_EQ(out, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace skiffen
