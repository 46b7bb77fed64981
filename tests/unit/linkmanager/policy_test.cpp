// Policy evaluation: schedules on the system time-zone database, the posture test, the service
// test and the policy's JSON form.
#include "linkmanager/policy.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json_utils.h"
#include "support/json_text.h"
#include "support/runtime/test_modules.h"

namespace {

using policy::Context;
using policy::Policy;
using policy::PostureFacts;

Json::Value parsePolicyJson(const std::string& text) { return testsupport::parseJson(text); }

// The round-trip tests compare whole texts, so both the member order and the absence of spaces in
// this one-line form count.
std::string policyText(const Json::Value& value) { return testsupport::oneLineJson(value); }

// Seconds since 1970 of a wall-clock time in a zone.
std::int64_t at(const std::string& zone, const std::string& local) {
  // The text is read as a wall-clock time without any zone, and only make_zoned gives it one. For
  // example, 2024-03-05 23:30:00 in Europe/Berlin is 22:30 UTC, which makes 1709677800. A zone the
  // database lacks makes make_zoned throw, so the callers pass a valid zone here even when they
  // test a bad one. A local time that a clock change skips or repeats throws as well.
  std::istringstream in(local);
  date::local_seconds point;
  in >> date::parse("%F %T", point);
  // This check does not stop the function: after an unreadable text the conversion still goes on,
  // and the failure shows the text that caused it.
  EXPECT_FALSE(in.fail()) << local;
  const auto zoned = date::make_zoned(zone, point);
  return zoned.get_sys_time().time_since_epoch().count();
}

// One element of "times"; recurrence given as JSON text (empty: none).
std::string timesEntry(const std::string& start, const std::string& end, const std::string& zone,
                       const std::string& recurrence) {
  // The entry is put together as plain text with nothing escaped, so start, end and zone must not
  // contain quotes or backslashes. Both ends get the same zone. The texts are not checked here,
  // which lets the tests pass in an unknown zone or a start such as "yesterday".
  std::string entry = R"({"start":{"dateTime":")" + start + R"(","tz":")" + zone +
                      R"("},"end":{"dateTime":")" + end + R"(","tz":")" + zone + R"("})";
  // The recurrence goes in unquoted because it is already a JSON object. An empty text leaves the
  // member out altogether, which is not the same as a recurrence of type NONE.
  if (!recurrence.empty()) entry += R"(,"recurrence":)" + recurrence;
  return entry + "}";
}

Policy policyWithTimes(const std::vector<std::string>& entries) {
  std::string times;
  // A comma goes before each entry but the first, so that no trailing comma breaks the JSON.
  // Without entries the text holds an empty list.
  for (const auto& entry : entries) times += (times.empty() ? "" : ",") + entry;
  // Reading happens here, so an unknown recurrence type or week day throws out of this helper,
  // while a bad zone or time only shows once the policy is evaluated.
  return Policy::fromJson(parsePolicyJson(R"({"sourceContext":{"times":[)" + times + "]}}"));
}

struct ScheduleCase {
  const char* name;
  const char* zone;
  const char* start;  // "%FT%T%z" or milliseconds
  const char* end;
  const char* recurrence;  // JSON text or ""
  // Converted with at() in the row's own zone, so a row in July is meant in summer time without
  // naming an offset.
  const char* now;         // wall-clock time in the zone
  bool admitted;
};

// The daily cycle gives no end, so the rows for March and July 2024 still find a window although
// the first one is on 1 January.
constexpr const char* kDays = R"({"cycle":{"period":1,"type":"DAYS"}})";
constexpr const char* kWorkDays =
    R"({"cycle":{"period":1,"type":"WEEKDAYS","weekDays":["MONDAY","TUESDAY","WEDNESDAY","THURSDAY","FRIDAY"]}})";
// The rows that use this start on 1 January and still admit on the 15th, 14 days later, but not on
// the 16th. A count of 2 therefore does not mean two daily windows, which would end on 2 January.
constexpr const char* kDaysTwice = R"({"cycle":{"period":1,"type":"DAYS"},"end":{"count":2}})";
// The end is midnight at the start of 1 February in Berlin, so the window of 31 January is the
// last one to admit and 10:00 on 1 February is refused.
constexpr const char* kDaysUntilFeb =
    R"({"cycle":{"period":1,"type":"DAYS"},"end":{"date":"2024-02-01T00:00:00+01:00"}})";
