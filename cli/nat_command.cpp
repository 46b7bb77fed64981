#include "cli/nat_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

void NatCommand::step() {
  Json::Value answer;
  if (!request(answer, "nat_test", 30000)) {
    // The service fails a test without results: it had no interface to test from.
    if (int32Of(member(answer, "status-code")) == 500) {
      errorLine(
          "The NAT test found no network interface to test from: none but the tunnel and the "
          "loopback has an IPv4 address");
    }
    return;
  }
  const Json::Value& nats = member(answer, "nats");
  done_ = true;
  if (!isPresent(nats)) {
    failed_ = true;
    return;
  }
  printCell("Local IP", 18);
  printCell("External IP", 18);
  printCell("Nat Type", 18);
  lineEnd();
  std::string reasons;
  for (const Json::Value& nat : elements(nats)) {
    printCell(textOf(member(nat, "interface_ip")), 18);
    printCell(textOf(member(nat, "external_ip")), 18);
    printCell(textOf(member(nat, "nat_type")), 18);
    lineEnd();
    // A failed check says why under the table, where a long reason does not break the columns.
    const std::string reason = textOf(member(nat, "reason"));
    if (!reason.empty()) {
      reasons +=
          terminalText(textOf(member(nat, "interface_ip"))) + ": " + terminalText(reason) + "\n";
    }
  }
  if (!reasons.empty()) std::cout << "\n" << reasons << std::flush;
}

}  // namespace troubleshooting
