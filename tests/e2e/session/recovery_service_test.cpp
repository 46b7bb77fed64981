// The real orvane-service against the test controller in a network namespace of the test's own,
// restarted through faults a deployment meets: the controller's login route answering server
// errors or unreadable answers while the service restarts, and each state file damaged in turn.
// The service must come back logged in with its stored key, or say in its log file and on its
// console why it cannot. Each case prints how long the recovery took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoginKey = "key-recovery-e2e";

// How long the login route fails; ORVANE_TEST_OUTAGE_SECONDS gives the 30 s.
int outageSeconds() {
  const char* text = std::getenv("ORVANE_TEST_OUTAGE_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 6;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServiceRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value state(Json::objectValue);
    state["login_keys"][kLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology("100.64.0.7");
    controller_.setState(state);
    Json::Value sections(Json::objectValue);
    pointAtController(sections, controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_.baseUrl();
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["UI"]["auth"] = "";  // the service makes its own key in ui_auth.key
    // The controller's metadata replaces the saved configuration at login: it names the same
    // port and log settings, so that the restarted service is found and logs the same way.
    sections["UI"]["Port"] = fixture_.uiPort();
    sections["Logger"]["LogLevel"] = "INFO";
    sections["Logger"]["Device"] = "Both";
    // Short retries, so that a login answered again after the outage is seen at once.
    sections["Core"]["RetryJitter"] = 0.1;
    fixture_.writeConfig(sections);
    Json::Value metadata(Json::objectValue);
    metadata["metadata"] = sections;
    controller_.setState(metadata);
  }

  void TearDown() override {
    if (service_) service_->stop(10s);
  }

  void start() {
    ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out-" + std::to_string(++starts_) + ".log");
    service_ = ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  void stop() {
    ASSERT_TRUE(service_);
    service_->stop(15s);
    service_.reset();
  }

  std::string console() const {
    return readFile(fixture_.file("out-" + std::to_string(starts_) + ".log"));
  }
  std::string logFile() const { return readFile(fixture_.file("logs/orvane.log")); }
  std::string logs() const {
    return "\nlast status:\n" + lastStatus_ + "\nconsole:\n" + console() + "\nlog file:\n" +
           logFile();
  }

  // Runs orvane-cli in the namespace against the service's state folder; its exit code and
  // output.
  std::pair<int, std::string> cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = fixture_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_.dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()), "TZ=UTC"};
    auto process = ns_.start(argv, options);
    const int status = process->wait(60s);
    const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, readFile(options.logFile)};
  }

  bool loggedIn() {
    lastStatus_ = cli({"--status"}).second;
    return contains(lastStatus_, "Login State: Logged In");
  }

  bool waitLoggedIn(std::chrono::seconds timeout) {
    return orvane::test::eventually([this] { return loggedIn(); }, timeout, 300ms);
  }

  // Starts the service, logs it in with the key and waits until it is.
  void startLoggedIn() {
    start();
    orvane::test::eventually(
        [this] {
          return contains(cli({"--login", kLoginKey}).second, "Login successful") || loggedIn();
        },
        30s, 300ms);
    ASSERT_TRUE(waitLoggedIn(30s)) << logs();
  }

  NetNs ns_{"rec"};
  TestController controller_{ns_};
  ServiceFixture fixture_;
  std::unique_ptr<ChildProcess> service_;
  int starts_ = 0;
  std::string lastStatus_;
};

