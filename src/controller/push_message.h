// PushMessage: one push message from the controller, parsed, with its kind taken from its
// "contextType" member; built by every module that reacts to pushes and for outgoing pushes.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

#include "runtime/enums.h"
#include "runtime/json_reader.h"

class PushMessage {
 public:
  // What one push may hold once read (every module that reads pushes reads them so).
  static constexpr core::JsonBounds kBounds = core::kPushJsonBounds;

  // Parses text under kBounds. Throws skiffen::SysException when the text is past those
  // bounds, is not JSON or has no "contextType", std::runtime_error when "contextType" names
  // no PushType, and the JSON library's error when "contextType" is not a text.
  explicit PushMessage(const std::string& text);
  // The value with "contextType" set to the name of type (an existing member is replaced).
  PushMessage(PushType type, Json::Value value);

  // The kind of a push already read (textBytes: the size of its text, for the message of a
  // refusal); throws as the constructor does for a value without a usable "contextType".
  static PushType kindOf(const Json::Value& message, std::size_t textBytes);

  // A push text (whole message or split piece) as logs and error events show it: secret
  // members masked, a piece's fragment replaced by its size (it may hold part of a secret),
  // a text that is not JSON or is past kBounds only by its size; cut to kMaxLoggedBytes (and
  // the push's size told), so that no push makes a log line or an error event larger than
  // that. The text is read once, under kBounds.
  static std::string loggableText(const std::string& text);
  // The same for a push already read from a text of textBytes bytes: written from the value,
  // masked as it is written, and no further than the cut, so that it costs at most the cut
  // and one look at each value whatever the push holds.
  static std::string loggableText(const Json::Value& parsed, std::size_t textBytes);
  // What logs show of a text that could not be read (not JSON, or past kBounds): its size
  // only, since secrets in it cannot be found.
  static std::string unreadableText(std::size_t textBytes, bool pastBounds);
  // text cut to at most `most` bytes (at a character's start) with its full size told.
  static std::string shortened(const std::string& text, std::size_t most = kMaxLoggedBytes);
  // Room for a link set-up push with all its candidates; bigger pushes are rare and shown cut.
  static constexpr std::size_t kMaxLoggedBytes = 4096;

  PushType type = PushType::UNKNOWN;
  Json::Value message;
};
