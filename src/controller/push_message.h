// PushMessage: one push message from the controller, parsed, with its kind taken from its
// "contextType" member; built by every module that reacts to pushes and for outgoing pushes.
#pragma once

#include <json/json.h>

#include <string>

#include "runtime/enums.h"

class PushMessage {
 public:
  // Parses text. Throws skiffen::SysException when the text is not JSON or has no
  // "contextType", std::runtime_error when "contextType" names no PushType, and the JSON
  // library's error when "contextType" is not a text.
  explicit PushMessage(const std::string& text);
  // The value with "contextType" set to the name of type (an existing member is replaced).
  PushMessage(PushType type, Json::Value value);

  // A push text (whole message or split piece) as logs and error events show it: secret
  // members masked, a piece's fragment replaced by its size (it may hold part of a secret),
  // a text that is not JSON only by its size.
  static std::string loggableText(const std::string& text);

  PushType type = PushType::UNKNOWN;
  Json::Value message;
};
