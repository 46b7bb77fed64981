/*
 * Turns the service's time stamps into epoch seconds or local-time text, and reads the clock and
 * the zone through one replaceable object. That object sits in a function-local slot, from which
 * the current-time functions take the clock and formatLocal the zone name. The formatting
 * functions end in formatLocal, whose fallback to UTC keeps a zone problem from stopping a
 * command.
 */
#include "cli/time_service.h"

// date's parser leaves a field unset on paths where it is not read; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#include <date/tz.h>
#pragma GCC diagnostic pop

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace troubleshooting {

namespace {

constexpr const char* kTimestampFormat = "%FT%T%z";
constexpr const char* kZoneVariable = "TZ";

std::unique_ptr<ITimeService>& timeServiceSlot() {
  // Built on the first use, so no order of static initialisation among source files matters.
  static std::unique_ptr<ITimeService> service = std::make_unique<TimeZoneProvider>();
  return service;
}

bool parseTimestamp(const std::string& text, date::sys_seconds& point) {
  std::istringstream in(text);
  in >> date::parse(kTimestampFormat, point);
  return !in.fail();
}

std::string formatLocal(date::sys_seconds point, const std::string& format) {
  try {
    const date::time_zone* zone = date::locate_zone(timeService().currentZoneName());
    return date::format(format, date::make_zoned(zone, point));
  } catch (const std::exception&) {
    // No zone name, a name the database lacks, or no database: the time is shown in UTC.
    return date::format(format, point);
  }
}

}  // namespace

std::string TimeZoneProvider::currentZoneName() {
  const char* variable = std::getenv(kZoneVariable);
  // An empty TZ counts as unset here and leads to the system's zone.
  if (variable && *variable) {
    std::string name = variable;
    if (name.front() == ':') name.erase(0, 1);  // POSIX allows ":Area/City"
    return name;
  }
  return std::string(date::current_zone()->name());
}

std::chrono::system_clock::time_point TimeZoneProvider::now() {
  return std::chrono::system_clock::now();
}

ITimeService& timeService() { return *timeServiceSlot(); }

void setTimeService(std::unique_ptr<ITimeService> service) {
  // The former service is destroyed here: a reference taken from timeService() earlier must not be
  // used afterwards.
  timeServiceSlot() = std::move(service);
}

std::int64_t toEpochSeconds(const std::string& text) {
  date::sys_seconds point;
  if (parseTimestamp(text, point)) return point.time_since_epoch().count();
  std::size_t used = 0;
  const long long milliseconds = std::stoll(text, &used);
  // Floor division: a time before 1970 rounds towards the past as well.
  long long seconds = milliseconds / 1000;
  // C++ division cuts towards zero: -1500 ms gives -1 with remainder -500, so one is taken off for
  // -2; -2000 ms leaves no remainder and stays at -2.
  if (milliseconds % 1000 < 0) --seconds;
  return seconds;
}

std::string formatTimestamp(const std::string& text, const std::string& format) {
  date::sys_seconds point{std::chrono::seconds{0}};
  if (!parseTimestamp(text, point)) point = date::sys_seconds{std::chrono::seconds{0}};
  return formatLocal(point, format);
}

std::string formatEpochSeconds(std::int64_t seconds, const std::string& format) {
  return formatLocal(date::sys_seconds{std::chrono::seconds{seconds}}, format);
}

std::string currentLocalTime() {
  return formatLocal(date::floor<std::chrono::seconds>(timeService().now()), "%F %T");
}

std::int64_t currentEpochSeconds() {
  return date::floor<std::chrono::seconds>(timeService().now()).time_since_epoch().count();
}

}  // namespace troubleshooting
