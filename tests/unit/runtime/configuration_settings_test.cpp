// Settings read with their type and range: a wrong value gives the default with one warning
// per setting and value, and never stops the reading of another setting or of the
// configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "support/runtime/test_modules.h"

namespace {

using core::Configuration;
using core::CoreUtils;
using orvane::test::LogCapture;
using orvane::test::TempWorkDir;

Json::Value setting(const char* section, const char* key, const Json::Value& value) {
  Json::Value overrides(Json::objectValue);
  overrides[section] = Json::Value(Json::objectValue);
  overrides[section][key] = value;
  return overrides;
}

Json::Value list(std::initializer_list<int> items) {
  Json::Value value(Json::arrayValue);
  for (int item : items) value.append(item);
  return value;
}

struct IntegerCase {
  const char* what;
  Json::Value value;
  std::int64_t expected;
  bool warned;
};

// Dns.DnsBlockedLinksTimer, a whole number of seconds from 1 to 86400, default 120.
TEST(ConfigurationSettings, AWholeNumberOfAnotherTypeOrOutsideItsRangeGivesTheDefault) {
  TempWorkDir dir;
  Configuration configuration;
  Json::Value object(Json::objectValue);
  object["seconds"] = 5;
  const IntegerCase cases[] = {
      {"missing", Json::Value(), 120, false},
      {"in range", 30, 30, false},
      {"at the lower bound", 1, 1, false},
      {"at the upper bound", 86400, 86400, false},
      {"a whole number written with a fraction", 45.0, 45, false},
      {"negative", -1, 120, true},
      {"below the range", 0, 120, true},
      {"above the range", 86401, 120, true},
      {"a fraction", 2.5, 120, true},
      {"too large for 64 bits", Json::Value(std::numeric_limits<Json::UInt64>::max()), 120, true},
      {"a text", "30", 120, true},
      {"true", true, 120, true},
      {"a list", list({30}), 120, true},
      {"an object", object, 120, true},
  };
  for (const IntegerCase& c : cases) {
    configuration.setOverrides(setting("Dns", "DnsBlockedLinksTimer", c.value));
    LogCapture log;
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(configuration.integer("Dns", "DnsBlockedLinksTimer", 120, 1, 86400), c.expected)
          << c.what;
    }
    // Once per value, however often it is read.
    EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, "Dns.DnsBlockedLinksTimer"),
              c.warned ? 1u : 0u)
        << c.what;
  }
}

TEST(ConfigurationSettings, EachValueIsSaidOnceAndANewWrongValueAgain) {
  TempWorkDir dir;
  Configuration configuration;
  LogCapture log;
  for (const int value : {-7, -7, 12345678, -7}) {
    configuration.setOverrides(setting("Core", "TimerInterval", value));
    EXPECT_EQ(configuration.integer("Core", "TimerInterval", 300, 1, 86400), 300);
  }
  EXPECT_EQ(log.count("Core.TimerInterval is -7"), 1u);
  EXPECT_EQ(log.count("Core.TimerInterval is 12345678"), 1u);
  EXPECT_TRUE(log.contains("300 is used instead")) << "the line says what is used";
}

TEST(ConfigurationSettings, NumbersFlagsAndTextsAreReadWithTheirTypes) {
  TempWorkDir dir;
  Configuration configuration;
  struct Case {
    const char* what;
    Json::Value value;
    double number;     // Core.RetryJitter, 0 to 1, default 0.5
    bool flag;         // Dns.DnsEnable, default true
    std::string text;  // Dns.ResolverBackend, default "auto"
  } cases[] = {
      {"missing", Json::Value(), 0.5, true, "auto"},
      {"a whole number", 1, 1.0, true, "auto"},
      {"a fraction in range", 0.25, 0.25, true, "auto"},
      {"false", false, 0.5, false, "auto"},
      {"a text", "resolved", 0.5, true, "resolved"},
      {"a number out of range", 7.5, 0.5, true, "auto"},
      {"a list", list({1}), 0.5, true, "auto"},
  };
  for (const Case& c : cases) {
    Json::Value overrides = setting("Core", "RetryJitter", c.value);
    overrides["Dns"]["DnsEnable"] = c.value;
    overrides["Dns"]["ResolverBackend"] = c.value;
    configuration.setOverrides(overrides);
    EXPECT_DOUBLE_EQ(configuration.number("Core", "RetryJitter", 0.5, 0.0, 1.0), c.number)
        << c.what;
    EXPECT_EQ(configuration.flag("Dns", "DnsEnable", true), c.flag) << c.what;
    EXPECT_EQ(configuration.text("Dns", "ResolverBackend", "auto"), c.text) << c.what;
  }
}

