/*
 * Fetches one kind of DNS information from the service and prints it as a table. A static table of
 * views ties each option value to its route, the answer member that holds the rows, the text for
 * an empty result, the header and a row printer. prepare() stores the option, and step() then
 * picks the view, sends the request and hands the rows to the view's printer. Header and printer
 * state their column widths separately, so a change to one needs the same change in the other.
 */
#include "cli/dns_mapping_command.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

void printMappings(const Json::Value& groups) {
  std::vector<const Json::Value*> sorted;
  for (const Json::Value& group : elements(groups)) sorted.push_back(&group);
  // Sorting pointers moves no JSON values, and the stable sort keeps groups of the same domain in
  // the order of the answer.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json::Value* a, const Json::Value* b) {
    return textOf(member(*a, "domain")) < textOf(member(*b, "domain"));
  });
  for (const Json::Value* group : sorted) {
    bool first = true;
    for (const Json::Value& mapping : elements(member(*group, "mappings"))) {
      // Only a group's first line names the domain and gateway: a group with two mappings gives
      // two lines, the second starting with blank cells of 40 and 20. A group without mappings
      // prints nothing.
      printCell(first ? textOf(member(*group, "domain")) : "", 40);
      printCell(first ? textOf(member(*group, "gw")) : "", 20);
      printCell(textOf(member(mapping, "real")), 20);
      printCell(textOf(member(mapping, "static")), 40);
      lineEnd();
      first = false;
    }
  }
}

void printSettings(const Json::Value& gateways) {
  for (const Json::Value& gateway : elements(gateways)) {
    printCell(textOf(member(gateway, "ip")), 20);
    bool first = true;
    for (const Json::Value& domain : elements(member(gateway, "domains"))) {
      // The address cell is already on the gateway's first line; each further domain needs a blank
      // one of the same width to stay under its heading.
      if (!first) printCell("", 20);
      first = false;
      printCell(textOf(member(domain, "hostname")), 40);
      printCell(yesNo(truthOf(member(domain, "isTunnel"))), 20);
      printCell(yesNo(truthOf(member(domain, "isSuffixed"))), 20);
      lineEnd();
    }
    if (first) lineEnd();  // a gateway without domains still ends its line
  }
}

void printPairs(const Json::Value& rows, const char* left, const char* right) {
  for (const Json::Value& row : elements(rows)) {
    printCell(textOf(member(row, left)), 40);
    printCell(textOf(member(row, right)), 20);
    lineEnd();
  }
}

void printBypassList(const Json::Value& rows) {
  for (const Json::Value& row : elements(rows)) {
    printCell(textOf(member(row, "domain")), 80);
    lineEnd();
  }
}

// One row of the view table. printRows is a plain function pointer, so a lambda used here must not
// capture anything.
struct View {
  const char* option;  // the option value that picks the view
  const char* route;
  const char* memberName;
  const char* emptyMessage;
  std::vector<std::pair<const char*, std::int32_t>> header;
  void (*printRows)(const Json::Value&);
};

const std::vector<View>& views() {
  static const std::vector<View> table = {
      {"mappings",
       "dns_mapping?type=mapping",
       "mappings",
       "No dns mappings",
       {{"Domain", 40}, {"Gateway IP", 20}, {"Real address", 20}, {"Overlay address", 40}},
       &printMappings},
      {"settings",
       "dns_mapping?type=settings",
       "settings",
       "No dns settings",
       {{"Gateway IP", 20}, {"Domains", 40}, {"Is Tunnel", 20}, {"Is Suffixed", 20}},
       &printSettings},
      {"compatibility",
       "dns_mapping?type=compatibility",
       "compatibility",
       "No hostname information",
       {{"Hostname", 40}, {"Overlay IP", 20}},
       [](const Json::Value& rows) { printPairs(rows, "name", "ip"); }},
      {"connected_gw",
       "dns_mapping?type=connected_gw",
       "connected_gw",
       "No connected gws",
       {{"Link", 40}, {"Gw IP", 20}},
       [](const Json::Value& rows) { printPairs(rows, "link", "gw"); }},
      {"bypass_list",
       "dns_mapping?type=allow_list",
       "allow_list",
       "Bypass list is empty",
       {{"Bypass List:", 40}},
       &printBypassList},
  };
  return table;
}

}  // namespace

void DnsMappingCommand::prepare() { option_ = parseResult_["dns"].as<std::string>(); }

void DnsMappingCommand::step() {
  // Any value that names no other view gives the mappings view (the first).
  const View* view = &views().front();
  for (const View& candidate : views()) {
    if (option_ == candidate.option) view = &candidate;
  }
  Json::Value answer;
  // A failed request leaves done_ as it was, so this step does not mark the command as finished.
  if (!request(answer, view->route, 15000)) return;
  done_ = true;
  // rows may refer into answer, which therefore has to live until the rows are printed.
  const Json::Value& rows = member(answer, view->memberName);
  if (!isPresent(rows)) {
    // Nothing to show is a result, not a failure.
    std::cout << view->emptyMessage;
    lineEnd();
    return;
  }
  for (const auto& [label, width] : view->header) printCell(label, width);
  lineEnd();
  view->printRows(rows);
}

}  // namespace troubleshooting
