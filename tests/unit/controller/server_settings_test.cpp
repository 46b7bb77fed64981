// The Server module's request deadline as the settings give it: always a limit, whatever the
// organisation's configuration says.
#include <gtest/gtest.h>

#include "controller/server_config.h"
#include "runtime/configuration.h"
#include "support/runtime/test_modules.h"

namespace {

// Writes one RequestTimeout override after another into the shared configuration and reads back
// the deadline: 5000 passes unchanged, while a missing, zero, negative, oversized, text or
// fractional value falls back to 30000.
TEST(ServerSettings, EveryRequestHasADeadlineWhateverRequestTimeoutSays) {
  orvane::test::TempWorkDir dir;
  core::Configuration& configuration = core::Configuration::getInstance();
  const struct {
    const char* what;
    Json::Value value;
    long expected;
  } cases[] = {
      {"as given", 5000, 5000},
      {"missing", Json::Value(), 30000},
      {"zero, which would mean no limit", 0, 30000},
      {"negative", -1, 30000},
      {"beyond ten minutes", 3600000, 30000},
      {"a text", "5000", 30000},
      {"a fraction", 1500.5, 30000},
  };
  for (const auto& c : cases) {
    Json::Value overrides;
    overrides["ServerConnection"]["RequestTimeout"] = c.value;
    configuration.setOverrides(overrides);
    EXPECT_EQ(core::serverconfig::requestTimeoutMs(), c.expected) << c.what;
  }
  // The configuration is one instance shared with other tests. EXPECT_EQ does not leave the test,
  // so this runs after a failed case too.
  configuration.loadDefaults();
}

}  // namespace
