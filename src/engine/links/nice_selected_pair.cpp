/*
 * Takes a snapshot of the candidate pair an ICE agent selected and turns it into a socket and peer
 * address for direct UDP sending and reading. Read comes first, because DirectRoute takes the peer
 * from the stored remote address but asks the agent for the socket afresh. The remaining functions
 * name candidates for text output and match them against a list of excluded addresses.
 */
#include "engine/links/nice_selected_pair.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace skiffen {

NiceSelectedPair NiceSelectedPair::Read(NiceAgent* agent, guint stream, guint component) {
  NiceSelectedPair pair;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  // Both ends must be present before anything is copied; otherwise the pair goes back with its
  // defaults. The values are copied out, so the result holds no pointer into the agent's
  // candidates.
  if (nice_agent_get_selected_pair(agent, stream, component, &local, &remote) && local != nullptr &&
      remote != nullptr) {
    pair.valid = true;
    pair.localType = local->type;
    pair.remoteType = remote->type;
    pair.localTransport = local->transport;
    pair.remoteTransport = remote->transport;
    pair.localAddress = local->addr;
    pair.remoteAddress = remote->addr;
  }
  return pair;
}

UdpRoute NiceSelectedPair::DirectRoute(NiceAgent* agent, guint stream, guint component) const {
  UdpRoute route;
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (socket == nullptr) return route;
  nice_address_copy_to_sockaddr(&remoteAddress, reinterpret_cast<sockaddr*>(&route.to));
  const int family = route.to.ss_family;
  const bool sameFamily =
      (family == AF_INET && g_socket_get_family(socket) == G_SOCKET_FAMILY_IPV4) ||
      (family == AF_INET6 && g_socket_get_family(socket) == G_SOCKET_FAMILY_IPV6);
  // On a family mismatch, such as an IPv4 peer on an IPv6 socket, `to` is already filled but `fd`
  // and `length` keep their defaults, so callers must judge the route by `fd`.
  if (sameFamily) {
    // The agent keeps the socket open until its stream is removed, which happens only after
    // the channel (every sender) has stopped.
    route.fd = g_socket_get_fd(socket);
    route.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  // Gives back the reference the getter returned; `route.fd` is a plain number that owns nothing.
  g_object_unref(socket);
  return route;
}

const char* CandidateTypeName(int type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
    default:
      return "unknown";
  }
}

const char* TransportName(int transport) {
  switch (transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      return "udp";
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      return "tcp-act";
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      return "tcp-pass";
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      return "tcp-so";
    default:
      return "unknown";
  }
}

std::string AddressText(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN] = {0};
  nice_address_to_string(&address, text);
  return text;
}

// Ports are ignored, so one entry covers every port of its address. An entry that does not parse
// is skipped, and an empty list excludes nothing.
bool IsExcludedAddress(const std::vector<std::string>& excluded, const NiceAddress& address) {
  for (const std::string& text : excluded) {
    NiceAddress other;
    nice_address_init(&other);
    if (!nice_address_set_from_string(&other, text.c_str())) continue;
    if (nice_address_equal_no_port(&other, &address)) return true;
  }
  return false;
}

// A server-reflexive candidate carries its public mapping in `addr` and the local address in
// `base_addr`, so excluding a local address also drops candidates derived from it.
bool IsExcludedCandidate(const std::vector<std::string>& excluded, const NiceCandidate& candidate) {
  return IsExcludedAddress(excluded, candidate.addr) ||
         (nice_address_is_valid(&candidate.base_addr) &&
          IsExcludedAddress(excluded, candidate.base_addr));
}

}  // namespace skiffen
