// What the Linux system reports about the machine's network: IPv6 switch, default
// gateways, DNS servers and interface addresses, read from /proc, resolv.conf and getifaddrs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/network_change.h"

namespace core::os {

class LinuxNetworkInfo {
 public:
  LinuxNetworkInfo() = delete;

  // False when IPv6 is switched off: disable_ipv6 of "all" is 1, or the kernel has no IPv6
  // at all (ipv6Dir missing). An unreadable switch counts as on.
  static bool ipv6Enabled(const std::string& ipv6Dir = "/proc/sys/net/ipv6");

  // The first default gateway of each interface, in the table's order (dotted IPv4).
  static std::vector<std::string> defaultGateways(
      const std::string& routeTable = "/proc/net/route");
  static std::vector<std::string> parseDefaultGateways(const std::string& procNetRoute);

  // The "nameserver" addresses of resolvConf; those of systemdResolvConf instead when
  // resolvConf points at systemd-resolved's local stub 127.0.0.53.
  static std::vector<std::string> dnsServers(
      const std::string& resolvConf = "/etc/resolv.conf",
      const std::string& systemdResolvConf = "/run/systemd/resolve/resolv.conf");
  static std::vector<std::string> parseNameservers(const std::string& resolvConfText);

  // Addresses of the interfaces that are up, IPv4 and IPv6, without loopback and IPv6
  // link-local addresses.
  static std::vector<std::string> localIps();

  // The kernel's route (RTM_GETROUTE, as "ip route get <remote> from <local>") to `remote`
  // from `local` (empty: the source the kernel picks): the interface it leaves through and the
  // source address. None when there is no route, an address is no address, or `local` is not
  // the machine's. Sends nothing on the network.
  static std::optional<RouteAnswer> routeTo(const std::string& remote, const std::string& local);
};

}  // namespace core::os
