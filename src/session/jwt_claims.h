// core::JwtClaims: reads the payload claims of a JSON Web Token (no signature check; the
// session only needs the token's expiry).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace core {

class JwtClaims {
 public:
  JwtClaims() = delete;

  // The payload object of a token "header.payload.signature". Throws skiffen::SysException
  // ("invalid token supplied") when the token is malformed; the token never enters the text.
  static Json::Value payload(const std::string& token);
  // The integer claim "exp" (seconds since 1970); nothing when missing or not an integer.
  static std::optional<std::int64_t> expiry(const std::string& token);
};

}  // namespace core
