/*
 * Prints the recorded relay tests as one table, a row per result. step asks the service for the
 * connection history, picks the events of type TurnTestResults and hands their results to
 * printResult one by one. The header waits for the first such event, so a history without one
 * gives a line of text instead of an empty table. printHeader and printResult use the same column
 * widths, which have to change together.
 */
#include "cli/turn_test_command.h"

#include <iomanip>
#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"

namespace troubleshooting {

namespace {

void printHeader() {
  troubleshooting::printCell("Time", 20);
  troubleshooting::printCell("Turn id", 20);
  troubleshooting::printCell("Turn ip", 20);
  troubleshooting::printCell("Turn location", 40);
  troubleshooting::printCell("Throughput", 20);
  troubleshooting::printCell("Latency", 20);
  troubleshooting::printCell("Selected", 10);
  lineEnd();
}

void printResult(const Json::Value& event, const Json::Value& r) {
  // The time goes to a result equal to the event's first one and stays blank for others, so the
  // rows of one event read as a group.
  const bool firstResult = r == firstElement(member(event, "results"));
  troubleshooting::printCell(
      firstResult ? formatTimestamp(textOf(member(event, "time_stamp")), "%F %T") : "", 20);
  troubleshooting::printCell(textOf(member(r, "relayId")), 20);
  troubleshooting::printCell(textOf(member(r, "relayIp")), 20);
  const std::string city = textOf(member(r, "cityName"));
  troubleshooting::printCell(isPresent(member(r, "cityName")) && !city.empty()
                                 ? city + ", " + textOf(member(r, "countryName"))
                                 : "",
                             40);
  if (isPresent(member(r, "reason"))) {
    troubleshooting::printCell("Failed", 20);
    troubleshooting::printCell("Failed", 20);
  } else {
    // The byte count is size times the loops without error: size 1000, loop 100 and 10 errors give
    // 90000 bytes, which over 675 ms is 133.3 kB/s. A timeMs of 0 makes the floating-point
    // quotient infinite or no number, and throughputText shows "-".
    const Json::Value& throughput = member(r, "throughput");
    // Formed in 64 bits: a product beyond 32 bits still gives its figure.
    const std::int64_t bytes = static_cast<std::int64_t>(int32Of(member(throughput, "size"))) *
                               (static_cast<std::int64_t>(int32Of(member(throughput, "loop"))) -
                                int32Of(member(throughput, "numberOfErrors")));
    // Bytes per millisecond, shown as kB/s.
    troubleshooting::printCell(
        throughputText(static_cast<double>(bytes) /
                       static_cast<double>(int32Of(member(throughput, "timeMs")))),
        20);
    troubleshooting::printCell(
        millisecondsText(std::to_string(int32Of(member(r, {"latency", "avgMs"})))), 20);
  }
  troubleshooting::printCell(truthOf(member(r, "is_selected")) ? "YES" : "", 10);
  lineEnd();
}

}  // namespace

void TurnTestCommand::step() {
  Json::Value answer;
  if (!request(answer, "history_db?type=fetch_all", 15000)) return;
  bool found = false;
  for (const Json::Value& event : elements(member(answer, "events"))) {
    const Json::Value& type = member(event, "event_type");
    if (!type.isString() || type.asString() != "TurnTestResults") continue;
    if (!found) printHeader();
    found = true;
    for (const Json::Value& r : elements(member(event, "results"))) printResult(event, r);
  }
  if (!found) {
    std::cout << "No information available";
    lineEnd();
  }
  done_ = true;
}

}  // namespace troubleshooting
