// What a push may hold once read: every module reads pushes through PushMessage, which refuses a
// push past a count of values, a string length or a depth before the JSON library builds
// anything of it; what logs show of a push is written from the value read, masked, and no
// further than its cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "controller/push_message.h"
#include "runtime/json_reader.h"
#include "runtime/json_utils.h"

namespace {

using ::testing::HasSubstr;

// {"contextType":"devices","a":[10,10,...]} holding `count` numbers.
std::string numbersPush(std::size_t count) {
  std::string text = R"({"contextType":"devices","a":[)";
  text.reserve(text.size() + 2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "10" : ",10";
  return text + "]}";
}

std::string membersPush(std::size_t count) {
  std::string text = R"({"contextType":"devices")";
  for (std::size_t i = 0; i < count; ++i) text += ",\"m" + std::to_string(i) + "\":1";
  return text + "}";
}

std::string stringPush(std::size_t bytes) {
  return R"({"contextType":"devices","a":")" + std::string(bytes, 'x') + "\"}";
}

// A push whose value lies `depth` containers deep (the push itself counts one).
std::string nestedPush(unsigned depth) {
  return R"({"contextType":"devices","a":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

std::string boundsErrorOf(const std::string& text) {
  try {
    PushMessage message(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "read";
}

TEST(PushBounds, APushIsReadOnlyWithinWhatAPushMayHold) {
  // The push object, two member names, the kind and the array: five values beside the numbers.
  const std::size_t numbersAtBound = PushMessage::kBounds.maxNodes - 5;
  struct Case {
    const char* what;
    std::string text;
    const char* refusal;  // nullptr: read
  };
  const Case cases[] = {
      // 2,000,000 bytes, under the size bound of a push: as values, tens of MB once read.
      {"666,000 numbers", numbersPush(666000), "JSON of more than 8192 values"},
      {"values at the bound", numbersPush(numbersAtBound), nullptr},
      {"one value past it", numbersPush(numbersAtBound + 1), "JSON of more than 8192 values"},
      {"members past it", membersPush(20000), "JSON of more than 8192 values"},
      {"a string at its bound", stringPush(PushMessage::kBounds.maxStringBytes), nullptr},
      {"a string past it", stringPush(PushMessage::kBounds.maxStringBytes + 1),
       "a JSON string of more than 1048576 bytes"},
      {"nesting at the bound", nestedPush(PushMessage::kBounds.maxDepth), nullptr},
      {"nesting past it", nestedPush(PushMessage::kBounds.maxDepth + 1),
       "JSON nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    const std::string error = boundsErrorOf(c.text);
    if (c.refusal == nullptr) {
      EXPECT_EQ("read", error) << c.what;
      continue;
    }
    EXPECT_THAT(error,
                HasSubstr("PushMessage: Unable to parse json control object - <" +
                          std::to_string(c.text.size()) + " bytes, more than a push may hold>"))
        << c.what;
    EXPECT_THAT(error, HasSubstr(c.refusal)) << c.what;
    // Logs show such a push by its size alone.
    EXPECT_EQ("<" + std::to_string(c.text.size()) + " bytes, more than a push may hold>",
              PushMessage::loggableText(c.text))
        << c.what;
  }
}

// The log text of a push read once is the masked one-line JSON the rest of the service writes,
// built from the value without a second parse.
TEST(PushBounds, LogTextOfAReadPushIsTheMaskedJson) {
  const char* texts[] = {
      R"({"contextType":"SIP","Data":{"IcePassword":"pw","Candidates":["c1",{"port":3478}]}})",
      R"({"contextType":"orgs","credentials":{"name":"n","list":[1,"two",null]},"e":{},"f":[]})",
      R"({"contextType":"orgs","real":0.1,"big":1e300,"neg":-42,"max":18446744073709551615})",
      R"({"contextType":"users","text":"caf\u00e9 \u0001 \"quoted\" back\\slash /","ok":true})",
      R"({"contextType":"v2lans","gone":{"empty":null},"sessionToken":"abc","apiKey":{"a":1}})",
      R"([{"token":"t"},{},3])",
      R"("just a text")",
      R"({"contextType":"SIP","LinkFingerprint":"{\"P2P\":\"m=application 0\\na=ice-pwd:pw1\\n\"}"})",
  };
  for (const char* text : texts) {
    Json::Value value;
    std::string error;
    ASSERT_TRUE(core::JsonUtils::parseJson(text, value, error)) << text;
    EXPECT_EQ(core::JsonUtils::maskedJsonText(value),
              PushMessage::loggableText(value, std::string(text).size()))
        << text;
    EXPECT_EQ(std::string::npos, PushMessage::loggableText(value, 1).find("pw1")) << text;
  }
}

// However long a push's strings, its log text stops at the cut and tells the push's size; a
// cut never shows part of a secret.
TEST(PushBounds, LogTextStopsAtItsCut) {
  Json::Value value;
  value["contextType"] = "orgs";
  value["a"] = std::string(900000, 'a');
  value["password"] = std::string(900000, 'p');
  const std::string shown = PushMessage::loggableText(value, 1800123);
  EXPECT_LE(shown.size(), PushMessage::kMaxLoggedBytes + 32);
  EXPECT_THAT(shown, HasSubstr("... (1800123 bytes)"));
  EXPECT_EQ(std::string::npos, shown.find("ppp"));
}

}  // namespace
