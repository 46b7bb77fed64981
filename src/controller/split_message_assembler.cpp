/*
 * Rebuilds split push messages and limits how often failures are reported. Text enters through
 * add, which hands whole messages straight back and passes parsed pieces to addPiece. There, under
 * the mutex, overdue messages expire, older ones make room, the piece is stored, and a full
 * message is joined and removed. The buffers, the per-sender totals and the overall byte total
 * describe the same contents, so they have to change together. SplitRefusalReport shares no state
 * with the assembler and has its own mutex.
 */
#include "controller/split_message_assembler.h"

#include <json/json.h>

#include <algorithm>
#include <utility>

#include "controller/push_message.h"
#include "runtime/json_reader.h"

namespace core {

namespace {

// Takes over the caller's result instead of starting a fresh one, so messages already listed in
// `dropped` are still reported when the piece itself is refused.
SplitMessageAssembler::Result refused(SplitMessageAssembler::Status status, std::string why,
                                      SplitMessageAssembler::Result result) {
  result.status = status;
  result.text = std::move(why);
  return result;
}

}  // namespace

bool SplitMessageAssembler::mayBePiece(const std::string& text) {
  return text.find(kSplitMember) != std::string::npos;
}

bool SplitMessageAssembler::isPiece(const Json::Value& parsed) {
  return parsed.isObject() && parsed.isMember(kSplitMember);
}

// Sender "a" with id "bc" gives "1:abc", sender "ab" with id "c" gives "2:abc"; without the length
// both would share one buffer.
std::string SplitMessageAssembler::keyOf(const std::string& sender, const std::string& id) {
  // The sender's length first, so that no two (sender, id) pairs give the same key.
  return std::to_string(sender.size()) + ":" + sender + id;
}

// Charges each slot, filled or not, so a piece that announces a large amount pays for the vector
// it causes: with a 32-byte std::string, 2048 slots cost 65536 bytes before any text.
std::size_t SplitMessageAssembler::cost(const std::string& key, std::size_t slots,
                                        std::size_t pieceBytes) {
  return key.size() + slots * sizeof(std::string) + pieceBytes;
}

std::size_t SplitMessageAssembler::cost(const Buffers::value_type& entry) {
  return cost(entry.first, entry.second.pieces.size(), entry.second.pieceBytes);
}

std::string SplitMessageAssembler::describe(const Buffer& buffer) {
  const auto filled = std::count_if(buffer.pieces.begin(), buffer.pieces.end(),
                                    [](const std::string& p) { return !p.empty(); });
  return buffer.id + " (" + std::to_string(filled) + " of " + std::to_string(buffer.pieces.size()) +
         " pieces)" + (buffer.sender.empty() ? std::string() : " from " + buffer.sender);
}

SplitMessageAssembler::Result SplitMessageAssembler::add(const std::string& text,
                                                         const Limits& limits,
                                                         Clock::time_point now) {
  Result result;
  // Refused before it is searched or parsed: whole or piece, nothing this size is a push.
  if (text.size() > limits.maxMessageBytes) {
    return refused(Status::OverLimit,
                   "message of " + std::to_string(text.size()) + " bytes, above " +
                       std::to_string(limits.maxMessageBytes),
                   std::move(result));
  }
  // Most pushes never mention the member: they pass without being parsed here.
  if (!mayBePiece(text)) {
    result.text = text;
    return result;
  }

  Json::Value parsed;
  std::string errors;
  // Read under the bounds of a push: a piece is small, and nothing past them is a push.
  if (!readJson(text, parsed, errors, PushMessage::kBounds)) {
    return refused(Status::Unparsable, errors, std::move(result));
  }
  // A push that merely mentions the word (in a text of its own, a name, a nested object) is
  // a whole message.
  if (!isPiece(parsed)) {
    result.text = text;
    return result;
  }
  return addPiece(parsed, limits, now);
}

SplitMessageAssembler::Result SplitMessageAssembler::addPiece(const Json::Value& piece,
                                                              const Limits& limits,
                                                              Clock::time_point now) {
  Result result;
  const Json::Value& idValue = piece["id"];
  const Json::Value& amountValue = piece["amount"];
  const Json::Value& currValue = piece["curr"];
  const Json::Value& splitValue = piece[kSplitMember];
  const Json::Value& senderValue = piece[kSenderMember];
  // empty() is true for null and for empty arrays and objects, but not for numbers or strings, so
  // a curr of 0 passes.
  if (idValue.empty() || amountValue.empty() || currValue.empty()) {
    return refused(Status::Invalid, "id, amount or curr missing", std::move(result));
  }
  if (!idValue.isString() || !amountValue.isUInt() || !currValue.isUInt() ||
      !(splitValue.isString() || splitValue.isNull()) ||
      !(senderValue.isString() || senderValue.isNull())) {
    return refused(Status::Invalid, "member of the wrong type", std::move(result));
  }
  const std::uint32_t amount = amountValue.asUInt();
  const std::uint32_t curr = currValue.asUInt();
  // Refused before anything is sized by it.
  if (amount > limits.maxAmount) {
    return refused(
        Status::OverLimit,
        "amount " + std::to_string(amount) + " above " + std::to_string(limits.maxAmount),
        std::move(result));
  }
  const std::string id = idValue.asString();
  const std::string sender = senderValue.isNull() ? std::string() : senderValue.asString();
  const std::string key = keyOf(sender, id);
  std::string split = splitValue.isNull() ? std::string() : splitValue.asString();

  std::lock_guard<std::mutex> lock(mutex_);
  // Must precede the lookup: expiry may erase this very message, which would leave the iterator
  // dangling. Its late piece then starts a new buffer.
  expire(limits, now, result);
  auto it = buffers_.find(key);
  const bool known = it != buffers_.end();
  const std::size_t slots = known ? it->second.pieces.size() : 0;
  // A message can grow but never shrink: with 3 slots, an amount of 5 makes it 5, while an amount
  // of 2 keeps 3. Indexes start at 0, so a new message with an amount of 0 is refused for any
  // curr.
  const std::size_t newSlots = std::max<std::size_t>(slots, amount);
  if (curr >= newSlots)
    return refused(Status::Invalid, "curr outside the message", std::move(result));

  const std::size_t oldPieceBytes = known ? it->second.pieceBytes : 0;
  // A repeated index replaces the earlier text: with 150 bytes stored, 50 of them in this slot, a
  // new text of 80 gives 150 - 50 + 80 = 180.
  const std::size_t replaced = curr < slots ? it->second.pieces[curr].size() : 0;
  const std::size_t oldBytes = known ? cost(*it) : 0;
  const std::size_t newPieceBytes = oldPieceBytes - replaced + split.size();
  const std::size_t newBytes = cost(key, newSlots, newPieceBytes);
  // Tested before any eviction, so a message too large even on its own cannot push out others
  // first. Passing it also means the byte bounds can be met once the other messages are gone.
  const std::size_t cap = std::min(limits.maxBufferedBytes, limits.maxBytesPerSender);
  if (newBytes > cap || newPieceBytes > limits.maxMessageBytes) {
    // This message can never fit: drop what it has so far, too.
    if (known) {
      result.dropped.push_back(describe(it->second));
      erase(it);
    }
    const bool whole = newPieceBytes > limits.maxMessageBytes;
    return refused(Status::OverLimit,
                   "message " + id + " needs " + std::to_string(whole ? newPieceBytes : newBytes) +
                       " bytes, above " + std::to_string(whole ? limits.maxMessageBytes : cap),
                   std::move(result));
  }
  // Room first among the sender's own messages, then among all.
  const std::size_t added = known ? 0 : 1;
  evictWhile(
      [&] {
        // Looked up afresh on each call, because erase removes a sender's entry with its last
        // message and a held reference would dangle. This message is never evicted here, so
        // `oldBytes` stays part of use.bytes and the subtraction cannot wrap.
        const SenderUse& use = senders_[sender];
        return use.bytes - oldBytes + newBytes > limits.maxBytesPerSender ||
               use.messages + added > limits.maxMessagesPerSender;
      },
      key, &sender, result);
  evictWhile(
      [&] {
        return totalBytes_ - oldBytes + newBytes > limits.maxBufferedBytes ||
               buffers_.size() + added > limits.maxMessages;
      },
      key, nullptr, result);

  Buffer& buffer = buffers_[key];
  SenderUse& use = senders_[sender];
  if (!known) {
    buffer.id = id;
    buffer.sender = sender;
    ++use.messages;
  }
  buffer.pieces.resize(newSlots);
  buffer.pieces[curr] = std::move(split);
  buffer.pieceBytes = newPieceBytes;
  buffer.updated = now;
  totalBytes_ = totalBytes_ - oldBytes + newBytes;
  use.bytes = use.bytes - oldBytes + newBytes;

  if (std::any_of(buffer.pieces.begin(), buffer.pieces.end(),
                  [](const std::string& p) { return p.empty(); })) {
    result.status = Status::Stored;
    return result;
  }
  // Joined in slot order, so pieces may arrive in any order. The text has to be copied out before
  // erase destroys what `buffer` refers to.
  result.text.reserve(buffer.pieceBytes);
  for (const std::string& p : buffer.pieces) result.text += p;
  erase(buffers_.find(key));
  result.status = Status::Complete;
  return result;
}

// Runs only from addPiece, with mutex_ held and after the member checks, so an overdue message
// stays buffered until such a piece arrives.
void SplitMessageAssembler::expire(const Limits& limits, Clock::time_point now, Result& result) {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    auto next = std::next(it);
    if (now - it->second.updated >= limits.expiry) {
      result.dropped.push_back(describe(it->second));
      erase(it);
    }
    it = next;
  }
}

