// core::SplitMessageAssembler: puts push messages that the controller cut into pieces back
// together, within bounds (pieces per message, buffered bytes and incomplete messages, in all
// and per sender, age of an incomplete message). core::SplitRefusalReport turns the pieces it
// refuses and the messages it gives up into error events at a bounded rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Json {
class Value;
}

namespace core {

class SplitMessageAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  // Bounds of the reassembly; the Push module reads them from its configuration section. The
  // sender of a piece is its "SenderId" (the controller writes the device it relays for), ""
  // when it has none; a sender over its bounds gives up its own oldest incomplete messages, so
  // that one sender's flood cannot push out the messages of others.
  struct Limits {
    // Bytes of one message: a whole one as it arrives, a split one once put together. Four
    // times the largest configuration push seen so far leaves room; a bigger one is no push.
    std::size_t maxMessageBytes = 2 * 1024 * 1024;
    std::uint32_t maxAmount = 2048;                  // pieces of one message
    std::size_t maxBufferedBytes = 8 * 1024 * 1024;  // all incomplete messages together
    std::size_t maxMessages = 256;                   // incomplete messages together
    std::size_t maxBytesPerSender = 2 * 1024 * 1024;
    std::size_t maxMessagesPerSender = 16;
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
    // each as "<id> (<filled> of <slots> pieces)", followed by " from <sender>" when it has one.
    std::vector<std::string> dropped;
  };

  // The member that marks a piece: a JSON object that has it is handled as one. A text that
  // contains the word but cannot be parsed is refused as an unparsable piece.
  static constexpr const char* kSplitMember = "PushSplit";
  // The member that names a piece's sender.
  static constexpr const char* kSenderMember = "SenderId";

  // Whether the text may be a piece (it contains the member's name): only those are parsed.
  static bool mayBePiece(const std::string& text);
  // Whether a parsed push is a piece: an object with the member.
  static bool isPiece(const Json::Value& parsed);

  // Handles one MQTT message text. Never throws for bad input.
  Result add(const std::string& text, const Limits& limits, Clock::time_point now = Clock::now());
  // Handles one piece already read (isPiece), whose text was within limits.maxMessageBytes.
  Result addPiece(const Json::Value& piece, const Limits& limits,
                  Clock::time_point now = Clock::now());

  // Forgets every incomplete message.
  void clear();
  std::size_t bufferCount() const;
  // Accounted size of all incomplete messages (ids, slots and piece texts).
  std::size_t bufferedBytes() const;

 private:
  struct Buffer {
    std::string id;
    std::string sender;
    std::vector<std::string> pieces;  // an empty text marks a piece not received yet
    std::size_t pieceBytes = 0;       // sum of the piece texts' sizes
    Clock::time_point updated;
  };
  // What the incomplete messages of one sender hold.
  struct SenderUse {
    std::size_t bytes = 0;
    std::size_t messages = 0;
  };
  using Buffers = std::unordered_map<std::string, Buffer>;  // by sender and id

  static std::string keyOf(const std::string& sender, const std::string& id);
  static std::size_t cost(const std::string& key, std::size_t slots, std::size_t pieceBytes);
  static std::size_t cost(const Buffers::value_type& entry);
  static std::string describe(const Buffer& buffer);
  void expire(const Limits& limits, Clock::time_point now, Result& result);
  void erase(Buffers::iterator it);
  // Evicts the least recently updated messages other than `keep` (of `sender` only, when it is
  // given) while `over` says the bounds are passed.
  template <typename Over>
  void evictWhile(const Over& over, const std::string& keep, const std::string* sender,
                  Result& result);

  mutable std::mutex mutex_;  // guards buffers_, senders_ and totalBytes_
  Buffers buffers_;
  std::unordered_map<std::string, SenderUse> senders_;
  std::size_t totalBytes_ = 0;
};

// The pieces the assembler refused and the messages it gave up, as error events at a bounded
// rate: the first after a quiet interval is reported at once as it is; what follows within the
// interval is counted, and reported as one summary once the interval has passed (by the next
// refusal or by `due`, which the Push module's timer calls).
class SplitRefusalReport {
 public:
  using Clock = SplitMessageAssembler::Clock;
  struct Event {
    std::string errorId;
    std::string text;
  };

  // One refusal of this kind ("not JSON", "invalid", "over a limit", "message dropped") with
  // the event it would be on its own. The event to send now, if any.
  std::optional<Event> note(const std::string& kind, Event event, Clock::duration interval,
                            Clock::time_point now = Clock::now());
  // The summary of what was counted, once the interval since the last event has passed.
  std::optional<Event> due(Clock::duration interval, Clock::time_point now = Clock::now());
  // Whether refusals wait for a summary.
  bool pending();
  // When the summary of the refusals counted so far is due; none when nothing was counted.
  std::optional<Clock::time_point> summaryDueAt(Clock::duration interval);

  // The error id of a summary.
  static constexpr const char* kSummaryErrorId = "handlePush split";
  // Characters of the last refusal's text that a summary quotes.
  static constexpr std::size_t kQuotedChars = 300;

 private:
  std::optional<Event> summaryLocked(Clock::time_point now);

  std::mutex mutex_;  // note runs on the MQTT library's thread, due on the timer thread
  std::optional<Clock::time_point> lastEvent_;
  std::map<std::string, std::size_t> counts_;
  std::size_t counted_ = 0;
  std::string lastText_;
};

}  // namespace core
