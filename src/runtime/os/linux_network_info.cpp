#include "runtime/os/linux_network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "runtime/system_utils.h"

namespace core::os {

namespace {

constexpr const char* kResolvedStub = "127.0.0.53";

std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream text;
  if (ok) text << in.rdbuf();
  return text.str();
}

}  // namespace

bool LinuxNetworkInfo::ipv6Enabled(const std::string& ipv6Dir) {
  if (!SystemUtils::fileExists(ipv6Dir)) return false;  // kernel without IPv6
  bool ok = false;
  const std::string value = readFile(ipv6Dir + "/conf/all/disable_ipv6", ok);
  return !(ok && !value.empty() && value[0] == '1');
}

std::vector<std::string> LinuxNetworkInfo::parseDefaultGateways(const std::string& procNetRoute) {
  std::vector<std::string> gateways;
  std::set<std::string> interfaces;
  std::istringstream lines(procNetRoute);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flagsText, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flagsText >> refCnt >> use >> metric >>
          mask)) {
      continue;
    }
    unsigned long gatewayValue = 0, flags = 0;
    try {
      gatewayValue = std::stoul(gateway, nullptr, 16);
      flags = std::stoul(flagsText, nullptr, 16);
    } catch (const std::exception&) {
      continue;  // not a route line
    }
    if (destination != "00000000" || mask != "00000000" || !(flags & RTF_UP) ||
        !(flags & RTF_GATEWAY) || gatewayValue == 0 || interfaces.count(iface)) {
      continue;
    }
    interfaces.insert(iface);
    // The kernel prints the address as the hex of its in-memory (network order) word.
    in_addr addr{};
    addr.s_addr = static_cast<in_addr_t>(gatewayValue);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, text, sizeof text)) gateways.emplace_back(text);
  }
  return gateways;
}

std::vector<std::string> LinuxNetworkInfo::defaultGateways(const std::string& routeTable) {
  bool ok = false;
  const std::string text = readFile(routeTable, ok);
  return ok ? parseDefaultGateways(text) : std::vector<std::string>{};
}

std::vector<std::string> LinuxNetworkInfo::parseNameservers(const std::string& resolvConfText) {
  std::vector<std::string> servers;
  std::istringstream lines(resolvConfText);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string keyword, address;
    if (fields >> keyword >> address && keyword == "nameserver") servers.push_back(address);
  }
  return servers;
}

std::vector<std::string> LinuxNetworkInfo::dnsServers(const std::string& resolvConf,
                                                      const std::string& systemdResolvConf) {
  bool ok = false;
  std::vector<std::string> servers = parseNameservers(readFile(resolvConf, ok));
  if (std::find(servers.begin(), servers.end(), kResolvedStub) != servers.end()) {
    const std::string upstream = readFile(systemdResolvConf, ok);
    if (ok) servers = parseNameservers(upstream);
  }
  return servers;
}

std::vector<std::string> LinuxNetworkInfo::localIps() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ips;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) ips.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&addr->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&addr->sin6_addr)) {
        continue;
      }
      if (inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof text)) ips.emplace_back(text);
    }
  }
  return ips;
}

}  // namespace core::os
