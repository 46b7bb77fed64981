// A damaged local API key file: set aside and replaced by a new key, so that the CLI (which
// refuses a key it cannot send) works again without a repair by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "api/ui_credentials.h"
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

}  // namespace
