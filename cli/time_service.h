// The computer's clock and time zone for orvane-cli, and the texts it shows the service's time
// stamps in: local time by the time-zone database, UTC when the zone cannot be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace troubleshooting {

class ITimeService {
 public:
  // The name of the computer's time zone in the time-zone database, such as "Europe/Berlin".
  virtual std::string currentZoneName() = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual ~ITimeService() = default;
};

// The system clock, and the zone named by TZ when that is set (as every Linux tool honours
// it), else the zone the system is configured for.
class TimeZoneProvider : public ITimeService {
 public:
  std::string currentZoneName() override;
  std::chrono::system_clock::time_point now() override;
};

// The process-wide time service the time functions below use (a TimeZoneProvider unless a
// test put another in its place).
ITimeService& timeService();
void setTimeService(std::unique_ptr<ITimeService> service);

// "%FT%T%z" text (offset applied), else a decimal count of milliseconds since 1970; whole
// seconds since 1970 UTC, rounded towards the past. Throws std::invalid_argument or
// std::out_of_range for a text that is neither.
std::int64_t toEpochSeconds(const std::string& text);
// A "%FT%T%z" text (one that does not parse counts as 1970-01-01 00:00:00 UTC) in the given
// format, in local time.
std::string formatTimestamp(const std::string& text, const std::string& format);
// Seconds since 1970 in the given format, in local time.
std::string formatEpochSeconds(std::int64_t seconds, const std::string& format);
// The current local time as "%F %T".
std::string currentLocalTime();
// The current time in whole seconds since 1970.
std::int64_t currentEpochSeconds();

}  // namespace troubleshooting
