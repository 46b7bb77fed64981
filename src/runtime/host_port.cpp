/*
 * Splits a server text into host and port by its form: brackets first, then a bare IPv6 literal,
 * then a plain host. Splitting leaves the port as text, and portNumber() checks it through
 * parsePort(), so "host:abc" splits but yields no number.
 */
#include "runtime/host_port.h"

#include "runtime/address_utils.h"

namespace core {

bool splitHostPort(const std::string& text, HostPort& out) {
  out = HostPort();
  HostPort parsed;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:443" the ']' is at 4, so three characters from 1 give "::1".
    parsed.host = text.substr(1, close - 1);
    const std::string after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      parsed.port = after.substr(1);
      parsed.hasPort = true;
    }
    if (!AddressUtils::isIpv6(parsed.host)) return false;
  } else if (AddressUtils::isIpv6(text)) {
    parsed.host = text;
  } else {
    const std::size_t colon = text.find(':');
    parsed.host = text.substr(0, colon);
    if (colon != std::string::npos) {
      parsed.port = text.substr(colon + 1);
      parsed.hasPort = true;
      if (parsed.port.find(':') != std::string::npos) return false;
    }
  }
  if (parsed.host.empty()) return false;
  out = std::move(parsed);
  return true;
}

bool parsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so value stays below 655360 and cannot overflow however long the text
    // is.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool HostPort::portNumber(std::uint16_t fallback, std::uint16_t& number) const {
  if (!hasPort) {
    number = fallback;
    return true;
  }
  return parsePort(port, number);
}

std::string hostOfServer(const std::string& text) {
  HostPort parts;
  return splitHostPort(text, parts) ? parts.host : std::string();
}

}  // namespace core
