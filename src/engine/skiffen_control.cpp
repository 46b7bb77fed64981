#include "engine/skiffen_control.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>

#include "runtime/json_reader.h"
#include "runtime/json_utils.h"

namespace skiffen {

std::atomic<uint64_t> SkiffenControl::transactionCounter{0};

namespace {

constexpr const char* kMask = "*********";

void maskInPlace(Json::Value& value) {
  if (value.isObject()) {
    for (const auto& name : value.getMemberNames()) {
      if (core::JsonUtils::isSecretName(name)) {
        value[name] = kMask;
      } else {
        maskInPlace(value[name]);
      }
    }
  } else if (value.isArray()) {
    for (auto& element : value) maskInPlace(element);
  } else if (value.isString()) {
    // A link's session descriptions travel as text members.
    std::string text = value.asString();
    if (text.find("a=ice-pwd:") != std::string::npos) {
      value = core::JsonUtils::maskIcePasswords(text);
    }
  }
}

std::string styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

SkiffenControl::SkiffenControl()
    : controlTypeNames{"SkiffenRequest", "SkiffenResponse", "control type invalid"},
      protocolVersion(kProtocolVersion),
      transactionId(++transactionCounter),
      controlType(kRequest) {}

SkiffenControl::SkiffenControl(const std::string& text)
    : controlTypeNames{"SkiffenRequest", "SkiffenResponse", "control type invalid"},
      protocolVersion(kProtocolVersion),
      transactionId(0),
      controlType(kRequest) {
  Json::Value envelope;
  std::string errors;
  if (!core::readJson(text, envelope, errors)) {
    throw ControlFormatError("Unable to parse json control object - " + MaskedRawText(text),
                             __FILE__, __LINE__, errno);
  }
  Read(envelope, &text);
}

SkiffenControl::SkiffenControl(const Json::Value& envelope)
    : controlTypeNames{"SkiffenRequest", "SkiffenResponse", "control type invalid"},
      protocolVersion(kProtocolVersion),
      transactionId(0),
      controlType(kRequest) {
  Read(envelope, nullptr);
}

void SkiffenControl::Read(const Json::Value& envelope, const std::string* sourceText) {
  request = Json::Value(Json::objectValue);
  response = Json::Value(Json::objectValue);

  const Json::Value& header = envelope[kHeader];
  if (header.empty()) {
    const std::string shown = sourceText ? MaskedRawText(*sourceText) : MaskedText(envelope);
    throw ControlFormatError(
        std::string("The control is invalid, the 'ORVANE' header is missing") + "\n" + shown,
        __FILE__, __LINE__, errno);
  }

  const uint32_t version = header["ProtocolVersion"].asUInt();
  if (version != kProtocolVersion) {
    throw ControlFormatError(
        "Invalid ORVANE protocol version in control header (" + std::to_string(version) + ")",
        __FILE__, __LINE__, errno);
  }
  protocolVersion = version;

  const std::string type = header["ControlType"].asString();
  if (type == controlTypeNames[kRequest]) {
    controlType = kRequest;
  } else if (type == controlTypeNames[kResponse]) {
    controlType = kResponse;
  } else {
    throw ControlFormatError("Invalid control type", __FILE__, __LINE__, errno);
  }

  // Ids are unsigned 64-bit; a negative one (written by a signed writer) keeps its bits.
  const Json::Value& id = header["TransactionId"];
  transactionId = id.isUInt64() ? id.asUInt64() : static_cast<uint64_t>(id.asInt64());

  if (header.isMember("Request")) request = header["Request"];
  if (header.isMember("Response")) response = header["Response"];
}

Json::Value SkiffenControl::ToJson() const {
  Json::Value envelope(Json::objectValue);
  Json::Value& header = envelope[kHeader];
  header["ProtocolVersion"] = Json::UInt(protocolVersion);
  header["TransactionId"] = Json::UInt64(transactionId);
  const int32_t index =
      (controlType >= kRequest && controlType <= kInvalid) ? controlType : kInvalid;
  header["ControlType"] = controlTypeNames[index];
  if (!request.isNull()) header["Request"] = request;
  if (!response.isNull()) header["Response"] = response;
  return envelope;
}

void SkiffenControl::SetTransactionId(uint64_t id) {
  transactionId = id;
  request["TransactionId"] = Json::UInt64(id);
}

bool SkiffenControl::PeekTransactionId(const Json::Value& envelope, uint64_t& id) {
  if (!envelope.isObject()) return false;
  const Json::Value& header = envelope[kHeader];
  if (!header.isObject()) return false;
  const Json::Value& value = header["TransactionId"];
  if (value.isUInt64()) {
    id = value.asUInt64();
  } else if (value.isInt64()) {
    id = static_cast<uint64_t>(value.asInt64());
  } else {
    return false;
  }
  return true;
}

std::string SkiffenControl::MaskedText(const Json::Value& value) {
  Json::Value copy = value;
  maskInPlace(copy);
  return styled(copy);
}

namespace {

// Masks the credential members of JSON text that may be broken (cut off, or not JSON at all):
// each member written as "name": value, whose name is a credential's, gets "*********" for its
// whole value: a string, a bare token, or an object or array with all it holds (one cut off by
// the end of the text is masked to the end). A member is looked for at every double quote
// of the text, as a pattern search would (so a quote out of step with the strings, in broken
// text, does not hide a member after it), and the text is read in one pass: what the search at
// one quote finds is kept for the searches at the quotes inside the same string.
class RawTextMasker {
 public:
  explicit RawTextMasker(std::string_view text) : text_(text) {}

