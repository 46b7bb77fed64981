/*
 * These tests pin the reflected enumerations: the names and values in their tables, the lookups
 * from value to name and from name to value, and the text that streams and fmt produce. The
 * template helpers flatten one enumeration's tables into a string and a vector, so a single loop
 * can compare enumerations of different types. Order counts throughout, because index results are
 * positions in these tables. kEarlyName is filled before main runs and is checked later among the
 * ordinary to-string cases.
 */
#include "runtime/enums.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Names must be usable while other units are still being initialised: this runs during the
// static initialisation of this test program.
const char* const kEarlyName = core::LinkState(core::LinkState::A_DISCOVERY)._to_string();

// Reads the names by position from 0 to _size() - 1, so the result keeps the table's order and a
// moved enumerator shows up as a difference.
template <typename E>
std::vector<std::string> displayNames() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < E::_size(); ++i) names.emplace_back(E::_display_name(i));
  return names;
}

// The length comes from the value array itself and not from _size(), so an array that is longer or
// shorter than expected fails the comparison as well.
template <typename E>
std::vector<std::int32_t> values() {
  return std::vector<std::int32_t>(std::begin(E::_value_array), std::end(E::_value_array));
}

// A comma follows every name, the last one included, which is why the expected texts end with a
// comma: names A and B give "A,B,".
template <typename E>
std::string joined() {
  std::string text;
  for (const auto& name : displayNames<E>()) text += name + ",";
  return text;
}

// Counts from 0 to count - 1, so range(5) is 0,1,2,3,4. It suits the enumerations whose values
// have no gaps; a count of 0 gives an empty vector.
std::vector<std::int32_t> range(std::int32_t count) {
  std::vector<std::int32_t> v;
  for (std::int32_t i = 0; i < count; ++i) v.push_back(i);
  return v;
}

TEST(ReflectedEnums, NamesAndValuesOfEveryEnumeration) {
  struct Case {
    std::string enumeration;
    std::string names;
    std::vector<std::int32_t> values;
  };
  const Case cases[] = {
      {"ModuleType", joined<core::ModuleType>(), values<core::ModuleType>()},
      {"EventType", joined<core::EventType>(), values<core::EventType>()},
      {"LoginState", joined<core::LoginState>(), values<core::LoginState>()},
      {"PushType", joined<PushType>(), values<PushType>()},
      {"LinkState", joined<core::LinkState>(), values<core::LinkState>()},
      {"AntivirusType", joined<AntivirusType>(), values<AntivirusType>()},
      {"BlockReason", joined<core::BlockReason>(), values<core::BlockReason>()},
      {"RecurrenceType", joined<RecurrenceType>(), values<RecurrenceType>()},
      {"RecurrenceWeekDays", joined<RecurrenceWeekDays>(), values<RecurrenceWeekDays>()},
      {"IcmpUnreachableCode", joined<core::IcmpUnreachableCode>(),
       values<core::IcmpUnreachableCode>()},
  };
  // The rows must stand in the same order as in cases, since the loop pairs them by index and does
  // not compare the enumeration names. LinkState and IcmpUnreachableCode have gaps, so their
  // values are written out: 161 is 0xA1, 177 is 0xB1 and 192 is 0xC0.
  const Case expected[] = {
      {"ModuleType",
       "None,Logger,Push,Server,Tap,LinkManager,UI,Core,ConnectionHistory,Dns,VersionUpdater,",
       range(11)},
      {"EventType",
       "None,LinkDown,LinkUp,Discovery,LinkUpdate,LinkDisconnect,LinkFailed,Login,Logout,Blocked,"
       "Suspend,Resume,TurnTestResults,BlockedNotAlive,BlockedNoV2lan,BlockedRule,BlockedContext,"
       "BlockedRuleContext,",
       range(18)},
      {"LoginState", "LoggedOut,LoginProgress,LoggedIn,LogoutProgress,TokenExpired,", range(5)},
      {"PushType", "UNKNOWN,SIP,LINK_ERROR,devices,orgs,v2lans,dnsv2lans,users,", range(8)},
      {"LinkState",
       "INVALID,A_DISCOVERY,A_CREATE_LINK,A_SEND_REQ,B_CREATE_LINK,B_SEND_IFO,C_CONNECTING,"
       "C_CONNECTED,C_DISCONNECTED,",
       {0, 161, 162, 163, 177, 178, 192, 193, 194}},
      {"AntivirusType", "any,windefender,sophos,opswat,carbonblack,hysolate,cybereeason,",
       range(7)},
      {"BlockReason", "blocked,unavailable,nov2lan,byrule,bycontext,byrulecontext,", range(6)},
      {"RecurrenceType", "NONE,DAYS,WEEKS,MONTHS,YEARS,WEEKDAYS,", range(6)},
      {"RecurrenceWeekDays", "SUNDAY,MONDAY,TUESDAY,WEDNESDAY,THURSDAY,FRIDAY,SATURDAY,", range(7)},
      {"IcmpUnreachableCode",
       "DestinationHostUnreachable,DestinationPortUnreachable,SourceRouteFailed,"
       "DestinationHostUnknown,HostAdministrativelyProhibited,",
       {1, 3, 5, 7, 10}},
  };
  // Stops the test before the loop, which is bounded by cases but also indexes expected; a row
  // missing there would otherwise be read past the end.
  ASSERT_EQ(std::size(expected), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(expected[i].names, cases[i].names) << cases[i].enumeration;
    EXPECT_EQ(expected[i].values, cases[i].values) << cases[i].enumeration;
  }
}