// The rows for weeks, months and years ask at noon exactly one week, month or year after the first
// window. A recurrence that was followed would admit there, so the refusal comes from the type and
// not from a badly chosen moment.
constexpr const char* kWeeks = R"({"cycle":{"period":1,"type":"WEEKS"}})";
constexpr const char* kMonths = R"({"cycle":{"period":1,"type":"MONTHS"}})";
constexpr const char* kYears = R"({"cycle":{"period":1,"type":"YEARS"}})";
// The end makes the difference here: a schedule without any recurrence admits its window every
// day, while this one refuses even at noon on the day after its start. A NONE cycle without an end
// loses its recurrence on reading, as DropsWhatCarriesNoMeaning shows.
constexpr const char* kNoneWithCount = R"({"cycle":{"period":0,"type":"NONE"},"end":{"count":3}})";

// Berlin windows: 22:00 to 06:00 (over midnight) and 09:00 to 17:00, both first on Monday
// 2024-01-01 in winter time (+01:00).
constexpr const char* kNightStart = "2024-01-01T22:00:00+01:00";
// The end lies on the day after the start, so 00:10 on 6 March belongs to the window that opened
// at 22:00 on 5 March. Comparing only the times of one calendar day would miss it.
constexpr const char* kNightEnd = "2024-01-02T06:00:00+01:00";
constexpr const char* kDayStart = "2024-01-01T09:00:00+01:00";
constexpr const char* kDayEnd = "2024-01-01T17:00:00+01:00";

