// Server texts as settings and the controller write them: "host", "host:port", "[IPv6]",
// "[IPv6]:port", or a bare IPv6 literal. A bare IPv6 literal has no port (its colons are the
// address's own); with a port, an IPv6 literal must stand in brackets.
#pragma once

#include <string>

namespace core {

struct HostPort {
  std::string host;  // without the brackets
  std::string port;  // the text after the host's ':', unchecked; empty without one
  bool hasPort = false;
};

// False, with `out` left empty, for a text of none of the forms above: an empty host, a '['
// without its ']', text after ']' that is not ":port", or a colon in a host that is neither
// bracketed nor an IPv6 literal ("a:b:c").
bool splitHostPort(const std::string& text, HostPort& out);

// The host part alone ("" for a text of none of the forms).
std::string hostOfServer(const std::string& text);

}  // namespace core
