/*
 * Converts between time texts and seconds since 1970, finds the machine's time zone name and asks
 * SNTP servers for the time. parseTime tries the ISO form first and then a count of milliseconds;
 * the ISO parser moves one shared position through the text with readDigits and expect. Zone names
 * from the environment, the localtime link or the timezone file must pass zoneExists before
 * getTimeZone returns them. Each SNTP call builds its own SntpClient, and ntpTimeOffset rests on
 * ntpTime.
 */
#include "runtime/time_utils.h"

#include <date/date.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <fstream>
#include <stdexcept>

#include "runtime/system_utils.h"

namespace core {

namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

// Reads exactly count digits at text[pos]; false when any is missing.
bool readDigits(const std::string& text, size_t& pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  // The position moves only once all digits are read, so a failed call leaves it where it was;
  // value may have changed by then.
  pos += count;
  return true;
}

// Steps over c only when it is there, so a caller can ignore the result to treat c as optional.
bool expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDThh:mm:ss[.fff](Z|±hh[[:]mm])" to seconds since 1970; false when the text is
// not of that form or names no real date.
bool parseIsoTime(const std::string& text, int64_t& seconds) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The || chain stops at the first mismatch, and its order is the order of the text. The ++pos
  // steps over the "T" just checked.
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || pos >= text.size() ||
      (text[pos] != 'T' && text[pos] != 't') || !readDigits(text, ++pos, 2, hour) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return false;
  }
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    const size_t start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return false;  // fractions only shorten the second: dropped
  }
  if (pos >= text.size()) return false;  // a time without an offset is ambiguous
  int offsetMinutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int offsetHours = 0, offsetMins = 0;
    if (!readDigits(text, pos, 2, offsetHours)) return false;
    // Minutes may be left out, and their colon too: "+02", "+0230" and "+02:30" are all accepted.
    if (pos < text.size()) {
      expect(text, pos, ':');
      if (!readDigits(text, pos, 2, offsetMins)) return false;
    }
    if (offsetHours > 23 || offsetMins > 59) return false;
    offsetMinutes = sign * (offsetHours * 60 + offsetMins);
  } else {
    return false;
  }
  // Anything left after the offset makes the whole text invalid.
  if (pos != text.size()) return false;
  // A leap second written as 60 is refused as well.
  if (hour > 23 || minute > 59 || second > 59) return false;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // The digits alone would allow 30 February; ok() checks the day against the month and leap year.
  if (!ymd.ok()) return false;
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 120 * 60 = 0.
  seconds = days * 86400 + hour * 3600 + minute * 60 + second - int64_t{offsetMinutes} * 60;
  return true;
}

// A whole text of decimal milliseconds (optional sign, surrounding blanks) to seconds.
int64_t parseMilliseconds(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string number = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  size_t used = 0;
  long long millis = 0;
  // Checked before std::stoll, which would itself accept leading digits followed by other text.
  // One sign may lead, but at least one digit must follow.
  const bool digitsOnly =
      !number.empty() &&
      number.find_first_not_of("0123456789", number[0] == '-' || number[0] == '+' ? 1 : 0) ==
          std::string::npos &&
      number.find_first_of("0123456789") != std::string::npos;
  if (digitsOnly) millis = std::stoll(number, &used);  // std::out_of_range beyond 64 bits
  if (!digitsOnly || used != number.size()) {
    throw std::invalid_argument("parseTime: neither a time text nor a number: '" + text + "'");
  }
  // Rounded towards the past, also for negative counts.
  return millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
}

// A zone name that can only name a file inside the zone database folder.
bool isZoneName(const std::string& zone) {
  if (zone.empty() || zone.front() == '/' || zone.size() > 255) return false;
  for (char c : zone) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' &&
        c != '+') {
      return false;
    }
  }
  return zone.find("..") == std::string::npos;
}

