// core::SplitMessageAssembler: puts push messages that the controller cut into pieces back
// together, within bounds (pieces per message, buffered bytes, age of an incomplete message).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace core {

class SplitMessageAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  // Bounds of the reassembly; the Push module reads them from its configuration section.
  struct Limits {
    std::uint32_t maxAmount = 2048;                  // pieces of one message
    std::size_t maxBufferedBytes = 8 * 1024 * 1024;  // all incomplete messages together
    std::chrono::milliseconds expiry = std::chrono::minutes(10);  // since a message's last piece
  };

  enum class Status {
    Whole,       // not a piece: publish `text` as it is
    Stored,      // a piece was kept; its message is not complete yet
    Complete,    // the piece completed its message: publish `text`
    Unparsable,  // the piece is not JSON; `text` holds the parser's messages
    Invalid,     // the piece lacks a member, has one of the wrong type or lies outside its message
    OverLimit,   // the piece was refused by a bound; `text` says which
  };

  struct Result {
    Status status = Status::Whole;
    std::string text;
    // Incomplete messages given up while handling this piece (expired or evicted for space),
    // each as "<id> (<filled> of <slots> pieces)".
    std::vector<std::string> dropped;
  };

  // The word that marks a piece; any text that contains it is handled as one.
  static constexpr const char* kSplitMember = "PushSplit";

  static bool isPiece(const std::string& text);

  // Handles one MQTT message text. Never throws for bad input.
  Result add(const std::string& text, const Limits& limits, Clock::time_point now = Clock::now());

  // Forgets every incomplete message.
  void clear();
  std::size_t bufferCount() const;
  // Accounted size of all incomplete messages (ids, slots and piece texts).
  std::size_t bufferedBytes() const;

 private:
  struct Buffer {
    std::vector<std::string> pieces;  // an empty text marks a piece not received yet
    std::size_t pieceBytes = 0;       // sum of the piece texts' sizes
    Clock::time_point updated;
  };

  static std::size_t cost(const std::string& id, std::size_t slots, std::size_t pieceBytes);
  static std::string describe(const std::string& id, const Buffer& buffer);
  void expire(const Limits& limits, Clock::time_point now, Result& result);
  void erase(std::unordered_map<std::string, Buffer>::iterator it);
  // Evicts the least recently updated messages other than `keep` until `needed` more bytes fit.
  void makeRoom(std::size_t needed, const std::string& keep, const Limits& limits, Result& result);

  mutable std::mutex mutex_;  // guards buffers_ and totalBytes_
  std::unordered_map<std::string, Buffer> buffers_;
  std::size_t totalBytes_ = 0;
};

}  // namespace core
