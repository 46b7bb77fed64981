/*
 * Checks the JSON helpers for parsing, writing, merging and masking, together with the state-file
 * path and the digest. Most tests walk a table of cases; the merge and mask tables hold JSON as
 * text, which parseUtilsJson turns into values for both the input and the expected result. The
 * tests share no objects, but the file path test changes an environment variable of the whole
 * process and has to remove it again.
 */
#include "runtime/json_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/core_utils.h"

namespace {

using core::JsonUtils;

// A text that does not parse fails the running test without stopping it, and whatever value the
// parser left is returned, so a mistyped case shows up with its text and the parser's reason.
Json::Value parseUtilsJson(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(JsonUtils::parseJson(text, value, error)) << text << ": " << error;
  return value;
}

TEST(JsonUtilsParse, Cases) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,null]})", true}, {"scalar", "42", true},
      {"surrounding blanks", "  {\"a\":1}\n", true},  {"not JSON", "{a:1", false},
      {"unterminated string", "{\"a\":\"x}", false},
  };
  for (const auto& c : cases) {
    Json::Value value;
    std::string error;
    EXPECT_EQ(c.ok, JsonUtils::parseJson(c.text, value, error)) << c.what;
    // The error text is set exactly when the parse fails, so a caller may rely on either for a
    // text that is not empty.
    EXPECT_EQ(c.ok, error.empty()) << c.what << ": " << error;
  }
  // An empty text is refused before the reader runs: nothing is touched.
  Json::Value untouched("keep");
  std::string error = "before";
  EXPECT_FALSE(JsonUtils::parseJson("", untouched, error));
  EXPECT_EQ("keep", untouched.asString());
  EXPECT_EQ("before", error);
}

TEST(JsonUtilsStyled, OneLineSortedEscapedWithLineFeed) {
  struct Case {
    const char* what;
    Json::Value value;
    std::string expected;
  };
  Json::Value object;
  // Members are added out of order on purpose: the output must be sorted by name, with alpha
  // before mid before zeta.
  object["zeta"] = 1;
  object["alpha"]["b"] = Json::Value(Json::arrayValue);
  object["alpha"]["b"].append("x");
  // A null element must be written out as null and not dropped, since dropping it would move the
  // elements after it.
  object["alpha"]["b"].append(Json::Value());
  object["mid"] = "\xc3\xa4";  // non-ASCII is escaped
  // The number 0.1 is written with 17 significant digits, enough for a double to read back as the
  // same value.
  const Case cases[] = {
      {"object", object, "{\"alpha\":{\"b\":[\"x\",null]},\"mid\":\"\\u00e4\",\"zeta\":1}\n"},
      {"null", Json::Value(), "null\n"},
      {"precision", Json::Value(0.1), "0.10000000000000001\n"},
      {"empty object", Json::Value(Json::objectValue), "{}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, JsonUtils::styledJson(c.value)) << c.what;
  // Every family is reached through CoreUtils as well.
  EXPECT_EQ("null\n", core::CoreUtils::styledJson(Json::Value()));
}

TEST(JsonUtilsMerge, Cases) {
  struct Case {
    const char* what;
    std::string base;
    std::string overlay;
    std::string expected;
  };
  // Only two objects are merged member by member; in other pairings the overlay's value wins
  // whole. So {"x":1,"y":2} under {"y":3} keeps x and takes the new y, while [1,2] under [9]
  // becomes [9]. A null in the overlay is a value like others: it sets the member to null and does
  // not remove it.
  const Case cases[] = {
      {"objects merge, arrays replace", R"({"a":{"x":1,"y":2},"b":[1,2]})",
       R"({"a":{"y":3},"b":[9]})", R"({"a":{"x":1,"y":3},"b":[9]})"},
      {"empty base object replaced", R"({"a":{}})", R"({"a":{"k":1}})", R"({"a":{"k":1}})"},
      {"null overlay sets null", R"({"a":{"k":1},"b":2})", R"({"a":null})", R"({"a":null,"b":2})"},
      {"object replaces number", R"({"a":5})", R"({"a":{"k":1}})", R"({"a":{"k":1}})"},
      {"number replaces object", R"({"a":{"k":1}})", R"({"a":5})", R"({"a":5})"},
      {"new members added", R"({"a":1})", R"({"b":{"c":{"d":1}}})", R"({"a":1,"b":{"c":{"d":1}}})"},
      {"deep merge", R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3,"e":4}}})",
       R"({"a":{"b":{"c":1,"d":3,"e":4}}})"},
      {"null base", "null", R"({"a":1})", R"({"a":1})"},
      {"empty overlay", R"({"a":1})", "{}", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const Json::Value base = parseUtilsJson(c.base);
    const Json::Value merged = JsonUtils::mergeJson(base, parseUtilsJson(c.overlay));
    // Comparing parsed values and not text keeps spacing and member order in the table from
    // mattering.
    EXPECT_EQ(parseUtilsJson(c.expected), merged)
        << c.what << ": " << JsonUtils::styledJson(merged);
    // The base is compared with a fresh parse of its text, which would reveal a merge that wrote
    // into its argument.
    EXPECT_EQ(parseUtilsJson(c.base), base) << c.what << ": the base is not changed";
  }
}

