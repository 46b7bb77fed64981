#include "controller/push_message.h"

#include <algorithm>
#include <utility>

#include "controller/split_message_assembler.h"
#include "runtime/json_utils.h"
#include "runtime/sys_exception.h"

namespace {

constexpr const char* kContextType = "contextType";
constexpr const char* kMask = "*********";

bool isEmptyMember(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

// The length of the longest start of text within `most` bytes that ends at a character's
// start, so that a cut line stays valid text.
std::size_t cutLength(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text.size();
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Writes a parsed push as the log's one-line JSON (members sorted, no blanks, non-ASCII
// escaped), masking secret members as it goes (as JsonUtils::maskJson does: empty members
// left out, a member whose name marks it secret masked with all it holds) and stopping once
// more than `most` bytes are written: the work is bounded by the cut, not by the push.
class MaskedWriter {
 public:
  explicit MaskedWriter(std::size_t most) : most_(most) {}

  bool full() const { return out_.size() > most_; }
  const std::string& text() const { return out_; }

  // top: the push itself, whose piece fragment ("PushSplit") is shown only by its size.
  void value(const Json::Value& v, bool forceMask, bool top) {
    if (full()) return;
    if (v.isArray()) {
      out_ += '[';
      for (Json::ArrayIndex i = 0; i < v.size() && !full(); ++i) {
        if (i > 0) out_ += ',';
        value(v[i], forceMask, false);
      }
      out_ += ']';
    } else if (v.isObject()) {
      object(v, forceMask, top);
    } else if (v.isNull()) {
      out_ += "null";
    } else if (forceMask) {
      quoted(kMask);
    } else {
      scalar(v);
    }
  }

 private:
  void object(const Json::Value& v, bool forceMask, bool top) {
    bool any = false;
    for (auto it = v.begin(); it != v.end() && !full(); ++it) {
      const Json::Value& member = *it;
      if (isEmptyMember(member)) continue;
      out_ += any ? ',' : '{';
      any = true;
      const std::string name = it.name();
      quoted(name);
      out_ += ':';
      const bool secret = forceMask || core::JsonUtils::isSecretName(name);
      if (top && name == core::SplitMessageAssembler::kSplitMember && member.isString()) {
        quoted(std::to_string(member.asString().size()) + " bytes");
      } else if (member.isObject() || member.isArray()) {
        // A container whose name marks it secret is masked with everything inside it.
        value(member, secret, false);
      } else if (secret) {
        quoted(kMask);
      } else {
        scalar(member);
      }
    }
    // An object with nothing left to show is shown as null.
    out_ += any ? "}" : "null";
  }

  void scalar(const Json::Value& v) {
    switch (v.type()) {
      case Json::intValue:
        out_ += Json::valueToString(v.asLargestInt());
        break;
      case Json::uintValue:
        out_ += Json::valueToString(v.asLargestUInt());
        break;
      case Json::realValue:
        out_ += Json::valueToString(v.asDouble(), 17, Json::PrecisionType::significantDigits);
        break;
      case Json::booleanValue:
        out_ += v.asBool() ? "true" : "false";
        break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        v.getString(&begin, &end);
        quoted(begin, static_cast<std::size_t>(end - begin));
        break;
      }
      default:
        out_ += "null";
        break;
    }
  }

  // Room left before the cut.
  std::size_t room() const { return full() ? 0 : most_ - out_.size(); }

  // Only what fits before the cut is escaped: a long string costs no more than the cut.
  void quoted(const char* begin, std::size_t length) {
    std::size_t keep = std::min(length, room() + 1);
    while (keep > 0 && keep < length && (static_cast<unsigned char>(begin[keep]) & 0xC0) == 0x80) {
      --keep;
    }
    // A session description's ICE password is a secret inside a text that is not.
    out_ += Json::valueToQuotedString(
        core::JsonUtils::maskIcePasswords(std::string(begin, keep)).c_str());
  }
  void quoted(const std::string& text) { quoted(text.data(), text.size()); }

  std::size_t most_;
  std::string out_;
};

}  // namespace

PushMessage::PushMessage(const std::string& text) {
  std::string error;
  const bool within = core::withinJsonBounds(text, kBounds, error);
  if (!within || !core::readJson(text, message, error)) {
    message = Json::Value();
    throw SKIFFEN_EXCEPTION_NOERR("PushMessage: Unable to parse json control object - " +
                                  unreadableText(text.size(), !within) +
                                  (within ? std::string() : " (" + error + ")"));
  }
  type = kindOf(message, text.size());
}

PushMessage::PushMessage(PushType type, Json::Value value) : type(type), message(std::move(value)) {
  message[kContextType] = type._to_string();
}

PushType PushMessage::kindOf(const Json::Value& message, std::size_t textBytes) {
  // Only an object can carry a kind; any other parsed value has no "contextType".
  const Json::Value& kind =
      message.isObject() ? message[kContextType] : Json::Value::nullSingleton();
  if (kind.empty()) {
    throw SKIFFEN_EXCEPTION_NOERR("PushMessage: no type - " + loggableText(message, textBytes));
  }
  // asCString keeps the JSON library's own error for a kind that is not a text.
  return PushType::_from_string(kind.asCString());
}

std::string PushMessage::loggableText(const std::string& text) {
  std::string error;
  if (!core::withinJsonBounds(text, kBounds, error)) return unreadableText(text.size(), true);
  Json::Value value;
  if (!core::readJson(text, value, error)) return unreadableText(text.size(), false);
  return loggableText(value, text.size());
}

std::string PushMessage::loggableText(const Json::Value& parsed, std::size_t textBytes) {
  // Masked as it is written, so that a cut never shows part of a secret.
  MaskedWriter writer(kMaxLoggedBytes);
  writer.value(parsed, false, true);
  const std::string& shown = writer.text();
  if (!writer.full()) return shown;
  return shown.substr(0, cutLength(shown, kMaxLoggedBytes)) + "... (" + std::to_string(textBytes) +
         " bytes)";
}

std::string PushMessage::unreadableText(std::size_t textBytes, bool pastBounds) {
  return "<" + std::to_string(textBytes) +
         (pastBounds ? " bytes, more than a push may hold>" : " bytes, not JSON>");
}

std::string PushMessage::shortened(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text;
  return text.substr(0, cutLength(text, most)) + "... (" + std::to_string(text.size()) + " bytes)";
}
