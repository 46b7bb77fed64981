// The parts of an ICE link that need no peer: the session description texts it writes and
// reads, the candidate and address texts of its reports, the exclusion of the tunnel's own
// addresses from ICE, and the servers it gives its agent.
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/links/nice_agent_setup.h"
#include "engine/links/nice_selected_pair.h"
#include "engine/links/nice_session_text.h"

namespace skiffen {
namespace {

// A null description counts as an empty one, so the fingerprint line then comes out alone. The
// line carries its own CR LF, and no extra line break is put between it and the description.
TEST(NiceSessionText, LocalSdpEndsWithTheFingerprintLine) {
  EXPECT_EQ(nicetext::LocalSdp("v=0\r\n", "AB:CD"), "v=0\r\na=fingerprint:sha-256 AB:CD\r\n");
  EXPECT_EQ(nicetext::LocalSdp(nullptr, "AB"), "a=fingerprint:sha-256 AB\r\n");
}

// What the log shows of a session description and of a candidate: counts and kinds, never the
// credentials, addresses or ports.
TEST(NiceSessionText, LogFormsShowNoAddressOrCredential) {
  // Five lines, of which the two candidate lines are counted. The ufrag and pwd lines and the
  // srflx line's raddr stand for what the summary must leave out.
  const std::string sdp =
      "m=application\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretpwd\r\n"
      "a=candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host\r\n"
      "a=candidate:2 1 UDP 1677722111 203.0.113.9 40000 typ srflx raddr 192.168.1.5 rport 1\r\n";
  EXPECT_EQ(nicetext::DescriptionSummary(sdp), "2 candidates");
  EXPECT_EQ(nicetext::DescriptionSummary("v=0\r\n"), "0 candidates");
  // The kind is built from the word after typ and the transport in the third field, so raddr,
  // rport or tcptype after the type change nothing. In the SCTP row an address stands where the
  // type should be: it gives the fixed word "other", because echoing an unknown type would put
  // that address in the log. A text with no typ is "unreadable", as is an empty one.
  struct Case {
    const char* candidate;
    const char* kind;
  } cases[] = {
      {"candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host", "host UDP"},
      {"candidate:3 1 TCP 1 10.0.0.1 9 typ relay raddr 10.0.0.2 rport 7 tcptype active",
       "relay TCP"},
      {"candidate:2 1 UDP 1 203.0.113.9 40000 typ srflx raddr 192.168.1.5 rport 1", "srflx UDP"},
      {"candidate:2 1 SCTP 1 203.0.113.9 40000 typ 192.168.1.5", "other"},
      {"candidate:1 1 UDP 2015363583 192.168.1.5 17693", "unreadable"},
      {"", "unreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nicetext::CandidateKind(c.candidate), c.kind) << c.candidate;
  }
}

// The result tells whether a fingerprint was found, and the second argument receives it without
// its line ending. A last line with no line break still counts. The blank after sha-256 is
// required: a line that ends there, or has a colon in its place, is no fingerprint.
TEST(NiceSessionText, PeerFingerprintTable) {
  struct Case {
    const char* name;
    std::string remote;
    bool found;
    std::string fingerprint;
  } cases[] = {
      {"CR LF line", "v=0\r\na=fingerprint:sha-256 AA:BB\r\n", true, "AA:BB"},
      {"LF only, last line", "v=0\na=fingerprint:sha-256 CC:DD", true, "CC:DD"},
      {"the last of two wins", "a=fingerprint:sha-256 11:22\r\na=fingerprint:sha-256 33:44\r\n",
       true, "33:44"},
      {"no fingerprint", "v=0\r\na=ice-ufrag:x\r\n", false, "unchanged"},
      {"too short a line", "a=fingerprint:sha-256", false, "unchanged"},
      {"no blank", "a=fingerprint:sha-256:AA:BB\r\n", false, "unchanged"},
  };
  for (const Case& c : cases) {
    // Set anew for each row to a text no fingerprint has, so that a call which finds nothing but
    // still writes to its output is noticed. Callers can rely on their old value after a false
    // result.
    std::string fingerprint = "unchanged";
    EXPECT_EQ(nicetext::PeerFingerprint(c.remote, fingerprint), c.found) << c.name;
    EXPECT_EQ(fingerprint, c.fingerprint) << c.name;
  }
}

// A CR is dropped just where an LF follows it. The one between b and c stays, so the first text
// goes from eight characters to six, and a CR at the very end must not make the function look past
// the text.
TEST(NiceSessionText, ForParsingMakesCrLfLfOnly) {
  EXPECT_EQ(nicetext::ForParsing("a\r\nb\rc\r\n"), "a\nb\rc\n");
  EXPECT_EQ(nicetext::ForParsing("\r"), "\r");
}

TEST(NiceSessionText, AttributePrefix) {
  // The prefix is removed when something follows it; a bare "a=" comes back whole rather than as
  // an empty text.
  EXPECT_EQ(nicetext::WithoutAttributePrefix("a=candidate:1 1 UDP"), "candidate:1 1 UDP");
  EXPECT_EQ(nicetext::WithoutAttributePrefix("a="), "a=");
}

// Makes a libnice address from numeric text. A text that cannot be read marks the test as failed
// but does not stop it, so the address is returned even then.
NiceAddress Address(const char* text) {
  NiceAddress address;
  nice_address_init(&address);
  EXPECT_TRUE(nice_address_set_from_string(&address, text)) << text;
  return address;
}

TEST(NiceSelectedPair, ExclusionComparesWholeAddresses) {
  const std::vector<std::string> excluded = {"not an address", "10.0.0.1", "fd00::1"};
  EXPECT_TRUE(IsExcludedAddress(excluded, Address("10.0.0.1")));
  EXPECT_FALSE(IsExcludedAddress(excluded, Address("10.0.0.12")));
  EXPECT_TRUE(IsExcludedAddress(excluded, Address("fd00::1")));
  EXPECT_FALSE(IsExcludedAddress({}, Address("10.0.0.1")));

  NiceCandidate* candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
  candidate->addr = Address("192.0.2.7");
  EXPECT_FALSE(IsExcludedCandidate(excluded, *candidate)) << "no base address";
  candidate->base_addr = Address("10.0.0.1");
  EXPECT_TRUE(IsExcludedCandidate(excluded, *candidate)) << "gathered on an excluded base";
  // A candidate from nice_candidate_new belongs to the caller and has to be freed here.
  nice_candidate_free(candidate);
}

TEST(NiceSelectedPair, ReportTexts) {
  EXPECT_STREQ(CandidateTypeName(NICE_CANDIDATE_TYPE_HOST), "host");
  EXPECT_STREQ(CandidateTypeName(NICE_CANDIDATE_TYPE_RELAYED), "relay");
  // Numbers outside libnice's enumerations, 99 and -1 here, give a fixed word, so the result can
  // be printed without a check.
  EXPECT_STREQ(CandidateTypeName(99), "unknown");
  EXPECT_STREQ(TransportName(NICE_CANDIDATE_TRANSPORT_TCP_SO), "tcp-so");
  EXPECT_STREQ(TransportName(-1), "unknown");
  EXPECT_EQ(AddressText(Address("192.0.2.7")), "192.0.2.7");

  // Starts with no pair chosen. Setting valid alone makes it direct UDP, so the other fields'
  // defaults count as UDP and not relayed. The steps below change one condition at a time: TCP on
  // the local side ends direct UDP, and so does a relayed local candidate even with UDP restored.
  NiceSelectedPair pair;
  EXPECT_FALSE(pair.Relayed());
  EXPECT_FALSE(pair.DirectUdp()) << "no pair";
  pair.valid = true;
  EXPECT_TRUE(pair.DirectUdp());
  pair.localTransport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
  EXPECT_FALSE(pair.DirectUdp());
  pair.localTransport = NICE_CANDIDATE_TRANSPORT_UDP;
  pair.localType = NICE_CANDIDATE_TYPE_RELAYED;
  EXPECT_TRUE(pair.Relayed());
  EXPECT_FALSE(pair.DirectUdp());
}

// The servers' failures, each through the failure call with its text and whether it clears
// the link's connecting flag; no agent call is reached before them.
TEST(NiceAgentSetup, BadServersFailWithTheirTexts) {
  // Each message repeats the whole server text, except for the transport, which is quoted alone.
  // Ports run from 1 to 65535 and must be digits to the end, so 0, 70000 and 3478x fail. A TURN
  // server must name its port: the last group of ::1 is not taken for one. An unclosed bracket is
  // a fault of the server, not of the port.
  struct Case {
    const char* name;
    std::vector<TurnDescriptor> turn;
    std::string text;
    // The second argument expected in the failure call: false for the bad transport, true for the
    // other rows.
    bool clears;
  } cases[] = {
      {"port out of range",
       {{"127.0.0.1:70000", "u", "p", "udp", false}},
       " invalid turn port 127.0.0.1:70000",
       true},
      {"upper-case transport",
       {{"127.0.0.1:3478", "u", "p", "UDP", false}},
       " invalid turn transport UDP",
       false},
      {"IPv6 literal without a port",
       {{"::1", "u", "p", "udp", false}},
       " invalid turn port ::1",
       true},
      {"bracketed IPv6 literal without a port",
       {{"[::1]", "u", "p", "udp", false}},
       " invalid turn port [::1]",
       true},
      {"unclosed bracket",
       {{"[::1:3478", "u", "p", "udp", false}},
       " invalid turn server [::1:3478",
       true},
      {"name without a port",
       {{"relay.example", "u", "p", "udp", false}},
       " invalid turn port relay.example",
       true},
      {"port zero",
       {{"127.0.0.1:0", "u", "p", "udp", false}},
       " invalid turn port 127.0.0.1:0",
       true},
      {"text after the port",
       {{"127.0.0.1:3478x", "u", "p", "udp", false}},
       " invalid turn port 127.0.0.1:3478x",
       true},
  };
  // One agent and stream serve all the failing calls of this test, those for STUN included.
  NiceAgent* agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
  const guint stream = nice_agent_add_stream(agent, 1);
  for (const Case& c : cases) {
    VlinkDescriptor descriptor;
    descriptor.turnServers.assign(c.turn.begin(), c.turn.end());
    std::string text;
    bool clears = false;
    // The failure call leaves by throwing, and the exception has to pass through
    // ConfigureNiceServers. Text and flag are stored before the throw because the exception
    // carries no flag.
    EXPECT_THROW(ConfigureNiceServers(agent, stream, 1, descriptor,
                                      [&](const std::string& t, bool clear) {
                                        text = t;
                                        clears = clear;
                                        throw std::runtime_error(t);
                                      }),
                 std::runtime_error)
        << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(clears, c.clears) << c.name;
  }
  // The same split of address and port for STUN. In the last row the bracket is closed, so the
  // colon after it starts the port, and 70000 is what fails.
  for (const auto& [stun, expected] : std::vector<std::pair<std::string, std::string>>{
           {"[::1", " invalid stun server [::1"},
           {"127.0.0.1:abc", " invalid stun port 127.0.0.1:abc"},
           {"[::1]:70000", " invalid stun port [::1]:70000"}}) {
    VlinkDescriptor badStun;
    badStun.stunServers = {stun};
    std::string text;
    EXPECT_THROW(ConfigureNiceServers(agent, stream, 1, badStun,
                                      [&](const std::string& t, bool) {
                                        text = t;
                                        throw std::runtime_error(t);
                                      }),
                 std::runtime_error)
        << stun;
    EXPECT_EQ(text, expected);
  }
  g_object_unref(agent);
}

// IPv6 servers: a STUN server's literal in brackets, with or without a port, and a bare one;
// a TURN server's bracketed literal with its port.
TEST(NiceAgentSetup, Ipv6ServersAreTakenWithTheirPorts) {
  // A bare IPv6 literal is taken whole: the 7 that ends 2001:db8::7 belongs to the address, so the
  // port stays at its default.
  struct Case {
    const char* stun;
    const char* address;
    guint port;  // 3478: libnice's default, left as it is
  } cases[] = {
      {"[::1]:3479", "::1", 3479},
      {"[2001:db8::7]", "2001:db8::7", 3478},
      {"2001:db8::7", "2001:db8::7", 3478},
      {"127.0.0.1:3480", "127.0.0.1", 3480},
  };
  for (const Case& c : cases) {
    // A new agent for each row, because the STUN server and port are properties that stay on the
    // agent. With a shared one, 3479 from the first row could remain where the second expects
    // 3478.
    NiceAgent* agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
    const guint stream = nice_agent_add_stream(agent, 1);
    VlinkDescriptor descriptor;
    descriptor.stunServers = {c.stun};
    descriptor.turnServers = {{"[::1]:3478", "u", "p", "udp", false}};
    // No failure is expected, so this callback records one and returns instead of throwing.
    ConfigureNiceServers(agent, stream, 1, descriptor,
                         [&](const std::string& t, bool) { ADD_FAILURE() << c.stun << t; });
    gchar* server = nullptr;
    guint port = 0;
    // g_object_get hands out a copy of the string, which g_free releases below. The port variable
    // must be a guint to match the property, and the null ends the argument list.
    g_object_get(agent, "stun-server", &server, "stun-server-port", &port, nullptr);
    EXPECT_STREQ(server, c.address) << c.stun;
    EXPECT_EQ(port, c.port) << c.stun;
    g_free(server);
    g_object_unref(agent);
  }
}

}  // namespace
}  // namespace skiffen
