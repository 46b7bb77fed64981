// What orvane-cli shows of a text from its command line or from the service: control characters
// and bytes that are no valid UTF-8 escaped, in one line, in a table cell and on both standard
// streams; and the URL of --curl taken apart so that an error names the part that is wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/table_output.h"
#include "runtime/build_version.h"
#include "runtime/terminal_text.h"
#include "support/cli/golden_run.h"

namespace {

using core::LineBreaks;
using core::terminalText;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string oneLine;  // LineBreaks::Escaped
  std::string kept;     // LineBreaks::Kept
};

const std::vector<EscapeCase>& escapeCases() {
  static const std::vector<EscapeCase> cases = {
      {"plain", "office 10.7.0.9:80/a?b=c", "office 10.7.0.9:80/a?b=c", "office 10.7.0.9:80/a?b=c"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"line breaks", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td", "a\nb\\r\nc\td"},
      {"other C0 and DEL", std::string("\0\x07\x08\x1f\x7f", 5), "\\x00\\x07\\x08\\x1f\\u007f",
       "\\x00\\x07\\x08\\x1f\\u007f"},
      {"C1 controls",
       "a\xc2\x80"
       "b\xc2\x9b"
       "c\xc2\x9f",
       "a\\u0080b\\u009bc\\u009f", "a\\u0080b\\u009bc\\u009f"},
      {"valid UTF-8 passes", "Z\xc3\xbcrich \xc2\xa0 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
       "Z\xc3\xbcrich \xc2\xa0 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
       "Z\xc3\xbcrich \xc2\xa0 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
      {"backslash passes", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
      {"lone continuation byte", "a\x80z", "a\\x80z", "a\\x80z"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf", "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf",
       "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5",
       "\\xf4\\x90\\x80\\x80\\xf5"},
      {"cut sequence then ASCII",
       "\xe6\x9d"
       "a",
       "\\xe6\\x9da", "\\xe6\\x9da"},
      {"cut sequence at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98", "a\\xf0\\x9f\\x98"},
      {"sequence cut by an escape", "\xc3\x1b", "\\xc3\\x1b", "\\xc3\\x1b"},
      // A right-to-left override makes "exe.txt" read as "txt.exe"; the isolates likewise.
      {"bidirectional controls",
       "a\xe2\x80\xaa"
       "b\xe2\x80\xae"
       "exe.txt\xe2\x81\xa6"
       "c\xe2\x81\xa9",
       "a\\u202ab\\u202eexe.txt\\u2066c\\u2069", "a\\u202ab\\u202eexe.txt\\u2066c\\u2069"},
      // Their neighbours are ordinary text: the en dash, the ellipsis, the pop-directional's
      // neighbour U+202F, the invisible plus U+2064 and U+206A.
      {"characters beside them pass",
       "\xe2\x80\x93\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa",
       "\xe2\x80\x93\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa",
       "\xe2\x80\x93\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa"},
  };
  return cases;
}

TEST(TerminalTextTest, EscapesControlsAndInvalidUtf8AndKeepsTheRest) {
  for (const EscapeCase& c : escapeCases()) {
    EXPECT_EQ(c.oneLine, terminalText(c.text)) << c.name;
    EXPECT_EQ(c.kept, terminalText(c.text, LineBreaks::Kept)) << c.name;
    // Escaping twice changes nothing: what is shown holds no control character.
    EXPECT_EQ(c.oneLine, terminalText(c.oneLine)) << c.name;
  }
}

// Text that reaches the escaper in pieces (a stream's writes) is escaped as the whole text,
// wherever the pieces are cut.
TEST(TerminalTextTest, PiecesGiveWhatTheWholeTextGives) {
  for (const EscapeCase& c : escapeCases()) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      core::TerminalTextEscaper escaper(LineBreaks::Escaped);
      std::string out;
      escaper.write(c.text.substr(0, cut), out);
      escaper.write(c.text.substr(cut), out);
      escaper.finish(out);
      EXPECT_EQ(c.oneLine, out) << c.name << " cut at " << cut;
    }
    core::TerminalTextEscaper bytes(LineBreaks::Kept);
    std::string out;
    for (const char byte : c.text) bytes.write(std::string_view(&byte, 1), out);
    bytes.finish(out);
    EXPECT_EQ(c.kept, out) << c.name << " byte by byte";
  }
}

TEST(TerminalTextTest, AMegabyteOfControlsIsEscapedInOnePass) {
  const std::string text(1 << 20, '\x1b');
  const std::string shown = terminalText(text);
  ASSERT_EQ(4u << 20, shown.size());
  EXPECT_EQ("\\x1b\\x1b", shown.substr(0, 8));
}

// A cell counts the escape's characters and is never cut inside a character of several bytes.
TEST(TerminalTextTest, CellsShowEscapesAndCutBetweenCharacters) {
  EXPECT_EQ("a\\nb\\x1b    ", troubleshooting::cellText("a\nb\x1b", 12));
  EXPECT_EQ("a\\x1b[31...", troubleshooting::cellText("a\x1b[31mred", 12).substr(0, 11));
  // "aüü" (5 bytes) kept whole in 6, cut to 1 byte in 5; "aüüxyz" cut to 4 bytes in 8 is
  // "aü" and the first byte of the second ü: the cell keeps "aü" and is a byte shorter.
  EXPECT_EQ("a... ", troubleshooting::cellText("a\xc3\xbc\xc3\xbc", 5));
  EXPECT_EQ("a\xc3\xbc\xc3\xbc ", troubleshooting::cellText("a\xc3\xbc\xc3\xbc", 6));
  EXPECT_EQ("a\xc3\xbc...  ", troubleshooting::cellText("a\xc3\xbc\xc3\xbcxyz", 8));
  EXPECT_EQ("a\xc3\xbc\xc3\xbc... ", troubleshooting::cellText("a\xc3\xbc\xc3\xbcxyzw", 9));
}

// Everything written to the standard streams while the guard lives is escaped, line breaks
// kept, a character split between two writes included; the streams are given back after.
TEST(TerminalTextTest, TheGuardEscapesBothStandardStreams) {
  std::ostringstream out;
  std::ostringstream err;
  std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  {
    const core::TerminalOutputGuard guard;
    std::cout << "name: \x1b]0;title\x07" << '\n' << "Z\xc3" << std::flush;
    std::cout << "\xbcrich\r\n\xff";
    std::cerr << "reason\x1b[2J\n";
  }
  std::cout << "\x1b";
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  EXPECT_EQ("name: \\x1b]0;title\\x07\nZ\xc3\xbcrich\\r\n\\xff\x1b", out.str());
  EXPECT_EQ("reason\\x1b[2J\n", err.str());
}

using clitest::c;
using clitest::err;
using clitest::GoldenCase;
using clitest::loggedIn;
using clitest::ok;
using clitest::outErr;
using clitest::row;
using clitest::timed;

// The service's texts and the command line's as orvane-cli shows them: escaped where they
// are shown, whatever command shows them; and --curl's errors naming the part that is wrong.
std::vector<GoldenCase> escapingCases() {
  std::vector<GoldenCase> cases;
  const std::string esc = "\x1b[31m";
  const std::string shownEsc = "\\x1b[31m";
  cases.push_back({"CurlPathWithControlCharacters",
                   {"--curl", "http://10.0.0.9:8080/" + esc + "red\n"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid path: /" + shownEsc +
                             "red\\n (percent-encode blanks and control characters)")),
                   255});
  cases.push_back({"CurlPathWithABlank",
                   {"--curl", "http://10.0.0.9:8080/a b"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid path: /a b (percent-encode blanks and control characters)")),
                   255});
  cases.push_back({"CurlHostNameWithPortAndPath",
                   {"--curl", "http://bob:8080/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid IP address: bob")),
                   255});
  cases.push_back({"CurlHostNameWithDots",
                   {"--curl", "https://web.example.org:8443/index.html"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid IP address: web.example.org")),
                   255});
  cases.push_back({"CurlHostWithAnEscapeSequence",
                   {"--curl", "http://\x1b]0;owned\x07:80/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid IP address: \\x1b]0;owned\\x07")),
                   255});
  cases.push_back({"CurlNoAddress",
                   {"--curl", "http://:80/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid IP address: (none)")),
                   255});
  cases.push_back({"CurlPortWithALineBreak",
                   {"--curl", "http://10.0.0.9:80\n/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid port: 80\\n")),
                   255});
  cases.push_back({"CurlEmptyPort",
                   {"--curl", "http://10.0.0.9:/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid port: (none)")),
                   255});
  cases.push_back({"CurlIpv6PathWithoutPort",
                   {"--curl", "http://fd00::5/x"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid URL: a path needs the port before it, as in "
                             "http://[fd00::5]:80/x")),
                   255});
  cases.push_back({"CurlIpv6InBracketsWithPort",
                   {"--curl", "http://[fd00::5]:8080/"},
                   loggedIn({{"history_db", {ok(R"({"events":null,"lastUpdateTime":""})")}},
                             {"vlink", {ok(R"({"linkId":"blocked"})")}}}),
                   "UTC",
                   outErr(timed("Connecting [fd00::5]:8080/"),
                          timed("No network which allows this connection (refused within the "
                                "last seconds)")),
                   255,
                   clitest::Api::Stub,
                   "",
                   {"vlink?address6=fd00::5&port=8080"}});
  cases.push_back({"CurlIpv6InBracketsWithSomethingElse",
                   {"--curl", "http://[fd00::5]x/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid port: x")),
                   255});
  // A URL's scheme is case-insensitive: the link is asked for as with "https://".
  cases.push_back({"CurlSchemeInCapitals",
                   {"--curl", "HTTPS://10.0.0.9:8443/"},
                   loggedIn({{"history_db", {ok(R"({"events":null,"lastUpdateTime":""})")}},
                             {"vlink", {ok(R"({"linkId":"blocked"})")}}}),
                   "UTC",
                   outErr(timed("Connecting 10.0.0.9:8443/"),
                          timed("No network which allows this connection (refused within the "
                                "last seconds)")),
                   255,
                   clitest::Api::Stub,
                   "",
                   {"vlink?address=10.0.0.9&port=8443"}});
  // The network the service names in a link event.
  cases.push_back({"CurlNetworkNameWithAnEscapeSequence",
                   {"--curl", "http://10.0.0.9:8080"},
                   loggedIn({{"history_db?type=fetch_since_time",
                              {ok(R"({"events":null,"lastUpdateTime":""})"),
                               ok(R"({"lastUpdateTime":"{SOON}","events":[)"
                                  R"({"link_id":"L1","event_type":"Discovery",)"
                                  R"("time_stamp":"{SOON}",)"
                                  R"("event":{"v2lan_name":"off\u001b[2Jice\nnet"}},)"
                                  R"({"link_id":"L1","event_type":"LinkFailed",)"
                                  R"("time_stamp":"{SOON}",)"
                                  R"("event":{"SubType":"FAILED","reason":"WHY\r\u009b"}}]})")}},
                             {"vlink", {ok(R"({"linkId":"L1"})")}},
                             {"history_db?type=fetch_all",
                              {ok(R"({"events":[{"link_id":"L1","event_type":"Discovery"}]})")}}}),
                   "UTC",
                   outErr(timed("Connecting 10.0.0.9:8080") +
                              row({"{SOON_SHOWN} ", c("Found Network: off\\x1b[2Jice\\nnet", 90)}),
                          row({"{SOON_SHOWN} ", c("Connection failed: WHY\\r\\u009b", 90)})),
                   255});
  // Names in a table.
  cases.push_back(
      {"RoutesNamesWithControlCharacters",
       {"-r"},
       loggedIn({{"devices?cli=true",
                  {ok(R"({"targetDevices":[{"vexoIpV4":"10.7.0.2","vexoName":"ev\u001b[2Jil\nx",)"
                      R"("v2lans":[{"name":"of\tfice\u0007"}],"loggedin":true}]})")}}}),
       "UTC",
       row({c("Available devices", 18)}) +
           row({c("Overlay IP", 18), c("Overlay IPV6", 41), c("Name", 45), c("Network", 18),
                c("Active", 18)}) +
           row({c("10.7.0.2", 18), c("", 41), c("ev\\x1b[2Jil\\nx", 45), c("of\\tfice\\x07", 18),
                c("YES", 18)}),
       0});
  // A reason the service gives for a part that is down, and the status itself.
  cases.push_back(
      {"StatusReasonWithControlCharacters",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"Logged\u001b[8mIn",)"
             R"("status":"degraded\r","parts":{)"
             R"("controller":{"up":false,"reason":"refused\u001b[2J\nTunnel: working"}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Degraded\\r\nLogin State: Logged\\x1b[8mIn\n"
       "Controller: DOWN - refused\\x1b[2J\\nTunnel: working\n",
       0});
  cases.push_back(
      {"VersionOfTheServiceWithControlCharacters",
       {"--version"},
       {{"version", {ok(R"({"version":"1.2\r\u001b[K9.9"})")}}},
       "UTC",
       std::string("orvane-cli ") + core::buildVersion() + "\norvane-service 1.2\\r\\x1b[K9.9\n",
       0});
  // Bytes that are no UTF-8 in an answer.
  cases.push_back(
      {"NatReasonWithInvalidUtf8",
       {"--nat"},
       loggedIn({{"nat_test",
                  {ok("{\"nats\":[{\"interface_ip\":\"10.1.0.5\",\"nat_type\":\"Err\xff\","
                      "\"reason\":\"no \xc3\x28 answer\\n\\u001b[1A\"}]}")}}}),
       "UTC",
       row({c("Local IP", 18), c("External IP", 18), c("Nat Type", 18)}) +
           row({c("10.1.0.5", 18), c("", 18), c("Err\\xff", 18)}) +
           "\n10.1.0.5: no \\xc3( answer\\n\\x1b[1A\n",
       0});
  return cases;
}

class CliEscapingTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CliEscapingTest, ShowsTheTextEscaped) { clitest::runGoldenCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, CliEscapingTest, ::testing::ValuesIn(escapingCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.name;
                         });

// An option error quotes the argument it refuses: in one line, escaped.
TEST(CliEscapingOptionErrors, QuoteTheArgumentEscaped) {
  const testsupport::TempDir dir;
  const clitest::CliRun run = clitest::runCli({"--status=a\x1b[31m\nb"}, {}, "", dir);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(255, WEXITSTATUS(run.status));
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find("a\\x1b[31m\\nb")) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find('\x1b')) << run.err;
  // The message and the pointer to --help: two lines, the argument's line break escaped.
  EXPECT_EQ(2, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
}

}  // namespace
