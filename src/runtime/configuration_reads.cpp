// The typed reads of settings from a configuration already held: a value of the wrong type or
// out of its range gives the default and one line. Kept apart from the process's configuration
// so that a component that is handed its settings (the DNS resolver) reads them the same way
// without the configuration's files.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <mutex>
#include <set>

#include "runtime/configuration.h"

namespace core {

namespace {

// A value as a warning shows it: short, whatever was sent.
std::string shown(const Json::Value& value) {
  constexpr std::size_t kShownChars = 60;
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue:
      return fmt::format("{}", value.asDouble());
    case Json::stringValue: {
      const std::string text = value.asString();
      return "\"" + (text.size() > kShownChars ? text.substr(0, kShownChars) + "..." : text) + "\"";
    }
    case Json::arrayValue:
      return "a list";
    case Json::objectValue:
      return "an object";
  }
  return "a value";
}

// Says once per setting and value that a value is not taken: a setting read at every use would
// otherwise repeat the line at every read.
void sayNotTaken(const char* where, const char* key, const Json::Value& value,
                 const std::string& expected, const std::string& used) {
  // Settings and wrong values remembered; past the bound the memory starts again (a line said
  // twice is better than memory taken without end).
  constexpr std::size_t kMaxRemembered = 512;
  static std::mutex saidMutex;
  static std::set<std::string> said;
  const std::string name = key != nullptr ? std::string(where) + "." + key : std::string(where);
  const std::string what = shown(value);
  {
    std::lock_guard<std::mutex> lock(saidMutex);
    if (said.size() >= kMaxRemembered) said.clear();
    if (!said.insert(name + "=" + what).second) return;
  }
  spdlog::warn("The setting {} is {}, not {}: {} is used instead", name, what, expected, used);
}

std::string rangeText(std::int64_t min, std::int64_t max) {
  return fmt::format("a whole number from {} to {}", min, max);
}

}  // namespace

const Json::Value& Configuration::sectionIn(const Json::Value& configuration, const char* section) {
  if (!configuration.isObject()) return Json::Value::nullSingleton();
  const Json::Value& found = configuration[section];
  if (found.isObject() || found.isNull()) return found;
  sayNotTaken(section, nullptr, found, "a section of settings", "each setting's default");
  return Json::Value::nullSingleton();
}

std::int64_t Configuration::integerIn(const Json::Value& section, const char* where,
                                      const char* key, std::int64_t fallback, std::int64_t min,
                                      std::int64_t max) {
  if (!section.isObject()) return fallback;
  const Json::Value& value = section[key];
  if (value.isNull()) return fallback;
  // A whole number written with a fraction part (30000.0) is that number; one too large for
  // 64 bits is out of every range.
  if (value.isIntegral() && value.isInt64()) {
    const std::int64_t number = value.asInt64();
    if (number >= min && number <= max) return number;
  }
  sayNotTaken(where, key, value, rangeText(min, max), std::to_string(fallback));
  return fallback;
}

double Configuration::numberIn(const Json::Value& section, const char* where, const char* key,
                               double fallback, double min, double max) {
  if (!section.isObject()) return fallback;
  const Json::Value& value = section[key];
  if (value.isNull()) return fallback;
  if (value.isNumeric() && !value.isBool()) {
    const double number = value.asDouble();
    if (std::isfinite(number) && number >= min && number <= max) return number;
  }
  sayNotTaken(where, key, value, fmt::format("a number from {} to {}", min, max),
              fmt::format("{}", fallback));
  return fallback;
}

bool Configuration::flagIn(const Json::Value& section, const char* where, const char* key,
                           bool fallback) {
  if (!section.isObject()) return fallback;
  const Json::Value& value = section[key];
  if (value.isNull()) return fallback;
  if (value.isBool()) return value.asBool();
  sayNotTaken(where, key, value, "true or false", fallback ? "true" : "false");
  return fallback;
}

std::string Configuration::textIn(const Json::Value& section, const char* where, const char* key,
                                  const std::string& fallback) {
  if (!section.isObject()) return fallback;
  const Json::Value& value = section[key];
  if (value.isNull()) return fallback;
  if (value.isString()) return value.asString();
  sayNotTaken(where, key, value, "a text", "\"" + fallback + "\"");
  return fallback;
}

}  // namespace core
