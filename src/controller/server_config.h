// Reading the Server module's settings from the effective configuration: most are read at each
// use so that a new configuration takes effect without a restart.
#pragma once

#include <json/json.h>

#include <string>

#include "runtime/configuration.h"

namespace core {
namespace serverconfig {

inline Json::Value section(const char* name = "ServerConnection") {
  return (*Configuration::getInstance().snapshot())[name];
}

inline std::string text(const char* key, const std::string& fallback = "") {
  const Json::Value value = Configuration::getInstance().value("ServerConnection", key);
  return value.isString() ? value.asString() : fallback;
}

inline long integer(const char* key, long fallback) {
  const Json::Value value = Configuration::getInstance().value("ServerConnection", key);
  return value.isIntegral() ? static_cast<long>(value.asInt64()) : fallback;
}

// An extra CA file trusted beside the system's ("" when none is configured).
inline std::string extraCaFile() { return text("ExtraCaFile"); }

}  // namespace serverconfig
}  // namespace core
