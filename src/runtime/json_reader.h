// core::readJson: the only place where the service and orvane-cli hand text to the JSON
// library's reader. Text from outside the process (the local API, pushes, the controller's
// answers, engine control messages, state files, the service's answers to the CLI) can be
// anything: the reader's exceptions are caught here and the nesting depth is bounded, so that
// bad input is a failed parse, never a thrown exception or a deep recursion.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Text whose values lie more than this deep (an array or object counts one level, and so does
// each value inside it) is refused; what the system exchanges stays within a dozen levels.
constexpr unsigned kMaxJsonDepth = 64;

// What one kind of text may become once read. A parsed value costs far more memory than its
// text (about a hundred bytes a value, whatever its size in the text), so a bound on the text's
// length alone does not bound the tree: a reader of outside text also bounds the count of
// values and the length of each string, at what its message kind needs.
struct JsonBounds {
  // Values of any kind, counting each object member's name as one.
  std::size_t maxNodes;
  // Bytes of one string (a value or a member's name) as written in the text, escapes included.
  std::size_t maxStringBytes;
  // Containers nested in one another (the outermost counts one).
  unsigned maxDepth = kMaxJsonDepth;
};

// What one push message from the controller (its own, or another device's relayed by it) may
// hold. The largest pushes (a network's or the organisation's configuration, a link set-up with
// all its candidates) stay far below this count of values; strings cost only their bytes and
// may be long (a certificate chain); the messages nest a few levels. Within these, a push costs
// about a MB for each module that reads it, however it is shaped.
inline constexpr JsonBounds kPushJsonBounds{8192, 1024 * 1024, 32};

// Counts what text would become in one pass that builds nothing: false, with the bound that was
// passed in error, when it holds more values, a longer string or deeper nesting than bounds
// allow. Text that is not JSON may pass; readJson still refuses it.
bool withinJsonBounds(std::string_view text, const JsonBounds& bounds, std::string& error);

// Parses text into value with the library's default reader settings and the depth bound.
// False on any failure, with the reason in error (value may then hold part of the text).
// An empty text gives false and leaves value and error untouched.
bool readJson(const std::string& text, Json::Value& value, std::string& error);

// The same, for text from outside whose kind has bounds: text past them is refused before the
// library reads any of it, so what it costs is bounded by bounds rather than by its length.
bool readJson(const std::string& text, Json::Value& value, std::string& error,
              const JsonBounds& bounds);

}  // namespace core