// The login route answers 503, or a 200 whose body is no JSON, while the service restarts: the
// stored key is kept and the service logs in with it once the controller answers again.
TEST_F(ServiceRecoveryTest, StoredKeyLogsInOnceTheControllerAnswersAgain) {
  startLoggedIn();
  const int window = outageSeconds();
  struct Case {
    const char* what;
    Json::Value rule;
    const char* console;
  };
  Json::Value serverError;
  serverError["status"] = 503;
  Json::Value unreadable;
  unreadable["status"] = 200;
  unreadable["body"] = "<html>maintenance</html>";
  const Case cases[] = {
      {"503", serverError, "server error (503); trying again"},
      {"invalid JSON", unreadable, "answer cannot be read; trying again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop();
    Json::Value rule = c.rule;
    rule["pathRegex"] = ".*/auths/devices/(init|login)/bykey.*";
    rule["forSeconds"] = window;
    controller_.script(rule);
    const auto outageStart = Clock::now();
    start();
    ASSERT_TRUE(waitLoggedIn(std::chrono::seconds(window + 60))) << logs();
    const double total = secondsSince(outageStart);
    std::printf(
        "[ recovery ] login route %s for %d s: logged in %.1f s after the restart, "
        "%.1f s after the controller answered again\n",
        c.what, window, total, total - window);
    EXPECT_GE(total, window - 1.0) << "logged in during the outage?" << logs();
    EXPECT_TRUE(contains(console(), c.console)) << logs();
    EXPECT_FALSE(contains(console(), "Logged out")) << logs();
    controller_.unscript();
  }
}

// Each state file of a logged-in service damaged in turn (cut in half, random bytes): the
// service comes back logged in, or says in its log file and on its console why not; the
// damaged file is set aside, and a login by hand lasts over the next restart.
TEST_F(ServiceRecoveryTest, EachDamagedStateFileEndsLoggedInOrSaysWhy) {
  startLoggedIn();
  struct Case {
    const char* file;
    bool staysLoggedIn;   // false: the stored login is lost with the file, and said so
    const char* logLine;  // in the log file
    bool cutIsDamage;     // false: the first half is still usable as it is
  };
  const Case cases[] = {
      {"config.json", true, "set aside as config.json.damaged-", true},
      {"secure.key", true, "restored from its last good copy", true},
      // Half of a hexadecimal key is a key the CLI reads from the same file.
      {"ui_auth.key", true, "State file ui_auth.key cannot be read", false},
      {"server.json", true, "set aside as server.json.damaged-", true},
      {"securedCore.json", false, "set aside as securedCore.json.damaged-", true},
  };
  std::mt19937 random(38);
  for (const Case& c : cases) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (cut ? " cut in half" : " random bytes"));
      stop();
      const std::string path = fixture_.file(c.file);
      ASSERT_TRUE(fs::exists(path)) << c.file;
      std::string bytes = readFile(path);
      if (cut) {
        bytes.resize(bytes.size() / 2);
      } else {
        for (char& b : bytes) b = static_cast<char>(random() & 0xff);
        bytes[0] = '\x01';  // no valid key, whatever the seed gives
      }
      writeFile(path, bytes);
      const auto restart = Clock::now();
      start();
      if (c.staysLoggedIn) {
        ASSERT_TRUE(waitLoggedIn(60s)) << logs();
        std::printf("[ recovery ] %s %s: logged in %.1f s after the restart\n", c.file,
                    cut ? "cut in half" : "random bytes", secondsSince(restart));
      } else {
        ASSERT_TRUE(eventually([&] { return contains(console(), "No stored login"); }, 30s))
            << logs();
        EXPECT_FALSE(loggedIn());
        // A login by hand is stored again and outlives the next restart.
        EXPECT_TRUE(contains(cli({"--login", kLoginKey}).second, "Login successful")) << logs();
        ASSERT_TRUE(waitLoggedIn(30s)) << logs();
        stop();
        start();
        ASSERT_TRUE(waitLoggedIn(60s)) << "a manual login is kept" << logs();
      }
      if (cut && !c.cutIsDamage) continue;
      EXPECT_TRUE(eventually([&] { return contains(logFile(), c.logLine); }, 15s))
          << c.logLine << logs();
      bool setAside = false;
      for (const auto& entry : fs::directory_iterator(fixture_.dir())) {
        setAside = setAside || entry.path().filename().string().rfind(
                                   std::string(c.file) + ".damaged-", 0) == 0;
      }
      EXPECT_TRUE(setAside) << c.file << " is kept for inspection";
    }
  }
}

// An orderly stop of a logged-in service is no error: from the signal on, neither the service
// nor its watchdog (which sees the service end) writes a line at warning level or above, on
// the console or in either log file.
TEST_F(ServiceRecoveryTest, SigtermLogsNothingAtWarningOrAbove) {
  startLoggedIn();
  const pid_t watchdog = ServiceFixture::findWatchdog(service_->pid());
  ASSERT_GT(watchdog, 0);
  service_->signal(SIGTERM);  // the service alone, as systemd's main-process stop does
  ASSERT_NE(service_->wait(30s), -1) << logs();
  service_.reset();
  ASSERT_TRUE(ServiceFixture::waitGone(watchdog, 10s));
  const std::pair<const char*, std::string> outputs[] = {
      {"console", console()},
      {"logs/orvane.log", logFile()},
      {"logs/watchdog.log", readFile(fixture_.file("logs/watchdog.log"))},
  };
  for (const auto& output : outputs) {
    // The console may keep info lines out; it always tells of the stop.
    const std::string from = contains(output.second, "Stopping (signal") ? "Stopping (signal" : "";
    // The watchdog's log has no mark of the stop: its line about the service's end is looked
    // at (a status check that a loaded machine answered late before is not the stop's).
    const bool watchdogLog = output.first == std::string("logs/watchdog.log");
    std::string lines;
    for (const auto& line : ServiceFixture::linesAtWarningOrAbove(output.second, from)) {
      if (!watchdogLog || contains(line, "no longer exists")) lines += line + "\n";
    }
    EXPECT_EQ(lines, "") << output.first << ":\n" << output.second;
  }
  EXPECT_TRUE(contains(readFile(fixture_.file("logs/watchdog.log")), "pid no longer exists"))
      << "the watchdog saw the service end";
  EXPECT_TRUE(contains(logFile(), "Stopping (signal 15)")) << logs();
}

}  // namespace
}  // namespace orvane::test