// Scans the buffers anew for each eviction. It stops once no candidate is left, even if `over`
// still holds, so the loop ends in any case.
template <typename Over>
void SplitMessageAssembler::evictWhile(const Over& over, const std::string& keep,
                                       const std::string* sender, Result& result) {
  while (over()) {
    auto oldest = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (it->first == keep || (sender != nullptr && it->second.sender != *sender)) continue;
      if (oldest == buffers_.end() || it->second.updated < oldest->second.updated) oldest = it;
    }
    if (oldest == buffers_.end()) return;
    result.dropped.push_back(describe(oldest->second));
    erase(oldest);
  }
}

// Subtracts what cost gives at this moment, so the entry must still match what addPiece last
// accounted for it. The sender's name is read from the buffer, which therefore goes last.
void SplitMessageAssembler::erase(Buffers::iterator it) {
  const std::size_t bytes = cost(*it);
  totalBytes_ -= bytes;
  auto use = senders_.find(it->second.sender);
  if (use != senders_.end()) {
    use->second.bytes -= bytes;
    if (--use->second.messages == 0) senders_.erase(use);
  }
  buffers_.erase(it);
}

void SplitMessageAssembler::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.clear();
  senders_.clear();
  totalBytes_ = 0;
}

std::size_t SplitMessageAssembler::bufferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

