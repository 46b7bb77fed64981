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

  PushType type = PushType::UNKNOWN;
  Json::Value message;
};
