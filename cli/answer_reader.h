// Reading the local API's JSON answers the forgiving way every command reads them: a missing
// member, or a member of another type than expected, reads as empty and never throws.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace troubleshooting {

// The member of an object, or null when value is no object or lacks it.
const Json::Value& member(const Json::Value& value, const char* name);
// The member at the end of a path of names (member after member).
const Json::Value& member(const Json::Value& value, std::initializer_list<const char*> path);
// The elements of an array or the member values of an object; an empty array otherwise.
const Json::Value& elements(const Json::Value& value);
// The first element of an array or the first member of an object; null otherwise.
const Json::Value& firstElement(const Json::Value& value);

// The member exists and is neither null nor an empty array nor an empty object.
bool isPresent(const Json::Value& value);
// A string unchanged, a number in decimal, true/false, "" for null; arrays and objects as
// their one-line JSON text.
std::string textOf(const Json::Value& value);
// A boolean, or a non-zero number; everything else is false.
bool truthOf(const Json::Value& value);
// A number (a real one loses its fraction, out of range is clamped), a text's leading decimal
// number, a boolean as 0 or 1; everything else is 0.
std::int32_t int32Of(const Json::Value& value);
std::int64_t int64Of(const Json::Value& value);
// A number as a real number, a text that is a whole number; everything else is 0.
double numberOf(const Json::Value& value);
// A truth as every command shows one: "YES" or "NO".
const char* yesNo(bool value);
// Why a link ended or failed, in words, from the code its records keep ("LINK_DOWN"); a code
// not known here is shown as it is.
std::string reasonText(const std::string& code);
// What a link update record tells ("ESTABLISHED", "REMOTE_BLOCKED") in words.
std::string updateText(const std::string& subType);

// The value on one line without blanks, members in ascending order of their names.
std::string jsonText(const Json::Value& value);

// The kind of a link's connection from its statistics, named as everywhere else ("direct",
// "relayed", "relayed over TCP"); empty while it has no candidate pair.
std::string connectionType(const Json::Value& stats);
// ASCII letters in small letters.
std::string lowerCase(std::string text);

// The display name of a link's (or a network object's) network.
std::string networkName(const Json::Value& link);

// True for an IPv4 or IPv6 address as the system's address parser reads it.
bool isIpAddress(const std::string& text);

// The text with every byte but letters, digits and "-._~" written as %XX, for query values
// (libcurl's escaping); throws std::length_error for a text libcurl refuses (over 8 MB).
std::string percentEncode(const std::string& text);

}  // namespace troubleshooting