std::size_t SplitMessageAssembler::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalBytes_;
}

// With an interval of 60 s, a refusal at 0 s is returned as it is, those at 10 s and 30 s are only
// counted, and one at 70 s is counted too and returns a summary of 3.
std::optional<SplitRefusalReport::Event> SplitRefusalReport::note(const std::string& kind,
                                                                  Event event,
                                                                  Clock::duration interval,
                                                                  Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (counted_ == 0 && (!lastEvent_ || now - *lastEvent_ >= interval)) {
    lastEvent_ = now;
    return event;
  }
  ++counts_[kind];
  ++counted_;
  lastText_ = event.text.substr(0, kQuotedChars);
  if (now - *lastEvent_ < interval) return std::nullopt;
  return summaryLocked(now);
}

std::optional<SplitRefusalReport::Event> SplitRefusalReport::due(Clock::duration interval,
                                                                 Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (counted_ == 0 || (lastEvent_ && now - *lastEvent_ < interval)) return std::nullopt;
  return summaryLocked(now);
}

bool SplitRefusalReport::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counted_ != 0;
}

std::optional<SplitRefusalReport::Clock::time_point> SplitRefusalReport::summaryDueAt(
    Clock::duration interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (counted_ == 0) return std::nullopt;
  return lastEvent_ ? *lastEvent_ + interval : Clock::now();
}

// Needs mutex_ held by the caller and something counted. Counting starts only after a first event
// has set lastEvent_, which is never reset, so it can be dereferenced. The map orders the kinds,
// as in "invalid 2, not JSON 1".
std::optional<SplitRefusalReport::Event> SplitRefusalReport::summaryLocked(Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *lastEvent_).count();
  std::string kinds;
  for (const auto& [kind, count] : counts_) {
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  Event summary{kSummaryErrorId, "split pieces refused or messages dropped in the last " +
                                     std::to_string(seconds) + " s: " + std::to_string(counted_) +
                                     " (" + kinds + "); last: " + lastText_};
  // Opens a new interval, so refusals that follow closely are counted again instead of being sent
  // at once.
  lastEvent_ = now;
  counts_.clear();
  counted_ = 0;
  lastText_.clear();
  return summary;
}

}  // namespace core
