/*
 * Turns the JSON of control requests into the engine's plain records, checking some values as they
 * are read. The tap and link readers fetch their lists through one helper and build routes with
 * one function, so both treat a wrong kind of list alike. No state is kept between calls, and an
 * exception leaves the caller no half-filled record.
 */
#include "engine/descriptors.h"

#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

// Booleans that count only when present: a missing or null member is false.
bool optionalBool(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  return member.isNull() ? false : member.asBool();
}

// A list member must be an array (or absent); anything else would silently read as empty.
const Json::Value& listMember(const Json::Value& object, const char* name) {
  // The result refers into `object`, or to JsonCpp's shared null value when the member is missing,
  // so `object` must outlive its use. Looping over null runs zero times.
  const Json::Value& member = object[name];
  if (!member.isNull() && !member.isArray()) {
    throw SKIFFEN_EXCEPTION_NOERR(std::string("The member \"") + name + "\" is not an array");
  }
  return member;
}

RouteDescriptor route(const Json::Value& entry) {
  RouteDescriptor r;
  r.ipv4 = entry["ipv4"].asBool();
  r.prefixLen = entry["IpPrefixLen"].asUInt();
  r.vip = entry["VIp"].asString();
  return r;
}

}  // namespace

TapDescriptor TapDescriptor::FromRequest(const Json::Value& request) {
  TapDescriptor tap;
  tap.tapName = request["TapName"].asString();
  tap.ip4 = request["IP4"].asString();
  tap.ip4PrefixLen = request["IP4PrefixLen"].asUInt();
  tap.mtu4 = request["MTU4"].asUInt();
  tap.ip6PrefixLen = request["IP6_Prefix"].asUInt();
  tap.ip6 = request["IP6"].asString();
  if (!request["dnsServerAddress"].isNull()) {
    tap.dnsServerAddress = request["dnsServerAddress"].asString();
  }
  // An MTU of 9000 passes and 9001 throws; a missing one reads as 0 and passes.
  if (tap.mtu4 > kMaxMtu) {
    throw SKIFFEN_EXCEPTION("The requested mtu is larger than max allowed");
  }
  tap.isGateway = request["isGateway"].asBool();
  // For a device that is no gateway both fields keep their defaults, even if the request carries
  // them.
  if (tap.isGateway) {
    tap.natDisabled = request["natDisabled"].asBool();
    tap.interfaceName = request["interfaceName"].asString();
    if (tap.interfaceName.empty() && !tap.natDisabled) {
      throw SKIFFEN_EXCEPTION("Gateway requires interface name");
    }
  }
  for (const auto& entry : listMember(request, "RouteTable")) {
    const bool ipv4 = entry["ipv4"].asBool();
    // Depends on `tap.ip6` having been read above: without that address, IPv6 entries are dropped
    // silently.
    if (ipv4 || !tap.ip6.empty()) tap.routes.push_back(route(entry));
  }
  for (const auto& entry : listMember(request, "ServedRanges")) {
    if (entry["ipv4"].asBool()) tap.servedRanges.push_back(route(entry));
  }
  return tap;
}

TurnDescriptor TurnDescriptor::FromJson(const Json::Value& entry) {
  TurnDescriptor turn;
  turn.secure = entry["Secure"].asBool();
  turn.transport = entry["Transport"].asString();
  turn.password = entry["Password"].asString();
  turn.user = entry["User"].asString();
  turn.address = entry["Address"].asString();
  return turn;
}

LinkDescriptors LinkDescriptors::FromRequest(const Json::Value& request) {
  auto link = std::make_unique<VlinkDescriptor>();
  link->uid = request["LinkId"].asString();
  for (const auto& server : listMember(request, "StunServers")) {
    link->stunServers.push_back(server.asString());
  }
  for (const auto& server : listMember(request, "TurnServers")) {
    link->turnServers.push_back(TurnDescriptor::FromJson(server));
  }
  link->turnOnly = optionalBool(request, "TurnOnly");

  auto peer = std::make_unique<PeerDescriptor>();
  // Without "PeerInfo" this is null, whose members read as null too: the strings come out empty
  // and nothing throws.
  const Json::Value& info = request["PeerInfo"];
  peer->uid = info["UID"].asString();
  peer->vip4 = info["VIP4"].asString();
  peer->vip6 = info["VIP6"].asString();
  peer->cas = info["CAS"].asString();
  peer->fingerprint = info["FPR"].asString();
  peer->casDone = optionalBool(info, "CasDone");
  for (const auto& entry : listMember(request, "RouteTable")) {
    peer->routes.push_back(route(entry));
  }
  // Ownership of both records passes to the caller; had a read above thrown, the unique_ptrs would
  // have freed them.
  return LinkDescriptors{std::move(link), std::move(peer)};
}

}  // namespace skiffen