bool zoneExists(const std::string& zone) {
  struct stat st {};
  // The name is checked before it becomes part of a path. S_ISREG refuses folders, so "Europe"
  // alone is no zone.
  return isZoneName(zone) && ::stat((kZoneInfoDir + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string zoneFromLink(const std::string& link) {
  char target[PATH_MAX] = {};
  // readlink writes no terminating NUL, so the text is built from the returned length. An error or
  // a path that is not a link gives the empty text.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  const std::string path(target, static_cast<size_t>(n));
  const std::string marker = "zoneinfo/";
  // "/usr/share/zoneinfo/Europe/Berlin" yields "Europe/Berlin"; the last marker counts if there
  // are several.
  const size_t at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string zone = path.substr(at + marker.size());
  // Debian's "posix/" and "right/" trees hold the same zones under other names.
  for (const char* tree : {"posix/", "right/"}) {
    if (zone.rfind(tree, 0) == 0) zone.erase(0, std::char_traits<char>::length(tree));
  }
  return zone;
}

}  // namespace

std::string TimeUtils::timeToString(int64_t seconds) {
  const date::sys_seconds point{std::chrono::seconds{seconds}};
  std::string text = date::format("%FT%T%z", point);
  // %z writes "+0000" for a UTC time point; the colon goes in before the last two digits, so 0
  // becomes "1970-01-01T00:00:00+00:00".
  if (text.find('+') != std::string::npos && text.size() >= 2) text.insert(text.size() - 2, ":");
  return text;
}

std::string TimeUtils::getCurrentTime() { return timeToString(std::time(nullptr)); }

int64_t TimeUtils::parseTime(const std::string& text) {
  int64_t seconds = 0;
  // A text that fails here is read as milliseconds, so "1500" gives 1. What fits neither form ends
  // in an exception from parseMilliseconds.
  if (parseIsoTime(text, seconds)) return seconds;
  return parseMilliseconds(text);
}

int64_t TimeUtils::parseTimeInZone(const std::string& text, const std::string& zone) {
  const int64_t seconds = parseTime(text);
  // The zone only has to exist and does not shift the result. The text is parsed first, so a bad
  // text throws before a bad zone does.
  if (!zoneExists(zone)) throw std::runtime_error(zone + " not found in timezone database");
  return seconds;
}

std::string TimeUtils::getTimeZone() {
  std::string zone = SystemUtils::getEnv("TZ");
  // TZ may carry a leading ":" before the zone name. A value that names no zone file falls through
  // to the next source.
  if (!zone.empty() && zone.front() == ':') zone.erase(0, 1);
  if (zoneExists(zone)) return zone;
  zone = zoneFromLink("/etc/localtime");
  if (zoneExists(zone)) return zone;
  std::ifstream file("/etc/timezone");
  std::getline(file, zone);
  while (!zone.empty() && std::isspace(static_cast<unsigned char>(zone.back()))) zone.pop_back();
  if (zoneExists(zone)) return zone;
  throw std::runtime_error("current_zone(): cannot find the machine's time zone");
}

// Both arguments are changed: mktime normalises them and reads them as local time.
int TimeUtils::compareDates(std::tm& a, std::tm& b, bool timeOnly) {
  if (timeOnly) {
    // Gives both the same date, 1 February 2000 (months count from 0, years from 1900), so that
    // only the time of day can differ.
    for (std::tm* t : {&a, &b}) {
      t->tm_mday = 1;
      t->tm_mon = 1;
      t->tm_year = 100;
      t->tm_wday = 1;
      t->tm_yday = 1;
    }
  }
  const double difference = std::difftime(std::mktime(&a), std::mktime(&b));
  return difference > 0 ? 1 : difference == 0 ? 0 : -1;
}

int64_t TimeUtils::ntpTimeInternal(const std::string& host, const SntpOptions& options) {
  return SntpClient(options).queryOnce(host);
}

int64_t TimeUtils::ntpTime(const std::string& host, const SntpOptions& options) {
  return SntpClient(options).query(host);
}

int64_t TimeUtils::ntpTimeOffset(const std::string& host, const SntpOptions& options) {
  const int64_t serverTime = ntpTime(host, options);
  // -1 from ntpTime stands for no answer and becomes 0, which a caller cannot tell from an exact
  // clock. A positive result means the server is ahead: 1000 against a local 990 gives 10.
  return serverTime == -1 ? 0 : serverTime - static_cast<int64_t>(std::time(nullptr));
}

}  // namespace core
