/*
 * Turns the loosely typed JSON of the local API into plain C++ values and into the words shown to
 * a user. The lookups hand out references, either into the caller's document or to one of two
 * shared static empties, so a chain of them needs no null check between steps. The converters then
 * map whatever was found to text, truth or number, with a fallback for unexpected types. The link
 * helpers at the end are built from these two layers and keep no state beyond constant tables.
 */
#include "cli/answer_reader.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "src/runtime/link_kind.h"

namespace troubleshooting {

namespace {

// A static, because member and firstElement return it by reference and a local value would be gone
// by then.
const Json::Value& nullValue() {
  static const Json::Value value;
  return value;
}

const Json::Value& emptyArray() {
  static const Json::Value value(Json::arrayValue);
  return value;
}

template <typename Int>
Int clampedInteger(const Json::Value& value) {
  constexpr auto low = std::numeric_limits<Int>::min();
  constexpr auto high = std::numeric_limits<Int>::max();
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isInt64()) {
    const std::int64_t number = value.asInt64();
    if (number < low) return low;
    if (number > high) return high;
    return static_cast<Int>(number);
  }
  if (value.isUInt64()) return high;  // above the signed 64-bit range
  if (value.isDouble()) {
    const double number = std::trunc(value.asDouble());
    if (std::isnan(number)) return 0;
    if (number <= static_cast<double>(low)) return low;
    // For 64 bits, high as a double rounds up to 2^63, which no longer fits. The >= catches that
    // value before the cast, which would be undefined for it.
    if (number >= static_cast<double>(high)) return high;
    return static_cast<Int>(number);
  }
  if (value.isString()) {
    const std::string text = value.asString();
    errno = 0;
    // Parsing stops at the first character that does not belong to the number: "12ms" gives 12 and
    // "abc" gives 0. A number too long for long long comes back as its limit, which the
    // comparisons below then clamp to Int.
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (number < low) return low;
    if (number > high) return high;
    return static_cast<Int>(number);
  }
  return 0;
}

}  // namespace

// The result points into value, so value must outlive it. The type test comes first because
// JsonCpp's find raises an error on a string, number or array.
const Json::Value& member(const Json::Value& value, const char* name) {
  if (!value.isObject()) return nullValue();
  const Json::Value* found = value.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : nullValue();
}

const Json::Value& member(const Json::Value& value, std::initializer_list<const char*> path) {
  const Json::Value* current = &value;
  // After a missing step current is the shared null, and every further name yields null again. An
  // empty path returns value itself.
  for (const char* name : path) current = &member(*current, name);
  return *current;
}

const Json::Value& elements(const Json::Value& value) {
  return value.isArray() || value.isObject() ? value : emptyArray();
}

const Json::Value& firstElement(const Json::Value& value) {
  if (value.isArray()) return value.empty() ? nullValue() : value[0];
  // JsonCpp keeps members sorted by name, so this is the smallest name, not the first one
  // received: {"b":1,"a":2} gives 2.
  if (value.isObject() && !value.empty()) return *value.begin();
  return nullValue();
}

// False, 0 and "" count as present; only null and empty containers do not.
bool isPresent(const Json::Value& value) {
  if (value.isNull()) return false;
  if (value.isArray() || value.isObject()) return !value.empty();
  return true;
}

std::string textOf(const Json::Value& value) {
  // Containers must leave here, since asString throws for them.
  if (value.isArray() || value.isObject()) return jsonText(value);
  return value.asString();
}

bool truthOf(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0.0;
  return false;
}

std::int32_t int32Of(const Json::Value& value) { return clampedInteger<std::int32_t>(value); }

std::int64_t int64Of(const Json::Value& value) { return clampedInteger<std::int64_t>(value); }

double numberOf(const Json::Value& value) {
  if (value.isNumeric()) return value.asDouble();
  if (value.isString()) {
    const std::string text = value.asString();
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // The text must be used up to its end: "12.5" gives 12.5, but "12ms" gives 0 where int64Of
    // gives 12.
    if (!text.empty() && end && *end == '\0') return number;
  }
  return 0.0;
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

std::string reasonText(const std::string& code) {
  static const std::map<std::string, std::string> words = {
      {"LINK_DOWN", "link went down"},
      {"NOT_ALLOWED", "rules no longer allow it"},
      {"NO_USAGE", "no longer in use"},
      {"RECV_PUSH_ERROR", "ended by the peer"},
      {"PUSH_ERROR", "peer not reached"},
      {"REMOVE_ALL", "all links closed"},
      {"BEST_ROUTE_CHANGE", "a better path replaced it"},
      {"PEER_NEW_LINK", "peer's new link replaced it"},
      {"NETWORK_CHANGED", "network changed"},
      {"ESTABLISH_ERROR", "no path to the peer"},
      {"RETRY_EXCEEDED", "peer stopped answering"},
      {"CREATE_ERROR", "could not be created"},
      {"ACCESS_CONTROL", "refused by access rules"},
      {"ui delete request", "deleted on request"},
      {"device removed", "peer device removed"},
  };
  const auto found = words.find(code);
  if (found != words.end()) return found->second;
  // Any code starting with these 11 characters matches, whatever follows. A shorter or empty code
  // simply compares unequal.
  if (code.compare(0, 11, "INCOMPLETE_") == 0) return "not set up in time";
  return code;
}

std::string updateText(const std::string& subType) {
  static const std::map<std::string, std::string> words = {
      {"ESTABLISHED", "came up"},
      {"BLOCKED", "blocked here"},
      {"UNBLOCKED", "unblocked here"},
      {"REMOTE_BLOCKED", "blocked by the peer"},
      {"REMOTE_UNBLOCKED", "unblocked by the peer"},
  };
  const auto found = words.find(subType);
  return found == words.end() ? subType : found->second;
}

std::string jsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Only the protocol is lowercased before the lookup; absent members are passed on as "".
std::string connectionType(const Json::Value& stats) {
  return core::linkKindOfCandidate(textOf(member(stats, "candidateType")),
                                   lowerCase(textOf(member(stats, "protocol"))));
}

std::string lowerCase(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes from 0x80 up.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string networkName(const Json::Value& link) {
  // An empty v2lan_name still counts as present, so the next spelling tried is then V2lanName, not
  // name.
  std::string name = isPresent(member(link, "v2lan_name")) ? textOf(member(link, "v2lan_name"))
                                                           : textOf(member(link, "name"));
  if (name.empty()) name = textOf(member(link, "V2lanName"));
  if (name.empty()) {
    std::string id = isPresent(member(link, "v2lan_ID")) ? textOf(member(link, "v2lan_ID"))
                                                         : textOf(member(link, "v2lanId"));
    if (id.empty()) id = textOf(member(link, "V2lanID"));
    // The id serves only to recognise a bypass link. It is never shown itself, so the result stays
    // empty for any other unnamed link.
    if (id.find("bypass") != std::string::npos) name = "bypass (no network)";
  }
  return name;
}

bool isIpAddress(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string percentEncode(const std::string& text) {
  // libcurl reads a length of 0 as "measure with strlen".
  if (text.empty()) return text;
  // The size test keeps the cast to int from overflowing. The result belongs to libcurl and must
  // go back through curl_free. "a b&c" becomes "a%20b%26c".
  const std::unique_ptr<char, void (*)(void*)> encoded(
      text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())
          ? curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))
          : nullptr,
      &curl_free);
  if (!encoded) throw std::length_error("cannot percent-encode a text of this size");
  // Reading up to the terminator loses nothing, as a zero byte in the text was written as %00.
  return encoded.get();
}

}  // namespace troubleshooting