// The raw table holds the declaration text, with the initialiser spelled as in the source (0xA1,
// not 161). An enumerator declared without a value, such as Logger, has its name alone.
TEST(ReflectedEnums, RawNamesKeepTheDeclaredValue) {
  EXPECT_STREQ("A_DISCOVERY = 0xA1", core::LinkState::_raw_names[1]);
  EXPECT_STREQ("DestinationPortUnreachable = 3", core::IcmpUnreachableCode::_raw_names[1]);
  EXPECT_STREQ("Logger", core::ModuleType::_raw_names[1]);
}

TEST(ReflectedEnums, ToStringOfValues) {
  struct Case {
    const char* what;
    const char* name;
    const char* expected;  // nullptr: no entry
  };
  // The casts build values that _from_integral would refuse with an exception. 0xA4 falls in the
  // gap between 0xA3 and 0xB1, and 11 is one past VersionUpdater, the last ModuleType; both must
  // give a null name.
  const Case cases[] = {
      {"LinkState 0xB2", core::LinkState::_from_integral(0xB2)._to_string(), "B_SEND_IFO"},
      {"LinkState 0xA4",
       core::LinkState(static_cast<core::LinkState::_enumerated>(0xA4))._to_string(), nullptr},
      {"ModuleType Core", core::ModuleType(core::ModuleType::Core)._to_string(), "Core"},
      {"ModuleType 11",
       core::ModuleType(static_cast<core::ModuleType::_enumerated>(11))._to_string(), nullptr},
      {"LoginState LoggedIn", core::LoginState(core::LoginState::LoggedIn)._to_string(),
       "LoggedIn"},
      {"EventType last", core::EventType(core::EventType::BlockedRuleContext)._to_string(),
       "BlockedRuleContext"},
      {"Icmp 10", core::IcmpUnreachableCode::_from_integral(10)._to_string(),
       "HostAdministrativelyProhibited"},
      {"early static init", kEarlyName, "A_DISCOVERY"},
  };
  for (const auto& c : cases) {
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, c.name) << c.what;
    } else {
      // A missing name ends the whole test here, so the cases after it are not checked in that
      // run.
      ASSERT_NE(nullptr, c.name) << c.what;
      EXPECT_STREQ(c.expected, c.name) << c.what;
    }
  }
  // A name is one stable pointer; asking again neither moves nor cuts it.
  const char* first = core::LinkState(core::LinkState::C_CONNECTED)._to_string();
  // EXPECT_EQ on two char pointers compares the addresses, so equal text in another buffer would
  // fail; the EXPECT_STREQ below then checks the text.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first, core::LinkState(core::LinkState::C_CONNECTED)._to_string());
  }
  EXPECT_STREQ("C_CONNECTED", first);
}

