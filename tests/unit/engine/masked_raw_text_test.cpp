// The credential mask over JSON text that could not be parsed (SkiffenControl::MaskedRawText):
// the same output as the pattern search it replaces, on a table of texts and on many random
// ones, except that a credential whose value is an object or an array is masked whole (the
// pattern left it as it was) and ICE passwords are masked; and one pass over texts of a
// megabyte, where the pattern search (libstdc++'s std::regex, which recurses per character)
// overflowed the stack.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/skiffen_control.h"
#include "runtime/json_utils.h"

namespace skiffen {
namespace {

constexpr const char* kMaskedValue = "\"*********\"";

// The former implementation, kept here as the reference for texts short enough for it.
std::string maskedByPattern(const std::string& text) {
  static const std::regex member(
      R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)("(?:[^"\\]|\\.)*"|[^,{}\[\]"\s]+))re");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (!core::JsonUtils::isSecretName(m[1].str())) continue;
    out.append(last, m[3].first);
    out.append(kMaskedValue);
    last = m[3].second;
  }
  out.append(last, text.cend());
  return out;
}

// Whether a member with a credential's name and an object or array value starts at some quote
// of the text: where the former pattern left the value as it was.
bool hasNestedCredential(const std::string& text) {
  static const std::regex member(R"re("((?:[^"\\]|\\.)*)"\s*:\s*[\[{])re");
  for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
    std::smatch m;
    if (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), m, member,
                          std::regex_constants::match_continuous) &&
        core::JsonUtils::isSecretName(m[1].str())) {
      return true;
    }
  }
  return false;
}

struct MaskCase {
  const char* name;
  std::string text;
  std::string masked;
};

TEST(MaskedRawTextTest, MasksCredentialValuesOfATable) {
  const MaskCase cases[] = {
      {"string value", R"({"Password":"hunter2","Name":"alice"})",
       R"({"Password":"*********","Name":"alice"})"},
      {"bare value", R"({"token": 12345, "n": 1})", R"({"token": "*********", "n": 1})"},
      {"blanks around the colon", "{\"secret\" \t:\n \"s\"}", "{\"secret\" \t:\n \"*********\"}"},
      {"escaped quote in the value", R"({"Password":"a\"b","x":1})",
       R"({"Password":"*********","x":1})"},
      {"escaped quote in a name", R"({"a\"Password":"v"})", R"({"a\"Password":"*********"})"},
      {"cut after a credential", R"({"ORVANE":{"Request":{"Password":"hunter2", )",
       R"({"ORVANE":{"Request":{"Password":"*********", )"},
      {"credential in an array", R"([{"Name":"a","Password":"p1"},{"Password":"p2"}])",
       R"([{"Name":"a","Password":"*********"},{"Password":"*********"}])"},
      {"no credential", R"({"Command":"NatTest","Port":3478})",
       R"({"Command":"NatTest","Port":3478})"},
      {"not JSON at all", "hello \"world", "hello \"world"},
      {"empty", "", ""},
      {"a quote out of step does not hide a credential", R"("abc "Password":"x")",
       R"("abc "Password":"*********")"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(c.masked, SkiffenControl::MaskedRawText(c.text)) << c.name;
    EXPECT_EQ(c.masked, maskedByPattern(c.text)) << c.name << " (the former pattern)";
  }
}

