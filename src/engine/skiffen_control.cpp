#include "engine/skiffen_control.h"

#include <memory>
#include <regex>
#include <sstream>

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

std::string SkiffenControl::MaskedRawText(const std::string& text) {
  // A member written as "name": value, where value is a string or a bare token.
  static const std::regex member(
      R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)("(?:[^"\\]|\\.)*"|[^,{}\[\]"\s]+))re");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (!core::JsonUtils::isSecretName(m[1].str())) continue;
    out.append(last, m[3].first);
    out.append("\"").append(kMask).append("\"");
    last = m[3].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace skiffen
