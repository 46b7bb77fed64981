/*
 * Prints one table of allowed services for all links. step() fetches the rules and writes the
 * header, then printLink() flattens each link's policies, rules and services into one row per
 * service.
 */
#include "cli/rules_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 18;

std::string protocolText(const Json::Value& transport) {
  switch (int32Of(transport)) {
    case 1:
    case 58:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    default:
      return textOf(transport);
  }
}

void printLink(const Json::Value& link) {
  const std::string address = textOf(member(link, "LinkRemoteIpv4"));
  const std::string network = textOf(member(link, {"v2lan", "name"}));
  // Tracks whether this link has printed a row yet. The first row carries address and network, and
  // the value after the loops tells whether any service was found.
  bool firstRow = true;
  for (const Json::Value& policy : elements(member(link, {"v2lan", "policies"}))) {
    for (const Json::Value& rule : elements(member(policy, "rules"))) {
      for (const Json::Value& service : elements(member(rule, "customNetworkServices"))) {
        if (firstRow) {
          printCell(address, kWidth);
          printCell(network, kWidth);
        } else {
          // One blank cell of 2 * 18 = 36 characters stands for both address and network, so the
          // remaining columns stay aligned.
          printCell("", 2 * kWidth);
        }
        firstRow = false;
        const std::string predefined = textOf(member(service, "predefined"));
        printCell(predefined.empty() ? "-" : predefined, kWidth);
        printCell(protocolText(member(service, "transportId")), kWidth);
        printCell(textOf(member(service, "portFrom")), kWidth);
        printCell(textOf(member(service, "portTo")), kWidth);
        lineEnd();
      }
    }
  }
  // A link whose policies list no service still gets one row, with "All" for protocol and ports.
  if (!firstRow) return;
  printCell(address, kWidth);
  printCell(network, kWidth);
  printCell("-", kWidth);
  printCell("All", kWidth);
  printCell("All", kWidth);
  printCell("All", kWidth);
  lineEnd();
}

}  // namespace

void RulesCommand::step() {
  Json::Value answer;
  if (!requestLinkRules(answer)) return;
  for (const char* label : {"Ip", "Network", "Predefined", "Protocol", "From port", "To port"}) {
    printCell(label, kWidth);
  }
  lineEnd();
  for (const Json::Value& link : elements(answer)) printLink(link);
}

}  // namespace troubleshooting