// A controller that sends a section as something other than an object: every setting of it
// takes its default, and the reads (value() too) do not throw.
TEST(ConfigurationSettings, ASectionThatIsNoObjectGivesEachSettingItsDefault) {
  TempWorkDir dir;
  Configuration configuration;
  LogCapture log;
  for (const Json::Value& section : {Json::Value(5), Json::Value("Dns"), list({1, 2})}) {
    Json::Value overrides(Json::objectValue);
    overrides["Dns"] = section;
    configuration.setOverrides(overrides);
    EXPECT_EQ(configuration.integer("Dns", "DnsBlockedLinksTimer", 120, 1, 86400), 120);
    EXPECT_TRUE(configuration.flag("Dns", "DnsEnable", true));
    EXPECT_TRUE(configuration.value("Dns", "DnsEnable").isNull());
    EXPECT_EQ(configuration.text("ServerConnection", "ApiVersion", ""), "v1.2")
        << "the other sections are read as given";
  }
  EXPECT_GE(log.countAtOrAbove(spdlog::level::warn, "setting Dns is"), 1u);
}

// A configuration the controller sent, saved with wrong values: the next start takes it, each
// wrong setting reads as its default and the others as saved.
TEST(ConfigurationSettings, ASavedConfigurationWithWrongValuesStillStartsWithTheRestAsSaved) {
  TempWorkDir dir;
  Json::Value saved;
  saved["Core"]["Version"] = core::config::kClientVersion;
  saved["Dns"]["DnsBlockedLinksTimer"] = -1;
  saved["Dns"]["HostnameTTL"] = 900;
  saved["ServerConnection"]["RequestTimeout"] = "fast";
  saved["ServerConnection"]["RetryCount"] = 2;
  saved["UI"] = "none";
  ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved));
  Configuration configuration;
  EXPECT_EQ(configuration.integer("Dns", "DnsBlockedLinksTimer", 120, 1, 86400), 120);
  EXPECT_EQ(configuration.integer("Dns", "HostnameTTL", 600, 0, 86400), 900);
  EXPECT_EQ(configuration.integer("ServerConnection", "RequestTimeout", 30000, 1, 600000), 30000);
  EXPECT_EQ(configuration.integer("ServerConnection", "RetryCount", 4, 0, 10), 2);
  EXPECT_EQ(configuration.integer("UI", "Port", 5802, 1, 65535), 5802);
  EXPECT_EQ(configuration.text("Core", "Version", ""), core::config::kClientVersion);
}

// A controller's configuration whose "Core" is no object still gets this program's version.
TEST(ConfigurationSettings, AnUpdateWithACoreThatIsNoObjectKeepsTheVersion) {
  TempWorkDir dir;
  Configuration configuration;
  Json::Value update(Json::objectValue);
  update["Core"] = 17;
  update["Dns"]["HostnameTTL"] = 900;
  EXPECT_NO_THROW(configuration.update(update));
  EXPECT_EQ(configuration.text("Core", "Version", ""), core::config::kClientVersion);
  EXPECT_EQ(configuration.integer("Dns", "HostnameTTL", 600, 0, 86400), 900);
}

}  // namespace
