// core::EngineControlRequests: writes the engine control request (the "ORVANE" envelope) for each
// action of the engine interface module from the action's CBT parameters.
#pragma once

#include <json/json.h>

#include <cstdint>

namespace core {

class EngineControlRequests {
 public:
  EngineControlRequests() = delete;

  // The engine command an action produces, or nullptr for an action that sends none.
  static const char* commandName(std::int32_t action);

  // The control envelope {"ORVANE": {...}} of `action` for a CBT with this tag and these
  // parameters. Throws std::invalid_argument for an action without a command, and the JSON
  // library's error (or the link reader's) for parameters of the wrong type where a value is
  // converted.
  static Json::Value build(std::int32_t action, std::uint64_t tag, const Json::Value& params);
};

}  // namespace core