// A credential's value that is an object or an array is masked whole, however deep it goes and
// whatever brackets its strings hold; one that is not a credential's is looked into. ICE
// passwords in session descriptions carried as text are masked wherever they stand.
TEST(MaskedRawTextTest, MasksWholeValuesAndIcePasswords) {
  const MaskCase cases[] = {
      {"object and array values of credentials",
       R"({"turn":{"credential":{"p":"pw1"}},"tokens":["t1","t2"]})",
       R"({"turn":{"credential":"*********"},"tokens":"*********"})"},
      {"a credential inside a credential", R"({"Password":{"Password":"x"}})",
       R"({"Password":"*********"})"},
      {"brackets and quotes in the strings of the value",
       R"({"auth": {"a":"}]\"{","b":[1,{"c":"pw"}]} ,"n":1})", R"({"auth": "*********" ,"n":1})"},
      {"an empty array", R"({"ApiKey":[],"n":1})", R"({"ApiKey":"*********","n":1})"},
      {"cut off inside the object", R"({"n":1,"secret":{"a":"pw", "b":[)",
       R"({"n":1,"secret":"*********")"},
      {"not a credential: looked into", R"({"turn":{"host":"h","password":"pw"}})",
       R"({"turn":{"host":"h","password":"*********"}})"},
      {"an ICE password in a session description",
       R"({"LinkFingerprint":"{\"P2P\":\"m=application 0 ICE/SDP\r\na=ice-pwd:Pw3\r\nx\"}"})",
       R"({"LinkFingerprint":"{\"P2P\":\"m=application 0 ICE/SDP\r\na=ice-pwd:****\r\nx\"}"})"},
      {"an ICE password cut off", "sdp a=ice-pwd:Pw4", "sdp a=ice-pwd:****"},
      {"ICE passwords on lines of their own", "a=ice-pwd:A\na=ice-pwd:B\r\nc=IN",
       "a=ice-pwd:****\na=ice-pwd:****\r\nc=IN"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(c.masked, SkiffenControl::MaskedRawText(c.text)) << c.name;
  }
}

