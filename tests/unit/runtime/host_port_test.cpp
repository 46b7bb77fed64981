/*
 * The tests separate two steps: splitHostPort and hostOfServer only take a server text apart,
 * while parsePort and portNumber decide whether the port is a valid number. A text such as
 * "relay:abc" therefore splits well and fails only in the second step.
 */
#include "runtime/host_port.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(HostPortTest, ServerTextsSplitIntoHostAndPort) {
  // Brackets are what lets an IPv6 literal carry a port, and they accept nothing else: a name
  // inside them is refused, as is text after the closing bracket that does not start with a colon.
  // Several colons without brackets are accepted only for an IPv6 address, so "a:b:c" fails.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
    bool hasPort;
  } cases[] = {
      {"stun.example:3478", true, "stun.example", "3478", true},
      {"stun.example", true, "stun.example", "", false},
      {"192.0.2.7:3478", true, "192.0.2.7", "3478", true},
      {"relay:abc", true, "relay", "abc", true},  // the port is the caller's to check
      {"host:", true, "host", "", true},
      {"[2001:db8::7]:3478", true, "2001:db8::7", "3478", true},
      {"[2001:db8::7]", true, "2001:db8::7", "", false},
      {"[::ffff:192.0.2.7]:3478", true, "::ffff:192.0.2.7", "3478", true},
      // A bare IPv6 literal has no port: "2001:db8::7:3478" is one address.
      {"2001:db8::7", true, "2001:db8::7", "", false},
      {"2001:db8::7:3478", true, "2001:db8::7:3478", "", false},
      {"::1", true, "::1", "", false},
      {"", false, "", "", false},
      {":3478", false, "", "", false},
      {"[2001:db8::7", false, "", "", false},
      {"[2001:db8::7]3478", false, "", "", false},
      {"[]:3478", false, "", "", false},
      {"[relay.example]:3478", false, "", "", false},
      {"a:b:c", false, "", "", false},
  };
  for (const Case& c : cases) {
    HostPort parts;
    // Filled beforehand to show that a refused text also clears the host and does not leave the
    // old one in place.
    parts.host = "left over";
    EXPECT_EQ(splitHostPort(c.text, parts), c.ok) << c.text;
    EXPECT_EQ(parts.host, c.host) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
    EXPECT_EQ(parts.hasPort, c.hasPort) << c.text;
    // For a refused text hostOfServer gives an empty host, the same as the split.
    EXPECT_EQ(hostOfServer(c.text), c.host) << c.text;
  }
}

// Ports are digits alone, 1 to 65535; a text without a port takes the fallback.
TEST(HostPortTest, PortsAreDigitsFromOneTo65535) {
  // Leading zeros are allowed, but signs and blanks are not. 65536 is one past the range, and the
  // long row of nines must be refused, not wrapped into a small number.
  const struct {
    const char* text;
    int port;  // -1: refused
  } cases[] = {
      {"3478", 3478},
      {"1", 1},
      {"65535", 65535},
      {"003478", 3478},
      {"0", -1},
      {"65536", -1},
      {"", -1},
      {"+80", -1},
      {" 80", -1},
      {"80 ", -1},
      {"80x", -1},
      {"-1", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    // The preset 7 must survive a refusal: parsePort writes its result only on success.
    std::uint16_t port = 7;
    EXPECT_EQ(parsePort(c.text, port), c.port >= 0) << c.text;
    EXPECT_EQ(port, c.port >= 0 ? c.port : 7) << c.text;
  }
  HostPort parts;
  std::uint16_t port = 0;
  // hasPort decides about the fallback: "[::1]" has no port and takes 3478, while "relay:" has an
  // empty one and is refused.
  ASSERT_TRUE(splitHostPort("[::1]", parts));
  EXPECT_TRUE(parts.portNumber(3478, port));
  EXPECT_EQ(port, 3478);
  ASSERT_TRUE(splitHostPort("relay:", parts));
  EXPECT_FALSE(parts.portNumber(3478, port)) << "a colon without a port";
  ASSERT_TRUE(splitHostPort("[::1]:3479", parts));
  EXPECT_TRUE(parts.portNumber(3478, port));
  EXPECT_EQ(port, 3479);
}

}  // namespace
}  // namespace core
