/*
 * Asks the service for the addresses and then for the host name, and prints them as one table.
 * Without an IPv4 address the table still appears if the second request succeeds, but the command
 * ends as failed.
 */
#include "cli/ip_command.h"

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

void IpCommand::step() {
  std::string ipv4;
  std::string ipv6 = "not enabled";
  bool addressGood = false;
  Json::Value answer;
  if (request(answer, "ip", 15000) && isPresent(member(answer, "IPV4"))) {
    ipv4 = textOf(member(answer, "IPV4"));
    if (isPresent(member(answer, "IPV6"))) ipv6 = textOf(member(answer, "IPV6"));
    addressGood = true;
  } else {
    // Set before the second request, whose failure returns at once and leaves this result
    // standing.
    done_ = true;
    failed_ = true;
  }
  if (!request(answer, "fqdn", 15000)) return;
  printCell("IP", 15);
  printCell("IPV6", 30);
  printCell("Overlay FQDN", 45);
  lineEnd();
  printCell(ipv4, 15);
  printCell(ipv6, 30);
  printCell(textOf(member(answer, "vexoName")), 45);
  lineEnd();
  failed_ = !addressGood;
  if (failed_) errorLine("orvane-service has no overlay IPv4 address yet");
  done_ = true;
}

}  // namespace troubleshooting
