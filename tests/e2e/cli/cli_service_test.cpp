// orvane-cli against the real orvane-service in a network namespace of the test's own, the
// service talking to the test controller there: the tool reads the key the service generated,
// shows its status, version, addresses, history, DNS mappings and links, logs it in with a
// login key and out again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/default_configuration.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kLoginKey = "key-cli-e2e";

std::string readCliFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CliResult {
  int code = -1;  // exit code; -1 when the tool did not end normally in time
  std::string out;
};

class CliServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value state(Json::objectValue);
    Json::Value sections(Json::objectValue);
    pointAtController(sections, controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_.baseUrl();
    state["login_keys"][kLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology("100.64.0.5");
    controller_.setState(state);

    startService(sections);
  }

  // Starts the service in the namespace with these configuration sections.
  void startService(Json::Value sections) {
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["UI"]["auth"] = "";  // the service makes its own key in ui_auth.key
    fixture_.writeConfig(sections);
    Json::Value metadata(Json::objectValue);
    metadata["metadata"] = sections;
    controller_.setState(metadata);
    startProcess();
  }

  void startProcess() {
    ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out.log");
    service_ = ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  // Runs orvane-cli in the namespace, pointed at the service's state folder and port.
  CliResult cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = fixture_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_.dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()), "TZ=UTC"};
    CliResult result;
    auto process = ns_.start(argv, options);
    const int status = process->wait(60s);
    if (status != -1 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    result.out = readCliFile(options.logFile);
    return result;
  }

  // Runs the tool until check accepts its result or the time is up; the last result.
  CliResult cliUntil(const std::vector<std::string>& args,
                     const std::function<bool(const CliResult&)>& check,
                     std::chrono::seconds timeout = 30s) {
    CliResult result;
    orvane::test::eventually(
        [&] {
          result = cli(args);
          return check(result);
        },
        timeout, 500ms);
    return result;
  }

  std::string logs() {
    return "\nservice output:\n" + readCliFile(fixture_.file("out.log")) + "\nservice log:\n" +
           readCliFile(fixture_.file("logs/orvane.log"));
  }

  NetNs ns_{"cli"};
  TestController controller_{ns_};
  ServiceFixture fixture_;
  std::unique_ptr<ChildProcess> service_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CliServiceTest, ShowsTheServiceAndLogsItInAndOut) {
  // Logged out: the status command works, the others need a login.
  CliResult status = cliUntil({"--status"}, [](const CliResult& r) { return r.code == 0; });
  ASSERT_EQ(0, status.code) << status.out << logs();
  EXPECT_TRUE(contains(status.out, "Status: Disconnected\nLogin State: Logged Out\n"))
      << status.out;
  EXPECT_TRUE(std::filesystem::exists(fixture_.file("ui_auth.key")));

  CliResult version = cli({"--version"});
  EXPECT_EQ(0, version.code);
  EXPECT_EQ(std::string("orvane-cli ") + ORVANE_VERSION + "\norvane-service " +
                core::config::kClientVersion + "\n",
            version.out);

  CliResult ip = cli({"--ip"});
  EXPECT_EQ(255, ip.code);
  EXPECT_EQ("Error: this command needs orvane-service to be logged in\n", ip.out);

  // The login: the address may follow the answer by a moment.
  CliResult login = cli({"--login", kLoginKey});
  EXPECT_TRUE(login.out == "Login successful, overlay ip: 100.64.0.5\n" ||
              login.out == "Login successful but failed to get overlay ip\n")
      << login.out << logs();
  EXPECT_EQ(login.out.find("ip: ") != std::string::npos ? 0 : 255, login.code);

  status = cliUntil({"--status"},
                    [](const CliResult& r) { return contains(r.out, "Login State: Logged In"); });
  // No broker runs here, so the push connection is down and the status says so.
  EXPECT_TRUE(contains(status.out, "Status: Degraded\nLogin State: Logged In\nLogin Time: "))
      << status.out << logs();
  EXPECT_TRUE(
      contains(status.out, "\nController: working\nPush: DOWN - not connected to the broker"))
      << status.out;
  EXPECT_EQ(255, status.code) << "a part that is down fails the command";

  ip = cliUntil({"--ip"}, [](const CliResult& r) { return r.code == 0; });
  EXPECT_EQ(0, ip.code) << ip.out << logs();
  EXPECT_TRUE(contains(ip.out, "100.64.0.5     ")) << ip.out;

  CliResult history =
      cliUntil({"--history"}, [](const CliResult& r) { return contains(r.out, "Event: Login"); });
  EXPECT_EQ(0, history.code);
  EXPECT_TRUE(contains(history.out, "Login Type")) << history.out;

  CliResult again = cli({"--login", kLoginKey});
  EXPECT_EQ(255, again.code);
  EXPECT_EQ("orvane-service is already logged in, logout before attempting to login\n", again.out);

  // No peer has been asked for: no links, and no DNS gateway has mapped an address.
  CliResult connections = cli({"--connections"});
  EXPECT_EQ(0, connections.code) << connections.out;
  EXPECT_EQ("No connections\n", connections.out);
  CliResult dns = cli({"--dns"});
  EXPECT_EQ(255, dns.code) << dns.out;
  EXPECT_EQ("No dns mappings\n", dns.out);

  CliResult logout = cli({"--logout"});
  EXPECT_EQ(0, logout.code);
  EXPECT_EQ("success\n", logout.out);
  status = cliUntil({"--status"},
                    [](const CliResult& r) { return contains(r.out, "Login State: Logged Out"); });
  EXPECT_TRUE(contains(status.out, "Login State: Logged Out")) << status.out << logs();
  CliResult logoutAgain = cli({"--logout"});
  EXPECT_EQ("User is already logged out.\n", logoutAgain.out);
}

