// The watchdog's status check against a real HTTPS responder, and its decision on a watched
// process that hangs or ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/watchdog.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/service/status_responder.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using core::Watchdog;
using core::WatchdogSettings;

// Short pauses; `key`, when not empty, becomes the service's key (its "ui_auth.key" in the
// working folder), which each check reads and sends.
WatchdogSettings fastSettings(int port, const std::string& key) {
  if (!key.empty()) std::ofstream("ui_auth.key", std::ios::trunc) << key << "\n";
  WatchdogSettings settings;
  settings.port = port;
  settings.checkInterval = std::chrono::milliseconds(200);
  settings.recheckDelay = std::chrono::milliseconds(100);
  // Generous: a loaded machine may take seconds to answer; nothing waits for it unless a
  // responder listens.
  settings.requestTimeout = std::chrono::seconds(10);
  return settings;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::TestCa::create(dir_.path());
    previous_ = fs::current_path();
    fs::current_path(dir_.path());  // "crash.log" and "logs/watchdog.log" lie in the working folder
    // The service's certificate, which the checks pin.
    fs::copy_file(ca_.serverCert, "ui_cert.pem");
  }
  void TearDown() override { fs::current_path(previous_); }

  testsupport::TempDir dir_;
  testsupport::TestCa ca_;
  fs::path previous_;
};

