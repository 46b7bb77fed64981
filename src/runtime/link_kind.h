// The names a person reads for the kinds of link: one name per kind, the same in every
// command of orvane-cli, the service's status line and its journal lines. orvane-cli includes
// this header too, so keep it free of the service's code.
#pragma once

#include <string>

namespace core {

// "direct": the two devices reach each other straight (over UDP); "relayed": through a relay
// (a TURN server) over UDP; "relayed over TCP": through a relay over TCP, where UDP does not
// pass. A direct path over TCP is "direct over TCP".
inline const char* linkKindName(bool direct, bool tcp) {
  if (direct) return tcp ? "direct over TCP" : "direct";
  return tcp ? "relayed over TCP" : "relayed";
}

// The kind of a link's connection from the engine's statistics of it: its candidate type
// ("relay" for a relayed one) and transport protocol ("udp", "tcp"; a relayed connection that
// names none runs over TCP). Empty while the connection has no candidate pair yet.
inline std::string linkKindOfCandidate(const std::string& candidateType,
                                       const std::string& protocol) {
  if (candidateType.empty()) return "";
  const bool relayed = candidateType == "relay";
  const bool tcp = protocol == "tcp" || protocol == "TCP" || (relayed && protocol.empty());
  return linkKindName(!relayed, tcp);
}

}  // namespace core
