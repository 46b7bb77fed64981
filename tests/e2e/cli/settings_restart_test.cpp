// A setting the organisation changes that the service reads only at its start: after a login
// whose configuration changes one, the service restarts itself once (the same process, its
// watchdog anew), comes back logged in with the new value in force, and does not restart again
// for the same values; a restart that did not bring them into force is not repeated within the
// loop guard's window, and the settings are named at warning instead. Each restart is said where
// an administrator looks: a journal line at notice with the settings and their new values, the
// unit's status line while it restarts, and orvane-cli --status afterwards. The service's output
// is its journal stream here (JOURNAL_STREAM names the file), so each line carries the priority
// the journal would file it under.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/notify_socket.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"
#include "support/text_file.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::NotifySocket;
using testsupport::readFileText;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kRestartLoginKey = "key-restart-e2e";
constexpr const char* kStartLine = " started in ";  // "orvane-service <version> started in …"
constexpr const char* kRestartSaid =
    "Restarting the service: settings changed by the organisation take effect only at start: "
    "UI.IdleTimeoutSeconds = 120 (local API)";
constexpr const char* kRestartStatus =
    "RELOADING=1\nSTATUS=Restarting for settings the organisation changed: "
    "UI.IdleTimeoutSeconds = 120 (local API)";
constexpr const char* kRestartShown =
    " (settings changed by the organisation: UI.IdleTimeoutSeconds = 120 (local API))";
constexpr const char* kWaitSaid = "wait for a restart of the service";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

class SettingsRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pointAtController(base_, controller_, 5000);
    base_["ServerConnection"]["ServerEventAddress"] = controller_.baseUrl();
    base_["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    base_["LinkManager"]["ntp"] = "";
    base_["Dns"]["ResolverBackend"] = "none";
    // The organisation keeps the test's log file, where the start and restart lines are read,
    // and its API key.
    base_["Logger"]["LogLevel"] = "INFO";
    base_["Logger"]["Device"] = "File";
    base_["Logger"]["FlushInterval"] = 1000;
    base_["UI"]["auth"] = ServiceFixture::kAuthKey;
    fixture_.writeConfig(base_);
    // The organisation's configuration first leaves everything as it is.
    organisation(base_);
  }

  void organisation(const Json::Value& metadata) {
    Json::Value state(Json::objectValue);
    state["login_keys"][kRestartLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology("100.64.0.9");
    state["metadata"] = metadata;
    controller_.setState(state);
  }

  std::unique_ptr<ChildProcess> startService() {
    const std::string log = fixture_.file("out.log");
    std::ofstream(log, std::ios::app).close();
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = log;  // opened without being made again: the same inode
    // Run as systemd runs a Type=notify unit, its output to the journal: the restart is a
    // reload to it.
    options.env = {"NOTIFY_SOCKET=" + notify_.path(),
                   "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    return ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  std::string journal() { return readFileText(fixture_.file("out.log")); }

  // What --status shows of the last restart ("" when it shows none).
  std::string restartShown() {
    std::string out;
    if (cliCommand({"--status"}, &out) != 0) return "no answer: " + out;
    const auto at = out.find("Last Restart: ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }

  int cliCommand(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{"/usr/bin/env", "ORVANE_STATE_DIR=" + fixture_.dir(),
                                  "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()),
                                  std::string("ORVANE_AUTH_KEY=") + ServiceFixture::kAuthKey,
                                  std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_.run(argv, out, 60s);
  }

  bool loggedIn() {
    std::string out;
    return cliCommand({"--status"}, &out) == 0 &&
           out.find("Login State: Logged In") != std::string::npos;
  }

  // Whether a connection to the local API that sends nothing is still open after `held`: the
  // API closes idle connections after UI.IdleTimeoutSeconds, a start-only setting.
  bool idleConnectionHeld(std::chrono::seconds held) {
    std::string out;
    ns_.run({"/bin/bash", "-c",
             "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(fixture_.uiPort()) +
                 " || exit 2; timeout " + std::to_string(held.count()) +
                 " cat <&3 >/dev/null; echo \"end $?\""},
            &out, held + 60s);
    return out.find("end 124") != std::string::npos;
  }

  std::string output() { return readFileText(fixture_.file("logs/orvane.log")); }
  std::string logs() {
    return "\nservice output:\n" + readFileText(fixture_.file("out.log")) + "\nservice log:\n" +
           output();
  }

  NetNs ns_{"srs"};
  TestController controller_{ns_};
  ServiceFixture fixture_;
  Json::Value base_{Json::objectValue};
  NotifySocket notify_{fixture_.file("notify.sock")};
};

TEST_F(SettingsRestartTest, AStartOnlySettingGivenAtLoginRestartsTheServiceOnceLoggedInAgain) {
  auto service = startService();
  ASSERT_TRUE(
      eventually([&] { return ServiceFixture::findWatchdog(service->pid(), 0ms) > 0; }, 60s, 200ms))
      << logs();
  const pid_t firstWatchdog = ServiceFixture::findWatchdog(service->pid());
  std::string out;
  ASSERT_TRUE(eventually([&] { return cliCommand({"--status"}, &out) == 0; }, 60s, 500ms))
      << out << logs();
  // The default idle time (5 s) closes a silent connection: the check tells the values apart.
  EXPECT_FALSE(idleConnectionHeld(15s)) << logs();

  // The login's configuration changes a start-only setting, and Core's tick, which applies at
  // once and is not named.
  Json::Value changed = base_;
  changed["UI"]["IdleTimeoutSeconds"] = 120;
  changed["Core"]["TimerInterval"] = 7;
  organisation(changed);
  ASSERT_EQ(cliCommand({"--login", kRestartLoginKey}, &out), 0) << out << logs();

  // One restart, in the same process, after which the stored login logs it in again.
  ASSERT_TRUE(eventually([&] { return countOf(output(), kStartLine) >= 2; }, 120s, 200ms))
      << logs();
  ASSERT_TRUE(eventually([&] { return loggedIn(); }, 120s, 500ms)) << logs();
  EXPECT_FALSE(ServiceFixture::waitGone(service->pid(), 0ms)) << logs();
  // systemd hears a reload, which the new start's READY=1 ends, and no stop.
  EXPECT_TRUE(notify_.waitFor("READY=1", 10s)) << notify_.all();
  EXPECT_TRUE(notify_.waitFor(kRestartStatus, 10s)) << notify_.all();
  EXPECT_TRUE(notify_.waitFor("READY=1", 10s)) << notify_.all();
  EXPECT_EQ(notify_.all().find("STOPPING=1"), std::string::npos) << notify_.all();
  const pid_t secondWatchdog = ServiceFixture::findWatchdog(service->pid());
  EXPECT_GT(secondWatchdog, 0) << logs();
  EXPECT_NE(secondWatchdog, firstWatchdog) << "the watchdog is started anew with the service";
  EXPECT_TRUE(ServiceFixture::waitGone(firstWatchdog, 10s)) << "the old watchdog stays";
  EXPECT_TRUE(idleConnectionHeld(15s)) << "the new idle time is not in force" << logs();
  // The journal has the restart once, at notice; the log file at information.
  EXPECT_EQ(countOf(journal(), std::string("<5>") + kRestartSaid + "\n"), 1u) << logs();
  EXPECT_EQ(countOf(output(), std::string("[info] ") + kRestartSaid), 1u) << logs();
  const std::string shown = restartShown();
  EXPECT_EQ(shown.rfind("Last Restart: ", 0), 0u) << shown;
  EXPECT_NE(shown.find(kRestartShown), std::string::npos) << shown;

  // The same settings at every later answer (the login again, the start's) restart nothing.
  ASSERT_EQ(cliCommand({"--logout"}, &out), 0) << out << logs();
  ASSERT_EQ(cliCommand({"--login", kRestartLoginKey}, &out), 0) << out << logs();
  ASSERT_TRUE(eventually([&] { return loggedIn(); }, 60s, 500ms)) << logs();
  const std::string text = output();
  EXPECT_EQ(countOf(text, kStartLine), 2u) << logs();
  EXPECT_EQ(countOf(text, kRestartSaid), 1u) << logs();
  EXPECT_EQ(countOf(text, "Core.TimerInterval"), 0u) << logs();
  EXPECT_EQ(countOf(text, kWaitSaid), 0u) << logs();

  // A restart that did not bring the values into force (here: the saved configuration put back
  // by hand while the service was stopped) is not made again for them within the window.
  service->signal(SIGTERM);
  ASSERT_NE(service->wait(60s), -1) << logs();
  fixture_.writeConfig(base_);
  service = startService();
  ASSERT_TRUE(eventually([&] { return loggedIn(); }, 120s, 500ms)) << logs();
  ASSERT_TRUE(eventually([&] { return countOf(output(), kWaitSaid) >= 1; }, 60s, 200ms)) << logs();
  EXPECT_EQ(countOf(output(), kStartLine), 3u) << logs();
  EXPECT_EQ(countOf(output(), kWaitSaid), 1u) << logs();
  EXPECT_FALSE(idleConnectionHeld(15s)) << "the start's own value stays in force" << logs();
  EXPECT_EQ(restartShown(), "") << "a new process shows no restart of the one before";
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(60s), -1) << logs();
}

// A fresh install restarts when the organisation's first answer, before any login, changes a
// start-only setting: said as any restart is.
TEST_F(SettingsRestartTest, AFreshInstallsRestartAfterItsFirstAnswerIsSaidToo) {
  Json::Value changed = base_;
  changed["Dns"]["MaxPendingQueries"] = 512;
  organisation(changed);
  auto service = startService();
  const std::string said =
      "<5>Restarting the service: settings changed by the organisation take effect only at "
      "start: Dns.MaxPendingQueries = 512 (DNS resolver)\n";
  ASSERT_TRUE(eventually([&] { return countOf(output(), kStartLine) >= 2; }, 120s, 200ms))
      << logs();
  EXPECT_TRUE(
      notify_.waitFor("STATUS=Restarting for settings the organisation changed: "
                      "Dns.MaxPendingQueries = 512 (DNS resolver)",
                      10s))
      << notify_.all();
  std::string shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = restartShown();
        return !shown.empty() && shown.rfind("no answer", 0) != 0;
      },
      60s, 500ms))
      << shown << logs();
  EXPECT_NE(shown.find(" (settings changed by the organisation: Dns.MaxPendingQueries = 512 (DNS "
                       "resolver))"),
            std::string::npos)
      << shown;
  EXPECT_EQ(countOf(journal(), said), 1u) << logs();
  EXPECT_FALSE(ServiceFixture::waitGone(service->pid(), 0ms)) << logs();
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(60s), -1) << logs();
}

