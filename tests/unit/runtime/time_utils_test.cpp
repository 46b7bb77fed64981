/*
 * Checks the conversion between seconds since 1970 and ISO 8601 text, the handling of time zone
 * names and the comparison of dates. Many parse cases spell the same instant, kMay1st2024At10, in
 * different ways, so a wrong offset shows up as a difference in seconds. Failures are told apart
 * by exception type: unreadable text, a number out of range and an unknown zone each have their
 * own. The zone test changes TZ for the whole process and restores it afterwards.
 */
#include "runtime/time_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace core {
namespace {

constexpr int64_t kMay1st2024At10 = 1714557600;  // 2024-05-01T10:00:00Z

TEST(TimeUtils, TimeToString) {
  // Includes the leap day of 2000, a century year that has one, and a second before 1970.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},          {kMay1st2024At10, "2024-05-01T10:00:00+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},  {-1, "1969-12-31T23:59:59+00:00"},
      {4102444799, "2099-12-31T23:59:59+00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(TimeUtils::timeToString(seconds), text);
}

TEST(TimeUtils, CurrentTimeIsNowAndReadsBack) {
  const int64_t before = std::time(nullptr);
  const int64_t parsed = TimeUtils::parseTime(TimeUtils::getCurrentTime());
  EXPECT_GE(parsed, before);
  // The two seconds leave room for the clock to move on between the calls.
  EXPECT_LE(parsed, before + 2);
}

TEST(TimeUtils, ParseTimeTexts) {
  // Text with an offset is moved to UTC: 15:30 at +05:30 is 10:00. A bare whole number is
  // milliseconds and is rounded down, so -1500 gives -2, where plain integer division would give
  // -1.
  const std::pair<const char*, int64_t> cases[] = {
      {"2024-05-01T10:00:00+00:00", kMay1st2024At10},
      {"2024-05-01T10:00:00+0000", kMay1st2024At10},
      {"2024-05-01T12:00:00+0200", kMay1st2024At10},
      {"2024-05-01T10:00:00Z", kMay1st2024At10},
      {"2024-05-01T10:00:00z", kMay1st2024At10},
      {"2024-05-01T15:30:00+05:30", kMay1st2024At10},  // minutes of the offset count
      {"2024-05-01T04:30:00-05:30", kMay1st2024At10},
      {"2024-05-01T11:00:00+01", kMay1st2024At10},
      {"2024-05-01T10:00:00.999Z", kMay1st2024At10},  // fractions never round up
      {"2024-05-01T00:30:00+02:00", kMay1st2024At10 - 11 * 3600 - 1800},  // previous day UTC
      {"1970-01-01T00:00:00+00:00", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1714557600000", kMay1st2024At10},  // milliseconds
      {"1714557600999", kMay1st2024At10},
      {"-1500", -2},  // rounded towards the past
      {"-1000", -1},
      {"999", 0},
      {"0", 0},
      {" 42000 ", 42},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TimeUtils::parseTime(text), expected) << text;
  }
}

TEST(TimeUtils, ParseTimeRejectsWhatIsNeitherTimeNorNumber) {
  const char* invalid[] = {
      "",
      "abc",
      "2024-05-01",
      "2024-05-01T10:00:00",   // no offset: ambiguous
      "2024-13-01T10:00:00Z",  // month 13
      "2023-02-29T10:00:00Z",  // not a leap year
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:00+25:00",
      "2024-05-01T10:00:00+05:3",
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01 10:00:00Z",
      "12abc",
      "-",
      "1.5",
  };
  for (const char* text : invalid) {
    EXPECT_THROW(TimeUtils::parseTime(text), std::invalid_argument) << "'" << text << "'";
  }
  // Twenty digits exceed the largest 64-bit value, about 9.2e18: a proper number, but out of
  // range.
  EXPECT_THROW(TimeUtils::parseTime("99999999999999999999"), std::out_of_range);
}

TEST(TimeUtils, ParseTimeInZoneChecksTheZone) {
  EXPECT_EQ(TimeUtils::parseTimeInZone("2024-05-01T12:00:00+02:00", "Europe/Berlin"),
            kMay1st2024At10);
  EXPECT_EQ(TimeUtils::parseTimeInZone("2024-05-01T10:00:00Z", "UTC"), kMay1st2024At10);
  // Besides unknown and empty names, paths that lead out of the zone folder are refused, and so is
  // Europe, which names a group of zones and not one.
  for (const char* zone : {"Mars/Olympus_Mons", "", "../../etc/passwd", "/etc/passwd", "Europe"}) {
    EXPECT_THROW(TimeUtils::parseTimeInZone("2024-05-01T10:00:00Z", zone), std::runtime_error)
        << zone;
  }
  EXPECT_THROW(TimeUtils::parseTimeInZone("garbage", "UTC"), std::invalid_argument);
}

TEST(TimeUtils, TimeZoneNamesAZoneOfTheDatabase) {
  const std::string zone = TimeUtils::getTimeZone();
  EXPECT_FALSE(zone.empty());
  // "0" is a valid time, so only the zone could cause an exception.
  EXPECT_NO_THROW(TimeUtils::parseTimeInZone("0", zone)) << zone;

  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string savedValue = saved ? saved : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(TimeUtils::getTimeZone(), "Asia/Tokyo");
  ::setenv("TZ", ":America/New_York", 1);
  // The leading colon that TZ allows is not part of the name.
  EXPECT_EQ(TimeUtils::getTimeZone(), "America/New_York");
  if (saved) {
    ::setenv("TZ", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

// Takes calendar numbers as people write them; std::tm counts years from 1900 and months from 0.
// The -1 leaves daylight saving for the library to determine.
std::tm localTm(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return t;
}

TEST(TimeUtils, CompareDates) {
  struct Case {
    std::tm a;
    std::tm b;
    bool timeOnly;
    int expected;
  };
  // The first two rows use the same pair: by time alone 10:00 is after 9:00, but with dates May 1
  // is before May 3.
  const Case cases[] = {
      {localTm(2024, 5, 1, 10, 0), localTm(2024, 5, 3, 9, 0), true, 1},
      {localTm(2024, 5, 1, 10, 0), localTm(2024, 5, 3, 9, 0), false, -1},
      {localTm(2024, 5, 1, 10, 0), localTm(2023, 1, 9, 10, 0), true, 0},
      {localTm(2024, 5, 1, 10, 0), localTm(2024, 5, 1, 10, 0), false, 0},
      {localTm(2024, 5, 1, 8, 59), localTm(2024, 5, 1, 9, 0), true, -1},
  };
  for (const auto& c : cases) {
    // compareDates may change its arguments, so it gets copies and the table stays intact.
    std::tm a = c.a, b = c.b;
    EXPECT_EQ(TimeUtils::compareDates(a, b, c.timeOnly), c.expected)
        << c.a.tm_mday << " " << c.a.tm_hour << " vs " << c.b.tm_mday << " " << c.b.tm_hour;
    if (c.timeOnly) {
      // Year 100 is 2000 and month 1 is February, the date both sides get when only the time
      // counts.
      EXPECT_EQ(a.tm_year, 100);  // the caller's structures keep the common date
      EXPECT_EQ(b.tm_mon, 1);
    }
  }
}

}  // namespace
}  // namespace core
