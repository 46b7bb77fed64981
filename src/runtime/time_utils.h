// Time stamps as ISO 8601 texts in UTC, their parsing, the machine's time zone, time-of-day
// comparison for schedules, and the SNTP clock check.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/sntp_client.h"

namespace core {

class TimeUtils {
 public:
  TimeUtils() = delete;

  // Time texts look like 2024-05-01T10:00:00+00:00; time values are seconds since 1970 UTC.
  static std::string getCurrentTime();
  static std::string timeToString(int64_t seconds);

  // Reads a time text with the offset "Z", "+hh:mm", "+hhmm" or "+hh" (or "-"), optionally
  // with fractions of a second, or a plain decimal count of milliseconds since 1970. Result
  // in whole seconds, rounded towards the past. Throws std::invalid_argument for any other
  // text and std::out_of_range for a number beyond 64 bits.
  static int64_t parseTime(const std::string& text);
  // parseTime, after checking that the zone exists in the system's time-zone database
  // (std::runtime_error when it does not).
  static int64_t parseTimeInZone(const std::string& text, const std::string& zone);
  // The machine's zone name in the time-zone database, such as "Europe/Berlin". Throws
  // std::runtime_error when the system names none.
  static std::string getTimeZone();
  // Sign of a - b as local times; with timeOnly both dates are first set to the same day
  // (the structures keep that change and are normalised by mktime).
  static int compareDates(std::tm& a, std::tm& b, bool timeOnly);

  // One SNTP query to host; seconds since 1970 or -1.
  static int64_t ntpTimeInternal(const std::string& host, const SntpOptions& options = {});
  // Up to three queries with waits between them; seconds since 1970 or -1.
  static int64_t ntpTime(const std::string& host, const SntpOptions& options = {});
  // Server time minus local time in seconds; 0 when the server gives no time.
  static int64_t ntpTimeOffset(const std::string& host, const SntpOptions& options = {});
};

}  // namespace core
