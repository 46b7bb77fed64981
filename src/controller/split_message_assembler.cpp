#include "controller/split_message_assembler.h"

#include <json/json.h>

#include <algorithm>
#include <utility>

#include "runtime/core_utils.h"

namespace core {

namespace {

SplitMessageAssembler::Result refused(SplitMessageAssembler::Status status, std::string why,
                                      SplitMessageAssembler::Result result) {
  result.status = status;
  result.text = std::move(why);
  return result;
}

}  // namespace

bool SplitMessageAssembler::isPiece(const std::string& text) {
  return text.find(kSplitMember) != std::string::npos;
}

std::size_t SplitMessageAssembler::cost(const std::string& id, std::size_t slots,
                                        std::size_t pieceBytes) {
  return id.size() + slots * sizeof(std::string) + pieceBytes;
}

std::string SplitMessageAssembler::describe(const std::string& id, const Buffer& buffer) {
  const auto filled = std::count_if(buffer.pieces.begin(), buffer.pieces.end(),
                                    [](const std::string& p) { return !p.empty(); });
  return id + " (" + std::to_string(filled) + " of " + std::to_string(buffer.pieces.size()) +
         " pieces)";
}

SplitMessageAssembler::Result SplitMessageAssembler::add(const std::string& text,
                                                         const Limits& limits,
                                                         Clock::time_point now) {
  Result result;
  if (!isPiece(text)) {
    result.text = text;
    return result;
  }

  Json::Value parsed;
  std::string errors;
  if (!CoreUtils::parseJson(text, parsed, errors)) {
    return refused(Status::Unparsable, errors, std::move(result));
  }
  const Json::Value& piece = parsed;
  if (!piece.isObject()) return refused(Status::Invalid, "not an object", std::move(result));
  const Json::Value& idValue = piece["id"];
  const Json::Value& amountValue = piece["amount"];
  const Json::Value& currValue = piece["curr"];
  const Json::Value& splitValue = piece[kSplitMember];
  if (idValue.empty() || amountValue.empty() || currValue.empty()) {
    return refused(Status::Invalid, "id, amount or curr missing", std::move(result));
  }
  if (!idValue.isString() || !amountValue.isUInt() || !currValue.isUInt() ||
      !(splitValue.isString() || splitValue.isNull())) {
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
  std::string split = splitValue.isNull() ? std::string() : splitValue.asString();

  std::lock_guard<std::mutex> lock(mutex_);
  expire(limits, now, result);
  auto it = buffers_.find(id);
  const std::size_t slots = it == buffers_.end() ? 0 : it->second.pieces.size();
  const std::size_t newSlots = std::max<std::size_t>(slots, amount);
  if (curr >= newSlots)
    return refused(Status::Invalid, "curr outside the message", std::move(result));

  const std::size_t oldPieceBytes = it == buffers_.end() ? 0 : it->second.pieceBytes;
  const std::size_t replaced = curr < slots ? it->second.pieces[curr].size() : 0;
  const std::size_t oldBytes = it == buffers_.end() ? 0 : cost(id, slots, oldPieceBytes);
  const std::size_t newPieceBytes = oldPieceBytes - replaced + split.size();
  const std::size_t newBytes = cost(id, newSlots, newPieceBytes);
  if (newBytes > limits.maxBufferedBytes) {
    // This message can never fit: drop what it has so far, too.
    if (it != buffers_.end()) {
      result.dropped.push_back(describe(id, it->second));
      erase(it);
    }
    return refused(Status::OverLimit,
                   "message " + id + " needs " + std::to_string(newBytes) + " bytes, above " +
                       std::to_string(limits.maxBufferedBytes),
                   std::move(result));
  }
  if (newBytes > oldBytes) makeRoom(newBytes - oldBytes, id, limits, result);

  Buffer& buffer = buffers_[id];
  buffer.pieces.resize(newSlots);
  buffer.pieces[curr] = std::move(split);
  buffer.pieceBytes = newPieceBytes;
  buffer.updated = now;
  totalBytes_ = totalBytes_ - oldBytes + newBytes;

  if (std::any_of(buffer.pieces.begin(), buffer.pieces.end(),
                  [](const std::string& p) { return p.empty(); })) {
    result.status = Status::Stored;
    return result;
  }
  result.text.reserve(buffer.pieceBytes);
  for (const std::string& p : buffer.pieces) result.text += p;
  erase(buffers_.find(id));
  result.status = Status::Complete;
  return result;
}

void SplitMessageAssembler::expire(const Limits& limits, Clock::time_point now, Result& result) {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    auto next = std::next(it);
    if (now - it->second.updated >= limits.expiry) {
      result.dropped.push_back(describe(it->first, it->second));
      erase(it);
    }
    it = next;
  }
}

void SplitMessageAssembler::makeRoom(std::size_t needed, const std::string& keep,
                                     const Limits& limits, Result& result) {
  while (totalBytes_ + needed > limits.maxBufferedBytes) {
    auto oldest = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == buffers_.end() || it->second.updated < oldest->second.updated) oldest = it;
    }
    if (oldest == buffers_.end()) return;
    result.dropped.push_back(describe(oldest->first, oldest->second));
    erase(oldest);
  }
}

void SplitMessageAssembler::erase(std::unordered_map<std::string, Buffer>::iterator it) {
  totalBytes_ -= cost(it->first, it->second.pieces.size(), it->second.pieceBytes);
  buffers_.erase(it);
}

void SplitMessageAssembler::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.clear();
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

}  // namespace core
