// A damaged local API key file: set aside and replaced by a new key, so that the CLI (which
// refuses a key it cannot send) works again without a repair by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "api/ui_credentials.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/state_file_recovery.h"
#include "support/runtime/test_modules.h"

namespace {

using core::UiCredentials;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UiAuthKey, KeyFileThatHoldsNoKeyIsSetAsideAndMadeAnew) {
  orvane::test::TempWorkDir dir;
  orvane::test::LogCapture logs;
  Json::Value configuration;
  configuration["UI"]["auth"] = "";
  std::mt19937 random(38);
  std::string noise(64, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xff);
  noise[0] = '\x01';  // at least one control character, whatever the seed gives
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"random bytes", noise},
               {"a key with a line break inside", "abcdef\nabcdef"},
               {"bytes beyond ASCII", "schl\xc3\xbcssel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(UiCredentials::kAuthKeyFile, std::ios::binary | std::ios::trunc) << c.bytes;
    const std::string key = UiCredentials::effectiveAuthKey(configuration);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(UiCredentials::readAuthKey(configuration), key) << "what the CLI reads";
    EXPECT_TRUE(logs.contains("State file ui_auth.key cannot be read"));
    EXPECT_TRUE(logs.contains("a new local API key is made"));
  }
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(std::string(UiCredentials::kAuthKeyFile) + ".damaged-", 0) == 0) ++kept;
  }
  EXPECT_EQ(kept, 3u) << "each damaged key file is kept";
  // A good key is kept as it is.
  const std::string key = UiCredentials::effectiveAuthKey(configuration);
  EXPECT_EQ(UiCredentials::effectiveAuthKey(configuration), key);
  EXPECT_EQ(readFile(UiCredentials::kAuthKeyFile), key + "\n");
}

// What the watchdog sends: the key the service took from its saved configuration, else its key
// file; the service's files are only read, a damaged one is neither set aside nor logged.
TEST(UiAuthKey, TheKeyInForceIsFoundWithoutChangingTheServiceFiles) {
  orvane::test::TempWorkDir dir;
  orvane::test::LogCapture logs;
  std::ofstream(UiCredentials::kAuthKeyFile) << "file-key\n";
  const auto saved = [](const char* version, const char* key) {
    Json::Value configuration;
    configuration["Core"]["Version"] = version;
    configuration["UI"]["auth"] = key;
    return configuration;
  };
  const char* current = core::config::kClientVersion;
  const char* damaged = "{\"UI\":{\"auth\":\"forged\"}}0000";
  const struct {
    const char* what;
    Json::Value configuration;      // null: no config.json
    const char* configurationText;  // written instead when not null: a damaged file
    Json::Value lastGood;           // null: no last good copy
    const char* expected;
    bool crlf = false;  // config.json's line ends made CR LF, which the service reads
  } cases[] = {
      {"no saved configuration", Json::Value(), nullptr, Json::Value(), "file-key"},
      {"a key in config.json", saved(current, "configured"), nullptr, Json::Value(), "configured"},
      {"an empty key in config.json", saved(current, ""), nullptr, saved(current, "old"),
       "file-key"},
      {"config.json of another version", saved("0.0.1", "old"), nullptr, Json::Value(), "file-key"},
      {"a damaged config.json and a last good copy", Json::Value(), damaged,
       saved(current, "last-good"), "last-good"},
      {"a damaged config.json alone", Json::Value(), damaged, Json::Value(), "file-key"},
      {"no config.json but a last good copy", Json::Value(), nullptr, saved(current, "stale"),
       "file-key"},
      {"config.json with CR LF line ends", saved(current, "configured"), nullptr,
       saved(current, "last-good"), "configured", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(core::Configuration::kFileName);
    std::filesystem::remove(core::Configuration::kLastGoodFileName);
    if (c.configurationText) {
      std::ofstream(core::Configuration::kFileName) << c.configurationText;
    } else if (!c.configuration.isNull()) {
      ASSERT_TRUE(core::CoreUtils::jsonToDisk(core::Configuration::kFileName, c.configuration));
      if (c.crlf) {
        std::string text;
        for (const char ch : readFile(core::Configuration::kFileName)) {
          if (ch == '\n') text += '\r';
          text += ch;
        }
        std::ofstream(core::Configuration::kFileName, std::ios::trunc) << text;
      }
    }
    if (!c.lastGood.isNull()) {
      ASSERT_TRUE(core::CoreUtils::jsonToDisk(core::Configuration::kLastGoodFileName, c.lastGood));
    }
    EXPECT_EQ(UiCredentials::currentAuthKey(), c.expected);
    if (c.configurationText) {
      EXPECT_EQ(readFile(core::Configuration::kFileName), c.configurationText) << "left as it was";
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
        << entry.path();
  }
  EXPECT_FALSE(logs.contains("cannot be read"))
      << "the service's files are the service's to report";
}

}  // namespace
