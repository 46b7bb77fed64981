// How the local API turns answers into HTTP answers and keeps secrets out of them, and the
// per-installation key and certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/api_answers.h"
#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/runtime/test_modules.h"

namespace {

using core::ApiAnswers;
using core::UiCredentials;

// A failed parse marks the test as failed but does not stop it; the caller still gets whatever the
// value holds.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(core::CoreUtils::parseJson(text, value, error)) << text;
  return value;
}

TEST(ApiAnswers, TextStatusCodes) {
  // A status is taken from a number at the start of the text, after blanks. Text before the
  // number, a sign, or a value outside the accepted range gives 500: 99 and 600 lie just outside,
  // and the twenty-digit number does not fit into 64 bits.
  const std::vector<std::pair<std::string, unsigned int>> cases = {
      {"401", 401},       {"  404 not found", 404},
      {"200", 200},       {"", 500},
      {"error 401", 500}, {"0", 500},
      {"99", 500},        {"600", 500},
      {"-401", 500},      {"99999999999999999999", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiAnswers::statusFromText(c.first), c.second) << c.first;
}

TEST(ApiAnswers, KindsOfTheAnswerTable) {
  using Kind = ApiAnswers::Kind;
  // Numbers close together can differ in kind, as 600 (Dropped) and 603 (Text) or 700 (TextStatus)
  // and 704 (Text) do, so a kind cannot be inferred from a neighbour.
  const std::vector<std::pair<int, Kind>> cases = {
      {700, Kind::TextStatus},  {6, Kind::TextStatus},  {704, Kind::Text},
      {603, Kind::Text},        {1003, Kind::Text},     {801, Kind::Styled},
      {1000, Kind::Styled},     {502, Kind::NoContent}, {727, Kind::Statistics},
      {1004, Kind::Statistics}, {720, Kind::Dropped},   {600, Kind::Dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiAnswers::kindOf(c.first), c.second) << c.first;
}

TEST(ApiAnswers, SecretsAreMaskedAndTheShapeKept) {
  // The mask has a fixed length, so "k" and "x" both become nine asterisks and the secret's length
  // stays hidden. Empty strings and numbers are kept, even under a secret name. Inside apiKeys the
  // string "a" is masked because of its parent, not its own name.
  const Json::Value given = parse(R"({"UI":{"auth":"k","Port":5802},"Token":"t","empty":"",
      "Core":{"SecuredLoginKeyInterval":7},"apiKeys":{"a":"x","n":1},
      "turn":[{"host":"h","username":"u","password":"p"}],"name":"n"})");
  const Json::Value masked = ApiAnswers::maskSecrets(given, false);
  EXPECT_EQ(masked, parse(R"({"UI":{"auth":"*********","Port":5802},"Token":"*********",
      "empty":"","Core":{"SecuredLoginKeyInterval":7},"apiKeys":{"a":"*********","n":1},
      "turn":[{"host":"h","username":"u","password":"*********"}],"name":"n"})"));
  // With the second argument true, user names are masked as well.
  EXPECT_EQ(ApiAnswers::maskSecrets(given, true)["turn"][0]["username"], "*********");
  // A bare string has no member name to judge it by and passes unchanged.
  EXPECT_EQ(ApiAnswers::maskSecrets(Json::Value("plain"), true), "plain");
}

TEST(ApiAnswers, QueriesAreRemovedFromLogTexts) {
  EXPECT_EQ(ApiAnswers::redactQueries("Failed on /login?key=abc&x=1 now"),
            "Failed on /login?<query removed> now");
  EXPECT_EQ(ApiAnswers::redactQueries("no query here"), "no query here");
  // A query also ends at a single or double quote, and the closing quote is kept.
  EXPECT_EQ(ApiAnswers::redactQueries("'/a?b' and \"/c?d\""),
            "'/a?<query removed>' and \"/c?<query removed>\"");
}

TEST(UiCredentials, TheKeyIsMadeOnceAndAConfiguredKeyWins) {
  orvane::test::TempWorkDir dir;
  Json::Value configuration;
  configuration["UI"]["auth"] = "";
  // Reading alone makes no key: the result stays empty until effectiveAuthKey() has created one.
  EXPECT_EQ(UiCredentials::readAuthKey(configuration), "");
  const std::string key = UiCredentials::effectiveAuthKey(configuration);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  struct stat info {};
  ASSERT_EQ(stat(UiCredentials::kAuthKeyFile, &info), 0);
  // The 0777 mask drops the file type bits from st_mode, leaving the permissions: read and write
  // for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(UiCredentials::effectiveAuthKey(configuration), key);
  EXPECT_EQ(UiCredentials::readAuthKey(configuration), key);
  configuration["UI"]["auth"] = "set";
  EXPECT_EQ(UiCredentials::effectiveAuthKey(configuration), "set");
  // The configured key took precedence without overwriting the file, so a read with no
  // configuration still finds the generated one.
  EXPECT_EQ(UiCredentials::readAuthKey(Json::Value()), key);  // what the watchdog reads
  // An emptied file gets a new key.
  std::ofstream(UiCredentials::kAuthKeyFile, std::ios::trunc).close();
  // The configured key has to go first, since it would win again and hide what happens to the
  // emptied file.
  configuration["UI"]["auth"] = "";
  const std::string fresh = UiCredentials::effectiveAuthKey(configuration);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, key);
}

TEST(UiCredentials, TheTlsIdentityIsMadeOnceWithPrivateFiles) {
  orvane::test::TempWorkDir dir;
  const auto first = UiCredentials::loadOrCreateTlsIdentity();
  EXPECT_NE(first.certificatePem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(first.privateKeyPem.find("PRIVATE KEY-----"), std::string::npos);
  // The certificate file is held to the same owner-only permissions as the private key.
  for (const char* name : {UiCredentials::kCertFile, UiCredentials::kKeyFile}) {
    struct stat info {};
    ASSERT_EQ(stat(name, &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  const auto again = UiCredentials::loadOrCreateTlsIdentity();
  // Equal texts show that the second call loaded the stored pair, as a newly generated key would
  // differ.
  EXPECT_EQ(again.certificatePem, first.certificatePem);
  EXPECT_EQ(again.privateKeyPem, first.privateKeyPem);
  // A damaged pair is made anew.
  std::ofstream(UiCredentials::kKeyFile, std::ios::trunc) << "garbage";
  const auto remade = UiCredentials::loadOrCreateTlsIdentity();
  // Only the key file was damaged, yet the certificate changes too: a certificate is bound to its
  // key, so the two are replaced together.
  EXPECT_NE(remade.certificatePem, first.certificatePem);
}

}  // namespace
