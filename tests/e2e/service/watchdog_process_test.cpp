// The watchdog copy of a running service: a service stopped with SIGSTOP stops answering
// /status, so the watchdog writes "crash.log" and ends it; the next start hands the text to Core
// and keeps it as "crash.log.old".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "runtime/actions/core_actions.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/service/service_fixture.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServiceFixture;

std::string readWatchdogFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WatchdogProcess, EndsAStoppedServiceAndTheNextStartReportsIt) {
  ServiceFixture fixture;
  Json::Value sections;
  // The first check comes a check interval after the start and counts whatever the API does:
  // the interval leaves a loaded machine time to bring the API up, and the request time lets a
  // working service answer on it; a stopped one is still ended within about 15 s.
  sections["Watchdog"]["CheckIntervalMs"] = 6000;
  sections["Watchdog"]["RecheckDelayMs"] = 500;
  sections["Watchdog"]["RequestTimeoutMs"] = 4000;
  fixture.writeConfig(sections);
  fs::create_directories(fixture.file("ca"));
  const auto ca = testsupport::TestCa::create(fixture.file("ca"));
  fs::copy_file(ca.serverCert, fixture.file("ui_cert.pem"));
  fs::copy_file(ca.serverKey, fixture.file("ui_key.pem"));

  auto service = fixture.start({});
  ASSERT_TRUE(testsupport::waitForTcpPort("127.0.0.1", fixture.uiPort()))
      << readWatchdogFile(fixture.file("out.log"));
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0);
  // Two checks answered: the watchdog found the working service well.
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        const std::string out = readWatchdogFile(fixture.file("out.log"));
        const std::string answered = "StatusResponder: answered 200 OK";
        const std::size_t first = out.find(answered);
        return first != std::string::npos &&
               out.find(answered, first + answered.size()) != std::string::npos;
      },
      std::chrono::seconds(60), orvane::test::kSlowPoll))
      << readWatchdogFile(fixture.file("out.log"));
  EXPECT_EQ(readWatchdogFile(fixture.file("logs/watchdog.log")).find("failed"), std::string::npos)
      << "a working service failed its checks";

  service->signal(SIGSTOP);
  const int status = service->wait(std::chrono::seconds(60));
  ASSERT_NE(status, -1) << "the stopped service was not ended";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const std::string crash = readWatchdogFile(fixture.file("crash.log"));
  EXPECT_EQ(crash.rfind("status check failed: 8 ", 0), 0u) << crash;  // 8: timed out
  EXPECT_EQ(crash.find('\n'), std::string::npos);
  EXPECT_EQ(crash.substr(crash.size() - 2), " 0") << crash;
  EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(5)));
  const std::string watchdogLog = readWatchdogFile(fixture.file("logs/watchdog.log"));
  // The first failed check is a warning; the decision is one error line that says what was
  // seen, that the watchdog ended the service and where the reason is.
  EXPECT_NE(watchdogLog.find("[warning] The service did not answer its status check ("),
            std::string::npos)
      << watchdogLog;
  std::size_t errors = 0;
  for (auto at = watchdogLog.find("[error]"); at != std::string::npos;
       at = watchdogLog.find("[error]", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << watchdogLog;
  EXPECT_NE(watchdogLog.find("[error] The service did not answer two status checks 0.5 s apart ("),
            std::string::npos)
      << watchdogLog;
  EXPECT_NE(watchdogLog.find("the watchdog ended it (process "), std::string::npos) << watchdogLog;
  EXPECT_NE(watchdogLog.find("the reason is kept in crash.log"), std::string::npos) << watchdogLog;

  fs::remove(fixture.file("recorded_Core.jsonl"));
  auto next = fixture.start({});
  const Json::Value handed =
      fixture.waitForRecord("Core", ServiceFixture::request(core::core_action::kCrashLog));
  EXPECT_EQ(handed["params"]["log"].asString(), crash);
  // The name is free for the next report; the reason stays readable.
  EXPECT_FALSE(fs::exists(fixture.file("crash.log")));
  EXPECT_EQ(readWatchdogFile(fixture.file("crash.log.old")), crash);
  next->signal(SIGTERM);
  EXPECT_NE(next->wait(std::chrono::seconds(30)), -1);
}

}  // namespace
