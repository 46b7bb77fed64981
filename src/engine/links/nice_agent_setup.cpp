/*
 * Turns a link's descriptor and the host's current addresses into settings on a libnice agent, and
 * switches path-MTU probing on its sockets. Servers and local addresses feed candidate gathering,
 * so they have to be set before it starts, while probing needs the sockets that gathering creates.
 * Nothing is kept between calls: the agent holds the results. Server errors leave through the
 * caller's throwing callback, whereas probing errors are logged and come back as false.
 */
#include "engine/links/nice_agent_setup.h"

#include <netinet/in.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <vector>

#include "engine/engine_log.h"

#include "engine/links/nice_selected_pair.h"
#include "engine/links/virtual_link.h"
#include "runtime/host_port.h"
#include "runtime/network_change.h"

namespace skiffen {

// Entries are applied as they are read, so when a later one fails, the servers before it are
// already set on the agent. Each `return fail(...)` also ends the function by itself.
void ConfigureNiceServers(NiceAgent* agent, guint stream, guint component,
                          const VlinkDescriptor& descriptor, const NiceSetupFailure& fail) {
  for (const std::string& server : descriptor.stunServers) {
    core::HostPort parts;
    if (!core::splitHostPort(server, parts)) return fail(" invalid stun server " + server, true);
    // Without a port the agent keeps libnice's default.
    std::uint16_t port = 0;
    if (!parts.portNumber(0, port)) return fail(" invalid stun port " + server, true);
    const std::string& host = parts.host;
    const char* ip = VirtualLink::GetIpByHostname(host.c_str());
    if (ip == nullptr) return fail(" cannot resolve the name " + server, true);
    const std::string address = ip;
    // Each entry replaces the one before: the agent keeps the last STUN server.
    g_object_set(agent, "stun-server", address.c_str(), nullptr);
    if (port != 0) g_object_set(agent, "stun-server-port", static_cast<guint>(port), nullptr);
  }
  for (const TurnDescriptor& turn : descriptor.turnServers) {
    core::HostPort parts;
    if (!core::splitHostPort(turn.address, parts)) {
      return fail(" invalid turn server " + turn.address, true);
    }
    // A TURN server needs its port.
    std::uint16_t port = 0;
    if (!parts.portNumber(0, port) || port == 0) {
      return fail(" invalid turn port " + turn.address, true);
    }
    const std::string& host = parts.host;
    const char* ip = VirtualLink::GetIpByHostname(host.c_str());
    if (ip == nullptr) return fail(" cannot resolve the name " + host, true);
    const std::string address = ip;
    NiceRelayType type;
    // `secure` decides first, and the transport text is then not looked at: secure with "udp"
    // still gives TLS. Otherwise the match is exact, so "UDP" is refused.
    if (turn.secure) {
      type = NICE_RELAY_TYPE_TURN_TLS;
    } else if (turn.transport == "udp") {
      type = NICE_RELAY_TYPE_TURN_UDP;
    } else if (turn.transport == "tcp") {
      type = NICE_RELAY_TYPE_TURN_TCP;
    } else {
      return fail(" invalid turn transport " + turn.transport, false);
    }
    // The credentials go to the agent only, never to the log.
    if (!nice_agent_set_relay_info(agent, stream, component, address.c_str(),
                                   static_cast<guint>(port), turn.user.c_str(),
                                   turn.password.c_str(), type)) {
      return fail(" nice_agent_set_relay_info failed: " + host, true);
    }
  }
}

void UseLocalAddressesExcept(NiceAgent* agent, const std::vector<std::string>& excluded) {
  const std::vector<std::string> underlay = core::NetworkPath::underlayAddresses();
  // With no local address named, libnice gathers on every interface, which is the wanted default
  // here.
  if (excluded.empty() && underlay.empty()) return;
  std::vector<NiceAddress> chosen, notExcluded;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i != nullptr; i = i->next) {
    const char* text = static_cast<const char*>(i->data);
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text)) continue;
    // Exclusion compares parsed addresses, while the underlay test below compares the text exactly
    // as libnice prints it.
    if (IsExcludedAddress(excluded, address)) continue;
    notExcluded.push_back(address);
    if (underlay.empty() || std::find(underlay.begin(), underlay.end(), text) != underlay.end()) {
      chosen.push_back(address);
    }
  }
  g_list_free_full(ips, g_free);
  // An underlay none of whose addresses the agent sees (it changed in between): every
  // address but the excluded ones.
  for (NiceAddress& address : chosen.empty() ? notExcluded : chosen) {
    nice_agent_add_local_address(agent, &address);
  }
}

// Enabling three sockets where index 1 refuses: 0 and 2 are switched on, then both off again, and
// the answer is false. A count of 0 calls nothing and answers true.
bool SwitchEverySocket(size_t count, bool enable, const std::function<bool(size_t, bool)>& apply) {
  std::vector<size_t> switched;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (apply(i, enable)) {
      switched.push_back(i);
    } else {
      ok = false;
    }
  }
  // Probing on some sockets only would leave them with don't-fragment once the caller
  // gives up on this link (it switches probing off only where it was switched on).
  if (enable && !ok) {
    // The results of this undo are ignored; the answer is already false.
    for (const size_t i : switched) apply(i, false);
  }
  return ok;
}

bool SetPathMtuProbing(NiceAgent* agent, guint stream, guint component, bool enable,
                       const std::string& name) {
  GPtrArray* sockets = nice_agent_get_sockets(agent, stream, component);
  if (sockets == nullptr) return false;
  // The array must outlive this call, since the lambda indexes into it, also during the undo.
  const bool ok = SwitchEverySocket(sockets->len, enable, [&](size_t i, bool on) {
    auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    const GSocketFamily family = g_socket_get_family(socket);
    int level = 0;
    int option = 0;
    if (family == G_SOCKET_FAMILY_IPV4) {
      level = IPPROTO_IP;
      option = IP_MTU_DISCOVER;
    } else if (family == G_SOCKET_FAMILY_IPV6) {
      level = IPPROTO_IPV6;
      option = IPV6_MTU_DISCOVER;
    } else {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::SetPathMtuProbing",
                  "Failed SetSockOpt unsupported family {} {} {}", name, i,
                  static_cast<int>(family));
      // Counts as a refusal, so one socket of another family keeps probing off for the whole
      // component.
      return false;
    }
    // Probe: set don't-fragment and ignore the path MTU the kernel learnt.
    const gint value = on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
    // Linux gives the IPv6 discovery modes the same numbers as the IPv4 ones, so one value serves
    // both levels.
    if (!g_socket_set_option(socket, level, option, value, nullptr)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::SetPathMtuProbing", "Failed SetSockOpt {} {} {}",
                  name, i, value);
      return false;
    }
    return true;
  });
  g_ptr_array_unref(sockets);
  return ok;
}

}  // namespace skiffen
