/*
 * Fetches the service's whole connection history with one request and prints it in one of three
 * forms, chosen by the option. An IP address selects the events of that remote address, one line
 * each; "json" prints the raw list; any other value prints every event under a title line, mostly
 * with a small table that suits its type. Both readable forms share the helpers that work out a
 * link's kind, its relay and its times, so they agree on what a record means. The kind comes
 * first, because the relay is looked up only for a relayed kind.
 */
#include "cli/history_command.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"
#include "src/runtime/link_kind.h"

namespace troubleshooting {

namespace {

// In strftime notation this is date and time to the second, 19 characters, which with "Time: " in
// front takes 25 of the 30 columns of its cell.
constexpr const char* kTimeFormat = "%F %T";

// Names for the one-line address view only; the complete view prints the type as the service sent
// it. A type without an entry here is shown under its raw name.
const std::map<std::string, std::string>& eventDisplayNames() {
  static const std::map<std::string, std::string> names = {
      {"LinkDown", "Link down"},
      {"LinkUp", "Link up"},
      {"Discovery", "Discovery"},
      {"LinkUpdate", "Link update"},
      {"LinkDisconnect", "Link disconnect"},
      {"LinkFailed", "Link failed"},
      {"Login", "Login"},
      {"Logout", "Logout"},
      {"Blocked", "Blocked"},
      {"Suspend", "Suspend"},
      {"Resume", "Resume"},
      {"TurnTestResults", "Turn Test Results"},
      {"NotAlive", "Not Alive"},
      {"BlockedNotAlive", "Not Alive"},
      {"BlockedNoV2lan", "Blocked - No Network"},
      {"BlockedRule", "Blocked - No Network with rules"},
      {"BlockedContext", "Blocked - No Network with context"},
      {"BlockedRuleContext", "Blocked - No Network with rules and context"},
  };
  return names;
}

// The types that both views treat as blocked. A set is needed because "NotAlive" belongs to them
// without having "Blocked" in its name.
const std::set<std::string>& blockedEventTypes() {
  static const std::set<std::string> types = {"Blocked",           "NotAlive",    "BlockedNotAlive",
                                              "BlockedNoV2lan",    "BlockedRule", "BlockedContext",
                                              "BlockedRuleContext"};
  return types;
}

// A history time stamp in local time.
std::string historyTime(const Json::Value& value) {
  return formatTimestamp(textOf(value), kTimeFormat);
}

// A time in milliseconds since 1970 in local time.
std::string millisecondTime(const Json::Value& value) {
  // The integer division drops the milliseconds: 1700000000999 becomes 1700000000 seconds.
  return formatEpochSeconds(int64Of(value) / 1000, kTimeFormat);
}

// A byte count in whole kilobytes; a text that is no unsigned number is shown as it is.
std::string kilobytes(const Json::Value& value) {
  const std::string text = textOf(value);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise look like an overflow here.
  errno = 0;
  const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the number around, hence the test of the first
  // character. The test of *end turns away a number with text after it, such as "12x".
  if (text.empty() || text[0] == '-' || errno == ERANGE || !end || *end != '\0') return text;
  // The shift divides by 1024 and rounds down: 1536 gives 1, and 1023 gives 0.
  return std::to_string(bytes >> 10);
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The kind of the link a history record tells of. Link up and down records say it ("is_p2p",
// "is_tcp"); link events carry "p2p" and "tcp", and a link that came up their "upTime" (or
// they are the event of its coming up). A link that never came up has no kind: "-".
std::string linkKind(const Json::Value& e) {
  const Json::Value& isP2p = member(e, "is_p2p");
  // The presence of "is_p2p" decides, not its value: a record with "is_p2p" false still takes its
  // kind from this pair of fields.
  if (isPresent(isP2p)) return core::linkKindName(truthOf(isP2p), truthOf(member(e, "is_tcp")));
  const bool cameUp =
      textOf(member(e, "SubType")) == "ESTABLISHED" || isPresent(member(e, "upTime"));
  if (!cameUp) return "-";
  return core::linkKindName(truthOf(member(e, "p2p")), truthOf(member(e, "tcp")));
}

// Compares the first 7 characters, the length of "relayed", so longer kinds that start with the
// word count too. This ties the test to the spelling that linkKindName returns; "-" is never
// relayed.
bool isRelayed(const std::string& kind) { return kind.compare(0, 7, "relayed") == 0; }

// The relay a record's link runs through: the one it came up through, else the first of its
// relays; empty for a link that is not relayed (a direct link names no relay, whatever the
// record holds from before).
std::string relayOf(const Json::Value& e, const std::string& kind) {
  if (!isRelayed(kind)) return "";
  // The order of the names is the order of preference, and an empty or missing one falls through
  // to the next. If none has a text, callers get the same empty result as for a direct link.
  for (const char* name : {"used_turn", "turn", "RelayName"}) {
    const std::string relay = textOf(member(e, name));
    if (!relay.empty()) return relay;
  }
  return "";
}

// When the record's link came up: its "upTime", or the record's own time when it is the event
// of the link coming up; "/" for a link that never came up.
std::string establishTime(const Json::Value& e) {
  // "upTime" wins when both sources exist; "establishedTime" is read only for an ESTABLISHED event
  // without it.
  if (isPresent(member(e, "upTime"))) return millisecondTime(member(e, "upTime"));
  if (textOf(member(e, "SubType")) == "ESTABLISHED") {
    return millisecondTime(member(e, "establishedTime"));
  }
  return "/";
}

// Prints one event as a single line of labelled cells. Which cells follow the first four depends
// on the type and on the fields present, so lines of different events need not line up; that is
// why each cell carries its own label.
void printAddressLine(const Json::Value& event) {
  const std::string type = textOf(member(event, "event_type"));
  const Json::Value& e = member(event, "event");
  const auto name = eventDisplayNames().find(type);
  printCell("", 5);
  printCell("Time: " + historyTime(member(event, "time_stamp")), 30);
  printCell("Event: " + (name == eventDisplayNames().end() ? type : name->second), 42);
  printCell("Remote Ip: " + textOf(member(event, "remote_ip")), 27);
  // Link details appear only for a record that names its network, under either spelling of the
  // field.
  if (!textOf(member(e, "v2lanId")).empty() || !textOf(member(e, "v2lan_ID")).empty()) {
    const std::string kind = linkKind(e);
    printCell(networkName(e), 18);
    printCell("Type: " + kind, 24);
    const std::string relay = relayOf(e, kind);
    if (!relay.empty()) {
      printCell("Relay name: " + relay, 30);
      printCell("Relay country: " + textOf(member(e, {"RelayLocation", "Country"})) +
                    ", city: " + textOf(member(e, {"RelayLocation", "City"})),
                30);
    }
    // "bytesReceived" stands for both counters: without it the sent count is left out as well.
    if (isPresent(member(e, "bytesReceived"))) {
      printCell("Data Received: " + kilobytes(member(e, "bytesReceived")) + "[KB]", 30);
      printCell("Data Sent: " + kilobytes(member(e, "bytesSent")) + "[KB]", 30);
    }
    if ((type == "LinkDisconnect" || type == "LinkFailed") &&
        !textOf(member(e, "reason")).empty()) {
      printCell("Reason: " + reasonText(textOf(member(e, "reason"))), 38);
    }
  }
  if (blockedEventTypes().count(type) > 0) {
    // The type name tells which details apply: "BlockedRuleContext" contains both words and can
    // show the transport cells as well as the context cells, while plain "Blocked" shows neither.
    if (contains(type, "Rule") && isPresent(member(e, "transport"))) {
      const std::int32_t transport = int32Of(member(e, {"transport", "transportId"}));
      printCell("Transport " + std::to_string(transport), 15);
      // A port cell is printed for these two transport numbers only; any other gets just its
      // number.
      if (transport == 6 || transport == 17) {
        printCell("Port " + std::to_string(int32Of(member(e, {"transport", "port"}))), 12);
      }
    }
    if (contains(type, "Context") && isPresent(member(e, "context"))) {
      const Json::Value& context = member(e, "context");
      // A password counts only if the screen locks within 900 seconds: a timeout of 900 still
      // gives yes, 901 gives no.
      const bool password = truthOf(member(context, "hasPassword")) &&
                            int32Of(member(context, "lockTimeoutSec")) <= 900;
      printCell(std::string("Screensaver Password: ") + yesNo(password), 27);
      printCell(std::string("Endpoint Protection: ") + yesNo(truthOf(member(context, "antivirus"))),
                26);
      printCell(
          std::string("Main Disk Encryption: ") + yesNo(truthOf(member(context, "diskEncrypted"))),
          27);
    }
  }
  lineEnd();
}

void printAddressView(const Json::Value& events, const std::string& address) {
  bool found = false;
  if (isPresent(events)) {
    for (const Json::Value& event : elements(events)) {
      const Json::Value& remote = member(event, "remote_ip");
      // The comparison is by exact text, so another spelling of the same IPv6 address does not
      // match. The type check comes first because asString throws on a JSON array or object.
      if (remote.isString() && remote.asString() == address) {
        printAddressLine(event);
        found = true;
      }
    }
  }
  // A missing event list and a list without a match end in the same message.
  if (found) return;
  std::cout << "No information for IP: " << address;
  lineEnd();
}

void printJsonLine(const Json::Value& value) {
  printCell("", 5);
  std::cout << jsonText(value) << '\n';
  lineEnd();
}

// One header and its widths; every header starts with a blank cell of the first width.
void printHeader(std::int32_t indent,
                 std::initializer_list<std::pair<const char*, std::int32_t>> cells) {
  printCell("", indent);
  for (const auto& [label, width] : cells) printCell(label, width);
  lineEnd();
}

// A relay's name and place, or "/" and empty cells for a link that runs through none.
void printRelayCells(const Json::Value& e, const std::string& relay, std::int32_t nameWidth) {
  // All three cells are printed in every case, so the row keeps its columns. Without a relay the
  // place stays blank even if the record holds a location.
  printCell(relay.empty() ? "/" : relay, nameWidth);
  printCell(relay.empty() ? "" : textOf(member(e, {"RelayLocation", "Country"})), 18);
  printCell(relay.empty() ? "" : textOf(member(e, {"RelayLocation", "City"})), 14);
}

// The block of a link update, disconnect or failure; they differ in their fifth column.
void printLinkStateRows(const Json::Value& e, const char* fifthLabel, std::int32_t fifthWidth,
                        const std::string& fifthValue) {
  // The fifth column takes its width from the caller, for the heading here and for the value
  // below. The other widths are written out in both places and must stay equal.
  printHeader(5, {{"Name", 24},
                  {"Is Initiator", 14},
                  {"Remote IP", 14},
                  {fifthLabel, fifthWidth},
                  {"Link", 18},
                  {"Create Time", 24},
                  {"Establish Time", 24},
                  {"Turn Server", 24},
                  {"Country", 18},
                  {"City", 14}});
  const std::string kind = linkKind(e);
  printCell("", 5);
  printCell(textOf(member(e, "name")), 24);
  printCell(yesNo(truthOf(member(e, "initiator"))), 14);
  // The address comes from the link record itself here, while the tables for link up and down use
  // the event's "remote_ip".
  printCell(textOf(member(e, "PeerIPV4")), 14);
  printCell(fifthValue, fifthWidth);
  printCell(kind, 18);
  printCell(millisecondTime(member(e, "createTime")), 24);
  printCell(establishTime(e), 24);
  printRelayCells(e, relayOf(e, kind), 24);
  lineEnd();
}

// Prints a title line and then a block chosen by the type. A type that no branch knows gets the
// title line alone, so a new kind of event still shows up with its time.
void printCompleteEvent(const Json::Value& event) {
  const std::string type = textOf(member(event, "event_type"));
  const Json::Value& e = member(event, "event");
  printCell("Event: " + type, 26);
  printCell("Time: " + historyTime(member(event, "time_stamp")), 30);
  lineEnd();
  const std::string remoteIp = textOf(member(event, "remote_ip"));
  if (type == "Discovery") {
    printHeader(5, {{"V2lan Name", 14}, {"Relay", 24}, {"Remote IP", 14}});
    printCell("", 5);
    printCell(textOf(member(e, "v2lan_name")), 14);
    printCell(textOf(member(e, "relay")), 24);
    printCell(remoteIp, 14);
    lineEnd();
  } else if (type == "Login") {
    printHeader(5, {{"Login Type", 24}, {"Status", 14}});
    printCell("", 5);
    printCell(textOf(member(e, "login_type")), 24);
    // A login record without a status leaves the cell out, so that a missing value is not shown as
    // a no.
    if (isPresent(member(e, "status"))) printCell(yesNo(truthOf(member(e, "status"))), 14);
    lineEnd();
  } else if (type == "Logout") {
    printHeader(10, {{"Log Type", 14}});
    printCell("", 10);
    printCell(textOf(member(e, "login_type")), 14);
    lineEnd();
  } else if (type == "LinkUpdate") {
    printLinkStateRows(e, "Update", 22, updateText(textOf(member(e, "SubType"))));
  } else if (type == "LinkUp") {
    printHeader(5, {{"Name", 24},
                    {"Remote IP", 14},
                    {"Link", 18},
                    {"Turn Server", 32},
                    {"Country", 18},
                    {"City", 14}});
    const std::string kind = linkKind(e);
    printCell("", 5);
    printCell(textOf(member(e, "v2lan_name")), 24);
    printCell(remoteIp, 14);
    printCell(kind, 18);
    printRelayCells(e, relayOf(e, kind), 32);
    lineEnd();
  } else if (type == "LinkDown") {
    printHeader(5, {{"Name", 24},
                    {"Remote IP", 14},
                    {"Link", 18},
                    {"Bytes Received", 24},
                    {"Bytes Sent", 24},
                    {"Turn Server", 24},
                    {"Country", 18},
                    {"City", 14}});
    const std::string kind = linkKind(e);
    printCell("", 5);
    printCell(textOf(member(e, "v2lan_name")), 24);
    printCell(remoteIp, 14);
    printCell(kind, 18);
    // The counts are shown here as the record gives them, not in kilobytes as in the address view.
    printCell(textOf(member(e, "bytesReceived")), 24);
    printCell(textOf(member(e, "bytesSent")), 24);
    printRelayCells(e, relayOf(e, kind), 24);
    lineEnd();
  } else if (type == "LinkDisconnect" || type == "LinkFailed") {
    printLinkStateRows(e, "Reason", 30, reasonText(textOf(member(e, "reason"))));
  } else if (type == "TurnTestResults") {
    // The test results lie beside the "event" member, not inside it, so they are read from the
    // outer value. Without them only the title line remains.
    const Json::Value& results = member(event, "results");
    if (!isPresent(results)) return;
    printHeader(5, {{"Selected", 10},
                    {"Latency: Average [ms]", 24},
                    {"Jitter [ms]", 24},
                    {"Max [ms]", 10},
                    {"Min [ms]", 10},
                    {"Throughput: Network Time [ms]", 32},
                    {"Errors Number", 14},
                    {"Country", 18},
                    {"City", 14}});
    for (const Json::Value& r : elements(results)) {
      printCell("", 5);
      printCell(yesNo(truthOf(member(r, "is_selected"))), 10);
      printCell(textOf(member(r, {"latency", "avgMs"})), 24);
      printCell(textOf(member(r, {"latency", "jitter"})), 24);
      printCell(textOf(member(r, {"latency", "maxMs"})), 10);
      printCell(textOf(member(r, {"latency", "minMs"})), 10);
      printCell(textOf(member(r, {"throughput", "netTimeMs"})), 32);
      printCell(textOf(member(r, {"throughput", "numberOfErrors"})), 14);
      printCell(textOf(member(r, "countryName")), 18);
      printCell(textOf(member(r, "cityName")), 14);
      lineEnd();
    }
  } else if (blockedEventTypes().count(type) > 0) {
    printHeader(10, {{"Remote IP", 14}, {"Is Initiator", 14}, {"Create Time", 32}});
    printCell("", 10);
    printCell(remoteIp, 14);
    printCell(yesNo(truthOf(member(e, "initiator"))), 14);
    printCell(millisecondTime(member(e, "createTime")), 32);
    lineEnd();
  } else if (type == "Suspend" || type == "Resume") {
    // These events have no table; the whole record is printed as JSON.
    printJsonLine(event);
  }
}

}  // namespace

void HistoryCommand::prepare() { option_ = parseResult_["history"].as<std::string>(); }

void HistoryCommand::step() {
  Json::Value answer;
  // The service sends all events whichever form was asked for, and the choice by address is made
  // here. On a failed request the step returns before done_ is set.
  if (!request(answer, "history_db?type=fetch_all", 15000)) return;
  const Json::Value& events = member(answer, "events");
  if (isIpAddress(option_)) {
    printAddressView(events, option_);
  } else if (option_ == "json") {
    printJsonLine(events);
  } else if (isPresent(events)) {
    // An answer without events prints nothing in this form, yet the command still counts as done.
    for (const Json::Value& event : elements(events)) printCompleteEvent(event);
  }
  done_ = true;
}

}  // namespace troubleshooting
