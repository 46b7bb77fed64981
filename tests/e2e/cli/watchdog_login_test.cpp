// The watchdog of a service logged in with orvane-cli --login: the controller's configuration,
// installed at the service's start and at each login, may name another local API key than the
// one in force when the watchdog started (a key set in config.json gives way to the service's own
// key file, or the organisation names one). The watchdog must go on sending the key the service
// checks now, and the service must not be ended for a key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"
#include "support/text_file.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::readFileText;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kWatchdogLoginKey = "key-watchdog-e2e";
constexpr const char* kWatchdogOrganisationKey = "OrganisationKey0123456789";
constexpr const char* kWatchdogCheckAnswered = "GET /status 200";

std::size_t countWatchdogChecks(const std::string& text, const std::string& part,
                                std::size_t from) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part, from); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

struct WatchdogKeyChange {
  const char* name;
  std::string keyAtStart;         // UI.auth of config.json when the service and its watchdog start
  std::string keyOfOrganisation;  // UI.auth of the controller's configuration
};

void PrintTo(const WatchdogKeyChange& change, std::ostream* out) { *out << change.name; }

class WatchdogLoginTest : public ::testing::TestWithParam<WatchdogKeyChange> {
 protected:
  // orvane-cli in the namespace against the service; `key` is sent instead of the key file's.
  int cli(const std::vector<std::string>& args, const std::string& key, std::string* out) {
    std::vector<std::string> argv{"/usr/bin/env", "ORVANE_STATE_DIR=" + fixture_.dir(),
                                  "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort())};
    if (!key.empty()) argv.push_back("ORVANE_AUTH_KEY=" + key);
    argv.push_back(std::string(ORVANE_BINARY_DIR) + "/orvane-cli");
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_.run(argv, out, 60s);
  }

  std::string logs() {
    return "\nservice output:\n" + readFileText(fixture_.file("out.log")) + "\nwatchdog log:\n" +
           readFileText(fixture_.file("logs/watchdog.log"));
  }

  NetNs ns_{"wdl"};
  TestController controller_{ns_};
  ServiceFixture fixture_;
};

TEST_P(WatchdogLoginTest, TheServiceIsCheckedWithItsNewKeyAfterALogin) {
  const WatchdogKeyChange& change = GetParam();
  Json::Value sections(Json::objectValue);
  pointAtController(sections, controller_, 5000);
  sections["ServerConnection"]["ServerEventAddress"] = controller_.baseUrl();
  sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
  sections["LinkManager"]["ntp"] = "";
  sections["Dns"]["ResolverBackend"] = "none";
  // The API logs each answer: the watchdog's checks are counted in the service's log.
  sections["Logger"]["LogLevel"] = "DEBUG";
  // Quick checks, each given ample time to be answered on a loaded machine.
  sections["Watchdog"]["CheckIntervalMs"] = 1500;
  sections["Watchdog"]["RecheckDelayMs"] = 500;
  sections["Watchdog"]["RequestTimeoutMs"] = 20000;
  Json::Value organisation = sections;
  sections["UI"]["auth"] = change.keyAtStart;
  fixture_.writeConfig(sections);
  organisation["UI"]["auth"] = change.keyOfOrganisation;
  Json::Value state(Json::objectValue);
  state["login_keys"][kWatchdogLoginKey] = "user-1";
  state["topology"] = LinkManagerHarness::topology("100.64.0.9");
  state["metadata"] = organisation;
  controller_.setState(state);

  ChildProcess::Options options;
  options.workDir = fixture_.dir();
  options.logFile = fixture_.file("out.log");
  auto service = ns_.start({ServiceFixture::serviceProgram()}, options);
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0) << logs();

  // The service asks the controller for its configuration at start and again at the login:
  // from the first on, the API checks the organisation's key (or its own key file).
  std::string out;
  ASSERT_TRUE(eventually([&] { return cli({"--status"}, change.keyOfOrganisation, &out) == 0; },
                         60s, 500ms))
      << out << logs();
  EXPECT_EQ(cli({"--login", kWatchdogLoginKey}, change.keyOfOrganisation, &out), 0)
      << out << logs();
  ASSERT_TRUE(eventually(
      [&] {
        return cli({"--status"}, change.keyOfOrganisation, &out) == 0 &&
               out.find("Login State: Logged In") != std::string::npos;
      },
      60s, 500ms))
      << out << logs();

  // From here only the watchdog asks for /status: three of its checks answered, with the
  // service and its watchdog still running and nothing failed or refused.
  const std::size_t from = readFileText(fixture_.file("logs/orvane.log")).size();
  EXPECT_TRUE(eventually(
      [&] {
        return countWatchdogChecks(readFileText(fixture_.file("logs/orvane.log")),
                                   kWatchdogCheckAnswered, from) >= 3 ||
               ServiceFixture::waitGone(service->pid(), 0ms);
      },
      120s, 100ms));
  const std::string log = readFileText(fixture_.file("logs/orvane.log"));
  EXPECT_GE(countWatchdogChecks(log, kWatchdogCheckAnswered, from), 3u) << logs();
  EXPECT_FALSE(ServiceFixture::waitGone(service->pid(), 0ms)) << "the service was ended" << logs();
  EXPECT_FALSE(ServiceFixture::waitGone(watchdog, 0ms)) << "the watchdog left" << logs();
  EXPECT_FALSE(std::filesystem::exists(fixture_.file("crash.log"))) << logs();
  const std::string watchdogLog = readFileText(fixture_.file("logs/watchdog.log"));
  EXPECT_EQ(watchdogLog.find("failed"), std::string::npos) << watchdogLog;
  EXPECT_EQ(watchdogLog.find("refuses"), std::string::npos) << watchdogLog;

  service->signal(SIGTERM);
  EXPECT_NE(service->wait(60s), -1);
}

INSTANTIATE_TEST_SUITE_P(
    KeyChanges, WatchdogLoginTest,
    ::testing::Values(WatchdogKeyChange{"KeySetByHandGivesWayToTheKeyFile",
                                        ServiceFixture::kAuthKey, ""},
                      WatchdogKeyChange{"OrganisationNamesAKey", "", kWatchdogOrganisationKey}),
    [](const ::testing::TestParamInfo<WatchdogKeyChange>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::test