// Both edges count as inside: 09:00:00 and 06:00:00 are admitted, 06:00:01 and 17:00:01 are not.
// The summer rows tell a wall-clock window from one fixed at +01:00: 09:30 in July is 07:30 UTC,
// before the winter start at 08:00 UTC, and 17:30 is 15:30 UTC, before the winter end at 16:00
// UTC. A fixed offset would get both wrong.
const ScheduleCase kScheduleCases[] = {
    {"NightAdmitsBeforeMidnight", "Europe/Berlin", kNightStart, kNightEnd, kDays,
     "2024-03-05 23:30:00", true},
    {"NightAdmitsAfterMidnight", "Europe/Berlin", kNightStart, kNightEnd, kDays,
     "2024-03-06 00:10:00", true},
    {"NightAdmitsLastSecondBeforeEnd", "Europe/Berlin", kNightStart, kNightEnd, kDays,
     "2024-03-06 05:59:59", true},
    {"NightAdmitsEndSecond", "Europe/Berlin", kNightStart, kNightEnd, kDays, "2024-03-06 06:00:00",
     true},
    {"NightRefusesBeforeStart", "Europe/Berlin", kNightStart, kNightEnd, kDays,
     "2024-03-05 21:59:00", false},
    {"NightRefusesAfterEnd", "Europe/Berlin", kNightStart, kNightEnd, kDays, "2024-03-06 06:00:01",
     false},
    {"WorkDaysRefuseSaturday", "Europe/Berlin", kDayStart, kDayEnd, kWorkDays,
     "2024-03-09 10:00:00", false},
    {"WorkDaysRefuseSunday", "Europe/Berlin", kDayStart, kDayEnd, kWorkDays, "2024-03-10 10:00:00",
     false},
    {"WorkDaysAdmitFriday", "Europe/Berlin", kDayStart, kDayEnd, kWorkDays, "2024-03-08 10:00:00",
     true},
    {"WorkDaysAdmitMondayStartSecond", "Europe/Berlin", kDayStart, kDayEnd, kWorkDays,
     "2024-03-04 09:00:00", true},
    {"WorkDaysRefuseMondayAfterEnd", "Europe/Berlin", kDayStart, kDayEnd, kWorkDays,
     "2024-03-04 17:00:01", false},
    // Summer time (+02:00): the window stays 09:00 to 17:00 on the wall clock.
    {"SummerTimeKeepsWallClockStart", "Europe/Berlin", kDayStart, kDayEnd, kDays,
     "2024-07-08 09:30:00", true},
    {"SummerTimeRefusesBeforeWallClockStart", "Europe/Berlin", kDayStart, kDayEnd, kDays,
     "2024-07-08 08:30:00", false},
    {"SummerTimeRefusesAfterWallClockEnd", "Europe/Berlin", kDayStart, kDayEnd, kDays,
     "2024-07-08 17:30:00", false},
    // A zone without daylight saving and a half-hour offset.
    {"HalfHourZoneAdmitsStart", "Asia/Kolkata", "2024-01-01T09:00:00+05:30",
     "2024-01-01T17:00:00+05:30", kDays, "2024-07-08 09:00:00", true},
    {"HalfHourZoneRefusesMinuteBefore", "Asia/Kolkata", "2024-01-01T09:00:00+05:30",
     "2024-01-01T17:00:00+05:30", kDays, "2024-07-08 08:59:00", false},
    {"NoRecurrenceAdmitsWindowEveryDay", "Europe/Berlin", kDayStart, kDayEnd, "",
     "2025-06-15 12:00:00", true},
    {"NoRecurrenceRefusesOutsideWindow", "Europe/Berlin", kDayStart, kDayEnd, "",
     "2025-06-15 18:00:00", false},
    {"NoneWithCountNeverAdmits", "Europe/Berlin", kDayStart, kDayEnd, kNoneWithCount,
     "2024-01-02 12:00:00", false},
    {"WeeksNeverAdmit", "Europe/Berlin", kDayStart, kDayEnd, kWeeks, "2024-01-08 12:00:00", false},
    {"MonthsNeverAdmit", "Europe/Berlin", kDayStart, kDayEnd, kMonths, "2024-02-01 12:00:00",
     false},
    {"YearsNeverAdmit", "Europe/Berlin", kDayStart, kDayEnd, kYears, "2025-01-01 12:00:00", false},
    {"CountTwoAdmitsDayFourteen", "Europe/Berlin", kDayStart, kDayEnd, kDaysTwice,
     "2024-01-15 10:00:00", true},
    {"CountTwoRefusesDayFifteen", "Europe/Berlin", kDayStart, kDayEnd, kDaysTwice,
     "2024-01-16 10:00:00", false},
    {"EndDateAdmitsBefore", "Europe/Berlin", kDayStart, kDayEnd, kDaysUntilFeb,
     "2024-01-31 10:00:00", true},
    {"EndDateRefusesAfter", "Europe/Berlin", kDayStart, kDayEnd, kDaysUntilFeb,
     "2024-02-01 10:00:00", false},
    // Times given as milliseconds since 1970: 2024-01-01 08:00 and 16:00 UTC.
    {"MillisecondTimes", "UTC", "1704096000000", "1704124800000", kDays, "2024-05-01 15:59:59",
     true},
};

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, AdmitsOnlyInsideItsWindow) {
  const ScheduleCase& c = GetParam();
  const Policy policy = policyWithTimes({timesEntry(c.start, c.end, c.zone, c.recurrence)});
  // This has to hold before allow() means anything: if the entry had been dropped on reading, the
  // policy would have no schedule and allow every moment, and the admitting rows would pass for
  // the wrong reason.
  ASSERT_EQ(policy.sourceContext.times.size(), 1u);
  EXPECT_EQ(policy.allow(at(c.zone, c.now)), c.admitted) << c.now << " in " << c.zone;
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No schedule means no restriction on time, both for a policy built by default and for one read
// from an empty list.
TEST(PolicySchedule, WithoutSchedulesEveryMomentIsAllowed) {
  EXPECT_TRUE(Policy().allow(0));
  EXPECT_TRUE(
      Policy::fromJson(parsePolicyJson(R"({"sourceContext":{"times":[]}})")).allow(1700000000));
}

// Schedules are alternatives: one that admits is enough. 23:30 lies outside 09:00 to 17:00 and
// inside 22:00 to 06:00, and the policy with the day window alone proves that the second schedule
// made the difference.
TEST(PolicySchedule, SecondScheduleAdmitsWhenFirstDoesNot) {
  const std::int64_t evening = at("Europe/Berlin", "2024-03-05 23:30:00");
  const Policy onlyDay = policyWithTimes({timesEntry(kDayStart, kDayEnd, "Europe/Berlin", kDays)});
  const Policy dayAndNight =
      policyWithTimes({timesEntry(kDayStart, kDayEnd, "Europe/Berlin", kDays),
                       timesEntry(kNightStart, kNightEnd, "Europe/Berlin", kDays)});
  EXPECT_FALSE(onlyDay.allow(evening));
  EXPECT_TRUE(dayAndNight.allow(evening));
}

TEST(PolicySchedule, EntriesWithoutStartOrEndAreSkipped) {
  const Policy policy = Policy::fromJson(parsePolicyJson(
      R"({"sourceContext":{"times":[{"start":{"dateTime":"","tz":"UTC"},"end":{"dateTime":"2024-01-01T10:00:00Z","tz":"UTC"}},)"
      R"({"end":{"dateTime":"2024-01-01T10:00:00Z","tz":"UTC"}}]}})"));
  // An empty start and a missing one are both dropped on reading. The policy is then left without
  // schedules and allows every moment, unlike one whose start is present but unreadable, which is
  // kept and refuses.
  EXPECT_TRUE(policy.sourceContext.times.empty());
  EXPECT_TRUE(policy.allow(0));
}

struct BadZoneCase {
  const char* name;
  const char* zone;
};

class BadZoneTest : public ::testing::TestWithParam<BadZoneCase> {};

// An unknown or empty zone refuses its schedule with a logged reason and never throws out of
// the test; the context's own test reports it as an exception.
TEST_P(BadZoneTest, RefusesWithLoggedReason) {
  orvane::test::LogCapture log;
  const Policy policy = policyWithTimes({timesEntry(kDayStart, kDayEnd, GetParam().zone, kDays)});
  // Noon in Berlin is 11:00 UTC, inside the window of 08:00 to 16:00 UTC, so the refusal can only
  // come from the zone. It is computed in a valid zone because at() would itself throw for the bad
  // one.
  const std::int64_t noon = at("Europe/Berlin", "2024-03-05 12:00:00");
  // Starts as true so that an exception, which would skip the assignment, cannot look like a
  // refusal.
  bool allowed = true;
  EXPECT_NO_THROW(allowed = policy.allow(noon));
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(log.contains("Policy allow exception")) << "no log line for zone " << GetParam().zone;
  // The context throws, and the policy's allow() turns that into a refusal and a log line. Code
  // that calls allowsAt directly has to handle the exception itself.
  EXPECT_THROW(policy.sourceContext.allowsAt(noon), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Table, BadZoneTest,
                         ::testing::Values(BadZoneCase{"Unknown", "Mars/Olympus_Mons"},
                                           BadZoneCase{"Empty", ""},
                                           BadZoneCase{"PathLike", "../../etc/passwd"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicySchedule, UnreadableTimeRefusesWithLoggedReason) {
  orvane::test::LogCapture log;
  // The text is not empty, so the entry survives reading and fails only when it is evaluated.
  const Policy policy = policyWithTimes({timesEntry("yesterday", kDayEnd, "UTC", kDays)});
  EXPECT_FALSE(policy.allow(at("UTC", "2024-03-05 12:00:00")));
  EXPECT_TRUE(log.contains("Policy allow exception"));
}

// Every link is checked on every tick: a policy that cannot be evaluated says so once, and
// again only once it has changed.
TEST(PolicySchedule, FailureIsLoggedOncePerPolicy) {
  orvane::test::LogCapture log;
  const std::int64_t noon = at("UTC", "2024-03-05 12:00:00");
  const Policy policy = policyWithTimes({timesEntry(kDayStart, kDayEnd, "Nowhere/Once", kDays)});
  for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(policy.allow(noon));
  // The copy is made after the first failure was logged and must not log again: five ticks and
  // this one evaluation give a single line.
  const Policy copy = policy;  // another link of the same network
  EXPECT_FALSE(copy.allow(noon));
  EXPECT_EQ(log.count("Policy allow exception"), 1u);
  // Only the end differs, 18:00 instead of 17:00, and the zone is the same bad one. The second log
  // line therefore shows that the whole policy counts as changed, not just the zone that failed.
  const Policy changed =
      policyWithTimes({timesEntry(kDayStart, "2024-01-01T18:00:00+01:00", "Nowhere/Once", kDays)});
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(changed.allow(noon));
  EXPECT_EQ(log.count("Policy allow exception"), 2u);
}

TEST(PolicySchedule, BrokenScheduleDoesNotHideAnAdmittingOne) {
  // The broken schedule stands first on purpose: its failure must count as not admitting and let
  // the evaluation go on to the next one, instead of ending it with a refusal.
  const Policy policy = policyWithTimes({timesEntry(kDayStart, kDayEnd, "Nowhere/Unknown", kDays),
                                         timesEntry(kDayStart, kDayEnd, "Europe/Berlin", kDays)});
  EXPECT_TRUE(policy.allow(at("Europe/Berlin", "2024-03-05 12:00:00")));
}

struct BadNameCase {
  const char* name;
  const char* recurrence;
  const char* message;
};

class BadNameTest : public ::testing::TestWithParam<BadNameCase> {};

// Unlike a bad zone, an unknown name fails while the JSON is read, so no policy comes into being.
// The message is compared as a whole, which makes its wording part of what callers can rely on.
TEST_P(BadNameTest, ReadingFailsWithTheTableName) {
  try {
    policyWithTimes({timesEntry(kDayStart, kDayEnd, "UTC", GetParam().recurrence)});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// Names are matched with their case: "Monday" is refused although "MONDAY" is a valid week day.
INSTANTIATE_TEST_SUITE_P(
    Table, BadNameTest,
    ::testing::Values(BadNameCase{"WeekDay",
                                  R"({"cycle":{"type":"WEEKDAYS","weekDays":["Monday"]}})",
                                  "RecurrenceWeekDays::_from_string: invalid argument"},
                      BadNameCase{"Type", R"({"cycle":{"type":"HOURLY"}})",
                                  "RecurrenceType::_from_string: invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- posture -----------------------------------------------------------------------------

struct PostureCase {
  const char* name;
  const char* context;
  PostureFacts facts;
  bool matches;
};

PostureFacts facts(bool password, std::int32_t lockTime, std::vector<AntivirusType> av,
                   bool encrypted) {
  // The values are given by position, so their order must follow the members of PostureFacts. The
  // two flags could be swapped without a compile error.
  return PostureFacts{password, lockTime, std::move(av), encrypted};
}

// The time is an upper limit that is itself allowed: 300 and 600 seconds pass, 900 fails. Having
// no lock time fails too, even with a password.
constexpr const char* kLock600 = R"({"screenSaver":{"hasPassword":true,"lockTimeoutSec":600}})";
constexpr const char* kAnyAv = R"({"antivirus":{"antivirusId":"any"}})";

// Each failing row misses just one required fact, so it fails for the reason in its name. Facts
// the context does not ask for play no part: the row with encryption passes without a password or
// antivirus product. A lock limit counts only when a password is required.
const PostureCase kPostureCases[] = {
    {"PasswordAndShortLockPass", kLock600, facts(true, 300, {}, false), true},
    {"LockAtLimitPasses", kLock600, facts(true, 600, {}, false), true},
    {"LongLockFails", kLock600, facts(true, 900, {}, false), false},
    {"NoSecureScreenSaverFails", kLock600, facts(true, policy::kNoLockTime, {}, false), false},
    {"NoPasswordFails", kLock600, facts(false, 300, {}, false), false},
    {"LockTimeIgnoredWithoutPassword",
     R"({"screenSaver":{"hasPassword":false,"lockTimeoutSec":60}})",
     facts(false, policy::kNoLockTime, {}, false), true},
    {"EncryptionRequiredFails", R"({"diskEncryption":{"diskEncrypted":true}})",
     facts(true, 0, {}, false), false},
    {"EncryptionRequiredPasses", R"({"diskEncryption":{"diskEncrypted":true}})",
     facts(false, 0, {}, true), true},
    {"AnyAntivirusWithoutProductFails", kAnyAv, facts(false, 0, {}, false), false},
    {"AnyAntivirusWithProductPasses", kAnyAv, facts(false, 0, {AntivirusType::sophos}, false),
     true},
    {"NamedAntivirusPresentPasses", R"({"antivirus":{"antivirusId":"carbonblack"}})",
     facts(false, 0, {AntivirusType::sophos, AntivirusType::carbonblack}, false), true},
    {"NamedAntivirusMissingFails", R"({"antivirus":{"antivirusId":"carbonblack"}})",
     facts(false, 0, {AntivirusType::sophos}, false), false},
    {"UnknownAntivirusAddsNoRequirement", R"({"antivirus":{"antivirusId":"clamav"}})",
     facts(false, 0, {}, false), true},
    {"EmptyContextPasses", "null", facts(false, policy::kNoLockTime, {}, false), true},
};

class PostureTest : public ::testing::TestWithParam<PostureCase> {};

TEST_P(PostureTest, MatchesTheSourceContext) {
  const PostureCase& c = GetParam();
  // The JSON null of the last row gives a context without requirements, which matches even a
  // device that has none of the facts.
  const Context context = Context::fromJson(parsePolicyJson(c.context));
  EXPECT_EQ(context.matchesPosture(c.facts), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Table, PostureTest, ::testing::ValuesIn(kPostureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- services ----------------------------------------------------------------------------

TEST(PolicyServices, RulesAdmitTheirTransportAndPortRange) {
  const Policy web = Policy::fromJson(parsePolicyJson(
      R"({"rules":[{"customNetworkServices":[{"transportId":6,"portFrom":80,"portTo":80}]}]})"));
  // This rule has no custom service, and the table expects transport 17 on port 9 to be admitted:
  // predefined names alone do not narrow what passes.
  const Policy predefinedOnly =
      Policy::fromJson(parsePolicyJson(R"({"rules":[{"predefinedNetworkServices":["HTTP"]}]})"));
  const Policy twoRules = Policy::fromJson(parsePolicyJson(
      R"({"rules":[{"customNetworkServices":[{"transportId":6,"portFrom":80,"portTo":80}]},)"
      R"({"customNetworkServices":[{"transportId":17,"portFrom":5000,"portTo":5100}]}]})"));
  struct Case {
    // A reference, so the rows copy no policy. The temporary Policy() in one row lives as long as
    // the array because brace initialisation of an aggregate binds it directly to this member.
    // Giving Case a constructor would end that and leave the reference dangling.
    const Policy& policy;
    std::int32_t transport;
    std::int32_t port;
    bool admitted;
  } cases[] = {
      {web, 6, 80, true},          {web, 6, 81, false},
      {web, 17, 80, false},        {predefinedOnly, 17, 9, true},
      {Policy(), 1, 0, true},      {twoRules, 17, 5100, true},
      {twoRules, 17, 4999, false}, {twoRules, 6, 80, true},
  };
  // The port range includes its upper end, 5100, and excludes 4999, just below its start. The
  // right port with the wrong transport is refused, and with two rules it is enough that either
  // admits.
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.allowsService(c.transport, c.port), c.admitted)
        << "transport " << c.transport << " port " << c.port;
  }
}

// --- JSON --------------------------------------------------------------------------------

TEST(PolicyJson, WritesBackWhatItRead) {
  // The text must already be in the form the writer produces: members in alphabetical order, week
  // days in table order starting with Sunday, and no spaces. A new member has to be added at its
  // sorted place or the comparison fails. The empty second rule must survive as well.
  const std::string written =
      R"({"rules":[{"customNetworkServices":[{"portFrom":80,"portTo":443,"predefined":"HTTP","transportId":6},)"
      R"({"portFrom":0,"portTo":0,"transportId":1}],"predefinedNetworkServices":["SSH"]},{}],)"
      R"("sourceContext":{"antivirus":{"antivirusId":"sophos"},"diskEncryption":{"diskEncrypted":true},)"
      R"("locations":[{"isoCountryCode":"DE"}],"screenSaver":{"hasPassword":true,"lockTimeoutSec":600},)"
      R"("times":[{"end":{"dateTime":"2024-01-01T17:00:00+01:00","tz":"Europe/Berlin"},)"
      R"("recurrence":{"cycle":{"period":1,"type":"WEEKDAYS","weekDays":["SUNDAY","MONDAY","SATURDAY"]},)"
      R"("end":{"count":4,"date":"2024-06-01T00:00:00+02:00"}},)"
      R"("start":{"dateTime":"2024-01-01T09:00:00+01:00","tz":"Europe/Berlin"}}]},)"
      R"("targetContext":null})";
  EXPECT_EQ(policyText(Policy::fromJson(parsePolicyJson(written)).toJson()), written);
}

TEST(PolicyJson, DropsWhatCarriesNoMeaning) {
  // Week days given out of order come back in table order; a NONE schedule without end loses
  // its recurrence; an empty context is null; a context with only disk encryption keeps it.
  const Policy policy = Policy::fromJson(parsePolicyJson(
      R"({"sourceContext":{"times":[)"
      R"({"start":{"dateTime":"a1","tz":"UTC"},"end":{"dateTime":"a2","tz":"UTC"},)"
      R"("recurrence":{"cycle":{"period":3,"type":"NONE","weekDays":["MONDAY"]}}},)"
      R"({"start":{"dateTime":"b1","tz":"UTC"},"end":{"dateTime":"b2","tz":"UTC"},)"
      R"("recurrence":{"cycle":{"period":1,"type":"WEEKDAYS","weekDays":["FRIDAY","MONDAY"]},"end":null}}]},)"
      R"("targetContext":{"diskEncryption":{"diskEncrypted":false}}})"));
  // Lists that were not given come back as empty lists, and an "end" of null comes back as an
  // empty object. Times such as "a1" pass through unchanged because reading does not interpret
  // them.
  EXPECT_EQ(
      policyText(policy.toJson()),
      R"({"sourceContext":{"locations":[],"times":[)"
      R"({"end":{"dateTime":"a2","tz":"UTC"},"start":{"dateTime":"a1","tz":"UTC"}},)"
      R"({"end":{"dateTime":"b2","tz":"UTC"},"recurrence":{"cycle":{"period":1,"type":"WEEKDAYS",)"
      R"("weekDays":["MONDAY","FRIDAY"]},"end":{}},"start":{"dateTime":"b1","tz":"UTC"}}]},)"
      R"("targetContext":{"diskEncryption":{"diskEncrypted":false},"locations":[],"times":[]}})");
  // Without rules the member is left out, whereas contexts without content are written as null.
  EXPECT_EQ(policyText(Policy().toJson()), R"({"sourceContext":null,"targetContext":null})");
}

TEST(PolicyJson, SwapAndClear) {
  // The two contexts differ and the single empty rule is kept on reading, so both the swap and the
  // clearing have something to change.
  Policy policy = Policy::fromJson(parsePolicyJson(
      R"({"rules":[{}],"sourceContext":{"diskEncryption":{"diskEncrypted":true}},"targetContext":null})"));
  policy.swapContexts();
  EXPECT_FALSE(policy.sourceContext.requirementsPresent);
  EXPECT_TRUE(policy.targetContext.diskEncryptionRequired);
  policy.clearRules();
  EXPECT_TRUE(policy.rules.empty());
}

TEST(PolicyJson, WrongTypesThrow) {
  // Any exception will do here, in contrast to unknown names, whose type and message are fixed by
  // the test above. What matters is that a text in place of a number or a flag is not silently
  // converted.
  EXPECT_ANY_THROW(Policy::fromJson(
      parsePolicyJson(R"({"rules":[{"customNetworkServices":[{"transportId":"tcp"}]}]})")));
  EXPECT_ANY_THROW(Policy::fromJson(
      parsePolicyJson(R"({"sourceContext":{"screenSaver":{"hasPassword":"yes"}}})")));
}

}  // namespace
