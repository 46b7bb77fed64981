/*
 * Cuts the middle segment out of a three-part token, checks its alphabet and length, then decodes
 * and parses it. expiry builds on payload, so a malformed token throws there too, while a readable
 * payload without a usable "exp" yields nothing.
 */
#include "session/jwt_claims.h"

#include <cctype>
#include <stdexcept>

#include "runtime/core_utils.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

std::string base64UrlToStandard(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

}  // namespace

Json::Value JwtClaims::payload(const std::string& token) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots and a non-empty middle are required: "a..c" fails because second equals first
  // + 1, but ".e30." passes with its outer parts empty.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos ||
      second == first + 1) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid token supplied");
  }
  const std::string part = token.substr(first + 1, second - first - 1);
  // Checked here so that the decoder never logs (a part of) the token.
  for (char c : part) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      throw SKIFFEN_EXCEPTION_NOERR("invalid token supplied: payload is not Base64url");
    }
  }
  // A remainder of 1 leaves a character with only 6 bits, less than a byte; remainders 2 and 3 are
  // padded later.
  if (part.size() % 4 == 1) throw SKIFFEN_EXCEPTION_NOERR("invalid token supplied: bad length");
  std::string decoded;
  try {
    decoded = CoreUtils::base64Decode(base64UrlToStandard(part));
  } catch (const std::exception&) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid token supplied: payload is not Base64url");
  }
  Json::Value claims;
  std::string error;
  if (!CoreUtils::parseJson(decoded, claims, error) || !claims.isObject()) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid token supplied: payload is not a JSON object");
  }
  return claims;
}

std::optional<std::int64_t> JwtClaims::expiry(const std::string& token) {
  const Json::Value claims = payload(token);
  const Json::Value& exp = claims["exp"];
  // Tested by type because isInt64 also accepts a real such as 5.0.
  if (exp.type() != Json::intValue && exp.type() != Json::uintValue) return std::nullopt;
  if (!exp.isInt64()) return std::nullopt;
  return exp.asInt64();
}

}  // namespace core
