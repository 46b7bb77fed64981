/*
 * Covers both ways a PushMessage is made, from received text and from a kind with a JSON value,
 * and the text that logs may show of a push. Reading parses the text, requires a contextType and
 * maps its name to a PushType, and each of these steps fails with its own error. Sending goes the
 * other way and writes the kind's name into the object, so a written message can be read back. Log
 * text is masked and then cut by size, which the second half measures with a UTF-8 check of its
 * own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <stdexcept>
#include <string>

#include "controller/push_message.h"
#include "runtime/sys_exception.h"

namespace {

using ::testing::HasSubstr;

// Returns the message of whatever standard exception the constructor throws. The fallback text
// contains none of the expected substrings, so a push that is wrongly accepted fails the
// comparison and shows why.
std::string errorOf(const std::string& text) {
  try {
    PushMessage message(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(PushMessage, ReadsKindAndKeepsEveryMember) {
  PushMessage message(R"({"contextType": "devices", "messageType": "FileUploadMsg"})");
  EXPECT_EQ(PushType::devices, message.type);
  EXPECT_EQ(3, message.type._to_integral());
  EXPECT_EQ("devices", message.message["contextType"].asString());
  EXPECT_EQ("FileUploadMsg", message.message["messageType"].asString());
}

TEST(PushMessage, EveryKindNameIsRead) {
  const char* names[] = {"UNKNOWN", "SIP",    "LINK_ERROR", "devices",
                         "orgs",    "v2lans", "dnsv2lans",  "users"};
  // The position in the list is the expected number of the kind, for example "devices" at index 3.
  // Reordering the enum or the list breaks this; a new kind needs a new entry and a higher limit
  // here.
  for (int value = 0; value < 8; ++value) {
    PushMessage message(std::string(R"({"contextType": ")") + names[value] + "\"}");
    EXPECT_EQ(value, message.type._to_integral()) << names[value];
  }
}

TEST(PushMessage, RefusedTextsSayWhy) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Expected texts are substrings. A missing, null or non-text contextType object and a top-level
  // array end as "no type", while a text that names no kind fails in the enum's own lookup. That
  // lookup is case-sensitive, so "Devices" is refused.
  const Case cases[] = {
      {"", "PushMessage: Unable to parse json control object - "},
      {"{not json", "PushMessage: Unable to parse json control object - <9 bytes, not JSON>"},
      {R"({"messageType": "x"})", R"(PushMessage: no type - {"messageType":"x"})"},
      {R"({"messageType": "x", "sessionToken": "abc"})",
       R"(PushMessage: no type - {"messageType":"x","sessionToken":"*********"})"},
      {R"({"contextType": null})", "PushMessage: no type - "},
      {R"({"contextType": {}})", "PushMessage: no type - "},
      {R"(["devices"])", "PushMessage: no type - "},
      {R"({"contextType": "Devices"})", "PushType::_from_string: invalid argument"},
      {R"({"contextType": ""})", "PushType::_from_string: invalid argument"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(errorOf(c.text), HasSubstr(c.expected)) << "text: " << c.text;
  }
}

TEST(PushMessage, LoggableTextHidesSecretsAndPieceFragments) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The shown JSON is written anew from the parsed value, with members in sorted order and no
  // spaces, so it differs from the input even where nothing is masked. A member called credentials
  // hides all values below it, even a harmless user. The fragment {"token":"ab has 12 characters
  // once unescaped, hence "12 bytes".
  const Case cases[] = {
      {R"({"contextType":"SIP","Data":{"IcePassword":"pw","Candidates":["c1"]}})",
       R"({"Data":{"Candidates":["c1"],"IcePassword":"*********"},"contextType":"SIP"})"},
      {R"({"contextType":"orgs","credentials":{"user":"u","secret":"s"}})",
       R"({"contextType":"orgs","credentials":{"secret":"*********","user":"*********"}})"},
      // A fragment may hold part of a secret member whose name is in another piece.
      {R"({"id":"m1","PushSplit":"{\"token\":\"ab","curr":0,"amount":2})",
       R"({"PushSplit":"12 bytes","amount":2,"curr":0,"id":"m1"})"},
      {R"({"PushSplit": "token=abc)", "<24 bytes, not JSON>"},
      {"", "<0 bytes, not JSON>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, PushMessage::loggableText(c.text)) << c.text;
}

TEST(PushMessage, ExceptionTypesMatchTheirCause) {
  EXPECT_THROW(PushMessage("{"), skiffen::SysException);
  EXPECT_THROW(PushMessage("{}"), skiffen::SysException);
  // An unknown kind is checked only as a std::runtime_error, the type a caller can rely on here.
  EXPECT_THROW(PushMessage(R"({"contextType": "nope"})"), std::runtime_error);
  // A kind that is not a text is the JSON library's own error.
  EXPECT_THROW(PushMessage(R"({"contextType": 3})"), Json::Exception);
}

TEST(PushMessage, OutgoingMessageCarriesItsKindName) {
  Json::Value value;
  value["TunnelId"] = 1;
  PushMessage message(PushType::SIP, value);
  EXPECT_EQ(PushType::SIP, message.type);
  Json::Value expected;
  expected["TunnelId"] = 1;
  expected["contextType"] = "SIP";
  EXPECT_EQ(expected, message.message);

  // A contextType already in the value is overwritten: the kind passed to the constructor wins
  // over "orgs".
  value["contextType"] = "orgs";
  EXPECT_EQ("LINK_ERROR",
            PushMessage(PushType::LINK_ERROR, value).message["contextType"].asString());
}

TEST(PushMessage, OutgoingMessageReadsBackAsTheSameKind) {
  PushMessage out(PushType::dnsv2lans, Json::Value(Json::objectValue));
  Json::StreamWriterBuilder writer;
  PushMessage in(Json::writeString(writer, out.message));
  EXPECT_EQ(PushType::dnsv2lans, in.type);
}

}  // namespace

namespace {

// Whether text is whole UTF-8 sequences (a cut in the middle of one is not).
bool wholeUtf8(const std::string& text) {
  // Walks from lead byte to lead byte. For "a\xc3" the second step reads lead 0xC3, which needs 2
  // bytes at index 1 of a 2-byte text, so the result is false. A continuation byte where a lead
  // belongs, or a missing continuation, fails too. Only the structure is checked, not overlong or
  // out-of-range code points.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if ((lead & 0xC0) == 0x80 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// However large a push, what logs and error events show of it stays bounded, cut at a
// character's start and with its full size told.
TEST(PushMessage, LoggableTextIsBoundedInSize) {
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  };
  const std::size_t most = PushMessage::kMaxLoggedBytes;
  const auto withValue = [](const std::string& value) {
    return R"({"contextType":"orgs","x":")" + value + "\"}";
  };
  std::string accents;
  // Each character takes two bytes, so this gives 10,000 bytes in which every second position
  // would be a bad place to cut.
  for (int i = 0; i < 5000; ++i) accents += "\xc3\xa9";
  // The text that is not JSON counts as uncut although it is a megabyte long, because only its
  // size is shown and none of its content.
  const Case cases[] = {
      {"small", withValue("abc"), false},
      {"one megabyte", withValue(std::string(1 << 20, 'a')), true},
      {"many members",
       "{" + std::string(200000, ' ') + R"("a":1,"b":2,"c":")" + std::string(9000, 'c') + "\"}",
       true},
      {"multi-byte characters", withValue(accents), true},
      {"not JSON", std::string(1 << 20, '['), false},
  };
  for (const Case& c : cases) {
    const std::string shown = PushMessage::loggableText(c.text);
    // The extra 32 bytes leave room for the note after the cut, such as "... (1048576 bytes)",
    // which comes on top of the limit.
    EXPECT_LE(shown.size(), most + 32) << c.name;
    // Searches from the end because the note stands last. Together with the closing " bytes)", 7
    // characters long, it decides whether the text was cut.
    const std::size_t cut = shown.rfind("... (");
    EXPECT_EQ(c.cut, cut != std::string::npos && cut + 5 < shown.size() &&
                         shown.compare(shown.size() - 7, 7, " bytes)") == 0)
        << c.name << ": " << shown.substr(0, 200);
    if (c.cut) {
      EXPECT_TRUE(wholeUtf8(shown.substr(0, cut))) << c.name;
    }
  }
  // A text exactly as long as the limit stays whole; one byte more and the note with the full size
  // is added.
  EXPECT_EQ("ab", PushMessage::shortened("ab", 2));
  EXPECT_EQ("a... (3 bytes)", PushMessage::shortened("abc", 1));
  // Never in the middle of the two bytes of "\xc3\xa9".
  EXPECT_EQ("a... (5 bytes)", PushMessage::shortened("a\xc3\xa9"
                                                     "bc",
                                                     2));
}

}  // namespace