TEST(JsonUtilsMask, Cases) {
  struct Case {
    const char* what;
    std::string value;
    std::string expected;
  };
  // A name is masked if it is listed, as cert is while certificate is not, or if it contains a
  // secret word in either case. The mask is a string whatever the type was, so the number 7 and
  // the boolean true become asterisks too. Under a secret name the structure stays and each value
  // inside is hidden. Empty members are dropped from objects, but array elements keep their place:
  // in [{"key":"k"},{"a":{}}] the second element is emptied and becomes null.
  const Case cases[] = {
      {"listed names, nested, empty members dropped",
       R"({"Password":"p","user":{"token":"t","name":"bob"},"list":[],"n":null,"auth":7,"k":1})",
       R"({"Password":"*********","user":{"token":"*********","name":"bob"},"auth":"*********",
           "k":1})"},
      {"listed names are exact when not secret words", R"({"cert":"c","TrustCert":"t",
        "privateKeyPksc8":"k","username":"u","certificate":"x"})",
       R"({"cert":"*********","TrustCert":"*********","privateKeyPksc8":"*********",
           "username":"u","certificate":"x"})"},
      {"names containing secret words, any case", R"({"accessToken":"a","refresh_token":"r",
        "apiKey":"k","clientSecret":"s","userPassword":"p","credentials":"c",
        "Authorization":"Bearer x","x-auth-key":true,"plain":"v"})",
       R"({"accessToken":"*********","refresh_token":"*********","apiKey":"*********",
           "clientSecret":"*********","userPassword":"*********","credentials":"*********",
           "Authorization":"*********","x-auth-key":"*********","plain":"v"})"},
      {"secret-named containers hide every value",
       R"({"credentials":{"name":"n","pass":"p","list":[1,{"z":"q"}]},"ok":{"name":"n"}})",
       R"({"credentials":{"name":"*********","pass":"*********",
           "list":["*********",{"z":"*********"}]},"ok":{"name":"n"}})"},
      {"arrays at any depth", R"({"params":[{"token":"t"},null,"x",[{"secret":1}]]})",
       R"({"params":[{"token":"*********"},null,"x",[{"secret":"*********"}]]})"},
      {"array at top", R"([{"key":"k"},{"a":{}}])", R"([{"key":"*********"},null])"},
      {"scalar at top", R"("token")", R"("token")"},
      {"empty object gives null", "{}", "null"},
      {"only empty members gives null", R"({"a":[]})", "null"},
      {"null gives null", "null", "null"},
  };
  for (const auto& c : cases) {
    // Masking can return null for a value that was not null, as for {"a":[]}, so null here does
    // not mean that the input was null.
    const Json::Value masked = JsonUtils::maskJson(parseUtilsJson(c.value));
    EXPECT_EQ(parseUtilsJson(c.expected), masked)
        << c.what << ": " << JsonUtils::styledJson(masked);
  }
}

TEST(JsonUtilsFilePath, FolderVariableIsAPrefix) {
  struct Case {
    const char* folder;  // nullptr: unset
    std::string expected;
  };
  // The folder and the name are joined with no separator: "/var/lib/orvane" gives
  // "/var/lib/orvaneconfig.json", so a caller has to end the folder with a slash. An unset
  // variable and an empty one give the same bare name.
  const Case cases[] = {
      {nullptr, "config.json"},
      {"/var/lib/orvane/", "/var/lib/orvane/config.json"},
      {"/var/lib/orvane", "/var/lib/orvaneconfig.json"},
      {"", "config.json"},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      setenv("ORVANE_FOLDER_PATH", c.folder, 1);
    } else {
      unsetenv("ORVANE_FOLDER_PATH");
    }
    EXPECT_EQ(c.expected, JsonUtils::getFilePath("config.json")) << (c.folder ? c.folder : "unset");
  }
  // The environment outlives the test, so a value left here would move the paths of later tests in
  // the same process.
  unsetenv("ORVANE_FOLDER_PATH");
}

TEST(JsonUtilsHmac, KnownDigestAndKeyFromFingerprint) {
  // RFC 4231 test case 2.
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            JsonUtils::hmacHex("what do ya want for nothing?", "Jefe"));
  // Without a key argument the helper supplies its own key, so the test checks the form of the
  // digest and not a fixed value: SHA-256 gives 32 bytes, written as 64 lowercase hex digits.
  const std::string digest = JsonUtils::hmacHex("body\n");
  EXPECT_EQ(64u, digest.size());
  EXPECT_EQ(std::string::npos, digest.find_first_not_of("0123456789abcdef")) << digest;
  // The same body must give the same digest on each call, or a state file written earlier could
  // not be verified later.
  EXPECT_EQ(digest, JsonUtils::hmacHex("body\n"));
  // The final line feed is part of what is signed, so a body that loses it no longer matches its
  // digest.
  EXPECT_NE(digest, JsonUtils::hmacHex("body"));
}

}  // namespace
