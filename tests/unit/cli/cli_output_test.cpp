// The pieces every orvane-cli command prints with: table cells, the time texts in local time,
// network names and the forgiving reading of answers.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"
#include "support/json_text.h"

namespace {

using namespace troubleshooting;

// Standard output of fn, as a text.
template <typename Fn>
std::string captured(Fn fn) {
  // Swaps the buffer behind std::cout for the length of the call, so only output written through
  // that stream is seen. The old buffer goes back before out is destroyed.
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  fn();
  std::cout.rdbuf(old);
  return out.str();
}

class FixedTime : public ITimeService {
 public:
  FixedTime(std::string zone, std::int64_t seconds) : zone_(std::move(zone)), seconds_(seconds) {}
  std::string currentZoneName() override { return zone_; }
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
  }

 private:
  std::string zone_;
  std::int64_t seconds_;
};

// Replaces the process-wide time service for one scope. The destructor installs a new
// TimeZoneProvider, not the service that was there before, so these scopes may follow one another
// but not nest.
class WithZone {
 public:
  WithZone(const std::string& zone, std::int64_t now = 0) {
    setTimeService(std::make_unique<FixedTime>(zone, now));
  }
  ~WithZone() { setTimeService(std::make_unique<TimeZoneProvider>()); }
};

TEST(TableOutputTest, CellsArePaddedOrCut) {
  // A text shorter than the width is padded. Otherwise it keeps width minus 4 characters and gets
  // "... ": at width 20, 16 characters and the mark.
  struct Case {
    std::string text;
    int width;
    std::string printed;
  } cases[] = {
      {"12345678901234567890", 20, "1234567890123456... "},  // exactly the width: cut
      {"1234567890123456789", 20, "1234567890123456789 "},   // one shorter: whole
      {"", 5, "     "},
      {"abcdef", 3, "abcdef..."},  // below 4 the cut length wraps: the whole text stays
      {"abc", 4, "abc "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.printed, captured([&] { printCell(c.text, c.width); })) << c.text << " " << c.width;
  }
  EXPECT_EQ("yes       ", captured([] { printCell("yes", 10); }));
  // Without a width a cell is 20 wide, and numbers have six significant digits: 1234567 takes 11
  // characters and 9 spaces.
  EXPECT_EQ("1.23457e+06         ", captured([] { printCell(1234567.0); }));
  EXPECT_EQ("12.5                ", captured([] { printCell(12.5); }));
  EXPECT_EQ("100                 ", captured([] { printCell(100.0); }));
  EXPECT_EQ("a\n", captured([] {
              std::cout << "a";
              lineEnd();
            }));
}

TEST(TimeTextTest, EpochSecondsFromBothForms) {
  // Only digits means milliseconds; the last 123 are dropped.
  EXPECT_EQ(1700000000, toEpochSeconds("1700000000123"));
  EXPECT_EQ(1700000000, toEpochSeconds("2023-11-14T22:13:20+0000"));
  // The offset is subtracted: 23:13:20 at +01:00 is 22:13:20 UTC, the same second as above.
  EXPECT_EQ(1700000000, toEpochSeconds("2023-11-14T23:13:20+01:00"));
  // -1500 ms is -1.5 s; plain integer division would give -1.
  EXPECT_EQ(-2, toEpochSeconds("-1500"));  // rounded towards the past
  EXPECT_THROW(toEpochSeconds("yesterday"), std::invalid_argument);
}

TEST(TimeTextTest, LocalTimeWithUtcWhenTheZoneIsUnknown) {
  {
    // The braces end this zone's scope before the next one begins.
    WithZone zone("Etc/GMT-1");  // one hour east of UTC
    EXPECT_EQ("1970-01-01 01:00:00", formatEpochSeconds(0, "%F %T"));
    // Unlike toEpochSeconds(), which throws on such text, formatting falls back to second 0, shown
    // in local time.
    EXPECT_EQ("1970-01-01 01:00:00", formatTimestamp("garbage", "%F %T"));
    EXPECT_EQ("2024-05-01 11:00:00", formatTimestamp("2024-05-01T10:00:00+00:00", "%F %T"));
  }
  {
    WithZone zone("No/Such_Zone", 1714557600);
    EXPECT_EQ("1970-01-01 00:00:00", formatEpochSeconds(0, "%F %T"));
    EXPECT_EQ("2024-05-01 10:00:00", currentLocalTime());
    EXPECT_EQ(1714557600, currentEpochSeconds());
  }
}

