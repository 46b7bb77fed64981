/*
 * Fetches the link rules and prints two small tables per link: when and where the policy allows
 * use, then what it demands of the device. Both tables read the same context object, taken from
 * the link's policy. A link without such an object still gets both headers, with placeholder
 * values below them.
 */
#include "cli/context_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 18;

// A schedule time ("%FT%T%z" or milliseconds) as a local time of day; a text that is neither
// is shown as it is.
std::string timeOfDay(const Json::Value& value) {
  const std::string text = textOf(value);
  // An exception from parsing or formatting is absorbed here, so one odd schedule value cannot
  // stop the rest of the table.
  try {
    return formatEpochSeconds(toEpochSeconds(text), "%T");
  } catch (const std::exception&) {
    return text;
  }
}

void printContext(const Json::Value& link) {
  for (const char* label : {"Work Days", "Time Zone", "Start Time", "End Time", "Location"}) {
    printCell(label, kWidth);
  }
  lineEnd();
  const Json::Value& policy = member(link, {"v2lan", "policy"});
  // Stays null when the policy has neither context, which the second table uses to choose its
  // placeholder row. When both are present, sourceContext wins.
  const Json::Value* context = nullptr;
  if (isPresent(member(policy, "sourceContext"))) {
    context = &member(policy, "sourceContext");
  } else if (isPresent(member(policy, "targetContext"))) {
    context = &member(policy, "targetContext");
  }
  // Gives c something to refer to when there is no context, so the lookups below need no null
  // checks of their own.
  const Json::Value empty;
  const Json::Value& c = context ? *context : empty;
  // The schedule shown is the first entry of "times".
  const Json::Value& time = firstElement(member(c, "times"));
  const Json::Value& weekDays = member(time, {"recurrence", "cycle", "weekDays"});
  const Json::Value& locations = member(c, "locations");
  if (!isPresent(weekDays) && !isPresent(locations)) {
    for (int i = 0; i < 5; ++i) printCell("", kWidth);
    lineEnd();
  } else {
    const Json::Value& days = elements(weekDays);
    const Json::Value& places = elements(locations);
    // A value that is not an array counts as zero entries, because the loop below indexes by
    // number.
    const Json::ArrayIndex n = days.isArray() ? days.size() : 0;
    const Json::ArrayIndex m = places.isArray() ? places.size() : 0;
    // Days and countries are independent lists printed side by side, so the longer one sets the
    // row count. Five days and two countries give five rows, the last three with an empty country
    // cell.
    for (Json::ArrayIndex i = 0; i < n || i < m; ++i) {
      if (i < n) {
        printCell(textOf(days[i]), kWidth);
        // Time zone and hours belong to the whole schedule, so they appear once, beside the first
        // day.
        if (i == 0) {
          printCell(textOf(member(time, {"start", "tz"})), kWidth);
          printCell(timeOfDay(member(time, {"start", "dateTime"})), kWidth);
          printCell(timeOfDay(member(time, {"end", "dateTime"})), kWidth);
        } else {
          for (int k = 0; k < 3; ++k) printCell("", kWidth);
        }
      } else {
        for (int k = 0; k < 4; ++k) printCell("", kWidth);
      }
      printCell(i < m ? textOf(member(places[i], "isoCountryCode")) : "", kWidth);
      lineEnd();
    }
    lineEnd();
  }
  printCell("Screen Saver Password", 27);
  printCell("Screen Saver Time [sec]", 27);
  printCell("Anti Virus", kWidth);
  printCell("Main Disk Encryption", 27);
  lineEnd();
  if (!context) {
    printCell("NO", 27);
    printCell("-", 27);
    printCell("NO", kWidth);
    printCell("NO", kWidth);
    lineEnd();
    return;
  }
  const Json::Value& screenSaver = member(c, "screenSaver");
  if (!isPresent(screenSaver)) {
    printCell("NO", 27);
    printCell("-", 27);
  } else {
    // Only a JSON boolean true counts as a password requirement; a missing member or the text
    // "true" does not.
    printCell(yesNo(member(screenSaver, "hasPassword") == Json::Value(true)), 27);
    printCell(textOf(member(screenSaver, "lockTimeoutSec")), 27);
  }
  // A policy states an antivirus requirement as {"antivirusId": <product>}.
  const Json::Value& antivirus = member(c, "antivirus");
  // The test is looser than for the other conditions: a present value other than false counts as a
  // requirement, whatever its shape.
  printCell(yesNo(isPresent(antivirus) && antivirus != Json::Value(false)), kWidth);
  printCell(yesNo(member(c, {"diskEncryption", "diskEncrypted"}) == Json::Value(true)), kWidth);
  lineEnd();
}

}  // namespace

void ContextCommand::step() {
  Json::Value answer;
  if (!requestLinkRules(answer)) return;
  for (const Json::Value& link : elements(answer)) printContext(link);
}

}  // namespace troubleshooting
