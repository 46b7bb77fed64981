/*
 * Requests the service's link information and prints it as fixed-width tables in one of two
 * layouts. The option's value is read once in prepare, and step then passes the whole answer to
 * the printer for that mode. Both printers walk tunnels, then the links inside them, and build
 * rows left to right from padded cells. The row helpers share no state, so columns stay aligned
 * only while the cell widths in a row add up to those of the header.
 */
#include "cli/connections_command.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"
#include "src/runtime/link_kind.h"

namespace troubleshooting {

namespace {

// Used in two lookups: with "secondary-" in front as a key of a link's Stats, and bare as a key of
// the speed object. The order here is the order in which a link's secondary rows appear.
const char* const kKinds[] = {"P2P", "RELAY", "ATCP"};

// The width of the type column: the longest kind, "relayed over TCP", fits.
constexpr std::int32_t kTypeWidth = 18;

// The engine's name of the connection that carries a link's traffic, from its statistics: a
// relayed one over TCP is the ATCP connection, over UDP the RELAY one.
std::string primaryKind(const Json::Value& stats) {
  if (textOf(member(stats, "candidateType")) != "relay") return "P2P";
  const std::string protocol = lowerCase(textOf(member(stats, "protocol")));
  // A relayed connection with no stated protocol counts as TCP, so a "relay" candidate with an
  // empty protocol gives "ATCP" and one with "UDP" gives "RELAY".
  return protocol.empty() || protocol == "tcp" ? "ATCP" : "RELAY";
}

// The transport an engine connection of that name runs over when its statistics do not say.
std::string protocolOfKind(const std::string& kind) {
  // P2P yields an empty string because its name does not fix a transport.
  if (kind == "ATCP") return "tcp";
  return kind == "RELAY" ? "udp" : "";
}

}  // namespace

void ConnectionsCommand::prepare() { mode_ = parseResult_["connections"].as<std::string>(); }

void ConnectionsCommand::step() {
  Json::Value answer;
  // A failed request returns before done_ is set, so this step does not mark the command as
  // finished.
  if (!request(answer, "info?location=enable", 15000)) return;
  if (mode_ == "all") {
    printAllLinks(answer);
  } else if (mode_ == "gateway") {
    printGatewayLinks(answer);
  } else {
    errorLine("Invalid modifier " + mode_);
  }
  done_ = true;
}

void ConnectionsCommand::printAllLinks(const Json::Value& tunnels) {
  if (!isPresent(member(firstElement(tunnels), "Links")) &&
      !isPresent(member(firstElement(tunnels), "NotAnswering"))) {
    std::cout << "No connections";
    lineEnd();
    return;
  }
  printCell("Network", 20);
  printCell("Remote overlay IP", 20);
  printCell("Remote external IP", 20);
  printCell("Type", kTypeWidth);
  printCell("Connected", 10);
  printCell("Primary", 15);
  printCell("Relay host name", 20);
  printCell("Relay location", 30);
  printCell("Average latency", 20);
  printCell("Throughput", 20);
  printCell("Packet loss [%]", 20);
  lineEnd();
  for (const Json::Value& tunnel : elements(tunnels)) {
    for (const Json::Value& link : elements(member(tunnel, "Links"))) {
      // A link's rows stay together: the primary connection first, then one row for each secondary
      // entry present in Stats, then the line about a silent peer.
      printPrimaryRow(link);
      for (const char* kind : kKinds) {
        if (isPresent(member(member(link, "Stats"), (std::string("secondary-") + kind).c_str()))) {
          printSecondaryRow(link, kind);
        }
      }
      printNotAnswering(link);
    }
    // Peers that stopped answering and are being tried again, without a link now.
    for (const Json::Value& peer : elements(member(tunnel, "NotAnswering"))) {
      printNotAnswering(peer);
    }
  }
}

void ConnectionsCommand::printNotAnswering(const Json::Value& peer) {
  const std::string since = textOf(member(peer, "NotAnsweringSince"));
  // The caller passes each link here without checking it first, so a link whose peer still answers
  // must leave no output.
  if (since.empty()) return;
  // The blank cell fills the Network column, which puts the peer's address under "Remote overlay
  // IP".
  printCell("", 20);
  printCell(textOf(member(peer, "RemoteIP")), 20);
  std::cout << "not answering since " << formatTimestamp(since, "%F %T");
  lineEnd();
}

void ConnectionsCommand::printPrimaryRow(const Json::Value& link) {
  const Json::Value& stats = member(link, "Stats");
  printCell(networkName(link), 20);
  printCell(textOf(member(link, "RemoteIP")), 20);
  printCell(textOf(member(link, "externalIp")), 20);
  printCell(connectionType(stats), kTypeWidth);
  printCell(isLinkConnected(stats) ? "yes" : "no", 10);
  // The engine names its reliable connection by kind. With a relay candidate over UDP, primaryKind
  // gives "RELAY", and a "reliable" value of "RELAY" then shows "yes/reliable".
  printCell(textOf(member(stats, "reliable")) == primaryKind(stats) ? "yes/reliable" : "yes", 15);
  // Relay host and location are stored on the link, not per connection, so a relayed primary row
  // and a relayed secondary row show the same values.
  printRelayCells(stats, member(link, "RelayLocation"), textOf(member(link, "UsedTurnServer")));
  // The speed object also holds its time stamp "ts": only kind entries are looked at.
  for (const Json::Value& entry : elements(member(stats, "speed"))) {
    // The first entry marked primary supplies the figures. Without one the row ends after the
    // relay columns.
    if (entry.isObject() && truthOf(member(entry, "primary"))) {
      printQualityCells(stats, entry);
      break;
    }
  }
  lineEnd();
}

void ConnectionsCommand::printSecondaryRow(const Json::Value& link, const std::string& kind) {
  const Json::Value& stats = member(link, "Stats");
  const Json::Value& secondary = member(stats, ("secondary-" + kind).c_str());
  // Covers the three address columns, 20 + 20 + 20, which the primary row above has already
  // filled.
  printCell("", 60);
  // A connection that has no candidate pair yet is named by what the engine makes it for.
  std::string candidate = textOf(member(secondary, "candidateType"));
  if (candidate.empty()) candidate = kind == "P2P" ? "host" : "relay";
  const std::string protocol = lowerCase(textOf(member(secondary, "protocol")));
  // The stated protocol wins over the one implied by the kind. An ATCP entry that states nothing
  // is passed as "relay" over "tcp", a RELAY entry as "relay" over "udp".
  printCell(
      core::linkKindOfCandidate(candidate, protocol.empty() ? protocolOfKind(kind) : protocol),
      kTypeWidth);
  printCell(isLinkConnected(secondary) ? "yes" : "no", 10);
  printCell(textOf(member(stats, "reliable")) == kind ? "reliable" : "", 15);
  printRelayCells(secondary, member(link, "RelayLocation"), textOf(member(link, "UsedTurnServer")));
  printQualityCells(secondary, member(member(stats, "speed"), kind.c_str()));
  lineEnd();
}

void ConnectionsCommand::printRelayCells(const Json::Value& stats, const Json::Value& location,
                                         const std::string& relayHost) {
  if (textOf(member(stats, "candidateType")) != "relay") {
    // One blank cell stands for both relay columns, 20 + 30, so the quality figures that follow
    // keep their place.
    printCell("", 50);
    return;
  }
  printCell(relayHost, 20);
  // A relay without a known location keeps its empty cell, so that the quality columns stay
  // under their headers.
  printCell(isPresent(location) ? textOf(member(location, "cityName")) + ", " +
                                      textOf(member(location, "countryName"))
                                : std::string(),
            30);
}

void ConnectionsCommand::printQualityCells(const Json::Value& stats, const Json::Value& speed) {
  // These are the last columns of the row, so leaving them out for an unconnected link shifts
  // nothing.
  if (textOf(member(stats, "DTLSState")) != "Connected") return;
  printCell(millisecondsText(textOf(member(speed, "latencyAvg"))), 20);
  printCell(throughputText(numberOf(member(speed, "throughputRes"))), 20);
  // Loss is the complement of the mean of two success rates, both taken as fractions of 1. Rates
  // of 0.9 and 1.0 sum to 1.9, half of that is 0.95, and the cell shows 5 percent.
  const double successRates = numberOf(member(speed, "latencySuccessRate")) +
                              numberOf(member(speed, "throughputSuccessRate"));
  printCell((1 - successRates * 0.5) * 100);
}

bool ConnectionsCommand::isLinkConnected(const Json::Value& stats) {
  // Both states must hold: a finished DTLS handshake alone does not count as connected unless the
  // ICE side is ready too.
  return textOf(member(stats, "DTLSState")) == "Connected" &&
         textOf(member(stats, "NiceState")) == "ready";
}

void ConnectionsCommand::printGatewayLinks(const Json::Value& tunnels) {
  // A first pass looks for a route table in any tunnel, because the header must not be printed
  // when no link has one.
  bool anyRoutes = false;
  for (const Json::Value& tunnel : elements(tunnels)) {
    for (const Json::Value& link : elements(member(tunnel, "Links"))) {
      anyRoutes = anyRoutes || isPresent(member(link, "RouteTable"));
    }
  }
  if (!anyRoutes) {
    std::cout << "No connections";
    lineEnd();
    return;
  }
  printCell("Network", 20);
  printCell("Remote overlay IP", 20);
  printCell("Connected", 10);
  printCell("Mapped IP ranges", 20);
  lineEnd();
  for (const Json::Value& tunnel : elements(tunnels)) {
    for (const Json::Value& link : elements(member(tunnel, "Links"))) {
      const Json::Value& routes = member(link, "RouteTable");
      if (!isPresent(routes)) continue;
      printCell(networkName(link), 20);
      printCell(textOf(member(link, "RemoteIP")), 20);
      printCell(textOf(member(link, {"Stats", "DTLSState"})) == "Connected" ? "yes" : "no", 10);
      bool first = true;
      for (const Json::Value& route : elements(routes)) {
        // The first range shares the line with the link's own cells. Later ranges get blanks of
        // 20, 20 and 10 so that they line up under "Mapped IP ranges".
        if (!first) {
          printCell("", 20);
          printCell("", 20);
          printCell("", 10);
        }
        first = false;
        printCell(textOf(member(route, "VIP4")) + "/" + textOf(member(route, "IP4PrefixLen")), 20);
        lineEnd();
      }
      if (first) lineEnd();  // a route table that holds no route
    }
  }
}

}  // namespace troubleshooting
