/*
 * Reads the machine's network settings from /proc, resolv.conf and getifaddrs, and asks the kernel
 * for single routes over netlink. For gateways and name servers, one function reads the file and a
 * separate parser works on the text alone, so the parsing can be used without the system's files.
 * The route look-up builds one request, sends it on a socket of its own and reads one answer.
 * Nothing is kept between calls, and failures show as an empty list or no value rather than as an
 * error.
 */
#include "runtime/os/linux_network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "runtime/system_utils.h"

namespace core::os {

namespace {

constexpr const char* kResolvedStub = "127.0.0.53";

// ok tells a file that cannot be opened from an empty one, since both give the empty text.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream text;
  if (ok) text << in.rdbuf();
  return text.str();
}

// An address text as the family and the bytes rtnetlink takes.
bool parseAddress(const std::string& text, int* family, unsigned char (&bytes)[16]) {
  // IPv4 fills only the first 4 bytes, IPv6 all 16; the caller picks the length by family.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Writes the attribute behind the message's current end and moves the end on. The caller must have
// the room: nothing here checks it. A route request starts at 28 bytes (16 of header, 12 of
// rtmsg); an IPv4 destination adds 4 + 4 and makes it 36, a source 44. With IPv6 each adds 4 + 16,
// so two take 40 of the 64 bytes reserved in routeTo.
void appendAttribute(nlmsghdr* message, unsigned short type, const void* data, std::size_t size) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), data, size);
  message->nlmsg_len = NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

}  // namespace

std::optional<RouteAnswer> LinuxNetworkInfo::routeTo(const std::string& remote,
                                                     const std::string& local) {
  int family = 0, sourceFamily = 0;
  unsigned char destination[16] = {}, source[16] = {};
  if (!parseAddress(remote, &family, destination)) return std::nullopt;
  // The request carries a single family, so an IPv4 source cannot be paired with an IPv6
  // destination.
  if (!local.empty() && (!parseAddress(local, &sourceFamily, source) || sourceFamily != family)) {
    return std::nullopt;
  }
  const std::size_t length = family == AF_INET ? 4 : 16;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // Lengths are in bits: 32 or 128, a single host and not a network.
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  appendAttribute(&request.header, RTA_DST, destination, length);
  if (!local.empty()) {
    request.route.rtm_src_len = static_cast<unsigned char>(length * 8);
    appendAttribute(&request.header, RTA_SRC, source, length);
  }

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // The kernel answers at once; the bound only guards against a socket that never does.
  timeval bound{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[4096];
  const ssize_t got = recv(fd, answer, sizeof answer, 0);
  if (got <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  unsigned remaining = static_cast<unsigned>(got);
  // The first message decides: every path through the body returns.
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type != RTM_NEWROUTE) {
      return std::nullopt;  // no route (ENETUNREACH) or a source that is not ours (EINVAL)
    }
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    RouteAnswer result;
    int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
    for (rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
         attribute = RTA_NEXT(attribute, attributesLength)) {
      // Without this attribute interfaceIndex stays 0, which is no valid interface index; likewise
      // source stays empty without RTA_PREFSRC.
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        std::memcpy(&result.interfaceIndex, RTA_DATA(attribute), sizeof(int));
      } else if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == length) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(family, RTA_DATA(attribute), text, sizeof text)) result.source = text;
      }
    }
    // Blackhole, unreachable and prohibit routes lead nowhere and count as no route. RTN_LOCAL is
    // accepted because the remote may be one of the machine's own addresses.
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

bool LinuxNetworkInfo::ipv6Enabled(const std::string& ipv6Dir) {
  if (!SystemUtils::fileExists(ipv6Dir)) return false;  // kernel without IPv6
  bool ok = false;
  const std::string value = readFile(ipv6Dir + "/conf/all/disable_ipv6", ok);
  // Only the first character is compared, as the kernel ends the value with a line break.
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
    // Noted only after all checks, so that a rejected row does not block a good one of the same
    // interface.
    interfaces.insert(iface);
    // The kernel prints the address as the hex of its in-memory (network order) word.
    in_addr addr{};
    // The number goes back into memory as it was, without a swap: on a little-endian machine
    // 0101A8C0 becomes the bytes C0 A8 01 01, which is 192.168.1.1.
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
    // A commented-out line has another first word, and a "nameserver" without an address fails the
    // extraction, so both are skipped.
    if (fields >> keyword >> address && keyword == "nameserver") servers.push_back(address);
  }
  return servers;
}

std::vector<std::string> LinuxNetworkInfo::dnsServers(const std::string& resolvConf,
                                                      const std::string& systemdResolvConf) {
  bool ok = false;
  std::vector<std::string> servers = parseNameservers(readFile(resolvConf, ok));
  // One stub entry is enough to replace the whole list, including other servers beside it. If the
  // second file cannot be read, the first list stays, stub included.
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
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) ips.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // IPv6 loopback is tested by address too, since the flag test above sees only the device.
      if (IN6_IS_ADDR_LINKLOCAL(&addr->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&addr->sin6_addr)) {
        continue;
      }
      if (inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof text)) ips.emplace_back(text);
    }
  }
  return ips;
}

}  // namespace core::os
