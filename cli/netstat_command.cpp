/*
 * Turns one "info" answer into a table of traffic flows. step() walks tunnels, then their links,
 * then the connections of each link, and hands every link and connection pair to printRow(). The
 * row mixes both: addresses and network come from the link, counters, protocol and ports from the
 * connection.
 */
#include "cli/netstat_command.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 18;
// The last column holds its header whole and an external IPv6 address (39 characters).
constexpr std::int32_t kExternalIpWidth = 40;

// The position in the list is the protocol number, so the order must not change: 6 is TCP and 17
// is UDP, which printRow() relies on.
const std::vector<std::string>& ipProtocolNames() {
  static const std::vector<std::string> names = {
      "HOPOPT", "ICMP",        "IGMP",   "GGP", "IP-in-IP", "ST",    "TCP",  "CBT",   "EGP",
      "IGP",    "BBN-RCC-MON", "NVP-II", "PUP", "ARGUS",    "EMCON", "XNET", "CHAOS", "UDP",
  };
  return names;
}

// The name of an IP protocol number given as text; a text that holds no 32-bit number is
// shown as it is.
std::string protocolName(const std::string& text) {
  // "17" gives "UDP", "41" lies past the table and gives "41", and "abc" comes back unchanged.
  // errno is cleared first because strtol sets it on overflow but never resets it.
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    return text;
  }
  const auto index = static_cast<std::uint32_t>(static_cast<std::int32_t>(number));
  if (index < ipProtocolNames().size()) return ipProtocolNames()[index];
  return std::to_string(index);
}

void printHeader() {
  for (const char* label : {"Address", "Recv (bytes)", "Send (bytes)", "Protocol", "Local port",
                            "Remote port", "Network", "Type"}) {
    printCell(label, kWidth);
  }
  printCell("Remote External IP", kExternalIpWidth);
  lineEnd();
}

void printRow(const Json::Value& link, const Json::Value& connection) {
  const std::string protocol = protocolName(textOf(member(connection, "TransportId")));
  // Only TCP and UDP rows show ports; other protocols get empty cells, which keep the later
  // columns in place.
  const bool hasPorts = protocol == ipProtocolNames()[6] || protocol == ipProtocolNames()[17];
  printCell(textOf(member(link, "RemoteIP")), kWidth);
  printCell(textOf(member(connection, "AmountReceived")), kWidth);
  printCell(textOf(member(connection, "AmountSent")), kWidth);
  printCell(protocol, kWidth);
  printCell(hasPorts ? textOf(member(connection, "SourcePort")) : "", kWidth);
  printCell(hasPorts ? textOf(member(connection, "DestinationPort")) : "", kWidth);
  printCell(networkName(link), kWidth);
  // The engine names the path of the link that carries a flow; a flow that names its own is
  // shown with that one.
  const Json::Value& ownStats = member(connection, "Stats");
  printCell(connectionType(isPresent(member(ownStats, "candidateType")) ? ownStats
                                                                        : member(link, "Stats")),
            kWidth);
  printCell(textOf(member(link, "externalIp")), kExternalIpWidth);
  lineEnd();
}

}  // namespace

void NetstatCommand::step() {
  Json::Value answer;
  if (!request(answer, "info", 15000)) return;
  done_ = true;
  bool headerPrinted = false;
  if (isPresent(answer)) {
    for (const Json::Value& tunnel : elements(answer)) {
      const Json::Value& links = member(tunnel, "Links");
      if (!isPresent(links)) continue;
      // The header waits for the first tunnel that has Links and is printed once. Links without
      // connections leave a header with no rows; the message below is for answers where no tunnel
      // had Links.
      if (!headerPrinted) printHeader();
      headerPrinted = true;
      for (const Json::Value& link : elements(links)) {
        for (const Json::Value& connection : elements(member(link, {"Stats", "Connections"}))) {
          printRow(link, connection);
        }
      }
    }
  }
  if (!headerPrinted) {
    std::cout << "No connections found";
    lineEnd();
  }
}

}  // namespace troubleshooting
