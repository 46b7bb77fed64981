/*
 * Prints one of two tables, chosen by the option text that prepare() stores and step() compares.
 * "connected" fetches "info" and lists the links of each tunnel with their state; any other text
 * fetches the device list and prints the devices sorted by name. Both printers read straight from
 * the JSON answer that step() holds and write a short message instead of a table when there is
 * nothing to list.
 */
#include "cli/routes_command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 18;
// The last column holds its header whole and an external IPv6 address (39 characters).
constexpr std::int32_t kExternalIpWidth = 40;

void printConnected(const Json::Value& tunnels) {
  if (!isPresent(member(firstElement(tunnels), "Links"))) {
    std::cout << "No connections";
    lineEnd();
    return;
  }
  printCell("Connected devices", kWidth);
  lineEnd();
  for (const char* label : {"Destination", "Gateway", "Status", "Network", "Type"}) {
    printCell(label, kWidth);
  }
  printCell("Remote external ip", kExternalIpWidth);
  lineEnd();
  for (const Json::Value& tunnel : elements(tunnels)) {
    const Json::Value& links = member(tunnel, "Links");
    if (!isPresent(links)) continue;
    for (const Json::Value& link : elements(links)) {
      const std::string state = textOf(member(link, "LinkState"));
      const Json::Value& stats = member(link, "Stats");
      printCell(textOf(member(link, "RemoteIP")), kWidth);
      // The Gateway cell only tells whether the link has a route table: yes, or blank.
      printCell(isPresent(member(link, "RouteTable")) ? yesNo(true) : "", kWidth);
      // A link being queried still counts as up; every other state, a missing one included, shows
      // as down.
      printCell(state == "C_CONNECTED" || state == "C_QUERYING" ? "up" : "down", kWidth);
      printCell(networkName(link), kWidth);
      printCell(connectionType(stats), kWidth);
      printCell(textOf(member(link, "externalIp")), kExternalIpWidth);
      lineEnd();
    }
  }
}

// The controller's device list: "targetDevices", or "devices" as some controllers name it.
const Json::Value& availableDevices(const Json::Value& answer) {
  const Json::Value& target = member(answer, "targetDevices");
  return isPresent(target) ? target : member(answer, "devices");
}

void printAvailable(const Json::Value& answer) {
  if (!isPresent(availableDevices(answer))) {
    std::cout << "No available devices";
    lineEnd();
    return;
  }
  printCell("Available devices", kWidth);
  lineEnd();
  printCell("Overlay IP", 18);
  printCell("Overlay IPV6", 41);
  printCell("Name", 45);
  printCell("Network", 18);
  printCell("Active", 18);
  lineEnd();
  std::vector<const Json::Value*> devices;
  for (const Json::Value& device : elements(availableDevices(answer))) {
    // Pointers are sorted instead of copies of the JSON values. They point into the answer, which
    // must stay unchanged until the rows are printed.
    devices.push_back(&device);
  }
  // Names compare by character code, so "Zeta" comes before "alpha". The stable sort keeps devices
  // of equal name in the order of the answer.
  std::stable_sort(devices.begin(), devices.end(), [](const Json::Value* a, const Json::Value* b) {
    return textOf(member(*a, "vexoName")) < textOf(member(*b, "vexoName"));
  });
  for (const Json::Value* device : devices) {
    const Json::Value& networks = member(*device, "v2lans");
    printCell(textOf(member(*device, "vexoIpV4")), 18);
    printCell(textOf(member(*device, "vexoIpV6")), 41);
    printCell(textOf(member(*device, "vexoName")), 45);
    printCell(networkName(firstElement(networks)), 18);
    printCell(truthOf(member(*device, "loggedin")) ? "YES" : "NO", 18);
    lineEnd();
    // The device row already shows the first network, so the loop skips it. A device in networks
    // A, B and C gets one full row with A, then two rows with B and C under the Network column,
    // padded by blank cells of the same widths 18, 41 and 45.
    bool first = true;
    for (const Json::Value& network : elements(networks)) {
      if (first) {
        first = false;
        continue;
      }
      printCell("", 18);
      printCell("", 41);
      printCell("", 45);
      printCell(networkName(network), 18);
      lineEnd();
    }
  }
}

}  // namespace

void RoutesCommand::prepare() { option_ = parseResult_["routes"].as<std::string>(); }

void RoutesCommand::step() {
  Json::Value answer;
  const bool connected = option_ == "connected";
  if (!request(answer, connected ? "info" : "devices?cli=true", 15000)) return;
  if (connected) {
    printConnected(answer);
  } else {
    printAvailable(answer);
  }
  done_ = true;
}

}  // namespace troubleshooting
