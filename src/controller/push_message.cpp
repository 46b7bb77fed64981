#include "controller/push_message.h"

#include <utility>

#include "controller/split_message_assembler.h"
#include "runtime/core_utils.h"
#include "runtime/sys_exception.h"

namespace {

constexpr const char* kContextType = "contextType";

}  // namespace

PushMessage::PushMessage(const std::string& text) {
  std::string errors;
  if (!core::CoreUtils::parseJson(text, message, errors)) {
    throw SKIFFEN_EXCEPTION_NOERR("PushMessage: Unable to parse json control object - " +
                                  loggableText(text));
  }
  // Only an object can carry a kind; any other parsed value has no "contextType".
  const Json::Value& kind =
      message.isObject() ? std::as_const(message)[kContextType] : Json::Value::nullSingleton();
  if (kind.empty()) {
    throw SKIFFEN_EXCEPTION_NOERR("PushMessage: no type - " + loggableText(text));
  }
  // asCString keeps the JSON library's own error for a kind that is not a text.
  type = PushType::_from_string(kind.asCString());
}

PushMessage::PushMessage(PushType type, Json::Value value) : type(type), message(std::move(value)) {
  message[kContextType] = type._to_string();
}

std::string PushMessage::loggableText(const std::string& text) {
  Json::Value value;
  std::string errors;
  if (!core::CoreUtils::parseJson(text, value, errors)) return core::CoreUtils::maskedText(text);
  const char* split = core::SplitMessageAssembler::kSplitMember;
  if (value.isObject() && value.isMember(split) && value[split].isString()) {
    value[split] = std::to_string(value[split].asString().size()) + " bytes";
  }
  // Masked first, so that a cut never shows part of a secret.
  return shortened(core::CoreUtils::maskedJsonText(value));
}

std::string PushMessage::shortened(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  // Not inside a UTF-8 sequence: a log line stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}
