// skiffen::NiceSelectedPair: the candidate pair an ICE agent has selected for a component, as
// read on the agent's thread for the link's other threads, and the direct UDP route that
// senders use instead of the agent while that pair is a plain UDP pair.
#pragma once

#include <nice/agent.h>

#include <string>
#include <vector>

#include "engine/links/udp_batch_sender.h"

namespace skiffen {

struct NiceSelectedPair {
  bool valid = false;
  NiceCandidateType localType = NICE_CANDIDATE_TYPE_HOST;
  NiceCandidateType remoteType = NICE_CANDIDATE_TYPE_HOST;
  NiceCandidateTransport localTransport = NICE_CANDIDATE_TRANSPORT_UDP;
  NiceCandidateTransport remoteTransport = NICE_CANDIDATE_TRANSPORT_UDP;
  NiceAddress localAddress{};
  NiceAddress remoteAddress{};

  // On the agent's thread: the pair selected now (valid false without one).
  static NiceSelectedPair Read(NiceAgent* agent, guint stream, guint component);
  bool Relayed() const { return valid && localType == NICE_CANDIDATE_TYPE_RELAYED; }
  // A plain UDP pair that does not go through a relay: its datagrams can be written to the
  // pair's socket directly.
  bool DirectUdp() const {
    return valid && localType != NICE_CANDIDATE_TYPE_RELAYED &&
           localTransport == NICE_CANDIDATE_TRANSPORT_UDP;
  }
  // On the agent's thread: the route to the peer through the pair's socket; fd -1 when the
  // agent names no socket or its family differs from the peer address's.
  UdpRoute DirectRoute(NiceAgent* agent, guint stream, guint component) const;
};

// The texts of candidate types and transports in reports: "host", "srflx", "prflx", "relay",
// else "unknown"; "udp", "tcp-act", "tcp-pass", "tcp-so", else "unknown".
const char* CandidateTypeName(int type);
const char* TransportName(int transport);
// An address as libnice writes it, without the port.
std::string AddressText(const NiceAddress& address);
// Whether `address` is one of `excluded` (address texts), compared as addresses: 10.0.0.1 does
// not exclude 10.0.0.12; texts that are no address are skipped.
bool IsExcludedAddress(const std::vector<std::string>& excluded, const NiceAddress& address);
// A candidate is excluded when its address or its base address is.
bool IsExcludedCandidate(const std::vector<std::string>& excluded, const NiceCandidate& candidate);

}  // namespace skiffen
