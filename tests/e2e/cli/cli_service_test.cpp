// orvane-cli against the real orvane-service in a network namespace of the test's own, the
// service talking to the test controller there: the tool reads the key the service generated,
// shows its status, version, addresses, history, DNS mappings and links, logs it in with a
// login key and out again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/build_version.h"
#include "runtime/default_configuration.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/notify_socket.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::NotifySocket;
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
  int code = -1;    // exit code; -1 when the tool did not end normally in time
  std::string out;  // standard output
  std::string err;  // standard error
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
    // The organisation's devices as the controller lists them for --routes.
    Json::Value devices(Json::arrayValue);
    for (const char* name : {"beta", "alpha"}) {
      Json::Value device(Json::objectValue);
      device["vexoIpV4"] = std::string("100.64.0.") + (name[0] == 'a' ? "7" : "8");
      device["vexoName"] = name;
      device["loggedin"] = name[0] == 'a';
      device["v2lans"][0]["name"] = "office";
      devices.append(device);
    }
    state["available_devices"]["targetDevices"] = devices;
    controller_.setState(state);

    adjust(sections);
    startService(sections);
  }

  // A test's own settings, added before the service starts.
  virtual void adjust(Json::Value& /*sections*/) {}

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
    options.env = serviceEnv_;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out.log");
    service_ = ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  // Runs orvane-cli in the namespace, pointed at the service's state folder and port.
  CliResult cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{NetNs::ipTool(), "netns", "exec", ns_.name(),
                                  std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = fixture_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_.dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()), "TZ=UTC"};
    ChildProcess::Streams streams;
    streams.errFile = fixture_.file("cli.err");
    CliResult result;
    ChildProcess process(argv, options, streams);
    // --nat waits up to 30 s for the service's test; 90 s leave room on a busy machine.
    const int status = process.wait(90s);
    if (status != -1 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    result.out = readCliFile(options.logFile);
    result.err = readCliFile(streams.errFile);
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

  std::vector<std::string> serviceEnv_;  // added to the service's environment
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
  EXPECT_EQ(std::string("orvane-cli ") + core::buildVersion() + "\norvane-service " +
                core::buildVersion() + "\n",
            version.out);

  CliResult ip = cli({"--ip"});
  EXPECT_EQ(255, ip.code);
  EXPECT_EQ("Error: this command needs orvane-service to be logged in\n", ip.err);

  // The login: the address may follow the answer by a moment.
  CliResult login = cli({"--login", kLoginKey});
  EXPECT_TRUE(login.out == "Login successful, overlay ip: 100.64.0.5\n" ||
              login.err == "Login successful but failed to get overlay ip\n")
      << login.out << login.err << logs();
  EXPECT_EQ(login.out.find("ip: ") != std::string::npos ? 0 : 255, login.code);

  status = cliUntil({"--status"},
                    [](const CliResult& r) { return contains(r.out, "Login State: Logged In"); });
  // No broker runs here, so the push connection is down and the status says so.
  EXPECT_TRUE(contains(status.out, "Status: Degraded\nLogin State: Logged In\nLogin Time: "))
      << status.out << logs();
  EXPECT_TRUE(
      contains(status.out, "\nController: working\nPush: DOWN - not connected to the broker"))
      << status.out;
  EXPECT_EQ(0, status.code) << "a part that is down is part of the status, no failure";

  ip = cliUntil({"--ip"}, [](const CliResult& r) { return r.code == 0; });
  EXPECT_EQ(0, ip.code) << ip.out << logs();
  EXPECT_TRUE(contains(ip.out, "100.64.0.5     ")) << ip.out;

  CliResult history =
      cliUntil({"--history"}, [](const CliResult& r) { return contains(r.out, "Event: Login"); });
  EXPECT_EQ(0, history.code);
  EXPECT_TRUE(contains(history.out, "Login Type")) << history.out;
  // One login, one event: its kind and the controller's answer.
  std::size_t logins = 0;
  for (std::size_t at = history.out.find("Event: Login"); at != std::string::npos;
       at = history.out.find("Event: Login", at + 1)) {
    ++logins;
  }
  EXPECT_EQ(1u, logins) << history.out;
  EXPECT_TRUE(contains(history.out, "headless" + std::string(16, ' ') + "YES")) << history.out;

  // Logged in already: what the command asks for holds, and the key is not used.
  CliResult again = cli({"--login", kLoginKey});
  EXPECT_EQ(0, again.code);
  EXPECT_EQ(
      "orvane-service is already logged in (the key given was not used): logout before "
      "attempting to login with another key\n",
      again.out);
  EXPECT_EQ("", again.err);

  // No peer has been asked for: no links, and no DNS gateway has mapped an address.
  CliResult connections = cli({"--connections"});
  EXPECT_EQ(0, connections.code) << connections.out;
  EXPECT_EQ("No connections\n", connections.out);
  CliResult dns = cli({"--dns"});
  EXPECT_EQ(0, dns.code) << dns.out;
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

// One row of the command table: a command line, the exit code and what each stream must hold
// as a whole: "{*}" stands for any text (lines too), "{T}" for a "%F %T" time, "{_}" for a run
// of blanks; "" is nothing at all.
struct CommandRow {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

bool matchesFrom(const std::string& text, std::size_t at, const std::string& pattern,
                 std::size_t from) {
  while (from < pattern.size()) {
    if (pattern.compare(from, 3, "{*}") == 0) {
      for (std::size_t end = text.size() + 1; end-- > at;) {
        if (matchesFrom(text, end, pattern, from + 3)) return true;
      }
      return false;
    }
    if (pattern.compare(from, 3, "{T}") == 0) {
      const std::string shape = "dddd-dd-dd dd:dd:dd";
      if (text.size() < at + shape.size()) return false;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[at + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
          return false;
        }
      }
      at += shape.size();
      from += 3;
      continue;
    }
    if (pattern.compare(from, 3, "{_}") == 0) {
      if (at >= text.size() || text[at] != ' ') return false;
      while (at < text.size() && text[at] == ' ') ++at;
      from += 3;
      continue;
    }
    if (at >= text.size() || text[at] != pattern[from]) return false;
    ++at;
    ++from;
  }
  return at == text.size();
}

bool matches(const std::string& text, const std::string& pattern) {
  return matchesFrom(text, 0, pattern, 0);
}

std::string quoted(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Every command, logged out and logged in: a result (an empty one too) on standard output with
// exit code 0, an error on standard error with 255, never both kinds of text mixed up.
TEST_F(CliServiceTest, EveryCommandAnswersOnItsStreamWithItsExitCode) {
  const std::string version = core::buildVersion();
  const std::string versions = "orvane-cli " + version + "\norvane-service " + version + "\n";
  const std::string needsLogin = "Error: this command needs orvane-service to be logged in\n";
  const std::string twoCommands =
      "orvane-cli: --status and --ip are two commands: give one command per call\n"
      "Try 'orvane-cli --help' for the list of commands.\n";
  // The commands that need a login, with the value forms of those that take one.
  const std::vector<std::vector<std::string>> loginCommands = {
      {"--ip"},
      {"--posture"},
      {"--nat"},
      {"--routes"},
      {"--routes=connected"},
      {"--netstat"},
      {"--connections"},
      {"--connections=gateway"},
      {"--rules"},
      {"--context"},
      {"--dns"},
      {"--dns=settings"},
      {"--dns=compatibility"},
      {"--dns=connected_gw"},
      {"--dns=bypass_list"},
      {"--history"},
      {"--history=json"},
      {"--history=100.64.0.9"},
      {"--turntest"},
      {"--curl", "http://127.0.0.1:9/"},
  };
  std::string extended;
  for (const char* module :
       {"push", "logger", "server", "tunnel", "link", "core", "dns", "history"}) {
    extended += std::string(module) + " module{_}ok{*}\n";
  }
  // No update server was reached in the test: the version is not checked, not "up to date".
  extended += "version updater module{_}ok, version not checked yet{*}\n";
  std::vector<CommandRow> loggedOut = {
      {{"--version"}, 0, versions, ""},
      {{"--status"},
       0,
       "Launch Time: {T}\nStatus: Disconnected\nLogin State: Logged Out\nController: working\n",
       ""},
      {{"--status=extended"}, 0, extended, ""},
      {{"--logout"}, 0, "User is already logged out.\n", ""},
      {{"--status", "--ip"}, 255, "", twoCommands},
      {{"--login", "not-a-key"}, 255, "", "Login failed (401): Invalid login key\n"},
      {{"--restart"}, 255, "Are you sure? yes/no\n", "Operation aborted\n"},
  };
  for (const auto& args : loginCommands) loggedOut.push_back({args, 255, "", needsLogin});

  const std::vector<CommandRow> loggedIn = {
      {{"--version"}, 0, versions, ""},
      {{"--status"},
       0,
       "Launch Time: {T}\nStatus: Degraded\nLogin State: Logged In\nLogin Time: {T}\n"
       "Controller: working\nPush: DOWN - not connected to the broker{*}\n",
       ""},
      {{"--status=extended"}, 0, extended, ""},
      {{"--login", kLoginKey},
       0,
       "orvane-service is already logged in (the key given was not used): logout before "
       "attempting to login with another key\n",
       ""},
      {{"--status", "--ip"}, 255, "", twoCommands},
      {{"--ip"}, 0, "IP{_}IPV6{_}Overlay FQDN{_}\n100.64.0.5{_}{*}\n", ""},
      {{"--posture"}, 0, "Time{_}Operating System{*}\n{T}{_}{*}\n", ""},
      // The namespace has no interface but the loopback and the tunnel: nothing to test from.
      {{"--nat"},
       255,
       "",
       "orvane-service could not answer /nat_test (HTTP 500, no reason given)\n"
       "The NAT test found no network interface to test from: none but the tunnel and the "
       "loopback has an IPv4 address\n"},
      {{"--routes"},
       0,
       "Available devices{_}\nOverlay IP{_}Overlay IPV6{_}Name{_}Network{_}Active{_}\n"
       "100.64.0.7{_}alpha{_}office{_}YES{_}\n100.64.0.8{_}beta{_}office{_}NO{_}\n",
       ""},
      {{"--routes=connected"}, 0, "No connections\n", ""},
      {{"--netstat"}, 0, "No connections found\n", ""},
      {{"--connections"}, 0, "No connections\n", ""},
      {{"--connections=gateway"}, 0, "{*}", ""},
      {{"--rules"}, 0, "{*}", ""},
      {{"--context"}, 0, "{*}", ""},
      {{"--dns"}, 0, "No dns mappings\n", ""},
      {{"--dns=settings"}, 0, "{*}", ""},
      {{"--dns=compatibility"}, 0, "{*}", ""},
      {{"--dns=connected_gw"}, 0, "{*}", ""},
      {{"--dns=bypass_list"}, 0, "{*}", ""},
      {{"--history"}, 0, "{*}Event: Login{*}", ""},
      {{"--history=json"}, 0, "{*}", ""},
      {{"--history=100.64.0.9"}, 0, "No information for IP: 100.64.0.9\n", ""},
      {{"--turntest"}, 0, "No information available\n", ""},
  };

  auto check = [&](const std::vector<CommandRow>& rows, const char* state) {
    for (const CommandRow& row : rows) {
      const CliResult result = cli(row.args);
      const std::string what = std::string(state) + ": orvane-cli " + quoted(row.args) +
                               "\nexit code " + std::to_string(result.code) + "\nstdout:\n" +
                               result.out + "\nstderr:\n" + result.err;
      EXPECT_EQ(row.code, result.code) << what;
      EXPECT_TRUE(matches(result.out, row.out)) << what;
      EXPECT_TRUE(matches(result.err, row.err)) << what;
    }
  };

  CliResult status = cliUntil({"--status"}, [](const CliResult& r) {
    return contains(r.out, "Login State: Logged Out\nController: working");
  });
  ASSERT_EQ(0, status.code) << status.out << status.err << logs();
  check(loggedOut, "logged out");

  // The table's refused login a moment ago holds the next one back for the API's login rate
  // limit ("Too many login attempts", 429): a quick machine gets there within it.
  CliResult login = cliUntil({"--login", kLoginKey},
                             [](const CliResult& r) { return !contains(r.err, "(429)"); });
  ASSERT_EQ(0, cliUntil({"--ip"}, [](const CliResult& r) { return r.code == 0; }).code)
      << login.out << login.err << logs();
  check(loggedIn, "logged in");

  // The bypass list names this organisation's hosts: no staging or test host, no mail address,
  // no blank entry for a setting left empty (the test's NTP server).
  const CliResult bypass = cli({"--dns=bypass_list"});
  EXPECT_TRUE(contains(bypass.out, "Bypass List:")) << bypass.out << bypass.err;
  EXPECT_TRUE(contains(bypass.out, "\norvane.b2clogin.com ")) << bypass.out;
  EXPECT_FALSE(contains(bypass.out, "staging")) << bypass.out;
  EXPECT_FALSE(contains(bypass.out, "@")) << bypass.out;
  std::istringstream lines(bypass.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << "a blank entry:\n" << bypass.out;
  }

  CliResult logout = cli({"--logout"});
  EXPECT_EQ(0, logout.code) << logout.err;
  EXPECT_EQ("success\n", logout.out);
  EXPECT_EQ("", logout.err);
}

// Run by systemd as a Type=notify unit, the service says when it is ready and keeps one line on
// its state up to date: logged out, logged in with the links up, stopping.
class CliNotifyTest : public CliServiceTest {
 protected:
  void SetUp() override {
    notify_ = std::make_unique<NotifySocket>(fixture_.file("notify.sock"));
    serviceEnv_ = {"NOTIFY_SOCKET=" + fixture_.file("notify.sock")};
    CliServiceTest::SetUp();
  }
  std::unique_ptr<NotifySocket> notify_;
};

TEST_F(CliNotifyTest, SystemdHearsReadyAndTheStateLine) {
  ASSERT_TRUE(notify_->waitFor("READY=1\nSTATUS=", 60s)) << notify_->all() << logs();
  ASSERT_TRUE(notify_->waitFor("STATUS=Logged out", 30s)) << notify_->all();

  CliResult login = cli({"--login", kLoginKey});
  ASSERT_TRUE(contains(login.out, "Login successful")) << login.out << login.err << logs();
  // While the controller was asked, the line said what orvane-cli --status says.
  EXPECT_TRUE(notify_->waitFor("STATUS=Logging in", 30s)) << notify_->all();
  // No broker runs here: the push connection is down, and the line says so.
  EXPECT_TRUE(notify_->waitFor("STATUS=Logged in with a login key; no links up", 30s))
      << notify_->all() << logs();
  EXPECT_TRUE(notify_->waitFor("; push connection down", 30s)) << notify_->all();
  // From the login under way to the session, without a moment of "Logged out" in between.
  const std::string heard = notify_->all();
  const std::size_t loggingIn = heard.find("STATUS=Logging in");
  EXPECT_GT(heard.find("[STATUS=Logged out]", loggingIn), heard.find("STATUS=Logged in", loggingIn))
      << heard;

  EXPECT_EQ(0, cli({"--logout"}).code);
  EXPECT_TRUE(notify_->waitFor("STATUS=Logged out", 30s)) << notify_->all();

  service_->signal(SIGTERM);
  EXPECT_TRUE(notify_->waitFor("STOPPING=1\nSTATUS=Stopping", 60s)) << notify_->all();
  ASSERT_NE(-1, service_->wait(60s)) << logs();
}

// A service whose tunnel device is made again only some seconds after it went, so that the
// status can be read while it is gone.
class CliTunnelDeviceTest : public CliServiceTest {
 protected:
  void adjust(Json::Value& sections) override {
    sections["Tap"]["DeviceRetryMinMilli"] = 8000;
    sections["Tap"]["DeviceRetryMaxMilli"] = 8000;
  }

  // The name of the namespace's one device besides the loopback.
  std::string tunnelDevice() {
    std::string out;
    ns_.run({NetNs::ipTool(), "-o", "link", "show"}, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find(": ");
      const std::size_t end = line.find(':', start + 2);
      if (start == std::string::npos || end == std::string::npos) continue;
      std::string name = line.substr(start + 2, end - start - 2);
      name = name.substr(0, name.find('@'));
      if (name != "lo") return name;
    }
    return "";
  }
};

// While the tunnel device is gone the session does not work: the status says so, and says
// when it works again.
TEST_F(CliTunnelDeviceTest, StatusSaysTheTunnelIsDownWhileItsDeviceIsGone) {
  ASSERT_EQ(0, cliUntil({"--status"}, [](const CliResult& r) { return r.code == 0; }).code)
      << logs();
  ASSERT_TRUE(contains(cli({"--login", kLoginKey}).out, "Login successful")) << logs();
  std::string device;
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        device = tunnelDevice();
        return !device.empty();
      },
      30s))
      << logs();
  ns_.check({NetNs::ipTool(), "link", "del", device});
  const CliResult gone = cliUntil(
      {"--status"}, [](const CliResult& r) { return contains(r.out, "Tunnel: DOWN"); }, 7s);
  EXPECT_EQ(0, gone.code) << gone.err;
  EXPECT_TRUE(contains(gone.out, "Status: Degraded\n")) << gone.out << logs();
  EXPECT_TRUE(contains(gone.out, "Tunnel: DOWN - the tunnel device " + device + " is gone"))
      << gone.out << logs();
  const CliResult back = cliUntil(
      {"--status"}, [](const CliResult& r) { return contains(r.out, "Tunnel: working"); }, 60s);
  EXPECT_TRUE(contains(back.out, "Tunnel: working")) << back.out << logs();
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
  // request's retries (over a minute here) give up; it is the status, no failure.
  CliResult status = cliUntil({"--status"}, [](const CliResult& r) {
    return contains(r.out, "Controller: DOWN - not reached: no connection to it");
  });
  ASSERT_TRUE(contains(status.out, "Controller: DOWN - not reached: no connection to it"))
      << status.out << logs();
  EXPECT_EQ(0, status.code) << status.out;

  CliResult login = cli({"--login", kLoginKey});
  EXPECT_EQ(255, login.code);
  EXPECT_EQ("Login not finished after 25 s: orvane-service is still waiting for the controller\n",
            login.err)
      << logs();
  EXPECT_EQ(
      "Pending Login: asking the controller\norvane-service keeps trying with the stored login "
      "key; orvane-cli --status shows how it goes, orvane-cli --logout cancels it\n",
      login.out)
      << logs();
  EXPECT_FALSE(contains(login.err, "Login failed (0)")) << login.err;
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
