// orvane-service itself in a network namespace of the test's own, serving the local API on
// 127.0.0.1:5802 with a key it generated: the watchdog copy reads that key and keeps finding
// the service alive; stopped, the service is ended by it. The history survives a restart.
// The load script runs briefly against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/test_ca.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ApiReply;
using testsupport::ApiRequest;
using testsupport::ServiceFixture;

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value sections;
    sections["UI"]["auth"] = "";
    sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
    fixture_.writeConfig(sections);
  }

  // Short watchdog pauses, and a TLS identity made beforehand so that a busy machine's key
  // generation does not count against the first check; the API key is still generated.
  void quickWatchdog() {
    Json::Value sections;
    sections["UI"]["auth"] = "";
    sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
    sections["Watchdog"]["CheckIntervalMs"] = 2000;
    sections["Watchdog"]["RecheckDelayMs"] = 1000;
    sections["Watchdog"]["RequestTimeoutMs"] = 1500;
    fixture_.writeConfig(sections);
    fs::create_directories(fixture_.file("ca"));
    const auto ca = testsupport::TestCa::create(fixture_.file("ca"));
    fs::copy_file(ca.serverCert, fixture_.file(core::UiCredentials::kCertFile));
    fs::copy_file(ca.serverKey, fixture_.file(core::UiCredentials::kKeyFile));
  }

  std::unique_ptr<testsupport::ChildProcess> start() {
    testsupport::ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out.log");
    return ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  std::string keyText() const {
    return core::CoreUtils::trim(
        testsupport::readFileText(fixture_.file(core::UiCredentials::kAuthKeyFile)));
  }

  ApiReply call(const std::string& path, const std::string& key) {
    ApiRequest request;
    request.path = path;
    request.key = key;
    request.timeoutMs = 5000;
    ApiReply reply;
    ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
    return reply;
  }

  // Waits until the service answers /status with the key it made.
  bool waitServing() {
    return orvane::test::eventually(
        [&] { return !keyText().empty() && call("/status", keyText()).status == 200; },
        std::chrono::seconds(20));
  }

  ServiceFixture fixture_;
  testsupport::NetNs ns_{"apisvc"};
};

TEST_F(ApiServiceTest, TheWatchdogFindsTheServiceAliveWithTheGeneratedKey) {
  quickWatchdog();
  auto service = start();
  ASSERT_TRUE(waitServing()) << testsupport::readFileText(fixture_.file("out.log"));
  struct stat info {};
  ASSERT_EQ(stat(fixture_.file(core::UiCredentials::kAuthKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(call("/status", "wrong").status, 401);
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0);
  // The first start makes the key and certificate; checks from the moment the API serves
  // must all pass, over many check intervals.
  const std::size_t servingFrom =
      testsupport::readFileText(fixture_.file("logs/watchdog.log")).size();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string log = testsupport::readFileText(fixture_.file("logs/watchdog.log"));
  // The watchdog copy opened its log (its start line is a debug line now, so the file may be
  // empty).
  EXPECT_TRUE(std::filesystem::exists(fixture_.file("logs/watchdog.log")));
  EXPECT_EQ(log.find("failed", servingFrom), std::string::npos) << log;
  EXPECT_TRUE(service->running());

  // A service that stops answering is ended: the checks really reach the API.
  service->signal(SIGSTOP);
  const int status = service->wait(std::chrono::seconds(20));
  ASSERT_NE(status, -1) << "the stopped service was not ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(10)));
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string error;
  core::CoreUtils::parseJson(text, value, error);
  return value;
}

TEST_F(ApiServiceTest, KeyCertificateAndHistorySurviveARestart) {
  std::string firstKey;
  std::string firstCert;
  Json::Value events;
  {
    auto service = start();
    ASSERT_TRUE(waitServing()) << testsupport::readFileText(fixture_.file("out.log"));
    firstKey = keyText();
    firstCert = testsupport::readFileText(fixture_.file(core::UiCredentials::kCertFile));
    // The sleep and wake routes make Core record a Suspend and a Resume event.
    EXPECT_EQ(call("/q8w3e7r2t6y1u5i9o4p0", firstKey).curlCode, 0);
    EXPECT_EQ(call("/z5x9c3v7b1n6m2a8s4d0", firstKey).curlCode, 0);
    ASSERT_TRUE(orvane::test::eventually(
        [&] {
          events = parse(call("/history_db?type=fetch_all", firstKey).body)["events"];
          return events.size() == 2;
        },
        std::chrono::seconds(20)))
        << events;
    EXPECT_EQ(events[0]["event_type"], "Suspend");
    EXPECT_EQ(events[1]["event_type"], "Resume");
    service->signal(SIGTERM);
    ASSERT_NE(service->wait(std::chrono::seconds(20)), -1);
  }
  auto service = start();
  ASSERT_TRUE(waitServing()) << testsupport::readFileText(fixture_.file("out.log"));
  EXPECT_EQ(keyText(), firstKey);
  EXPECT_EQ(testsupport::readFileText(fixture_.file(core::UiCredentials::kCertFile)), firstCert);
  const Json::Value answer = parse(call("/history_db?type=fetch_all", firstKey).body);
  EXPECT_EQ(answer["events"], events);
  EXPECT_EQ(answer["lastUpdateTime"], "");
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(20)), -1);
}

// bench/api_load.sh stays runnable: a short run with a few clients completes every request
// and leaves no descriptor open in the service. The figures themselves are the benchmark's.
TEST(ApiLoadScript, AShortRunCompletesEveryRequest) {
  std::string output;
  const int code = testsupport::runCommand(
      {"/usr/bin/env", "CLIENTS=10", "SECONDS_PER_RUN=2",
       std::string(ORVANE_SOURCE_DIR) + "/bench/api_load.sh", ORVANE_BINARY_DIR},
      &output, std::chrono::seconds(120));
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("/status        requests"), std::string::npos) << output;
  EXPECT_NE(output.find("failed 0"), std::string::npos) << output;
}

}  // namespace