// The search reports a miss through the first member of the pair instead of an exception; the
// second member is the position in the table, not the enumerator's value. A_DISCOVERY is therefore
// found at 1, although its value is 161.
TEST(ReflectedEnums, NameSearchWithoutThrowing) {
  struct Case {
    const char* what;
    core::EnumIndex found;
    core::EnumIndex expected;
  };
  // The whole name has to match, in the same case. "byrule" is also the start of "byrulecontext",
  // so the first two rows show that neither is taken for the other, and "byrul" shows that a mere
  // prefix is refused.
  const Case cases[] = {
      {"byrule", core::BlockReason::_from_string_index("byrule"), {true, 3}},
      {"byrulecontext", core::BlockReason::_from_string_index("byrulecontext"), {true, 5}},
      {"prefix of a name", core::BlockReason::_from_string_index("byrul"), {false, 0}},
      {"name with declared value", core::LinkState::_from_string_index("A_DISCOVERY"), {true, 1}},
      {"whole declaration", core::LinkState::_from_string_index("A_DISCOVERY = 0xA1"), {false, 0}},
      {"trailing blank", core::LinkState::_from_string_index("A_DISCOVERY "), {false, 0}},
      {"lower case", core::LinkState::_from_string_index("a_discovery"), {false, 0}},
      {"empty text", core::BlockReason::_from_string_index(""), {false, 0}},
      {"null text",
       core::BlockReason::_from_string_index(static_cast<const char*>(nullptr)),
       {false, 0}},
      {"std::string", AntivirusType::_from_string_index(std::string("cybereeason")), {true, 6}},
      {"unknown product", AntivirusType::_from_string_index("defender"), {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected.first, c.found.first) << c.what;
    // The index is compared only for a hit; the 0 in the rows for misses is a filler and promises
    // nothing about what a failed search returns there.
    if (c.expected.first) {
      EXPECT_EQ(c.expected.second, c.found.second) << c.what;
    }
  }
  // The search by value gives a position too: 0xB2 is 178, the sixth LinkState entry, so its index
  // is 5.
  EXPECT_EQ(core::EnumIndex(true, 5), core::LinkState::valueIndex(0xB2));
  EXPECT_FALSE(core::LinkState::valueIndex(0xA4).first);
}

TEST(ReflectedEnums, ThrowingLookups) {
  // "devices" is the fourth PushType name, and as these values count up from 0 its value is 3.
  EXPECT_EQ(3, PushType::_from_string("devices")._to_integral());
  EXPECT_EQ(RecurrenceType::WEEKDAYS, RecurrenceType::_from_string("WEEKDAYS"));
  EXPECT_EQ(RecurrenceWeekDays::SUNDAY, RecurrenceWeekDays::_from_integral(0));
  EXPECT_EQ(RecurrenceWeekDays::FRIDAY, RecurrenceWeekDays::_from_string("FRIDAY"));

  // The call is kept as a function pointer, so it runs inside the try block of the loop. Run while
  // the table is being built, the first exception would end the test before any case was checked.
  // The lambdas must capture nothing to convert to this pointer type.
  struct Case {
    const char* what;
    void (*call)();
    const char* message;
  };
  const Case cases[] = {
      {"PushType other case", [] { PushType::_from_string("Devices"); },
       "PushType::_from_string: invalid argument"},
      {"RecurrenceType unknown", [] { RecurrenceType::_from_string("HOURS"); },
       "RecurrenceType::_from_string: invalid argument"},
      {"RecurrenceWeekDays unknown", [] { RecurrenceWeekDays::_from_string("monday"); },
       "RecurrenceWeekDays::_from_string: invalid argument"},
      {"RecurrenceWeekDays 7", [] { RecurrenceWeekDays::_from_integral(7); },
       "RecurrenceWeekDays::_from_integral: invalid argument"},
      {"RecurrenceWeekDays -1", [] { RecurrenceWeekDays::_from_integral(-1); },
       "RecurrenceWeekDays::_from_integral: invalid argument"},
      {"empty text", [] { PushType::_from_string(""); },
       "PushType::_from_string: invalid argument"},
  };
  for (const auto& c : cases) {
    // The exception has to be a std::runtime_error, or derived from it, with exactly this text,
    // which names the enumeration and the lookup. Other exception types are not caught here.
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.message, e.what()) << c.what;
    }
  }
}

TEST(ReflectedEnums, StreamAndFormatWriteTheName) {
  std::ostringstream out;
  // Covers a wrapped value, a bare enumerator and a value without an entry. The last has no name,
  // so its number 42 is written instead.
  out << core::ModuleType(core::ModuleType::LinkManager) << " " << core::ModuleType::Dns << " "
      << core::ModuleType(static_cast<core::ModuleType::_enumerated>(42));
  EXPECT_EQ("LinkManager Dns 42", out.str());
  EXPECT_EQ("Core/LoggedIn", fmt::format("{}/{}", core::ModuleType(core::ModuleType::Core),
                                         core::LoginState(core::LoginState::LoggedIn)));
}

TEST(ReflectedEnums, LookupsAreCompileTimeTables) {
  // These checks run in the compiler, so a wrong entry or a lookup that stops being constexpr
  // breaks the build. 0xC1 is 193, the eighth LinkState entry, hence index 7; "bycontext" is the
  // fifth BlockReason name, hence index 4.
  static_assert(core::LinkState::valueIndex(0xC1).second == 7);
  static_assert(core::BlockReason::_from_string_index("bycontext").second == 4);
  static_assert(core::ModuleType(core::ModuleType::VersionUpdater)._to_integral() == 10);
  // A constexpr pointer can only refer to static storage, so this line compiles only while the
  // name is not built in a temporary buffer.
  constexpr const char* name = core::ModuleType(core::ModuleType::UI)._to_string();
  EXPECT_STREQ("UI", name);
}

}  // namespace
