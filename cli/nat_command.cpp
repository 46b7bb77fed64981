#include "cli/nat_command.h"

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

void NatCommand::step() {
  Json::Value answer;
  if (!request(answer, "nat_test", 30000)) return;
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
  for (const Json::Value& nat : elements(nats)) {
    printCell(textOf(member(nat, "interface_ip")), 18);
    printCell(textOf(member(nat, "external_ip")), 18);
    printCell(textOf(member(nat, "nat_type")), 18);
    lineEnd();
  }
}

}  // namespace troubleshooting
