// Identity tokens for tests: the three dot-separated parts of a JSON Web Token, unsigned.
#pragma once

#include <string>

#include "runtime/core_utils.h"

namespace orvane::test {

// Base64url without padding, as a token's parts are written.
inline std::string base64UrlOf(const std::string& value) {
  std::string out = core::CoreUtils::base64Encode(value);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token with the given payload claims (a JSON object's text) and no signature check to pass.
inline std::string unsignedToken(const std::string& claims) {
  return base64UrlOf("{\"alg\":\"none\"}") + "." + base64UrlOf(claims) + ".c2ln";
}

}  // namespace orvane::test
