// The texts an ICE link exchanges with its peer besides its datagrams: its session
// description (libnice's, followed by the certificate's fingerprint line), the peer's, and
// the "host:port" texts of its STUN and TURN servers.
#pragma once

#include <string>

namespace skiffen {
namespace nicetext {

// The line that carries a certificate's fingerprint in a session description.
constexpr const char* kFingerprintLine = "a=fingerprint:sha-256";

// The local session description: libnice's text (`generated` may be null), then the
// fingerprint line with `fingerprint` and CR LF.
std::string LocalSdp(const char* generated, const std::string& fingerprint);
// What the log shows of a session description: how many candidates it holds (its credentials,
// addresses and ports never reach the log).
std::string DescriptionSummary(const std::string& sdp);
// What the log shows of a candidate text ("candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ
// host"): its type and transport ("host UDP"), without its address or port; "unreadable" when
// it has no type.
std::string CandidateKind(const std::string& candidate);
// The peer's description as libnice parses it: every CR LF made LF.
std::string ForParsing(const std::string& remote);
// The peer's certificate fingerprint into `fingerprint`: the text after the first blank of the
// last line longer than 20 characters that holds the fingerprint line and a blank, up to a
// CR. False (and `fingerprint` unchanged) when there is no such line.
bool PeerFingerprint(const std::string& remote, std::string& fingerprint);
// The ICE credentials and candidate texts of libnice's candidate lines start with "a=":
// the text without it (texts of 2 characters or fewer are kept whole).
std::string WithoutAttributePrefix(const std::string& line);

}  // namespace nicetext
}  // namespace skiffen
