// Server texts as settings and the controller write them: "host", "host:port", "[IPv6]",
// "[IPv6]:port", or a bare IPv6 literal. A bare IPv6 literal has no port (its colons are the
// address's own); with a port, an IPv6 literal must stand in brackets.
#pragma once

#include <cstdint>
#include <string>

namespace core {

struct HostPort {
  std::string host;  // without the brackets
  std::string port;  // the text after the host's ':', unchecked; empty without one
  bool hasPort = false;

  // The port as a number: `fallback` when the text has none; false when the text after the
  // ':' is no port (see parsePort).
  bool portNumber(std::uint16_t fallback, std::uint16_t& number) const;
};

// A port as server texts and addresses write it: decimal digits alone, 1 to 65535. False, with
// `port` unchanged, for anything else: an empty text, blanks, a sign, other characters, 0.
bool parsePort(const std::string& text, std::uint16_t& port);

// False, with `out` left empty, for a text of none of the forms above: an empty host, a '['
// without its ']', text after ']' that is not ":port", or a colon in a host that is neither
// bracketed nor an IPv6 literal ("a:b:c").
bool splitHostPort(const std::string& text, HostPort& out);

// The host part alone ("" for a text of none of the forms).
std::string hostOfServer(const std::string& text);

}  // namespace core