// The same values parsed: the styled text shows none of them.
TEST(MaskedRawTextTest, ParsedControlsMaskTheSameValues) {
  Json::Value value;
  value["turn"]["credential"]["p"] = "pw1";
  value["tokens"].append("t1");
  value["LinkFingerprint"] = "m=application 0 ICE/SDP\r\na=ice-pwd:Pw3\r\n";
  value["Candidates"].append("a=ice-pwd:Pw5");
  const std::string text = SkiffenControl::MaskedText(value);
  for (const char* secret : {"pw1", "t1", "Pw3", "Pw5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("m=application 0 ICE/SDP"), std::string::npos) << text;
  // And the log form of any request (the CBT dumps) alike.
  const std::string dumped = core::JsonUtils::maskedJsonText(value);
  for (const char* secret : {"pw1", "t1", "Pw3", "Pw5"}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret << " in " << dumped;
  }
}

// A credential's string cut off by the end of the text is masked to the end, where the former
// pattern left it.
TEST(MaskedRawTextTest, ACredentialCutOffInsideItsStringIsMasked) {
  EXPECT_EQ(R"({"Name":"a","Password":"*********")",
            SkiffenControl::MaskedRawText(R"({"Name":"a","Password":"hunt)"));
  EXPECT_EQ(R"({"Name":"hunt)", SkiffenControl::MaskedRawText(R"({"Name":"hunt)"));
}

// Random texts of the characters that matter: the output is the former pattern's, except that
// a credential whose string is cut off by the end of the text is masked to the end.
TEST(MaskedRawTextTest, RandomTextsGiveWhatThePatternGave) {
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           ":",
                                           " ",
                                           ",",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           "a",
                                           "7",
                                           "\n",
                                           "\"Password\"",
                                           "\"x\"",
                                           "\"token\"",
                                           ": ",
                                           "\\\"",
                                           "\"ApiKey\":",
                                           "\"name\":\"v\""};
  std::mt19937 random(20261217);
  int maskedTexts = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const std::string masked = SkiffenControl::MaskedRawText(text);
    const std::string expected = maskedByPattern(text);
    if (masked != text) ++maskedTexts;
    if (masked == expected) continue;
    // Where a credential's value is an object or an array, more is masked than the pattern
    // did (MasksWholeValuesAndIcePasswords).
    if (hasNestedCredential(text)) {
      EXPECT_NE(masked.find(kMaskedValue), std::string::npos) << text;
      continue;
    }
    // Only the masked tail may differ: the same text up to a quote where the former output
    // went on with a string that never closed.
    const std::size_t tail = masked.size() - std::string(kMaskedValue).size();
    ASSERT_TRUE(masked.size() >= std::string(kMaskedValue).size() &&
                masked.compare(tail, std::string::npos, kMaskedValue) == 0 &&
                expected.compare(0, tail, masked, 0, tail) == 0 && tail < expected.size() &&
                expected[tail] == '"')
        << "text:     " << text << "\nmasked:   " << masked << "\nexpected: " << expected;
  }
  // The texts are random enough to hold credentials in many shapes.
  EXPECT_GT(maskedTexts, 2000);
}

// Texts of a megabyte, read in one pass: a long string member (which overflowed the stack), a
// long credential, a run of escaped quotes (every one a place where a member could start),
// long blanks before a colon, and many members.
TEST(MaskedRawTextTest, MegabyteTextsAreMaskedInOnePass) {
  const std::size_t kSize = 1 << 20;
  const std::string longText(kSize, 'x');
  EXPECT_EQ(R"({"Data":")" + longText + R"(","Password":"*********"})",
            SkiffenControl::MaskedRawText(R"({"Data":")" + longText + R"(","Password":"pw"})"));
  EXPECT_EQ(R"({"Password":"*********","n":1})",
            SkiffenControl::MaskedRawText(R"({"Password":")" + longText + R"(","n":1})"));

  std::string quotes = "\"";
  while (quotes.size() < kSize) quotes += "\\\"";
  const std::string escaped = quotes + "\":\"v\", \"Password\":\"p\"";
  EXPECT_EQ(quotes + "\":\"v\", \"Password\":" + kMaskedValue,
            SkiffenControl::MaskedRawText(escaped));
  const std::string cut = quotes + " \"Password\" ";
  EXPECT_EQ(cut, SkiffenControl::MaskedRawText(cut));

  const std::string blanks(kSize, ' ');
  EXPECT_EQ("{\"Password\"" + blanks + ":" + kMaskedValue + "}",
            SkiffenControl::MaskedRawText("{\"Password\"" + blanks + ":\"p\"}"));
  EXPECT_EQ("{\"Password\"" + blanks + "}",
            SkiffenControl::MaskedRawText("{\"Password\"" + blanks + "}"));

  std::string members = "{";
  std::string expected = "{";
  for (int i = 0; members.size() < kSize; ++i) {
    members += R"("Password":"p",)";
    expected += std::string(R"("Password":)") + kMaskedValue + ",";
  }
  EXPECT_EQ(expected, SkiffenControl::MaskedRawText(members));

  const std::string nested = std::string(kSize, '[') + "\"Password\":1";
  EXPECT_EQ(std::string(kSize, '[') + "\"Password\":" + kMaskedValue,
            SkiffenControl::MaskedRawText(nested));

  // A credential's object a megabyte deep, closed and cut off.
  const std::string deep = std::string(kSize, '[') + std::string(kSize, ']');
  EXPECT_EQ(std::string("{\"token\":") + kMaskedValue + ",\"n\":1}",
            SkiffenControl::MaskedRawText("{\"token\":" + deep + ",\"n\":1}"));
  EXPECT_EQ(std::string("{\"token\":") + kMaskedValue,
            SkiffenControl::MaskedRawText("{\"token\":" + std::string(kSize, '{')));
}

// A control message of a megabyte that is not JSON is refused with the masked text.
TEST(MaskedRawTextTest, AMegabyteControlThatIsNotJsonIsAFormatError) {
  const std::string text = R"({"ORVANE":{"Request":{"Data":")" + std::string(1 << 20, 'd') +
                           R"(","Password":"hunter2",)";
  try {
    SkiffenControl control(text);
    FAIL() << "a broken control was read";
  } catch (const ControlFormatError& e) {
    EXPECT_EQ(std::string::npos, e.Reason().find("hunter2"));
    EXPECT_EQ(0u, e.Reason().find("Unable to parse json control object - "));
  }
}

}  // namespace
}  // namespace skiffen
