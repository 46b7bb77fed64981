// orvane-cli's texts for the three kinds of link, a direct, a relayed and a TCP-relayed one, in
// every command that shows a link: the answers are shaped as the service gives them (the link
// statistics as the engine reports them and the service enriches them, the history records as
// the link manager writes them), and each command must name each kind with the same word.
#include <json/json.h>

#include <string>
#include <vector>

#include "support/cli/golden_run.h"

namespace {

using namespace clitest;

// One link of each kind, to peers 100.64.0.6 to .8 of the network "office".
struct KindLink {
  std::string word;  // the name every command gives the kind
  // Ties a link's records together. The answer builders also reuse it to form the peer id and the
  // "device-" id, so a changed id shows up in each of them.
  std::string id;
  std::string ip;
  std::string external;
  // Decides whether the statistics carry the peer's own address or the relay's, and whether the
  // "info" answer has a relay location.
  bool p2p;
  // Set only on an entry whose p2p is false, so in this table a TCP link is a special case of a
  // relayed one.
  bool tcp;
  std::string candidate;   // the engine's candidate type
  std::string protocol;    // and transport
  std::string engineKind;  // the engine's name of the connection
  std::string relayHost;   // empty for the direct link
  // The address the statistics give for a relayed link. The --curl cases expect this address, not
  // relayHost, on their "Relay host name" line.
  std::string relayIp;
};

// The order of the entries is part of the contract: historyAnswer() takes index 1 as the relayed
// link and index 2 as the TCP-relayed one, and the expected rows follow the same order. The table
// is static, so references to its entries stay valid after the call.
const std::vector<KindLink>& kindLinks() {
  static const std::vector<KindLink> links = {
      {"direct", "L-direct", "100.64.0.6", "203.0.113.6", true, false, "host", "udp", "P2P", "",
       ""},
      {"relayed", "L-relayed", "100.64.0.7", "203.0.113.7", false, false, "relay", "udp", "RELAY",
       "turn.example.org", "198.51.100.7"},
      {"relayed over TCP", "L-tcp", "100.64.0.8", "203.0.113.8", false, true, "relay", "tcp",
       "ATCP", "tcp.example.org", "198.51.100.8"},
  };
  return links;
}

// An empty indentation makes the writer put the whole value on one line, which lets the --curl
// cases splice the result into a larger JSON text.
std::string jsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The link as the "info" route answers it. The TCP-relayed one reaches a gateway.
Json::Value infoLink(const KindLink& k) {
  // Fills in everything the link-showing commands read, from one table entry. Values that are the
  // same for the three links are fixed here, so the expected rows differ only by address, kind,
  // relay and gateway.
  Json::Value link(Json::objectValue);
  link["LinkId"] = k.id;
  link["Initiator"] = true;
  link["RemoteIP"] = k.ip;
  link["RemoteIP6"] = "";
  link["CreateTime"] = "2024-05-01T10:00:00+00:00";
  link["LinkState"] = "C_CONNECTED";
  link["V2lanID"] = "v2lan-1";
  link["V2lanName"] = "office";
  // For a relayed link this differs from the "ip" of the statistics below. The expected external
  // address columns show this one, so a command that took the other would print the relay's
  // address and fail.
  link["externalIp"] = k.external;
  link["UsedTurnServer"] = k.relayHost;
  // A direct link gets no RelayLocation at all, not an empty one. Its --connections row is
  // therefore expected to have 50 blank columns, the 20 of the relay host name and the 30 of the
  // location.
  if (!k.p2p) {
    link["RelayLocation"]["cityName"] = "Paris";
    link["RelayLocation"]["countryName"] = "France";
  }
  if (k.tcp) {
    link["RouteTable"][0]["VIP4"] = "192.168.10.0";
    link["RouteTable"][0]["IP4PrefixLen"] = 24;
  }
  // A reference into link, created by the access itself, so the lines below write straight into
  // the value that is returned.
  Json::Value& stats = link["Stats"];
  stats["candidateType"] = k.candidate;
  stats["protocol"] = k.protocol;
  stats["ip"] = k.p2p ? k.external : k.relayIp;
  stats["DTLSState"] = "Connected";
  stats["NiceState"] = "ready";
  stats["reliable"] = k.engineKind;
  // The measurements sit under the engine's own name for the connection, which must be the same
  // string as in "reliable" above, because the name differs from kind to kind: P2P, RELAY or ATCP.
  Json::Value& speed = stats["speed"][k.engineKind];
  speed["primary"] = true;
  // Given as text while the throughput is a number, so both forms get read: the expected cells are
  // "4 ms" and "8000.0 kB/s".
  speed["latencyAvg"] = "4";
  speed["throughputRes"] = 8000;
  // The two success rates lead to the expected packet loss of 5: the mean of 1 and 0.9 is 0.95,
  // which leaves 5 percent.
  speed["latencySuccessRate"] = 1;
  speed["throughputSuccessRate"] = 0.9;
  // A plain number beside the measurement object, so code that walks the members of "speed" can't
  // take each of them for an object.
  stats["speed"]["ts"] = 1714557700;
  Json::Value flow(Json::objectValue);
  flow["EtherType"] = "0x0800";
  // 6 is the IP protocol number of TCP, which --netstat is expected to print as "TCP".
  flow["TransportId"] = 6;
  flow["SourcePort"] = 50022;
  flow["DestinationPort"] = 22;
  // The flow is outgoing, so its source port 50022 is expected as the local port and 22 as the
  // remote one.
  flow["Outgoing"] = true;
  flow["AmountSent"] = 1000;
  flow["AmountReceived"] = 2000;
  // Appending to a member that doesn't exist yet turns it into an array, here with a single flow,
  // hence one --netstat row for each link.
  stats["Connections"].append(flow);
  return link;
}

// The answer is an array of tunnels, here one that holds the three links in table order. The cases
// compare whole outputs, so the rows must come in that order too.
std::string infoAnswer() {
  Json::Value tunnel(Json::objectValue);
  tunnel["TunnelId"] = "tunnel-1";
  for (const KindLink& k : kindLinks()) tunnel["Links"].append(infoLink(k));
  Json::Value answer(Json::arrayValue);
  answer.append(tunnel);
  return jsonLine(answer);
}

// These three are in milliseconds and too large for 32 bits. They must agree with the ISO time
// stamps written in historyAnswer(), since the expected texts show times from both sources.
constexpr Json::UInt64 kCreated = 1714557600000;  // 2024-05-01 10:00:00 UTC
constexpr Json::UInt64 kUp = 1714557602000;       // 10:00:02
constexpr Json::UInt64 kDown = 1714557900000;     // 10:05:00

// A history record of the link manager.
Json::Value historyRecord(const std::string& type, const std::string& time, const KindLink& k,
                          const Json::Value& event) {
  // Address and link id are kept beside the event, not just in it. The event made by
  // linkUpRecord() has neither, so for the up and down records these members are the only source
  // of the two.
  Json::Value record(Json::objectValue);
  record["event_type"] = type;
  record["time_stamp"] = time;
  record["remote_ip"] = k.ip;
  record["link_id"] = k.id;
  record["event"] = event;
  return record;
}

// The relay members of a history record of a link with a relay.
void addRelayMembers(const KindLink& k, Json::Value& event) {
  // A direct link gets neither member, so a reader must cope with their absence and not just with
  // empty texts.
  if (k.relayHost.empty()) return;
  event["RelayName"] = k.relayHost;
  // The history names these members City and Country, whereas the "info" route uses cityName and
  // countryName. The two spellings can't be swapped.
  event["RelayLocation"]["City"] = "Paris";
  event["RelayLocation"]["Country"] = "France";
}

// A link event as its history keeps it.
Json::Value linkEvent(const KindLink& k, const std::string& subType, const std::string& reason,
                      Json::UInt64 at, bool cameUp) {
  // With cameUp false the event describes a link that never worked: no relay in "turn", no TCP and
  // no upTime. A disconnect still passes true, because that link had been up before.
  Json::Value e(Json::objectValue);
  e["UpdateType"] = "CONNECTION";
  e["SubType"] = subType;
  e["reason"] = reason;
  e["TunnelId"] = "tunnel-1";
  e["LinkId"] = k.id;
  e["PeerId"] = k.id;
  e["PeerIPV4"] = k.ip;
  e["v2lanId"] = "v2lan-1";
  e["name"] = "office";
  e["createTime"] = kCreated;
  e["remoteUuid"] = "device-" + k.id;
  e["initiator"] = true;
  // The time of this event, not of the link coming up. For the disconnect it is 10:05:00, while
  // the expected "Establish Time" is 10:00:02, the value of upTime.
  e["establishedTime"] = at;
  // A link that failed still claims to be p2p. The expected kind is nevertheless "-", so p2p by
  // itself must not be read as "direct".
  e["p2p"] = cameUp ? k.p2p : true;
  e["turn"] = cameUp ? k.relayHost : "";
  e["sameUserBypass"] = false;
  e["createReason"] = "ReqRouteUpdate";
  e["context"]["hasPassword"] = true;
  e["context"]["lockTimeoutSec"] = 600;
  e["context"]["antivirus"] = false;
  e["context"]["diskEncrypted"] = true;
  e["transport"]["transportId"] = 6;
  e["transport"]["port"] = 22;
  // Also runs for the link that failed, whose event thus has a relay name and location. Its
  // expected row still shows "/" and two empty cells, so these members alone don't prove that a
  // relay was used.
  addRelayMembers(k, e);
  e["tcp"] = cameUp && k.tcp;
  // Absent, rather than zero, for a link that never came up; the expected "Establish Time" is then
  // "/".
  if (cameUp) e["upTime"] = kUp;
  return e;
}

// The flat form used by the up and down records. The same facts have other names than in
// linkEvent(): is_p2p, is_tcp and used_turn in place of p2p, tcp and turn.
Json::Value linkUpRecord(const KindLink& k) {
  Json::Value e(Json::objectValue);
  e["v2lan_name"] = "office";
  e["v2lan_ID"] = "v2lan-1";
  e["remote_device_id"] = "device-" + k.id;
  addRelayMembers(k, e);
  // Present but empty for the direct link, for which the history table expects "/" as the turn
  // server.
  e["used_turn"] = k.relayHost;
  e["is_p2p"] = k.p2p;
  e["is_tcp"] = k.tcp;
  return e;
}

// Each link comes up; the TCP-relayed one goes down again; a link to a fourth peer fails.
std::string historyAnswer() {
  // Yields nine records: an update and an up record for each of the three links, then the
  // disconnect, the down and the failed one. The blocks expected from --history follow this order.
  Json::Value events(Json::arrayValue);
  for (const KindLink& k : kindLinks()) {
    events.append(historyRecord("LinkUpdate", "2024-05-01T10:00:02+00:00", k,
                                linkEvent(k, "ESTABLISHED", "", kUp, true)));
    events.append(historyRecord("LinkUp", "2024-05-01T10:00:02+00:00", k, linkUpRecord(k)));
  }
  const KindLink& tcp = kindLinks()[2];
  events.append(historyRecord("LinkDisconnect", "2024-05-01T10:05:00+00:00", tcp,
                              linkEvent(tcp, "DISCONNECTED", "LINK_DOWN", kDown, true)));
  Json::Value down = linkUpRecord(tcp);
  // Leaves RelayName as the only member that names the relay. The expected down row still shows
  // tcp.example.org, so the command has to find it there.
  down.removeMember("used_turn");
  // Byte counts are texts here. The table shows them unchanged, while the history of one address
  // shows them divided by 1024: 4096 becomes "4[KB]" and 2048 becomes "2[KB]".
  down["bytesReceived"] = "4096";
  down["bytesSent"] = "2048";
  events.append(historyRecord("LinkDown", "2024-05-01T10:05:00+00:00", tcp, down));
  // A copy, because the shared table must keep its own id and address. The new address also keeps
  // this record out of the history asked for 100.64.0.7.
  KindLink silent = kindLinks()[1];
  silent.id = "L-failed";
  silent.ip = "100.64.0.9";
  // One minute, 60000 ms, is added to kDown, which gives 10:06:00 as in the record's own time
  // stamp.
  events.append(
      historyRecord("LinkFailed", "2024-05-01T10:06:00+00:00", silent,
                    linkEvent(silent, "FAILED", "ESTABLISH_ERROR", kDown + 60000, false)));
  Json::Value answer(Json::objectValue);
  answer["lastUpdateTime"] = "";
  answer["events"] = events;
  return jsonLine(answer);
}

// The line above each table of --history. The time is passed in its printed form; with the zone of
// the cases set to UTC it has the same digits as the record's time stamp.
std::string eventHead(const std::string& type, const std::string& time) {
  return row({c("Event: " + type, 26), c("Time: " + time, 30)});
}

const std::string kUpdateHeader =
    row({c("", 5), c("Name", 24), c("Is Initiator", 14), c("Remote IP", 14), c("Update", 22),
         c("Link", 18), c("Create Time", 24), c("Establish Time", 24), c("Turn Server", 24),
         c("Country", 18), c("City", 14)});
// Shared by the disconnected and the failed links. It differs from the update header only in the
// fifth column, which gives the reason and is 30 wide instead of 22.
const std::string kEndHeader =
    row({c("", 5), c("Name", 24), c("Is Initiator", 14), c("Remote IP", 14), c("Reason", 30),
         c("Link", 18), c("Create Time", 24), c("Establish Time", 24), c("Turn Server", 24),
         c("Country", 18), c("City", 14)});
// An up record has no initiator and no times of its own in the event, so this table is narrower,
// but its turn server column is 32 wide instead of 24.
const std::string kLinkUpHeader = row({c("", 5), c("Name", 24), c("Remote IP", 14), c("Link", 18),
                                       c("Turn Server", 32), c("Country", 18), c("City", 14)});

// The "info" and history answers are built once and shared, so the commands are compared on
// identical data and a difference in wording can only come from the command.
std::vector<GoldenCase> linkKindCases() {
  std::vector<GoldenCase> cases;
  const std::string info = infoAnswer();
  cases.push_back(
      {"ConnectionsOfEachKind",
       {"--connections"},
       loggedIn({{"info?location=enable", {ok(info)}}}),
       "UTC",
       row({c("Network", 20), c("Remote overlay IP", 20), c("Remote external IP", 20),
            c("Type", 18), c("Connected", 10), c("Primary", 15), c("Relay host name", 20),
            c("Relay location", 30), c("Average latency", 20), c("Throughput", 20),
            c("Packet loss [%]", 20)}) +
           row({c("office", 20), c("100.64.0.6", 20), c("203.0.113.6", 20), c("direct", 18),
                c("yes", 10), c("yes/reliable", 15), c("", 50), c("4 ms", 20), c("8000.0 kB/s", 20),
                c("5", 20)}) +
           row({c("office", 20), c("100.64.0.7", 20), c("203.0.113.7", 20), c("relayed", 18),
                c("yes", 10), c("yes/reliable", 15), c("turn.example.org", 20),
                c("Paris, France", 30), c("4 ms", 20), c("8000.0 kB/s", 20), c("5", 20)}) +
           row({c("office", 20), c("100.64.0.8", 20), c("203.0.113.8", 20),
                c("relayed over TCP", 18), c("yes", 10), c("yes/reliable", 15),
                c("tcp.example.org", 20), c("Paris, France", 30), c("4 ms", 20),
                c("8000.0 kB/s", 20), c("5", 20)}),
       0});
  // The direct and the relayed link have no route table and must leave no row here, although all
  // three are in the answer.
  cases.push_back(
      {"ConnectionsGatewayReachedOverATcpRelay",
       {"--connections=gateway"},
       loggedIn({{"info?location=enable", {ok(info)}}}),
       "UTC",
       row({c("Network", 20), c("Remote overlay IP", 20), c("Connected", 10),
            c("Mapped IP ranges", 20)}) +
           row({c("office", 20), c("100.64.0.8", 20), c("yes", 10), c("192.168.10.0/24", 20)}),
       0});
  // Received comes before sent, so the 2000 of AmountReceived is expected ahead of the 1000 of
  // AmountSent.
  const auto flow = [](const std::string& ip, const std::string& word, const std::string& ext) {
    return row({c(ip, 18), c("2000", 18), c("1000", 18), c("TCP", 18), c("50022", 18), c("22", 18),
                c("office", 18), c(word, 18), c(ext, 40)});
  };
  cases.push_back({"NetstatOfEachKind",
                   {"--netstat"},
                   loggedIn({{"info", {ok(info)}}}),
                   "UTC",
                   row({c("Address", 18), c("Recv (bytes)", 18), c("Send (bytes)", 18),
                        c("Protocol", 18), c("Local port", 18), c("Remote port", 18),
                        c("Network", 18), c("Type", 18), c("Remote External IP", 40)}) +
                       flow("100.64.0.6", "direct", "203.0.113.6") +
                       flow("100.64.0.7", "relayed", "203.0.113.7") +
                       flow("100.64.0.8", "relayed over TCP", "203.0.113.8"),
                   0});
  cases.push_back({"RoutesConnectedOfEachKind",
                   {"--routes=connected"},
                   loggedIn({{"info", {ok(info)}}}),
                   "UTC",
                   row({c("Connected devices", 18)}) +
                       row({c("Destination", 18), c("Gateway", 18), c("Status", 18),
                            c("Network", 18), c("Type", 18), c("Remote external ip", 40)}) +
                       row({c("100.64.0.6", 18), c("", 18), c("up", 18), c("office", 18),
                            c("direct", 18), c("203.0.113.6", 40)}) +
                       row({c("100.64.0.7", 18), c("", 18), c("up", 18), c("office", 18),
                            c("relayed", 18), c("203.0.113.7", 40)}) +
                       row({c("100.64.0.8", 18), c("YES", 18), c("up", 18), c("office", 18),
                            c("relayed over TCP", 18), c("203.0.113.8", 40)}),
                   0});

  const std::string history = historyAnswer();
  // A direct link names no relay; a link that failed has no kind and no time of coming up;
  // the reason is said in words.
  const auto upBlocks = [](const std::string& ip, const std::string& word,
                           const std::string& relay) {
    // An empty relay stands for the direct link: "/" as the turn server, and blank country and
    // city cells.
    const bool relayed = !relay.empty();
    return eventHead("LinkUpdate", "2024-05-01 10:00:02") + kUpdateHeader +
           row({c("", 5), c("office", 24), c("YES", 14), c(ip, 14), c("came up", 22), c(word, 18),
                c("2024-05-01 10:00:00", 24), c("2024-05-01 10:00:02", 24),
                c(relayed ? relay : "/", 24), c(relayed ? "France" : "", 18),
                c(relayed ? "Paris" : "", 14)}) +
           eventHead("LinkUp", "2024-05-01 10:00:02") + kLinkUpHeader +
           row({c("", 5), c("office", 24), c(ip, 14), c(word, 18), c(relayed ? relay : "/", 32),
                c(relayed ? "France" : "", 18), c(relayed ? "Paris" : "", 14)});
  };
  cases.push_back(
      {"HistoryOfEachKind",
       {"--history"},
       loggedIn({{"history_db?type=fetch_all", {ok(history)}}}),
       "UTC",
       upBlocks("100.64.0.6", "direct", "") +
           upBlocks("100.64.0.7", "relayed", "turn.example.org") +
           upBlocks("100.64.0.8", "relayed over TCP", "tcp.example.org") +
           eventHead("LinkDisconnect", "2024-05-01 10:05:00") + kEndHeader +
           row({c("", 5), c("office", 24), c("YES", 14), c("100.64.0.8", 14),
                c("link went down", 30), c("relayed over TCP", 18), c("2024-05-01 10:00:00", 24),
                c("2024-05-01 10:00:02", 24), c("tcp.example.org", 24), c("France", 18),
                c("Paris", 14)}) +
           eventHead("LinkDown", "2024-05-01 10:05:00") +
           row({c("", 5), c("Name", 24), c("Remote IP", 14), c("Link", 18), c("Bytes Received", 24),
                c("Bytes Sent", 24), c("Turn Server", 24), c("Country", 18), c("City", 14)}) +
           row({c("", 5), c("office", 24), c("100.64.0.8", 14), c("relayed over TCP", 18),
                c("4096", 24), c("2048", 24), c("tcp.example.org", 24), c("France", 18),
                c("Paris", 14)}) +
           eventHead("LinkFailed", "2024-05-01 10:06:00") + kEndHeader +
           row({c("", 5), c("office", 24), c("YES", 14), c("100.64.0.9", 14),
                c("no path to the peer", 30), c("-", 18), c("2024-05-01 10:00:00", 24), c("/", 24),
                c("/", 24), c("", 18), c("", 14)}),
       0});
  // Built from cells directly instead of with row(), because the tail varies: a direct link ends
  // after its type, while others add relay, reason or byte counts.
  const auto addressLine = [](const std::string& ip, const std::string& time,
                              const std::string& event, const std::string& rest) {
    return c("", 5) + c("Time: " + time, 30) + c("Event: " + event, 42) +
           c("Remote Ip: " + ip, 27) + c("office", 18) + rest + "\n";
  };
  // The second cell is written out as it appears when cut to 30 columns: the 26 characters up to
  // "cit", then "... ". The relay name needs 28 columns and so stays whole.
  const std::string relayCells =
      c("Relay name: turn.example.org", 30) + "Relay country: France, cit... ";
  const std::string tcpRelayCells =
      c("Relay name: tcp.example.org", 30) + "Relay country: France, cit... ";
  cases.push_back(
      {"HistoryOfADirectLink",
       {"--history=100.64.0.6"},
       loggedIn({{"history_db?type=fetch_all", {ok(history)}}}),
       "UTC",
       addressLine("100.64.0.6", "2024-05-01 10:00:02", "Link update", c("Type: direct", 24)) +
           addressLine("100.64.0.6", "2024-05-01 10:00:02", "Link up", c("Type: direct", 24)),
       0});
  cases.push_back({"HistoryOfARelayedLink",
                   {"--history=100.64.0.7"},
                   loggedIn({{"history_db?type=fetch_all", {ok(history)}}}),
                   "UTC",
                   addressLine("100.64.0.7", "2024-05-01 10:00:02", "Link update",
                               c("Type: relayed", 24) + relayCells) +
                       addressLine("100.64.0.7", "2024-05-01 10:00:02", "Link up",
                                   c("Type: relayed", 24) + relayCells),
                   0});
  cases.push_back({"HistoryOfATcpRelayedLink",
                   {"--history=100.64.0.8"},
                   loggedIn({{"history_db?type=fetch_all", {ok(history)}}}),
                   "UTC",
                   addressLine("100.64.0.8", "2024-05-01 10:00:02", "Link update",
                               c("Type: relayed over TCP", 24) + tcpRelayCells) +
                       addressLine("100.64.0.8", "2024-05-01 10:00:02", "Link up",
                                   c("Type: relayed over TCP", 24) + tcpRelayCells) +
                       addressLine("100.64.0.8", "2024-05-01 10:05:00", "Link disconnect",
                                   c("Type: relayed over TCP", 24) + tcpRelayCells +
                                       c("Reason: link went down", 38)) +
                       addressLine("100.64.0.8", "2024-05-01 10:05:00", "Link down",
                                   c("Type: relayed over TCP", 24) + tcpRelayCells +
                                       c("Data Received: 4[KB]", 30) + c("Data Sent: 2[KB]", 30)),
                   0});

  // --curl through each kind: the link's up record names its kind, a relayed link its relay.
  for (const KindLink& k : kindLinks()) {
    // A copy, since the id has to be "L1", the one that the "vlink" answer and the "Discovery"
    // record below also carry. With another id the up record wouldn't belong to the requested
    // link.
    KindLink asked = k;
    asked.id = "L1";
    Json::Value up(Json::arrayValue);
    // Stamped after the request ("{SOON}"), so that it is told as the link's own event line.
    up.append(historyRecord("LinkUp", "{SOON}", asked, linkUpRecord(asked)));
    Json::Value tunnel(Json::objectValue);
    tunnel["Links"].append(infoLink(asked));
    Json::Value infoOfLink(Json::arrayValue);
    infoOfLink.append(tunnel);
    // The kind and the relay's name on the "Connection established" line come from the up record,
    // the relay lines after it from the "info" answer.
    std::string expected =
        timed("Connecting 127.0.0.1:{TGT}/") +
        row({"{SOON_SHOWN} ", c("Connection established: " + k.word +
                                    (k.relayHost.empty() ? "" : " through " + k.relayHost),
                                90)}) +
        "{NOW} Connection established in: {N}[sec]{PAD}\n";
    // A direct link has no relay to describe, so its output goes straight from the established
    // lines to the HTTP request.
    if (!k.p2p) {
      expected += timed("Relay host name: " + k.relayIp) +
                  timed("Relay location - City: Paris, Country: France");
    }
    expected += timed("Connecting to http://[127.0.0.1]:{TGT}/") + timed("HTTP Response: 200") +
                "{NOW} Total time to establish: {N}[sec]{PAD}\n";
    // p2p is tested before tcp, which gives the three names distinct middles; test names within a
    // suite must be unique. The first "fetch_since_time" answer has null events and the second
    // brings the up record, so the command has to ask again.
    cases.push_back({"CurlThrough" +
                         std::string(k.p2p   ? "ADirect"
                                     : k.tcp ? "ATcpRelayed"
                                             : "ARelayed") +
                         "Link",
                     {"--curl", "http://127.0.0.1:{TGT}/"},
                     loggedIn({{"history_db?type=fetch_since_time",
                                {ok(R"({"events":null,"lastUpdateTime":""})"),
                                 ok(R"({"lastUpdateTime":"2024-05-01T10:00:05+00:00","events":)" +
                                    jsonLine(up) + "}")}},
                               {"vlink", {ok(R"({"linkId":"L1"})")}},
                               {"history_db?type=fetch_all",
                                {ok(R"({"events":[{"link_id":"L1","event_type":"Discovery"}]})")}},
                               {"info?location=enable", {ok(jsonLine(infoOfLink))}}}),
                     "UTC",
                     expected,
                     0});
  }
  return cases;
}

class CliLinkKindsTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CliLinkKindsTest, NamesEachKindOfLinkAlike) { runGoldenCase(GetParam()); }

// The case's name becomes part of the test's name, so GoogleTest accepts only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(Kinds, CliLinkKindsTest, ::testing::ValuesIn(linkKindCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.name;
                         });

}  // namespace
