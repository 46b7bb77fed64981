// core::readJson: the only place where the service and orvane-cli hand text to the JSON
// library's reader. Text from outside the process (the local API, pushes, the controller's
// answers, engine control messages, state files, the service's answers to the CLI) can be
// anything: the reader's exceptions are caught here and the nesting depth is bounded, so that
// bad input is a failed parse, never a thrown exception or a deep recursion.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

// Text whose values lie more than this deep (an array or object counts one level, and so does
// each value inside it) is refused; what the system exchanges stays within a dozen levels.
constexpr unsigned kMaxJsonDepth = 64;

// Parses text into value with the library's default reader settings and the depth bound.
// False on any failure, with the reason in error (value may then hold part of the text).
// An empty text gives false and leaves value and error untouched.
bool readJson(const std::string& text, Json::Value& value, std::string& error);

}  // namespace core
