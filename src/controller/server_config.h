// Reading the Server module's settings from the effective configuration: most are read at each
// use so that a new configuration takes effect without a restart. Each is read with its type
// and range; a wrong value gives its default (see core::Configuration::integer).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/configuration.h"

namespace core {
namespace serverconfig {

inline constexpr const char* kSection = "ServerConnection";

inline std::string text(const char* key, const std::string& fallback = "") {
  return Configuration::getInstance().text(kSection, key, fallback);
}

inline long integer(const char* key, long fallback, long min, long max) {
  return static_cast<long>(Configuration::getInstance().integer(kSection, key, fallback, min, max));
}

// Milliseconds one attempt of a controller request may take, from its start to its last byte.
// There is always a limit: 0, a negative or an outlandish value gives the default.
inline constexpr long kDefaultRequestTimeoutMs = 30000;
inline constexpr long kMaxRequestTimeoutMs = 600000;
inline long requestTimeoutMs() {
  return integer("RequestTimeout", kDefaultRequestTimeoutMs, 1, kMaxRequestTimeoutMs);
}

// An extra CA file trusted beside the system's ("" when none is configured).
inline std::string extraCaFile() { return text("ExtraCaFile"); }

}  // namespace serverconfig
}  // namespace core