TEST_F(WatchdogTest, StatusCheckOutcomes) {
  const int port = testsupport::freePort();
  testsupport::StatusResponder responder(port, "right-key", ca_.serverCert, ca_.serverKey);
  const Watchdog::CheckResult good = Watchdog::checkStatus(fastSettings(port, "right-key"));
  EXPECT_TRUE(good.ok()) << good.errorCode << " " << good.errorMessage << " " << good.status;
  const Watchdog::CheckResult wrongKey = Watchdog::checkStatus(fastSettings(port, "other-key"));
  EXPECT_FALSE(wrongKey.ok());
  EXPECT_EQ(wrongKey.errorCode, 0);
  EXPECT_EQ(wrongKey.status, 401);
  const Watchdog::CheckResult refused =
      Watchdog::checkStatus(fastSettings(testsupport::freePort(), "k"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.errorCode, 1) << refused.errorMessage;  // connection failure
  EXPECT_EQ(refused.status, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A server with another certificate than the service's, or no certificate to pin at all: the
// check fails before any request (and so before the key) is sent.
TEST_F(WatchdogTest, TheKeyGoesOnlyToTheServiceCertificate) {
  // The stranger answers a handshake the client broke off: no SIGPIPE for the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const int port = testsupport::freePort();
  testsupport::StatusResponder stranger(port, "right-key", ca_.caCert, ca_.caKey);
  const Watchdog::CheckResult other = Watchdog::checkStatus(fastSettings(port, "right-key"));
  EXPECT_FALSE(other.ok());
  EXPECT_NE(other.errorCode, 0) << other.errorMessage;
  EXPECT_EQ(stranger.keysReceived(), 0);

  const int servicePort = testsupport::freePort();
  testsupport::StatusResponder service(servicePort, "right-key", ca_.serverCert, ca_.serverKey);
  fs::remove("ui_cert.pem");
  const Watchdog::CheckResult unpinned =
      Watchdog::checkStatus(fastSettings(servicePort, "right-key"));
  EXPECT_FALSE(unpinned.ok());
  EXPECT_NE(unpinned.errorMessage.find("the key was not sent"), std::string::npos)
      << unpinned.errorMessage;
  EXPECT_EQ(service.keysReceived(), 0);
}

// Another process holds the port: the failed checks are logged, not counted, and the watched
// process is left alone until it ends on its own.
TEST_F(WatchdogTest, AnotherProcessOnThePortDoesNotEndTheService) {
  std::signal(SIGPIPE, SIG_IGN);
  const int port = testsupport::freePort();
  testsupport::StatusResponder stranger(port, "key", ca_.caCert, ca_.caKey);
  testsupport::ChildProcess service({"/bin/sleep", "2"});
  EXPECT_EQ(Watchdog::keepAlive(service.pid(), fastSettings(port, "key")), 0);
  EXPECT_NE(service.wait(std::chrono::seconds(10)), -1);
  EXPECT_FALSE(fs::exists("crash.log"));
  EXPECT_EQ(stranger.keysReceived(), 0);
  const std::string log = readFile("logs/watchdog.log");
  EXPECT_NE(log.find("status check not counted: port " + std::to_string(port) +
                     " is held by process " + std::to_string(getpid())),
            std::string::npos)
      << log;
  // Its lines name the watchdog as their writer, not the logging library's insides.
  EXPECT_NE(log.find("] [watchdog] ["), std::string::npos) << log;
  EXPECT_EQ(log.find("multi_sink"), std::string::npos) << log;
}

TEST_F(WatchdogTest, CrashLineFormat) {
  Watchdog::CheckResult result;
  result.errorCode = 8;
  result.errorMessage = "Operation timed out";
  EXPECT_EQ(Watchdog::crashLine(result), "status check failed: 8 Operation timed out 0");
}

TEST_F(WatchdogTest, UnansweredServiceIsEndedAndCrashLogWritten) {
  testsupport::ChildProcess service({"/bin/sleep", "60"});
  const auto settings = fastSettings(testsupport::freePort(), "k");  // nothing answers
  EXPECT_EQ(Watchdog::keepAlive(service.pid(), settings), 0);
  const int status = service.wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::ifstream in("crash.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("status check failed: 1 ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), " 0") << line;
  EXPECT_EQ(fs::status("crash.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WatchdogTest, ExistingCrashLogIsKeptAndServiceStillEnded) {
  std::ofstream("crash.log") << "earlier";
  testsupport::ChildProcess service({"/bin/sleep", "60"});
  Watchdog::keepAlive(service.pid(), fastSettings(testsupport::freePort(), "k"));
  EXPECT_NE(service.wait(std::chrono::seconds(30)), -1);
  std::ifstream in("crash.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "earlier");
}

TEST_F(WatchdogTest, ServiceThatEndsOnItsOwnIsNoCrash) {
  testsupport::ChildProcess service({"/bin/sleep", "0.3"});
  auto settings = fastSettings(testsupport::freePort(), "k");
  settings.checkInterval = std::chrono::seconds(30);  // the end must be seen before any check
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Watchdog::keepAlive(service.pid(), settings), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists("crash.log"));
}

// A first start makes the API certificate before the API answers: until the start grace has
// passed a check that finds none is not counted; after it, such a service is ended.
TEST_F(WatchdogTest, AServiceWithoutItsCertificateYetIsEndedOnlyAfterTheStartGrace) {
  fs::remove("ui_cert.pem");
  {
    testsupport::ChildProcess starting({"/bin/sleep", "2"});
    auto settings = fastSettings(testsupport::freePort(), "k");
    settings.startGrace = std::chrono::minutes(10);
    EXPECT_EQ(Watchdog::keepAlive(starting.pid(), settings), 0);
    const int status = starting.wait(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status)) << "a service still making its certificate was ended";
    EXPECT_FALSE(fs::exists("crash.log"));
  }
  testsupport::ChildProcess stuck({"/bin/sleep", "60"});
  auto settings = fastSettings(testsupport::freePort(), "k");
  settings.startGrace = std::chrono::milliseconds(300);
  EXPECT_EQ(Watchdog::keepAlive(stuck.pid(), settings), 0);
  const int status = stuck.wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::ifstream in("crash.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("ui_cert.pem is missing"), std::string::npos) << line;
}

TEST_F(WatchdogTest, AnsweringServiceIsLeftRunning) {
  const int port = testsupport::freePort();
  testsupport::StatusResponder responder(port, "key", ca_.serverCert, ca_.serverKey);
  testsupport::ChildProcess service({"/bin/sleep", "3"});
  EXPECT_EQ(Watchdog::keepAlive(service.pid(), fastSettings(port, "key")), 0);
  EXPECT_GE(responder.requests(), 2) << "checked more than once while it ran";
  EXPECT_FALSE(fs::exists("crash.log"));
}

// A service that answers but refuses the key (the keys differ after a change of the
// configuration) is never ended for it: the refusal is told once, the key is read anew at each
// check, and the checks pass again once the keys agree.
TEST_F(WatchdogTest, ARefusedKeyIsToldOnceAndNeverEndsTheService) {
  const int port = testsupport::freePort();
  testsupport::StatusResponder responder(port, "right-key", ca_.serverCert, ca_.serverKey);
  std::ofstream("ui_auth.key") << "stale-key\n";
  testsupport::ChildProcess service({"/bin/sleep", "120"});
  auto settings = fastSettings(port, "");  // the key the service checks, read at each check
  int code = -1;
  std::thread watching([&] { code = Watchdog::keepAlive(service.pid(), settings); });
  const auto logHas = [](const std::string& text) {
    return readFile("logs/watchdog.log").find(text) != std::string::npos;
  };
  const bool told =
      orvane::test::eventually([&] { return logHas("refuses the key"); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20));
  // More refused checks after the first were not told again.
  const int refusedSoFar = responder.requests();
  EXPECT_TRUE(orvane::test::eventually([&] { return responder.requests() >= refusedSoFar + 3; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(20)));
  std::ofstream("ui_auth.key", std::ios::trunc) << "right-key\n";
  const bool again =
      orvane::test::eventually([&] { return logHas("takes the key again"); },
                               std::chrono::seconds(60), std::chrono::milliseconds(20));
  service.signal(SIGTERM);
  watching.join();
  EXPECT_TRUE(told);
  EXPECT_TRUE(again);
  EXPECT_EQ(code, 0);
  const int status = service.wait(std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(fs::exists("crash.log"));
  const std::string log = readFile("logs/watchdog.log");
  EXPECT_EQ(log.find("refuses the key"), log.rfind("refuses the key")) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

}  // namespace