// Core's tick, which was read once at its start, now follows the organisation's value while
// the service runs: liveness reports come at the new period, with no restart.
TEST_F(SettingsRestartTest, CoresTickFollowsTheOrganisationWithoutARestart) {
  Json::Value changed = base_;
  changed["Core"]["TimerInterval"] = 1;  // the saved configuration has the default, 300 s
  organisation(changed);
  auto service = startService();
  std::string out;
  ASSERT_TRUE(eventually([&] { return cliCommand({"--status"}, &out) == 0; }, 60s, 500ms))
      << out << logs();
  ASSERT_EQ(cliCommand({"--login", kRestartLoginKey}, &out), 0) << out << logs();
  ASSERT_TRUE(eventually([&] { return loggedIn(); }, 60s, 500ms)) << logs();
  const std::size_t before = controller_.requestsTo("/device-liveness").size();
  EXPECT_TRUE(eventually(
      [&] { return controller_.requestsTo("/device-liveness").size() >= before + 3; }, 60s, 200ms))
      << "liveness reports: " << controller_.requestsTo("/device-liveness").size() - before
      << logs();
  EXPECT_EQ(countOf(output(), kStartLine), 1u) << logs();
  EXPECT_EQ(countOf(output(), "restarting the service"), 0u) << logs();
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(60s), -1) << logs();
}

// A value of the wrong type from the organisation gives that setting's default with one line:
// the rest of the organisation's configuration applies at once (Core's tick of 1 s), and the
// next start, which takes the saved configuration with the wrong value, runs every module.
TEST_F(SettingsRestartTest, AWrongValueFromTheOrganisationStopsNeitherTheOthersNorTheNextStart) {
  Json::Value changed = base_;
  changed["Dns"]["DnsBlockedLinksTimer"] = -1;
  changed["Core"]["TimerInterval"] = 1;
  organisation(changed);
  constexpr const char* kSaid = "The setting Dns.DnsBlockedLinksTimer is -1";
  for (int start = 1; start <= 2; ++start) {
    auto service = startService();
    std::string out;
    ASSERT_TRUE(eventually([&] { return cliCommand({"--status"}, &out) == 0; }, 60s, 500ms))
        << "start " << start << ": " << out << logs();
    if (start == 1) {
      ASSERT_EQ(cliCommand({"--login", kRestartLoginKey}, &out), 0) << out << logs();
    }
    ASSERT_TRUE(eventually([&] { return loggedIn(); }, 60s, 500ms)) << "start " << start << logs();
    const std::size_t before = controller_.requestsTo("/device-liveness").size();
    EXPECT_TRUE(
        eventually([&] { return controller_.requestsTo("/device-liveness").size() >= before + 3; },
                   60s, 200ms))
        << "start " << start << ": liveness reports "
        << controller_.requestsTo("/device-liveness").size() - before << logs();
    EXPECT_EQ(countOf(output(), "starting module"), 0u) << "a module did not start" << logs();
    EXPECT_EQ(countOf(output(), "from Core failed"), 0u)
        << "the handling of the organisation's configuration failed" << logs();
    EXPECT_EQ(countOf(output(), kSaid), static_cast<std::size_t>(start))
        << "one line per process, not per read" << logs();
    EXPECT_EQ(countOf(output(), "restarting the service"), 0u) << logs();
    service->signal(SIGTERM);
    EXPECT_NE(service->wait(60s), -1) << logs();
  }
}

}  // namespace
}  // namespace orvane::test