// A service whose controller refuses every connection, with the connection's own retries
// spread over a minute: a key login stays under way longer than orvane-cli waits for it.
class CliPendingLoginTest : public CliServiceTest {
 protected:
  void SetUp() override {
    Json::Value sections(Json::objectValue);
    Json::Value& server = sections["ServerConnection"];
    server["ServerAddress"] = "https://127.0.0.1:1";  // nothing listens on port 1
    server["RetryCount"] = 4;
    server["RetrySleepInterval"] = 10000;
    server["RetryMaxSleep"] = 30000;
    server["RequestTimeout"] = 5000;
    startService(sections);
  }
};

TEST_F(CliPendingLoginTest, LogoutCancelsALoginTheControllerDoesNotAnswer) {
  // The status knows the controller is not reached from the first try on, long before the
  // request's retries (over a minute here) give up, and fails for it.
  CliResult status = cliUntil({"--status"}, [](const CliResult& r) {
    return contains(r.out, "Controller: DOWN - not reached: no connection to it");
  });
  ASSERT_TRUE(contains(status.out, "Controller: DOWN - not reached: no connection to it"))
      << status.out << logs();
  EXPECT_EQ(255, status.code) << status.out;

  CliResult login = cli({"--login", kLoginKey});
  EXPECT_EQ(255, login.code);
  EXPECT_TRUE(contains(login.out,
                       "Login not finished after 25 s: orvane-service is still waiting for the "
                       "controller\nPending Login: asking the controller\n"))
      << login.out << logs();
  EXPECT_FALSE(contains(login.out, "Login failed (0)")) << login.out;
  status = cli({"--status"});
  EXPECT_TRUE(contains(status.out, "Login State: Login in Progress\nPending Login: "))
      << status.out;

  CliResult logout = cli({"--logout"});
  EXPECT_EQ(0, logout.code) << logout.out << logs();
  EXPECT_EQ("Pending login cancelled: the stored login key is forgotten\n", logout.out);
  status = cli({"--status"});
  EXPECT_TRUE(contains(status.out, "Login State: Logged Out\n")) << status.out;
  EXPECT_FALSE(contains(status.out, "Pending Login")) << status.out;
  EXPECT_EQ("User is already logged out.\n", cli({"--logout"}).out);

  // Started again, the service has no key to log in with.
  service_->signal(SIGTERM);
  ASSERT_NE(-1, service_->wait(60s)) << logs();
  service_.reset();
  auto startsWithoutLogin = [&] {
    const std::string log = readCliFile(fixture_.file("logs/orvane.log"));
    std::size_t count = 0;
    for (auto at = log.find("No stored login"); at != std::string::npos;
         at = log.find("No stored login", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(1u, startsWithoutLogin()) << logs();
  startProcess();
  status =
      cliUntil({"--status"}, [](const CliResult& r) { return contains(r.out, "Login State: "); });
  EXPECT_TRUE(contains(status.out, "Login State: Logged Out\n")) << status.out << logs();
  EXPECT_FALSE(contains(status.out, "Pending Login")) << status.out;
  EXPECT_TRUE(eventually([&] { return startsWithoutLogin() == 2; })) << logs();
}

}  // namespace
}  // namespace orvane::test
