// The engine's plain records built from control requests: tunnel, adapter, route, link, peer
// and TURN server descriptors, with the reading and checks applied while they are built.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

namespace skiffen {

struct TunnelDescriptor {
  std::string uid;  // "TunnelId"
};

struct RouteDescriptor {
  std::string vip;         // "VIp"
  uint32_t prefixLen = 0;  // "IpPrefixLen"
  bool ipv4 = false;       // "ipv4"
};

struct TapDescriptor {
  std::string tapName;                  // "TapName"
  std::string ip4;                      // "IP4"
  uint32_t ip4PrefixLen = 0;            // "IP4PrefixLen"
  uint32_t mtu4 = 0;                    // "MTU4", at most kMaxMtu
  std::string ip6;                      // "IP6"; empty: the tunnel has no IPv6
  uint32_t ip6PrefixLen = 0;            // "IP6_Prefix"
  bool isGateway = false;               // "isGateway"
  std::string interfaceName;            // "interfaceName", gateways only
  bool natDisabled = false;             // "natDisabled", gateways only
  std::vector<RouteDescriptor> routes;  // "RouteTable"; IPv6 routes only with an IPv6 address
  // "ServedRanges": the IPv4 ranges this device serves to its peers (as a gateway)
  std::vector<RouteDescriptor> servedRanges;
  std::string dnsServerAddress;  // "dnsServerAddress"

  static constexpr uint32_t kMaxMtu = 9000;

  // From a CreateTunnel request; throws on an MTU above kMaxMtu, a gateway that translates
  // addresses without an interface name, and members of the wrong JSON kind.
  static TapDescriptor FromRequest(const Json::Value& request);
};

struct TurnDescriptor {
  std::string address;    // "Address"
  std::string user;       // "User" (credential: never logged)
  std::string password;   // "Password" (credential: never logged)
  std::string transport;  // "Transport"; "udp" serves the RELAY link, others the ATCP link
  bool secure = false;    // "Secure"

  // From one "TurnServers" entry, or TurnTest's "turn" object.
  static TurnDescriptor FromJson(const Json::Value& entry);
};

struct VlinkDescriptor {
  std::string uid;                        // "LinkId"; per-link copies hold the link kind
  std::vector<std::string> stunServers;   // "StunServers"
  std::list<TurnDescriptor> turnServers;  // "TurnServers"
  bool turnOnly = false;                  // "TurnOnly"
};

struct PeerDescriptor {
  std::string uid;                    // "PeerInfo"."UID"
  std::string vip4;                   // "PeerInfo"."VIP4"
  std::string vip6;                   // "PeerInfo"."VIP6"
  std::string cas;                    // "PeerInfo"."CAS"
  std::string fingerprint;            // "PeerInfo"."FPR"
  bool casDone = false;               // "PeerInfo"."CasDone"
  std::list<RouteDescriptor> routes;  // the request's "RouteTable", unfiltered
};

// The two records of a CreateLink request.
struct LinkDescriptors {
  std::unique_ptr<VlinkDescriptor> link;
  std::unique_ptr<PeerDescriptor> peer;

  static LinkDescriptors FromRequest(const Json::Value& request);
};

}  // namespace skiffen