  std::string Masked() {
    std::string out;
    std::size_t copied = 0;
    std::size_t quote = text_.find('"');
    while (quote != std::string_view::npos) {
      std::size_t next = quote + 1;
      const Member found = MemberAt(quote);
      if (found.valueEnd != std::string_view::npos) {
        const std::string name(text_.substr(quote + 1, found.nameEnd - quote - 1));
        if (core::JsonUtils::isSecretName(name)) {
          out.append(text_.substr(copied, found.valueStart - copied));
          out.append("\"").append(kMask).append("\"");
          copied = found.valueEnd;
        }
        next = found.valueEnd;
      }
      quote = next < text_.size() ? text_.find('"', next) : std::string_view::npos;
    }
    out.append(text_.substr(copied));
    return out;
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  // A string's text from just after its opening quote: the index of its closing quote, or
  // where it stops being one (the end of the text, a backslash before a line end).
  struct StringScan {
    std::size_t from = kNone;
    std::size_t stop = kNone;
    bool closed = false;
  };

  // A member found at a quote: its name ends at nameEnd (the closing quote), its value runs
  // from valueStart to valueEnd (kNone: no member starts at that quote).
  struct Member {
    std::size_t nameEnd = kNone;
    std::size_t valueStart = kNone;
    std::size_t valueEnd = kNone;
  };

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  static bool EndsToken(char c) {
    return IsSpace(c) || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
  }

  // The string that opens at quote. A quote inside a string scanned before is an escaped one
  // of it ("\""): the string opening there ends where that one does.
  StringScan StringAt(std::size_t quote) {
    for (const StringScan& scan : recent_) {
      if (scan.from != kNone && scan.from - 1 <= quote && quote < scan.stop) return scan;
    }
    StringScan scan;
    scan.from = quote + 1;
    std::size_t at = scan.from;
    while (at < text_.size() && text_[at] != '"') {
      if (text_[at] == '\\') {
        if (at + 1 >= text_.size() || text_[at + 1] == '\n' || text_[at + 1] == '\r') break;
        ++at;
      }
      ++at;
    }
    scan.stop = std::min(at, text_.size());
    scan.closed = scan.stop < text_.size() && text_[scan.stop] == '"';
    recent_[nextRecent_] = scan;
    nextRecent_ = 1 - nextRecent_;
    return scan;
  }

  Member MemberAt(std::size_t quote) {
    const StringScan name = StringAt(quote);
    Member found;
    // The quotes inside one name share its end and what follows it: once nothing member-like
    // follows, the search at each of them fails alike.
    if (!name.closed || name.stop == failedNameEnd_) return found;
    std::size_t at = name.stop + 1;
    while (at < text_.size() && IsSpace(text_[at])) ++at;
    if (at < text_.size() && text_[at] == ':') {
      ++at;
      while (at < text_.size() && IsSpace(text_[at])) ++at;
      std::size_t end = at;
      if (at < text_.size() && (text_[at] == '{' || text_[at] == '[') &&
          IsSecretNameAt(quote, name)) {
        end = NestedEnd(at);
      } else if (at < text_.size() && text_[at] == '"') {
        const StringScan value = StringAt(at);
        // A credential cut off inside its string is masked to the end of the text.
        end = value.closed ? value.stop + 1 : (IsSecretNameAt(quote, name) ? text_.size() : at);
      } else {
        while (end < text_.size() && !EndsToken(text_[end])) ++end;
      }
      if (end > at) {
        found.nameEnd = name.stop;
        found.valueStart = at;
        found.valueEnd = end;
        return found;
      }
    }
    failedNameEnd_ = name.stop;
    return found;
  }

  // Just past the bracket that closes the object or array opening at `open` (the brackets in
  // its strings do not count), or the end of the text when it is cut off before.
  std::size_t NestedEnd(std::size_t open) const {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t at = open; at < text_.size(); ++at) {
      const char c = text_[at];
      if (inString) {
        if (c == '\\') {
          ++at;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
    }
    return text_.size();
  }

  bool IsSecretNameAt(std::size_t quote, const StringScan& name) const {
    return core::JsonUtils::isSecretName(
        std::string(text_.substr(quote + 1, name.stop - quote - 1)));
  }

  std::string_view text_;
  StringScan recent_[2];
  int nextRecent_ = 0;
  std::size_t failedNameEnd_ = kNone;
};

}  // namespace

std::string SkiffenControl::MaskedRawText(const std::string& text) {
  return core::JsonUtils::maskIcePasswords(RawTextMasker(text).Masked());
}

}  // namespace skiffen
