// PushMessage: one push message from the controller, parsed, with its kind taken from its
// "contextType" member; built by every module that reacts to pushes and for outgoing pushes.
#pragma once

#include <json/json.h>

#include <cstddef>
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
  // a text that is not JSON only by its size; cut to kMaxLoggedBytes (and its size told), so
  // that no push makes a log line or an error event larger than that.
  static std::string loggableText(const std::string& text);
  // text cut to at most `most` bytes (at a character's start) with its full size told.
  static std::string shortened(const std::string& text, std::size_t most = kMaxLoggedBytes);
  // Room for a link set-up push with all its candidates; bigger pushes are rare and shown cut.
  static constexpr std::size_t kMaxLoggedBytes = 4096;

  PushType type = PushType::UNKNOWN;
  Json::Value message;
};
