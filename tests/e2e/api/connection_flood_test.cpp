// orvane-service in a network namespace of the test's own while a process of another local user
// (uid nobody) opens 1,100 connections to its local API and sends nothing: the API holds only
// a few of them, and only for a few seconds, an authorised /status still answers at once, the
// watchdog finds the service alive, and the service's descriptors come back to where they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/api/unprivileged.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/text_file.h"

namespace {

using testsupport::openDescriptors;

using testsupport::ServiceFixture;

constexpr int kIdleConnections = 1100;
constexpr int kPerUser = 16;
constexpr int kIdleTimeoutSeconds = 2;

// The soft and hard limits of open files of a process, from /proc/<pid>/limits.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {"", ""};
}

TEST(ApiConnectionFlood, IdleConnectionsOfAnotherUserNeitherStarveTheApiNorItsDescriptors) {
  ServiceFixture fixture;
  Json::Value sections;
  sections["UI"]["auth"] = "";
  sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
  sections["UI"]["MaxConnectionsPerUser"] = kPerUser;
  sections["UI"]["IdleTimeoutSeconds"] = kIdleTimeoutSeconds;
  sections["Watchdog"]["CheckIntervalMs"] = 1000;
  sections["Watchdog"]["RecheckDelayMs"] = 500;
  sections["Watchdog"]["RequestTimeoutMs"] = 3000;
  fixture.writeConfig(sections);
  testsupport::TempDir scripts;

  testsupport::NetNs ns("apiflood");
  testsupport::ChildProcess::Options options;
  options.workDir = fixture.dir();
  options.logFile = fixture.file("out.log");
  auto service = ns.start({ServiceFixture::serviceProgram()}, options);
  const auto key = [&] {
    return core::CoreUtils::trim(
        testsupport::readFileText(fixture.file(core::UiCredentials::kAuthKeyFile)));
  };
  const auto status = [&] {
    testsupport::ApiRequest request;
    request.path = "/status";
    request.key = key();
    request.timeoutMs = 5000;
    testsupport::ApiReply reply;
    ns.runOnThread([&] { reply = testsupport::performApiRequest(request); });
    return reply;
  };
  ASSERT_TRUE(orvane::test::eventually([&] { return !key().empty() && status().status == 200; },
                                       std::chrono::seconds(30)))
      << testsupport::readFileText(fixture.file("out.log"));
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0);
  // Settled: the first checks of the watchdog have come and gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t before = openDescriptors(service->pid());
  // The service lifted its soft limit to the hard one: DNS and the links have the headroom.
  const auto limits = fileLimits(service->pid());
  EXPECT_FALSE(limits.first.empty());
  EXPECT_EQ(limits.first, limits.second);
  const std::size_t watchdogLogFrom =
      testsupport::readFileText(fixture.file("logs/watchdog.log")).size();

  testsupport::ChildProcess::Options holderOptions;
  holderOptions.logFile = scripts.file("holder.out");
  auto holder = ns.start(testsupport::idleConnectionHolder(
                             scripts.path(), testsupport::ApiHarness::kPort, kIdleConnections),
                         holderOptions);
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        return testsupport::readFileText(scripts.file("holder.out")).find("holding") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << testsupport::readFileText(scripts.file("holder.out"));

  // While the connections are held: /status answers at once, over several watchdog checks.
  std::size_t most = 0;
  long slowest = 0;
  for (int i = 0; i < 8; ++i) {
    const testsupport::ApiReply reply = status();
    EXPECT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, 200);
    slowest = std::max(slowest, reply.elapsedMs);
    most = std::max(most, openDescriptors(service->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  RecordProperty("descriptors_before", static_cast<int>(before));
  RecordProperty("descriptors_most", static_cast<int>(most));
  RecordProperty("slowest_status_ms", static_cast<int>(slowest));
  // Well below a second on an idle machine; the bound leaves room for a loaded one.
  EXPECT_LT(slowest, 3000) << "an authorised /status waited behind the idle connections";
  EXPECT_LE(most, before + kPerUser + 8) << "the API held the other user's idle connections";
  EXPECT_TRUE(service->running());
  const std::string watchdogLog = testsupport::readFileText(fixture.file("logs/watchdog.log"));
  EXPECT_EQ(watchdogLog.find("failed", watchdogLogFrom), std::string::npos) << watchdogLog;
  const std::string log = testsupport::readFileText(fixture.file("out.log")) +
                          testsupport::readFileText(fixture.file("logs/orvane.log"));
  EXPECT_NE(log.find("connection refused: uid 65534"), std::string::npos)
      << "no line says that a user hit the limit";
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 400) << "one log line per connection";

  holder->signal(SIGKILL);
  holder->wait(std::chrono::seconds(10));
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return openDescriptors(service->pid()) <= before + 1; }, std::chrono::seconds(20)))
      << "descriptors before " << before << ", now " << openDescriptors(service->pid());
  EXPECT_EQ(status().status, 200);
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
}

}  // namespace