TEST(AnswerReaderTest, NetworkNames) {
  // The cases fix the order of precedence: v2lan_name wins over name, and an empty name counts as
  // missing. Without a name, an id with "bypass" anywhere in it gives the bypass text, and any
  // other id gives nothing.
  struct Case {
    const char* link;
    const char* name;
  } cases[] = {
      {R"({"v2lan_name":"office","name":"other"})", "office"},
      {R"({"name":"lab"})", "lab"},
      {R"({"v2lan_name":"","V2lanName":"fallback"})", "fallback"},
      {R"({"v2lanId":"x-bypass-1"})", "bypass (no network)"},
      {R"({"v2lan_ID":"bypass","v2lanId":"plain"})", "bypass (no network)"},
      {R"({"v2lan_ID":"","V2lanID":"bypass7"})", "bypass (no network)"},
      {R"({"v2lanId":"plain"})", ""},
      {R"("not an object")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, networkName(testsupport::parseJson(c.link))) << c.link;
  }
}

TEST(AnswerReaderTest, ReadingNeverFails) {
  const Json::Value answer = testsupport::parseJson(
      R"({"text":"a","zero":0,"real":0.5,"flag":true,"empty":[],"obj":{"k":1},"num":"42x"})");
  // Zero counts as present, whereas an empty array is treated like a missing member.
  EXPECT_TRUE(isPresent(member(answer, "zero")));
  EXPECT_FALSE(isPresent(member(answer, "empty")));
  EXPECT_FALSE(isPresent(member(answer, "missing")));
  // The path goes on below a string, which has no members; the result is empty instead of an
  // exception.
  EXPECT_EQ("", textOf(member(answer, {"text", "deeper", "still"})));
  EXPECT_EQ("0", textOf(member(answer, "zero")));
  EXPECT_EQ("true", textOf(member(answer, "flag")));
  EXPECT_EQ(R"({"k":1})", textOf(member(answer, "obj")));
  // 0.5 must not be cut to 0 before the test.
  EXPECT_TRUE(truthOf(member(answer, "real")));
  EXPECT_FALSE(truthOf(member(answer, "text")));
  // The leading digits count and the rest is ignored.
  EXPECT_EQ(42, int32Of(member(answer, "num")));
  // 2 to the power of 40 doesn't fit, so it is held at the largest 32-bit value instead of
  // wrapping to 0.
  EXPECT_EQ(2147483647, int32Of(Json::Value(Json::Int64(1) << 40)));
  EXPECT_EQ(12, int32Of(Json::Value(12.9)));
  // For an object, the first element is the value of its first member.
  EXPECT_EQ(Json::Value(1), firstElement(member(answer, "obj")));
  EXPECT_TRUE(elements(member(answer, "text")).empty());
}

TEST(AnswerReaderTest, AddressesAndQueryValues) {
  for (const char* address : {"10.0.0.1", "fe80::1", "::", "2001:db8::8:800:200c:417a"}) {
    EXPECT_TRUE(isIpAddress(address)) << address;
  }
  // Only a bare address passes: a prefix length, an interface suffix or a trailing space is enough
  // to refuse it.
  for (const char* text :
       {"", "10.0.0", "10.0.0.1/24", "host.example", "fe80::1%eth0", "1.2.3.4 "}) {
    EXPECT_FALSE(isIpAddress(text)) << text;
  }
  // Letters, "-", ".", "_" and "~" stay as they are. Other characters are encoded byte by byte, so
  // the two-byte "é" becomes two escapes.
  EXPECT_EQ("a%20b%26c%3Dd%2Be%2F%25-._~%C3%A9", percentEncode("a b&c=d+e/%-._~\xC3\xA9"));
}

}  // namespace
