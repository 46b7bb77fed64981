// orvane-cli run as a child process against a stub of the local API: one table of (command
// line, stub answers, time zone) -> (exact standard output, exit code), command by command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/build_version.h"
#include "support/child_process.h"
#include "support/cli/golden_run.h"
#include "support/cli/stub_api_server.h"
#include "support/test_ca.h"

namespace {

using namespace clitest;

// Runs orvane-cli as a child process and compares its exact output and exit code with expected
// text. The add functions fill one vector, a group of commands each; goldenCases() joins them and
// the instantiation at the end hands every entry to runGoldenCase as a test of its own. Header
// rows and shared error texts are built once and used by many cases, so a change to one moves all
// of them. The two restart tests stand outside the table, because they need a live process whose
// end can be observed.
std::vector<GoldenCase> goldenCases();

class CliGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// One body serves the whole table, so whatever a case needs has to be in its GoldenCase: the
// arguments, the stub's answers, the time zone, the expected text and the exit code. The optional
// values after those choose the state of the API, the text typed on standard input and the
// requests expected.
TEST_P(CliGoldenTest, PrintsExactOutputAndExitCode) { runGoldenCase(GetParam()); }

// A stand-in for the service process: sleep started under the service's name, so that
// /proc/<pid>/comm reads "orvane-service".
struct FakeService {
  // The name must fit in 15 characters, since Linux cuts /proc/<pid>/comm there: "orvane-service"
  // has 14 and "not-the-service" exactly 15. A longer name would be read back shortened and
  // compare as another one.
  explicit FakeService(const testsupport::TempDir& dir, const std::string& name = "orvane-service")
      : link(dir.file(name)) {
    std::filesystem::create_symlink("/bin/sleep", link);
    // The link has to exist before the child starts from it. 300 seconds is far longer than the 30
    // that the restart test waits, so an end seen within that wait was caused by a signal and not
    // by sleep finishing.
    process = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{link, "300"});
  }
  std::string link;
  // A pointer, so that the child can be started in the constructor's body, after the link is made;
  // a plain member would have to start before that.
  std::unique_ptr<testsupport::ChildProcess> process;
};

// Follows the whole restart: the tool asks for confirmation, gets the process id from the API and
// ends that process. The stub names the id of a real child, so the effect is checked on the
// process itself and not just in the tool's output.
TEST(CliRestartTest, EndsTheServiceProcessTheApiNamesAfterConfirmation) {
  const testsupport::TestCa& ca = testCa();
  testsupport::TempDir state;
  FakeService service(state);
  testsupport::StubApiServer api({ca.serverCert, ca.serverKey, kAuthKey});
  api.setAnswers("pid", {ok("{\"pid\":" + std::to_string(service.process->pid()) + "}")});
  // The state folder gets what the tool needs to talk to the stub: the key the stub was given and
  // the certificate it presents. Without the first the tool has no key to send, and without the
  // second it refuses to send one.
  writeFile(state.file("ui_auth.key"), kAuthKey);
  writeFile(state.file("ui_cert.pem"), readFile(ca.serverCert));

  const CliRun run =
      runCli({"--restart"}, apiEnvironment(state, std::to_string(api.port())), "yes\n", state);
  // WEXITSTATUS has a meaning only for a process that ended normally, so this stops the test
  // before the exit code is read from a status left by a signal.
  ASSERT_TRUE(WIFEXITED(run.status)) << "orvane-cli did not end normally: " << run.status;
  EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.out;
  EXPECT_EQ("Are you sure? yes/no\n", run.out);
  // Waits for the child's own end, up to 30 seconds, as the signal is delivered independently of
  // the tool's exit. A result of -1 means it did not end in time; it is asserted first because -1
  // is no status that the WIF macros can take apart.
  const int serviceStatus = service.process->wait(std::chrono::seconds(30));
  ASSERT_NE(-1, serviceStatus) << "the service process is still running";
  EXPECT_TRUE(WIFSIGNALED(serviceStatus) && WTERMSIG(serviceStatus) == SIGTERM);
}

// The counterpart of the test above: the API names a live process, but one that runs under another
// name. An id alone must not be enough to end a process, as ids are used again by the system and
// the answer may be out of date.
TEST(CliRestartTest, LeavesAProcessOfAnotherNameAlone) {
  const testsupport::TestCa& ca = testCa();
  testsupport::TempDir state;
  FakeService other(state, "not-the-service");
  testsupport::StubApiServer api({ca.serverCert, ca.serverKey, kAuthKey});
  const std::string pid = std::to_string(other.process->pid());
  api.setAnswers("pid", {ok("{\"pid\":" + pid + "}")});
  writeFile(state.file("ui_auth.key"), kAuthKey);
  writeFile(state.file("ui_cert.pem"), readFile(ca.serverCert));

  const CliRun run =
      runCli({"--restart"}, apiEnvironment(state, std::to_string(api.port())), "y\n", state);
  ASSERT_TRUE(WIFEXITED(run.status)) << "orvane-cli did not end normally: " << run.status;
  EXPECT_EQ(255, WEXITSTATUS(run.status));
  // The question is still asked and answered: the name is looked at after the confirmation, so
  // standard output is the same as in a restart that works, and the refusal goes to standard
  // error.
  EXPECT_EQ("Are you sure? yes/no\n", run.out);
  EXPECT_EQ("Restart failed: process " + pid + " is not orvane-service\n", run.err);
  EXPECT_TRUE(other.process->running());
}

}  // namespace

namespace {

// Compared byte for byte, including the alignment of the option column and the empty line at the
// end. Any change to an option's wording has to be made here as well. The same text is expected
// for a call without arguments and for -h, both with exit code 0.
const std::string kHelp =
    "Usage: orvane-cli --COMMAND[=VALUE]\n"
    "orvane-cli asks orvane-service, the orvane SD-WAN client service, what it does and shows\n"
    "it as tables; it also logs the device in and out. Each call runs one command.\n"
    "\n"
    "Options:\n"
    "  -v, --version               Show the version of orvane-cli and, when it\n"
    "                              answers, of orvane-service\n"
    "  -s, --status[=extended]     Show whether the service is logged in and whether\n"
    "                              its connections to the controller, the push\n"
    "                              service and the tunnel work; =extended asks each\n"
    "                              part of the service in turn whether it answers\n"
    "      --login <key>           Log the device in with a login key: a key from\n"
    "                              the organisation's administrator, for a device\n"
    "                              that nobody logs in to by hand\n"
    "      --logout                Log the device out\n"
    "      --restart               Restart orvane-service (asks for confirmation\n"
    "                              first)\n"
    "      --ip                    Show this device's addresses in the\n"
    "                              organisation's network (IPv4, IPv6) and its name\n"
    "                              there\n"
    "      --posture               Show what the organisation's rules may ask of\n"
    "                              this device: screen lock, endpoint protection,\n"
    "                              disk encryption, with its system, external\n"
    "                              address and country\n"
    "      --nat                   Test the NAT in front of each network interface,\n"
    "                              which decides whether other devices can link to\n"
    "                              this one directly, and show the result\n"
    "  -r, --routes[=connected]    Show the organisation's devices this device may\n"
    "                              reach, with their addresses, networks and whether\n"
    "                              they are logged in; =connected shows the devices\n"
    "                              it has links to and whether each link is up\n"
    "  -n, --netstat               Show the connections (protocol, ports, bytes each\n"
    "                              way) that the links to other devices carry\n"
    "  -c, --connections[=gateway]\n"
    "                              Show the links to other devices and gateways: how\n"
    "                              each is made (direct or through a relay), its\n"
    "                              state and its quality; =gateway shows only the\n"
    "                              links to gateways, with the address ranges\n"
    "                              reached through each\n"
    "      --rules                 Show, for each link, the services (protocol and\n"
    "                              ports) that its network's access rules allow\n"
    "      --context               Show, for each link, the conditions its network's\n"
    "                              rules set on this device: days, hours, countries,\n"
    "                              screen lock, endpoint protection, disk encryption\n"
    "      --dns[=settings|compatibility|connected_gw|bypass_list]\n"
    "                              Show the service's DNS: without a value, the\n"
    "                              names whose answers were rewritten into addresses\n"
    "                              of the organisation's network; =settings the\n"
    "                              domains each DNS gateway answers; =compatibility\n"
    "                              the controller's host names with their addresses;\n"
    "                              =connected_gw the DNS gateways this device has\n"
    "                              links to; =bypass_list the host names of the\n"
    "                              servers the service itself uses (controller,\n"
    "                              push, relays), which are resolved outside the\n"
    "                              organisation's network\n"
    "      --curl <url>            Test the way to a web server in the\n"
    "                              organisation's network: <url> is http:// or\n"
    "                              https:// followed by an IP address (not a host\n"
    "                              name) and, when needed, a port and a path, e.g.\n"
    "                              http://100.64.10.2:8080/; shows how the link was\n"
    "                              made and the server's answer\n"
    "      --history[=json|complete|<ip address>]\n"
    "                              Show the connection history (links made, failed\n"
    "                              and closed, logins, blocked connections, relay\n"
    "                              tests): without a value or =complete each event\n"
    "                              with its details; =json the events as JSON; =<ip\n"
    "                              address> one line per event of that address\n"
    "  -t, --turntest              Show the relay (TURN) tests: the delay, jitter\n"
    "                              and throughput measured through each relay, and\n"
    "                              which relay was chosen\n"
    "  -h, --help                  Show this help and exit\n"
    "\n"
    "A value is attached to its option with '=': --status=extended, --routes=connected,\n"
    "--connections=gateway, --dns=settings, --history=<ip address>; --login and --curl\n"
    "take the next word: --login <key>, --curl <url>. Each call runs one command.\n"
    "\n"
    "Environment:\n"
    "  ORVANE_AUTH_KEY    the local API key (default: ui_auth.key in the state folder)\n"
    "  ORVANE_STATE_DIR   the service's state folder (default: /var/lib/orvane)\n"
    "  ORVANE_PUBLIC_DIR  the folder of the service's public certificate (default: /run/orvane)\n"
    "  ORVANE_UI_PORT     the port of the service's local API (default: 5802)\n"
    "  TZ                 the time zone of the times shown\n"
    "\n"
    "Exit status: 0 with the command's result on standard output (also an empty one, such as\n"
    "\"No connections\"), 255 with the error on standard error.\n"
    "\n";

// Builds the two lines that follow a command line the tool cannot use. For the message "Option
// ‘foo’ does not exist" the result is "orvane-cli: Option ‘foo’ does not exist" and then the hint
// to --help, both on standard error.
std::string optionError(const std::string& message) {
  return err("orvane-cli: " + message + "\nTry 'orvane-cli --help' for the list of commands.\n");
}

// Expected where the service cannot be reached and has left no reason of its own.
// StatusSaysWhyTheApiIsNotUp shows the other form, in which the second line is replaced by that
// reason. The extended status and --restart print the first line alone.
const std::string kNotResponding =
    err("orvane-service not responding\nPlease check that orvane-service runs (systemctl status "
        "orvane-service) and what its log says (journalctl -u orvane-service)\n");
// --version against a service that answers "1.34.7".
const std::string kVersions =
    std::string("orvane-cli ") + core::buildVersion() + "\norvane-service 1.34.7\n";
const std::string kNotLoggedIn = err("Error: this command needs orvane-service to be logged in\n");

// The header's widths of 15, 30 and 45 are fixed here, while the value cells come ready made from
// the caller and must have the same widths. That lets IpCutsLongCells pass cells that are already
// shortened.
std::string ipTable(const std::string& v4, const std::string& v6, const std::string& name) {
  return row({c("IP", 15), c("IPV6", 30), c("Overlay FQDN", 45)}) + row({v4, v6, name});
}

// Covers what happens before a command does its own work: reading the options, finding the key and
// the certificate, asking whether the service is logged in, and reading an answer as JSON. --ip,
// --status and --version serve as examples, since other commands go through the same steps.
void addRunnerAndFrameworkCases(std::vector<GoldenCase>& cases) {
  const Answers version = {{"version", {ok(R"({"version":"1.34.7"})")}}};
  cases.push_back({"NoArgumentsPrintsHelp", {}, {}, "UTC", kHelp, 0});
  cases.push_back({"HelpAlonePrintsHelp", {"-h"}, {}, "UTC", kHelp, 0});
  // One command per call: a second one is refused rather than left out without a word.
  cases.push_back({"TwoCommandsAreRefused",
                   {"--status", "--version"},
                   version,
                   "UTC",
                   optionError("--version and --status are two commands: give one command per "
                               "call"),
                   255});
  // The message uses the long name even where the short one was typed: -s is reported as --status.
  // No stub answer is listed, because the refusal comes before any request.
  cases.push_back({"TwoCommandsAreRefusedWhateverTheirOrder",
                   {"--ip", "-s"},
                   {},
                   "UTC",
                   optionError("--status and --ip are two commands: give one command per call"),
                   255});
  // -v and --version are two spellings of one option, so giving both counts as a single command
  // and runs once.
  cases.push_back(
      {"ACommandGivenTwiceIsOneCommand", {"-v", "--version"}, version, "UTC", kVersions, 0});
  // --help gives way when a command stands next to it, and the command runs. The answer has no
  // IPV6 field, which is shown as "not enabled" and does not make the command fail.
  cases.push_back({"HelpWithIpRunsIp",
                   {"--help", "--ip"},
                   loggedIn({{"ip", {ok(R"({"IPV4":"10.1.2.3"})")}},
                             {"fqdn", {ok(R"({"vexoName":"dev.example"})")}}}),
                   "UTC",
                   ipTable(c("10.1.2.3", 15), c("not enabled", 30), c("dev.example", 45)),
                   0});
  // The quotes around the option's name are the characters U+2018 and U+2019, three bytes each in
  // UTF-8. An expected text with plain apostrophes would not match.
  cases.push_back({"LoginWithoutKeyIsAnOptionError",
                   {"--login"},
                   {},
                   "UTC",
                   optionError("Option \u2018login\u2019 is missing an argument"),
                   255});
  cases.push_back({"UnknownOptionIsAnOptionError",
                   {"--foo"},
                   {},
                   "UTC",
                   optionError("Option \u2018foo\u2019 does not exist"),
                   255});
  // Option forms the tool does not understand are refused, naming the forms it accepts; none
  // runs a command.
  const std::string statusForms = "(accepted: --status, --status=extended)";
  // Each pair is a command line and its message. A known value set apart, as in "-s extended",
  // gets the spelling to use, while an unknown one gets the list of accepted forms. "--status=" is
  // an empty value and refused, not the same as no value. For "--version --status=bogus" the bad
  // value is reported, not the two commands, so values are checked first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> badForms = {
      {{"-s", "extended"},
       "Value \u2018extended\u2019 is apart from its option: write --status=extended"},
      {{"--status", "extended"},
       "Value \u2018extended\u2019 is apart from its option: write --status=extended"},
      {{"--status", "bogus"}, "\u2018bogus\u2019 is no value of --status " + statusForms},
      {{"--status=bogus"}, "\u2018bogus\u2019 is no value of --status " + statusForms},
      {{"--status="}, "\u2018\u2019 is no value of --status " + statusForms},
      {{"--version", "--status=bogus"}, "\u2018bogus\u2019 is no value of --status " + statusForms},
      {{"-r", "connected"},
       "Value \u2018connected\u2019 is apart from its option: write --routes=connected"},
      {{"--connections=foo"},
       "\u2018foo\u2019 is no value of --connections (accepted: --connections, "
       "--connections=gateway)"},
      {{"--dns=bogus"},
       "\u2018bogus\u2019 is no value of --dns (accepted: --dns, --dns=settings, "
       "--dns=compatibility, --dns=connected_gw, --dns=bypass_list)"},
      {{"--history=nope"},
       "\u2018nope\u2019 is no value of --history (accepted: --history, --history=<ip address>, "
       "--history=json, --history=complete)"},
      {{"status"}, "\u2018status\u2019 is not an option: options start with -- (e.g: --status)"},
      {{"--ip", "extra"},
       "\u2018extra\u2019 is not an option: options start with -- (e.g: --status)"},
      {{"-s=extended"},
       "Argument \u2018-s=extended\u2019 starts with a - but has incorrect syntax"},
      {{"--ip=3"}, "Argument \u20183\u2019 failed to parse"},
  };
  // The position in the list becomes part of the test's name: "--ip=3" is the last of 14 entries
  // and runs as BadOptionForm13. An entry put in the middle therefore renames the tests after it.
  for (std::size_t i = 0; i < badForms.size(); ++i) {
    cases.push_back({"BadOptionForm" + std::to_string(i),
                     badForms[i].first,
                     {},
                     "UTC",
                     optionError(badForms[i].second),
                     255});
  }
  // Commands that need a session ask /status first. LoggedOut ends the run there, so no answer for
  // the address itself is listed.
  cases.push_back({"LoginProbeRefusesLoggedOut",
                   {"--ip"},
                   {{"status", {ok(R"({"loginState":"LoggedOut"})")}}},
                   "UTC",
                   kNotLoggedIn,
                   255});
  // An expired token still counts as a session for this check, so the address is asked for and
  // shown. Only the status text differs from the case above; the two together fix where the line
  // is drawn.
  cases.push_back({"LoginProbeAcceptsTokenExpired",
                   {"--ip"},
                   {{"status", {ok(R"({"loginState":"TokenExpired"})")}},
                    {"ip", {ok(R"({"IPV4":"10.1.2.3","IPV6":"fd00::3"})")}},
                    {"fqdn", {ok(R"({"vexoName":"dev.example"})")}}},
                   "UTC",
                   ipTable(c("10.1.2.3", 15), c("fd00::3", 30), c("dev.example", 45)),
                   0});
  // The advice is printed once although --ip makes several requests: the first one that fails ends
  // the run.
  cases.push_back(
      {"ServiceDownSaysNotRespondingOnce", {"--ip"}, {}, "UTC", kNotResponding, 255, Api::Down});
  // The body of a 401 goes to standard error as received, and the tool adds a line end of its own.
  // The body already ends with one, hence the two in the expected text.
  cases.push_back({"RefusedKeyPrintsTheBody",
                   {"--ip"},
                   {{"status", {{401, "{\"error\":\"bad key\"}\n"}}}},
                   "UTC",
                   err("{\"error\":\"bad key\"}\n\n"),
                   255});
  // {STATE} stands for the run's state folder, whose path is not known when the table is written.
  // The message names the file, the system's reason and both ways out on one line, in place of the
  // general advice about a service that does not respond.
  cases.push_back({"UnreadableKeyFileIsOneLine",
                   {"--status"},
                   {},
                   "UTC",
                   err("Cannot read the local API key from {STATE}/ui_auth.key (No such file or "
                       "directory): run orvane-cli as root or set ORVANE_AUTH_KEY\n"),
                   255,
                   Api::NoKeyFile});
  cases.push_back(
      {"KeyFromTheEnvironment", {"--version"}, version, "UTC", kVersions, 0, Api::EnvKey});
  // The stub runs and would answer, but presents a certificate other than the one in the state
  // folder. The certificate has to be checked before the key is sent, otherwise the key would
  // already be known to whatever program holds the port.
  cases.push_back({"OtherCertificateIsRefused",
                   {"--status"},
                   {},
                   "UTC",
                   err("orvane-service not responding: the program on port {PORT} does not "
                       "present the service's certificate ui_cert.pem; the API key was not "
                       "sent\n"),
                   255,
                   Api::OtherCert});
  // Two places are tried in order, the state folder and then the public folder, and the message
  // gives the reason for both. Without a certificate the tool does not fall back to an unchecked
  // connection.
  cases.push_back({"NoCertificateToPinSendsNoKey",
                   {"--status"},
                   {},
                   "UTC",
                   err("Cannot check that the local API is orvane-service's, so the API key is "
                       "not sent: no certificate to check it with: {STATE}/ui_cert.pem (No such "
                       "file or directory), {STATE}/public/ui_cert.pem (No such file or "
                       "directory)\n"),
                   255,
                   Api::NoCert});
  cases.push_back({"PublicCertificateInAFolderOthersMayWriteIsNotTrusted",
                   {"--status"},
                   {},
                   "UTC",
                   err("Cannot check that the local API is orvane-service's, so the API key is "
                       "not sent: no certificate to check it with: {STATE}/ui_cert.pem (No such "
                       "file or directory), {STATE}/public (writable by other users)\n"),
                   255,
                   Api::OpenPublicFolder});
  // With the certificate found only in the public folder, the run is the same as with the one in
  // the state folder: same output, exit code 0. This is the way for a user who may not read the
  // state folder.
  cases.push_back(
      {"PublicCertificateIsPinned", {"--version"}, version, "UTC", kVersions, 0, Api::PublicCert});
  cases.push_back({"StatusSaysWhyTheApiIsNotUp",
                   {"--status"},
                   {},
                   "UTC",
                   // The service's own reason replaces the general advice.
                   err("orvane-service not responding\nThe service's local API is not up: " +
                       std::string(kNotUpLine).substr(8) + "\n"),
                   255,
                   Api::DownSaysWhy});
  // An answer with code 200 whose body is no JSON is asked for again before it is reported. The
  // message names the path, so it is told apart from a service that does not respond.
  cases.push_back({"AnswerThatIsNotJsonIsAskedAgainThenReported",
                   {"--ip"},
                   {{"status", {ok("<html>busy</html>")}}},
                   "UTC",
                   err("orvane-service answered /status with a text that is not JSON\n"),
                   255});
  // Deeper than the reader takes: refused like any other text that is not JSON, not a crash.
  cases.push_back({"AnswerNestedTooDeepIsReportedAsNotJson",
                   {"--ip"},
                   {{"status", {ok(std::string(1001, '[') + std::string(1001, ']'))}}},
                   "UTC",
                   err("orvane-service answered /status with a text that is not JSON\n"),
                   255});
  // The list holds two answers for the same request, given in turn. The first is discarded without
  // a word and the second is used, so neither the output nor the exit code shows that there was a
  // retry.
  cases.push_back({"AnswerThatBecomesJsonIsUsed",
                   {"--status"},
                   {{"status", {ok("<html>busy</html>"), ok(kLoggedInStatus)}}},
                   "UTC",
                   "Launch Time: 2024-05-01 10:00:00\nStatus: Connected\nLogin State: Logged In\n",
                   0});
}

// Goes from the plain status to the parts of the session, the extended status with one row per
// module, and the version. The plain report counts a part that is down as a result, with exit code
// 0; it fails only when the answer holds no status.
void addStatusCases(std::vector<GoldenCase>& cases) {
  // Times arrive in UTC and are shown in the zone of the case: Berlin is two hours ahead in May,
  // so 10:00 becomes 12:00. The answer has no loginTime, and the report has no line for it.
  cases.push_back({"StatusLoggedOut",
                   {"--status"},
                   {{"status",
                     {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedOut",)"
                         R"("status":"disconnected"})")}}},
                   "Europe/Berlin",
                   "Launch Time: 2024-05-01 12:00:00\nStatus: Disconnected\n"
                   "Login State: Logged Out\n",
                   0});
  // Kolkata is 5 hours 30 minutes ahead, which shows that zones with a half hour are kept:
  // 10:00:00 becomes 15:30:00 and 10:30:15 becomes 16:00:15. The login time has a line because the
  // answer carries one.
  cases.push_back({"StatusLoggedInWithLoginTime",
                   {"-s"},
                   {{"status",
                     {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedIn",)"
                         R"("loginTime":"2024-05-01T10:30:15+00:00","status":"connected"})")}}},
                   "Asia/Kolkata",
                   "Launch Time: 2024-05-01 15:30:00\nStatus: Connected\n"
                   "Login State: Logged In\nLogin Time: 2024-05-01 16:00:15\n",
                   0});
  // A time that cannot be read counts as second 0 of the Unix epoch, and Berlin was one hour ahead
  // in January 1970, hence 01:00:00. An empty status leaves the label with its blank, and a state
  // the tool has no words for is printed as received.
  cases.push_back(
      {"StatusWithUnreadableTimeAndUnknownState",
       {"--status"},
       {{"status", {ok(R"({"launchTime":"garbage","loginState":"Idle","status":""})")}}},
       "Europe/Berlin",
       "Launch Time: 1970-01-01 01:00:00\nStatus: \nLogin State: Idle\n",
       0});
  // The zone name is not in the system's database, and the C library then counts in UTC without an
  // error, so 10:00 stays 10:00. The value core gives the same report as no value.
  cases.push_back({"StatusInAZoneThatDoesNotExistIsUtc",
                   {"--status=core"},
                   {{"status",
                     {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00",)"
                         R"("loginState":"TokenExpired","status":"connected"})")}}},
                   "Nowhere/Atlantis",
                   "Launch Time: 2024-05-01 10:00:00\nStatus: Connected\n"
                   "Login State: Token Expired\n",
                   0});
  // The parts of the session: one line each; a part that is down is part of the result.
  cases.push_back(
      {"StatusNamesEveryPartThatIsDown",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedIn",)"
             R"("status":"degraded","parts":{)"
             R"("controller":{"up":false,"since":"2024-05-01T10:05:00+00:00",)"
             R"("reason":"the controller cannot be reached: certificate has expired"},)"
             R"("push":{"up":false,"since":"2024-05-01T10:06:00+00:00",)"
             R"("reason":"the connection to the broker was lost"},)"
             R"("tunnel":{"up":true,"since":"2024-05-01T10:00:00+00:00"}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Degraded\nLogin State: Logged In\n"
       "Controller: DOWN - the controller cannot be reached: certificate has expired (since "
       "2024-05-01 10:05:00)\n"
       "Push: DOWN - the connection to the broker was lost (since 2024-05-01 10:06:00)\n"
       "Tunnel: working\n",
       0});
  // Right after a start the controller is being tried: said, with since when, and no failure;
  // a controller that did not answer the first try is down with the reason, logged out too.
  cases.push_back(
      {"StatusSaysTheControllerIsBeingTried",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedOut",)"
             R"("status":"disconnected","parts":{"controller":{"up":false,"trying":true,)"
             R"("since":"2024-05-01T10:00:01+00:00"}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Disconnected\nLogin State: Logged Out\n"
       "Controller: trying, no answer yet (since 2024-05-01 10:00:01)\n",
       0});
  // Differs from the case above in having a reason and no "trying" field, which turns the line
  // into DOWN. It is printed while logged out, too: without the controller a login could not work
  // either.
  cases.push_back(
      {"StatusSaysTheControllerWasNotReachedWhileLoggedOut",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedOut",)"
             R"("status":"disconnected","parts":{"controller":{"up":false,)"
             R"("since":"2024-05-01T10:00:01+00:00",)"
             R"("reason":"not reached: the host name does not resolve"}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Disconnected\nLogin State: Logged Out\n"
       "Controller: DOWN - not reached: the host name does not resolve (since 2024-05-01 "
       "10:00:01)\n",
       0});
  // A part that works needs no start time and gets none in its line. The tunnel is not in the
  // answer and so has no line; it is not taken to be down.
  cases.push_back(
      {"StatusWithEveryPartWorkingSucceeds",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedIn",)"
             R"("status":"connected","parts":{"controller":{"up":true},"push":{"up":true}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Connected\nLogin State: Logged In\n"
       "Controller: working\nPush: working\n",
       0});
  // The system resolver refused our settings: the session works, yet names do not resolve.
  cases.push_back(
      {"StatusSaysTheSystemResolverIsNotConfigured",
       {"--status"},
       {{"status",
         {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedIn",)"
             R"("status":"degraded","parts":{"controller":{"up":true},)"
             R"("dns":{"up":false,"since":"2024-05-01T10:00:02+00:00",)"
             R"("reason":"/etc/resolv.conf: Operation not permitted"}}})")}}},
       "UTC",
       "Launch Time: 2024-05-01 10:00:00\nStatus: Degraded\nLogin State: Logged In\n"
       "Controller: working\nDNS: not configured - /etc/resolv.conf: Operation not permitted "
       "(since 2024-05-01 10:00:02)\n",
       0});
  // A launch time that is absent is treated differently from one that cannot be read: here the
  // answer does not count as a status at all and the run fails, while the text "garbage" above is
  // shown as 1970 with exit code 0.
  cases.push_back({"StatusWithoutLaunchTimeFails",
                   {"--status"},
                   {{"status", {ok(R"({"loginState":"LoggedIn","status":"connected"})")}}},
                   "UTC",
                   err("orvane-service answered /status without its status\n"),
                   255});
  // Nine answers, one per module, chosen to differ in form. An empty body, an error code with a
  // JSON body, null and an object without a status all count as a module that answered. Cases
  // below replace entry 6, the one for dns, by its index, so the order must stay as it is.
  const Answers modules = {
      {"status?module=push", {ok(R"({"status":"connected"})")}},
      {"status?module=logger", {{200, ""}}},
      {"status?module=server", {{500, "{\"error\":1}\n"}}},
      {"status?module=tap", {ok("null")}},
      {"status?module=link", {ok(R"({"status":"3 links"})")}},
      {"status?module=core", {ok(R"({"loginState":"LoggedIn","status":"connected"})")}},
      {"status?module=dns", {ok("{}")}},
      {"status?module=history", {ok("null")}},
      {"status?module=version_updater", {ok(R"({"status":"version up to date"})")}},
  };
  // The labels and texts for the answers above, in the same order. The second cell is "ok",
  // followed by the answer's status text where there is one. The label may differ from the name in
  // the request: "tap" is shown as the tunnel module.
  const std::vector<std::pair<std::string, std::string>> moduleRows = {
      {"push module", "ok, connected"},
      {"logger module", "ok"},
      {"server module", "ok"},
      {"tunnel module", "ok"},
      {"link module", "ok, 3 links"},
      {"core module", "ok, connected"},
      {"dns module", "ok"},
      {"history module", "ok"},
      {"version updater module", "ok, version up to date"}};
  // A cell of 20 columns that is already shortened: 16 characters of the text and the four of "...
  // ".
  const std::string notResponding = "!! not respondin... ";
  // The nine rows, the one at silentRow (if any) as a module that did not answer.
  auto extendedRows = [&](std::size_t silentRow) {
    std::string text;
    for (std::size_t i = 0; i < moduleRows.size(); ++i) {
      // A row without an answer is built from two cells of 20 columns, the others from two of 40,
      // so the two kinds of row do not line up with each other.
      text += i == silentRow ? row({c(moduleRows[i].first, 20), notResponding})
                             : row({c(moduleRows[i].first, 40), c(moduleRows[i].second, 40)});
    }
    return text;
  };
  // The row number passed is 9, one past the last index of 8. It equals no index in the loop, so
  // all rows come out as answered.
  cases.push_back({"ExtendedStatusWithEveryModuleAnswering",
                   {"--status=extended"},
                   modules,
                   "UTC",
                   extendedRows(moduleRows.size()),
                   0});
  // Changes a copy, so the shared answers stay complete for the next case. "not json" is the one
  // form that counts as silence, unlike the empty body of the logger. The exit code stays 0, since
  // other modules did answer.
  Answers oneSilent = modules;
  oneSilent[6] = {"status?module=dns", {ok("not json")}};
  cases.push_back({"ExtendedStatusWithAModuleAnsweringNoJson",
                   {"--status=extended"},
                   oneSilent,
                   "UTC",
                   extendedRows(6),
                   0});
  Answers dnsNotConfigured = modules;
  dnsNotConfigured[6] = {
      "status?module=dns",
      {ok(R"({"status":"enabled","notConfigured":"/etc/resolv.conf: Operation not permitted"})")}};
  // The rows are put together by hand because the dns line does not fit the usual shape: after a
  // label of 40 columns the text runs on at full length, so that the reason is not cut at the
  // second cell's 40 columns. It therefore brings its own line end.
  std::string dnsRows;
  for (std::size_t i = 0; i < moduleRows.size(); ++i) {
    dnsRows += i == 6 ? c("dns module", 40) +
                            "ok, enabled; system resolver not configured: /etc/resolv.conf: "
                            "Operation not permitted\n"
                      : row({c(moduleRows[i].first, 40), c(moduleRows[i].second, 40)});
  }
  cases.push_back({"ExtendedStatusSaysTheSystemResolverIsNotConfigured",
                   {"--status=extended"},
                   dnsNotConfigured,
                   "UTC",
                   dnsRows,
                   0});
  // The loop holds the eight labels that fit in 20 columns. "version updater module" has 22
  // characters and is added after it, already shortened to 16 and "... ".
  std::string allSilent;
  for (const char* label : {"push module", "logger module", "server module", "tunnel module",
                            "link module", "core module", "dns module", "history module"}) {
    allSilent += row({c(label, 20), notResponding});
  }
  allSilent += row({"version updater ... ", notResponding});
  // With no module answering, the run fails with 255 and says once on standard error that the
  // service does not respond. The table is printed all the same, so standard output and standard
  // error are both checked.
  cases.push_back({"ExtendedStatusWithTheServiceDown",
                   {"--status=extended"},
                   {},
                   "UTC",
                   outErr(allSilent, "orvane-service not responding\n"),
                   255,
                   Api::Down});
  // The tool's own version comes first and alone when the service cannot be asked: down, or
  // a caller without the API key (not root).
  const std::string own = std::string("orvane-cli ") + core::buildVersion() + "\n";
  // An empty version text still gives the service its line, with the blank after the name kept.
  // The next case has no version field at all, and then the line is left out. Neither is a
  // failure.
  cases.push_back({"VersionEmptyText",
                   {"-v"},
                   {{"version", {ok(R"({"version":""})")}}},
                   "UTC",
                   own + "orvane-service \n",
                   0});
  cases.push_back({"VersionMissing", {"-v"}, {{"version", {ok("{}")}}}, "UTC", own, 0});
  cases.push_back({"VersionWithTheServiceDown", {"--version"}, {}, "UTC", own, 0, Api::Down});
  cases.push_back({"VersionWithoutTheApiKey", {"--version"}, {}, "UTC", own, 0, Api::NoKeyFile});
}

// Covers login, logout and restart. The answer to /status decides which path a login or logout
// takes, so most cases here differ in that answer, and several also list the request that must
// have reached the service.
void addLoginCases(std::vector<GoldenCase>& cases) {
  const Answers expired = {{"status", {ok(R"({"loginState":"TokenExpired"})")}}};
  // Puts the answer of /login after the expired session, then any further answers, such as the
  // address asked for after a login that worked. It works on a copy, so the cases do not affect
  // one another. An expired session is used because a login is refused as unneeded while the
  // session is valid.
  auto withLogin = [&](StubAnswer login, Answers more = {}) {
    Answers answers = expired;
    answers.push_back({"login", {std::move(login)}});
    answers.insert(answers.end(), more.begin(), more.end());
    return answers;
  };
  // The key is not sent and the text says so, as the caller might otherwise believe the device had
  // changed to it. The exit code is 0, because the device is logged in as asked.
  cases.push_back({"LoginWhileLoggedIn",
                   {"--login", "key1"},
                   loggedIn({}),
                   "UTC",
                   "orvane-service is already logged in (the key given was not used): logout "
                   "before attempting to login with another key\n",
                   0});
  // The key is made of characters that have a meaning in a query: sent as typed, "&" would end the
  // value and "+" would be read as a blank. The request listed last shows the key whole again, as
  // it must arrive.
  cases.push_back({"LoginSendsTheKeyEncoded",
                   {"--login", "a b&c=d+e/%"},
                   withLogin(ok("true"), {{"ip", {ok(R"({"IPV4":"10.7.0.2"})")}}}),
                   "UTC",
                   "Login successful, overlay ip: 10.7.0.2\n",
                   0,
                   Api::Stub,
                   "",
                   {"login?key=a b&c=d+e/%"}});
  // A 401 has a different meaning here than for other requests: it is about the login key, not the
  // local API key, and gets its own text.
  cases.push_back({"LoginRefusedKey",
                   {"--login", "bad"},
                   withLogin({401, ""}),
                   "UTC",
                   err("Login failed (401): Invalid login key\n"),
                   255});
  // A body that is not empty is printed before the tool's own message. It ends with a line end and
  // the tool adds another, which leaves an empty line between the two.
  cases.push_back({"LoginGatewayKeyUsedElsewhere",
                   {"--login", "k"},
                   withLogin({409, "{\"code\":409}\n"}),
                   "UTC",
                   err("{\"code\":409}\n\nLogin failed (409): Gateway key already used on a "
                       "different machine\n"),
                   255});
  cases.push_back({"LoginTooManyAttempts",
                   {"--login", "k"},
                   withLogin({429, ""}),
                   "UTC",
                   err("Login failed (429): Too many login attempts, please wait a few seconds "
                       "and try again\n"),
                   255});
  // A code without a text of its own is reported by its number alone.
  cases.push_back({"LoginServerError",
                   {"--login", "k"},
                   withLogin({500, ""}),
                   "UTC",
                   err("Login failed (500)\n"),
                   255});
  // The service accepted the login but has no address to give. Without one the device cannot be
  // reached in the organisation's network, so the run fails although the login itself worked, and
  // the message says both.
  cases.push_back({"LoginWithoutAddress",
                   {"--login", "k"},
                   withLogin(ok("true"), {{"ip", {ok("{}")}}}),
                   "UTC",
                   err("Login successful but failed to get overlay ip\n"),
                   255});
  // "--login=" passes the option parser with an empty value, unlike "--login" without a word after
  // it, which is an option error. The tool refuses it itself, and no answer for /login is listed
  // since none is asked for.
  cases.push_back({"LoginEmptyKey",
                   {"--login="},
                   expired,
                   "UTC",
                   err("Login failed: the login key is empty\n"),
                   255});
  cases.push_back(
      {"LoginServiceDown", {"--login", "k"}, {}, "UTC", kNotResponding, 255, Api::Down});
  // A key login that the service keeps trying: the status, the failed login and the logout
  // say so, and the logout cancels it.
  const std::string waiting =
      R"("keyLogin":{"attempt":"waiting","lastFailure":"the controller cannot be reached after )"
      R"(84 s","nextAttempt":"2024-05-01T10:01:25+00:00"})";
  // What the tool makes of the fields in the text above: the next attempt's time in the zone of
  // the case, here UTC, and the last failure in brackets. It is shared by the status and the
  // failed login, which must describe the wait in the same words.
  const std::string pendingLine =
      "Pending Login: next attempt at 2024-05-01 10:01:25 (last attempt: the controller cannot "
      "be reached after 84 s)\n";
  // The login state alone would read like a plain logout. The additional line comes from keyLogin
  // and tells the user that the service will act by itself at 10:01:25.
  cases.push_back({"StatusOfAKeyLoginWaitingForItsRetry",
                   {"--status"},
                   {{"status",
                     {ok(R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedOut",)"
                         R"("status":"disconnected",)" +
                         waiting + "}")}}},
                   "UTC",
                   "Launch Time: 2024-05-01 10:00:00\nStatus: Disconnected\n"
                   "Login State: Logged Out\n" +
                       pendingLine,
                   0});
  // /status is asked twice. The first answer lets the login go ahead; the second comes after the
  // 503 and holds the wait for the next attempt. The failure goes to standard error, while the
  // news that the service keeps trying goes to standard output. The exit code is 255, as the
  // device is not logged in at that moment.
  cases.push_back(
      {"LoginFailureThatIsTriedAgainSaysSo",
       {"--login", "k"},
       {{"status",
         {ok(R"({"loginState":"LoggedOut"})"),
          ok(R"({"loginState":"LoggedOut",)" + waiting + "}")}},
        {"login", {{503, ""}}}},
       "UTC",
       outErr(pendingLine + "orvane-service keeps trying with the stored login key; orvane-cli "
                            "--status shows how it goes, orvane-cli --logout cancels it\n",
              "Login failed (503)\n"),
       255});
  // No key is sent while the service is still working on an earlier one.
  cases.push_back({"LoginWhileALoginIsUnderWay",
                   {"--login", "k"},
                   {{"status", {ok(R"({"loginState":"LoginProgress"})")}}},
                   "UTC",
                   err("A login is already under way: wait for it, or cancel it with orvane-cli "
                       "--logout\n"),
                   255});
  // The same request serves both kinds of logout, but with a login under way there is no session
  // to end, so the text speaks of the login and its stored key. The list at the end requires that
  // the service was told.
  cases.push_back(
      {"LogoutCancelsALoginUnderWay",
       {"--logout"},
       {{"status", {ok(R"({"loginState":"LoginProgress","keyLogin":{"attempt":"running"}})")}},
        {"disconnect", {ok("200")}}},
       "UTC",
       "Pending login cancelled: the stored login key is forgotten\n",
       0,
       Api::Stub,
       "",
       {"disconnect"}});
  // The login state is LoggedOut, yet there is something to cancel: keyLogin decides, not the
  // state alone. Without this the stored key would be tried again after the user asked to be
  // logged out.
  cases.push_back({"LogoutCancelsALoginWaitingForItsRetry",
                   {"--logout"},
                   {{"status", {ok(R"({"loginState":"LoggedOut",)" + waiting + "}")}},
                    {"disconnect", {ok("200")}}},
                   "UTC",
                   "Pending login cancelled: the stored login key is forgotten\n",
                   0,
                   Api::Stub,
                   "",
                   {"disconnect"}});
  // The same state without keyLogin. Nothing is left to do, so no answer for /disconnect is
  // listed, and the run counts as a success.
  cases.push_back({"LogoutWhenLoggedOut",
                   {"--logout"},
                   {{"status", {ok(R"({"loginState":"LoggedOut"})")}}},
                   "UTC",
                   "User is already logged out.\n",
                   0});
  // An expired session can still be ended: the request is sent as for a valid one.
  cases.push_back(
      {"LogoutWhenTokenExpired",
       {"--logout"},
       {{"status", {ok(R"({"loginState":"TokenExpired"})")}}, {"disconnect", {ok("200")}}},
       "UTC",
       "success\n",
       0,
       Api::Stub,
       "",
       {"disconnect"}});
  // The answer is compared with its case: "yes" and "y" are accepted in other cases, "Yes" is not.
  // Anything that is not accepted aborts the restart, and this counts as a failure with 255.
  cases.push_back({"RestartAnsweredWithCapitalYes",
                   {"--restart"},
                   {},
                   "UTC",
                   outErr("Are you sure? yes/no\n", "Operation aborted\n"),
                   255,
                   Api::Stub,
                   "Yes\n"});
  // Standard input ends at once, as it does in a script without input. That is taken as a no, so
  // the tool neither waits nor restarts.
  cases.push_back({"RestartWithoutInput",
                   {"--restart"},
                   {},
                   "UTC",
                   outErr("Are you sure? yes/no\n", "Operation aborted\n"),
                   255,
                   Api::Stub,
                   ""});
  // Blanks before the answer are skipped: "   y" gets past the question, as the message about the
  // service shows, which comes after it.
  cases.push_back({"RestartWithTheServiceDown",
                   {"--restart"},
                   {},
                   "UTC",
                   outErr("Are you sure? yes/no\n", "orvane-service not responding\n"),
                   255,
                   Api::Down,
                   "   y\n"});
  // Process 1 is the system's first process and does exist, so it is the number itself that is
  // refused. The message differs from the one for a process with another name, which needs a
  // usable id first.
  cases.push_back({"RestartWithAPidThatIsNotTheService",
                   {"--restart"},
                   {{"pid", {ok(R"({"pid":1})")}}},
                   "UTC",
                   outErr("Are you sure? yes/no\n",
                          "Restart failed: orvane-service reported no usable process id\n"),
                   255,
                   Api::Stub,
                   "yes\n"});
}

}  // namespace

namespace {

// One link with two ways to the peer, and therefore two rows in the table. The packet loss is what
// the mean of the two success rates leaves: 0.9 and 0.8 give 0.85 and so 15 percent, while the
// rates of 1 under ATCP give 0. "ts" stands among the ways but is a plain number and must not
// become a row.
const std::string kRelayLink =
    R"({"v2lan_name":"office","RemoteIP":"10.7.0.9","externalIp":"203.0.113.9",)"
    R"("UsedTurnServer":"turn.example.org","RelayLocation":{"cityName":"Paris","countryName":"France"},)"
    R"("Stats":{"candidateType":"relay","protocol":"udp","DTLSState":"Connected","NiceState":"ready",)"
    R"("reliable":"RELAY","speed":{"RELAY":{"primary":true,"latencyAvg":"12.5","throughputRes":2048,)"
    R"("latencySuccessRate":0.9,"throughputSuccessRate":0.8},"ATCP":{"primary":false,"latencyAvg":"30",)"
    R"("throughputRes":1000,"latencySuccessRate":1,"throughputSuccessRate":1},"ts":1700000000},)"
    R"("secondary-ATCP":{"candidateType":"relay","DTLSState":"Connected","NiceState":"ready"}}})";
// The network's name is under "name" here, where the relay link has "v2lan_name"; both must reach
// the first column. DTLSState is Connected but NiceState is still connecting, and the link is
// shown as not connected. There are no measured values, so the row ends without them.
const std::string kHostLink =
    R"({"name":"lab","RemoteIP":"10.7.0.10","externalIp":"198.51.100.2","Stats":{"candidateType":"host",)"
    R"("DTLSState":"Connected","NiceState":"connecting","reliable":"P2P","speed":{"P2P":{"primary":false},)"
    R"("ts":5}}})";
const std::string kGatewayLink =
    R"({"V2lanName":"gw-net","RemoteIP":"10.7.0.1","Stats":{"DTLSState":"Connected","NiceState":"new"},)"
    R"("RouteTable":[{"VIP4":"192.168.1.0","IP4PrefixLen":24},{"VIP4":"192.168.2.0","IP4PrefixLen":24},)"
    R"({"VIP4":"10.20.0.0","IP4PrefixLen":16}]})";

// Cases for --ip and --nat. In both a failure may come together with output: the table is printed
// with what is known, and the exit code tells whether the answer was complete enough.
void addAddressCases(std::vector<GoldenCase>& cases) {
  const std::string longV6 = "fd00:1234:5678:9abc:def0:1234:5678:9abc";
  const std::string longName(50, 'n');
  // Both values are longer than their cells. The address has 39 characters and keeps 26, the name
  // has 50 and keeps 41; with the four characters of "... " they fill 30 and 45 columns exactly,
  // so the table keeps its shape.
  cases.push_back(
      {"IpCutsLongCells",
       {"--ip"},
       loggedIn({{"ip", {ok(R"({"IPV4":"10.1.2.3","IPV6":")" + longV6 + R"("})")}},
                 {"fqdn", {ok(R"({"vexoName":")" + longName + R"("})")}}}),
       "UTC",
       ipTable(c("10.1.2.3", 15), "fd00:1234:5678:9abc:def0:1... ", std::string(41, 'n') + "... "),
       0});
  // The IPv4 address is what the command is for, so its absence fails the run. An absent IPv6
  // address does not, as it may simply be switched off, and is shown as "not enabled".
  cases.push_back({"IpWithoutAddressStillPrintsAndFails",
                   {"--ip"},
                   loggedIn({{"ip", {ok("{}")}}, {"fqdn", {ok(R"({"vexoName":"dev.example"})")}}}),
                   "UTC",
                   outErr(ipTable(c("", 15), c("not enabled", 30), c("dev.example", 45)),
                          "orvane-service has no overlay IPv4 address yet\n"),
                   255});
  // An interface keeps its row whatever its answer holds: an empty external address and absent
  // fields both give blank cells. The reason for an Error is too long for a cell and follows after
  // an empty line below the table, led by the address of the interface it belongs to.
  cases.push_back(
      {"NatThreeInterfaces",
       {"--nat"},
       loggedIn({{"nat_test",
                  {ok(R"({"nats":[{"interface_ip":"192.168.1.5","external_ip":"203.0.113.1",)"
                      R"("nat_type":"Full Cone"},{"interface_ip":"10.0.0.5","external_ip":"",)"
                      R"("nat_type":"Symmetric"},{"interface_ip":"172.16.0.5"},)"
                      R"({"interface_ip":"10.1.0.5","external_ip":"","nat_type":"Error",)"
                      R"("reason":"the STUN server has no second address to answer from"}]})")}}}),
       "UTC",
       row({c("Local IP", 18), c("External IP", 18), c("Nat Type", 18)}) +
           row({c("192.168.1.5", 18), c("203.0.113.1", 18), c("Full Cone", 18)}) +
           row({c("10.0.0.5", 18), c("", 18), c("Symmetric", 18)}) +
           row({c("172.16.0.5", 18), c("", 18), c("", 18)}) +
           row({c("10.1.0.5", 18), c("", 18), c("Error", 18)}) +
           "\n10.1.0.5: the STUN server has no second address to answer from\n",
       0});
  // Without an interface there is nothing to test, so not even the header is printed and the run
  // fails. This differs from lists such as --connections, where an empty one is a valid result.
  cases.push_back({"NatEmptyListFails",
                   {"--nat"},
                   loggedIn({{"nat_test", {ok(R"({"nats":[]})")}}}),
                   "UTC",
                   "",
                   255});
}

// The header of --connections.
const std::string kConnectionsHeader =
    row({c("Network", 20), c("Remote overlay IP", 20), c("Remote external IP", 20), c("Type", 18),
         c("Connected", 10), c("Primary", 15), c("Relay host name", 20), c("Relay location", 30),
         c("Average latency", 20), c("Throughput", 20), c("Packet loss [%]", 20)});

// Covers the full table, the gateway view and the cases in which nothing is shown. In the table a
// link may take several rows, one per way to the peer, and the later rows leave out what the first
// has already said.
void addConnectionsCases(std::vector<GoldenCase>& cases) {
  const std::string remoteHeader = c("Remote overlay IP", 20);
  // In the second row one blank of 60 columns stands for the first three cells of 20, as the peer
  // is the same. In the last row 50 blank columns cover the relay's name and place, 20 and 30,
  // because a direct link has no relay. A throughput of 2048 is printed as 2048.0 kB/s.
  cases.push_back(
      {"ConnectionsAll",
       {"-c"},
       loggedIn({{"info?location=enable",
                  {ok("[{\"Links\":[" + kRelayLink + "," + kHostLink + "]}]")}}}),
       "UTC",
       kConnectionsHeader +
           row({c("office", 20), c("10.7.0.9", 20), c("203.0.113.9", 20), c("relayed", 18),
                c("yes", 10), c("yes/reliable", 15), c("turn.example.org", 20),
                c("Paris, France", 30), c("12.5 ms", 20), c("2048.0 kB/s", 20), c("15", 20)}) +
           row({c("", 60), c("relayed over TCP", 18), c("yes", 10), c("", 15),
                c("turn.example.org", 20), c("Paris, France", 30), c("30 ms", 20),
                c("1000.0 kB/s", 20), c("0", 20)}) +
           row({c("lab", 20), c("10.7.0.10", 20), c("198.51.100.2", 20), c("direct", 18),
                c("no", 10), c("yes/reliable", 15), c("", 50)}),
       0});
  // A peer being tried again: without a link, and with its link still being made.
  cases.push_back({"ConnectionsPeersNotAnswering",
                   {"-c"},
                   loggedIn({{"info?location=enable",
                              {ok("[{\"Links\":[],\"NotAnswering\":[{\"RemoteIP\":\"10.7.0.11\","
                                  "\"NotAnsweringSince\":\"2026-12-14T13:00:00+00:00\"}]}]")}}}),
                   "Europe/Berlin",
                   kConnectionsHeader + c("", 20) + c("10.7.0.11", 20) +
                       "not answering since 2026-12-14 14:00:00\n",
                   0});
  // The second tunnel does hold a link, yet the result is "No connections": this command looks at
  // the first tunnel alone. --netstat further down does go through all of them.
  cases.push_back({"ConnectionsFirstTunnelWithoutLinks",
                   {"--connections=all"},
                   loggedIn({{"info", {ok("[{\"Links\":[]},{\"Links\":[" + kHostLink + "]}]")}}}),
                   "UTC",
                   "No connections\n",
                   0});
  // The host link comes first in the answer but has no route table, so it is left out. The peer's
  // name, address and state stand in the first row only; the further ranges follow with those
  // cells blank.
  cases.push_back(
      {"ConnectionsGateway",
       {"--connections=gateway"},
       loggedIn({{"info", {ok("[{\"Links\":[" + kHostLink + "," + kGatewayLink + "]}]")}}}),
       "UTC",
       row({c("Network", 20), remoteHeader, c("Connected", 10), c("Mapped IP ranges", 20)}) +
           row({c("gw-net", 20), c("10.7.0.1", 20), c("yes", 10), c("192.168.1.0/24", 20)}) +
           row({c("", 20), c("", 20), c("", 10), c("192.168.2.0/24", 20)}) +
           row({c("", 20), c("", 20), c("", 10), c("10.20.0.0/16", 20)}),
       0});
  // A link is there, but none to a gateway, and the message is the same as for no links at all. No
  // header is printed in that case.
  cases.push_back({"ConnectionsGatewayWithoutRouteTables",
                   {"--connections=gateway"},
                   loggedIn({{"info", {ok("[{\"Links\":[" + kRelayLink + "]}]")}}}),
                   "UTC",
                   "No connections\n",
                   0});
  // A relay whose location is not known keeps the empty location cell: the quality cells stay
  // under their headers.
  const std::string relayWithoutLocation =
      replaceAll(kRelayLink, R"("RelayLocation":{"cityName":"Paris","countryName":"France"},)", "");
  // The blank of 30 columns in both rows is the point: left out, the latency would move under the
  // header of the location. The link differs from the one above only in this field, so all other
  // cells must stay the same.
  cases.push_back(
      {"ConnectionsRelayWithoutLocationKeepsItsColumns",
       {"--connections"},
       loggedIn({{"info?location=enable", {ok("[{\"Links\":[" + relayWithoutLocation + "]}]")}}}),
       "UTC",
       kConnectionsHeader +
           row({c("office", 20), c("10.7.0.9", 20), c("203.0.113.9", 20), c("relayed", 18),
                c("yes", 10), c("yes/reliable", 15), c("turn.example.org", 20), c("", 30),
                c("12.5 ms", 20), c("2048.0 kB/s", 20), c("15", 20)}) +
           row({c("", 60), c("relayed over TCP", 18), c("yes", 10), c("", 15),
                c("turn.example.org", 20), c("", 30), c("30 ms", 20), c("1000.0 kB/s", 20),
                c("0", 20)}),
       0});
}

// Covers the traffic table and both forms of --routes. They read different answers: --netstat and
// --routes=connected use the links of the tunnels, while plain --routes asks for the list of
// devices, linked or not.
void addNetstatAndRoutesCases(std::vector<GoldenCase>& cases) {
  // Three tunnels: one with a relayed link, an empty object, and one with two links of which the
  // second has no Stats. The protocol numbers are texts and cover the named ones, 6, 17, 1 and 4,
  // one shown as a number, 47, and the negative -1.
  const std::string tunnels =
      R"([{"Links":[{"v2lan_name":"office","RemoteIP":"10.7.0.9","externalIp":"203.0.113.9",)"
      R"("Stats":{"candidateType":"relay","protocol":"udp",)"
      R"("Connections":[{"TransportId":"6","SourcePort":51000,"DestinationPort":443,)"
      R"("AmountReceived":1200,"AmountSent":300},)"
      R"({"TransportId":"17","SourcePort":5353,"DestinationPort":53,"AmountReceived":10,"AmountSent":20},)"
      R"({"TransportId":"1","SourcePort":7,"DestinationPort":8,"AmountReceived":1,"AmountSent":2}]}}]},)"
      R"({},{"Links":[{"v2lan_ID":"bypass-1","RemoteIP":"10.7.0.10","Stats":{"candidateType":"host",)"
      R"("protocol":"udp","Connections":[)"
      R"({"TransportId":"4"},{"TransportId":"47","SourcePort":1},{"TransportId":"-1"}]}},)"
      R"({"RemoteIP":"10.7.0.11"}]}])";
  const std::string header = row({c("Address", 18), c("Recv (bytes)", 18), c("Send (bytes)", 18),
                                  c("Protocol", 18), c("Local port", 18), c("Remote port", 18),
                                  c("Network", 18), c("Type", 18), c("Remote External IP", 40)});
  // The label of traffic that belongs to no network, already shortened: 14 characters and "... "
  // fill the 18 columns.
  const std::string bypass = "bypass (no net... ";
  // Ports are shown for TCP and UDP only: the ICMP entry has 7 and 8, and number 47 has a source
  // port, but those cells stay blank. The number -1 is read as an unsigned 32-bit value and comes
  // out as 4294967295. The empty tunnel and the link without Stats add no row and do not stop the
  // run.
  cases.push_back(
      {"NetstatProtocolsAndPorts",
       {"-n"},
       loggedIn({{"info", {ok(tunnels)}}}),
       "UTC",
       header +
           row({c("10.7.0.9", 18), c("1200", 18), c("300", 18), c("TCP", 18), c("51000", 18),
                c("443", 18), c("office", 18), c("relayed", 18), c("203.0.113.9", 40)}) +
           row({c("10.7.0.9", 18), c("10", 18), c("20", 18), c("UDP", 18), c("5353", 18),
                c("53", 18), c("office", 18), c("relayed", 18), c("203.0.113.9", 40)}) +
           row({c("10.7.0.9", 18), c("1", 18), c("2", 18), c("ICMP", 18), c("", 18), c("", 18),
                c("office", 18), c("relayed", 18), c("203.0.113.9", 40)}) +
           row({c("10.7.0.10", 18), c("", 18), c("", 18), c("IP-in-IP", 18), c("", 18), c("", 18),
                bypass, c("direct", 18), c("", 40)}) +
           row({c("10.7.0.10", 18), c("", 18), c("", 18), c("47", 18), c("", 18), c("", 18), bypass,
                c("direct", 18), c("", 40)}) +
           row({c("10.7.0.10", 18), c("", 18), c("", 18), c("4294967295", 18), c("", 18), c("", 18),
                bypass, c("direct", 18), c("", 40)}),
       0});
  // An empty list of tunnels gives a message. In the next case a link exists but carries no
  // connections, and then the header is printed alone. Both count as a success.
  cases.push_back({"NetstatWithoutTunnels",
                   {"--netstat"},
                   loggedIn({{"info", {ok("[]")}}}),
                   "UTC",
                   "No connections found\n",
                   0});
  cases.push_back({"NetstatLinksWithoutConnections",
                   {"--netstat"},
                   loggedIn({{"info", {ok(R"([{"Links":[{"RemoteIP":"10.7.0.3"}]}])")}}}),
                   "UTC",
                   header,
                   0});

  // One link per state: C_CONNECTED and C_QUERYING are shown as up, C_CLOSED as down. The second
  // link is relayed and has no protocol field, which makes it "relayed over TCP"; the first says
  // udp and is plainly "relayed".
  const std::string links =
      R"([{"Links":[{"v2lan_name":"office","RemoteIP":"10.7.0.9","LinkState":"C_CONNECTED",)"
      R"("RouteTable":[{"VIP4":"1.2.3.0"}],"Stats":{"candidateType":"relay","protocol":"udp"},)"
      R"("externalIp":"203.0.113.9"},{"v2lan_name":"office","RemoteIP":"10.7.0.10",)"
      R"("LinkState":"C_QUERYING","Stats":{"candidateType":"relay"}},{"v2lan_name":"lab",)"
      R"("RemoteIP":"10.7.0.11","LinkState":"C_CLOSED","Stats":{"candidateType":"host"}}]}])";
  // The Gateway column says YES when the link has a route table and stays blank otherwise. The
  // tunnel states shown here come from LinkState, not from the DTLS and NICE states that
  // --connections looks at.
  cases.push_back({"RoutesConnected",
                   {"--routes=connected"},
                   loggedIn({{"info", {ok(links)}}}),
                   "UTC",
                   row({c("Connected devices", 18)}) +
                       row({c("Destination", 18), c("Gateway", 18), c("Status", 18),
                            c("Network", 18), c("Type", 18), c("Remote external ip", 40)}) +
                       row({c("10.7.0.9", 18), c("YES", 18), c("up", 18), c("office", 18),
                            c("relayed", 18), c("203.0.113.9", 40)}) +
                       row({c("10.7.0.10", 18), c("", 18), c("up", 18), c("office", 18),
                            c("relayed over TCP", 18), c("", 40)}) +
                       row({c("10.7.0.11", 18), c("", 18), c("down", 18), c("lab", 18),
                            c("direct", 18), c("", 40)}),
                   0,
                   Api::Stub,
                   "",
                   {"info"}});
  // Links that are null are treated like an empty list, and as in --connections the second tunnel
  // is not looked at, although it has one.
  cases.push_back(
      {"RoutesConnectedFirstTunnelWithoutLinks",
       {"--routes=connected"},
       loggedIn({{"info", {ok(R"([{"Links":null},{"Links":[{"RemoteIP":"1.1.1.1"}]}])")}}}),
       "UTC",
       "No connections\n",
       0});
  // The names of the networks come under different fields: "name", "v2lan_name", and for the
  // bypass just an id. The login flag is true, 1 or absent, and the devices are not in order, so
  // that sorting has something to do.
  const std::string devices =
      R"({"targetDevices":[{"vexoIpV4":"10.7.0.2","vexoIpV6":"fd00::2","vexoName":"b",)"
      R"("v2lans":[{"name":"office"}],"loggedin":true},{"vexoIpV4":"10.7.0.3","vexoName":"a",)"
      R"("v2lans":[{"v2lan_name":"office"},{"name":"lab"},{"v2lanId":"bypass"}],"loggedin":1},)"
      R"({"vexoIpV4":"10.7.0.4","vexoName":"B","v2lans":[]}]})";
  // Sorted by the bytes of the name, so a capital comes before the small letters: the answer's
  // order b, a, B becomes B, a, b. A device in several networks takes one row for each; the
  // further rows repeat nothing and end after the network. A flag of 1 counts as logged in, an
  // absent one as NO.
  cases.push_back(
      {"RoutesAvailableSortedByName",
       {"-r"},
       loggedIn({{"devices?cli=true", {ok(devices)}}}),
       "UTC",
       row({c("Available devices", 18)}) +
           row({c("Overlay IP", 18), c("Overlay IPV6", 41), c("Name", 45), c("Network", 18),
                c("Active", 18)}) +
           row({c("10.7.0.4", 18), c("", 41), c("B", 45), c("", 18), c("NO", 18)}) +
           row({c("10.7.0.3", 18), c("", 41), c("a", 45), c("office", 18), c("YES", 18)}) +
           row({c("", 18), c("", 41), c("", 45), c("lab", 18)}) +
           row({c("", 18), c("", 41), c("", 45), bypass}) +
           row({c("10.7.0.2", 18), c("fd00::2", 41), c("b", 45), c("office", 18), c("YES", 18)}),
       0});
  // The list some controllers answer under "devices" is read as well.
  cases.push_back(
      {"RoutesAvailableFromADevicesList",
       {"-r"},
       loggedIn(
           {{"devices?cli=true",
             {ok(R"({"devices":[{"vexoIpV4":"10.7.0.5","vexoName":"c","loggedin":true}]})")}}}),
       "UTC",
       row({c("Available devices", 18)}) +
           row({c("Overlay IP", 18), c("Overlay IPV6", 41), c("Name", 45), c("Network", 18),
                c("Active", 18)}) +
           row({c("10.7.0.5", 18), c("", 41), c("c", 45), c("", 18), c("YES", 18)}),
       0});
  // The value available gives the same list as no value. The stub's answer is listed under
  // "devices" without a query, while the request expected at the end shows the query that the tool
  // did send.
  cases.push_back({"RoutesAvailableEmptySaysSo",
                   {"--routes=available"},
                   loggedIn({{"devices", {ok("{}")}}}),
                   "UTC",
                   "No available devices\n",
                   0,
                   Api::Stub,
                   "",
                   {"devices?cli=true"}});
}

}  // namespace

namespace {

// Covers the three views of the history: each event with a small table of its own, the events as
// JSON, and one line per event for a given address. They are made from the same request, so the
// choice between them is the tool's work.
void addHistoryCases(std::vector<GoldenCase>& cases) {
  // One event of nearly every type, with some fields left out on purpose: a relay test without
  // results, a time that cannot be read, and a failed link whose peer stands under PeerIPV4
  // instead of remote_ip. The types differ in which fields they carry, so each needs its own
  // columns below.
  const std::string events =
      R"({"lastUpdateTime":"","events":[)"
      R"({"event_type":"Login","time_stamp":"2024-05-01T10:00:00+00:00","event":{"login_type":"headless","status":true}},)"
      R"({"event_type":"Logout","time_stamp":"2024-05-01T10:05:00+00:00","event":{"login_type":"user"}},)"
      R"({"event_type":"LinkUp","time_stamp":"2024-05-01T10:06:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lan_name":"office","is_p2p":true,"is_tcp":false}},)"
      R"({"event_type":"LinkFailed","time_stamp":"2024-05-01T10:07:00+00:00","event":{"name":"office",)"
      R"("initiator":true,"PeerIPV4":"10.7.0.9","reason":"timeout","createTime":1714557600000,)"
      R"("establishedTime":0,"turn":"turn.example.org","RelayLocation":{"Country":"France","City":"Paris"}}},)"
      R"({"event_type":"TurnTestResults","time_stamp":"2024-05-01T10:08:00+00:00","results":[{"is_selected":true,)"
      R"("latency":{"avgMs":12,"jitter":1.5,"maxMs":20,"minMs":8},"throughput":{"netTimeMs":300,"numberOfErrors":0},)"
      R"("countryName":"France","cityName":"Paris"}]},)"
      R"({"event_type":"TurnTestResults","time_stamp":"2024-05-01T10:08:30+00:00"},)"
      R"({"event_type":"BlockedRuleContext","time_stamp":"2024-05-01T10:09:00+00:00","remote_ip":"10.7.0.12",)"
      R"("event":{"initiator":false,"createTime":1714558140000}},)"
      R"({"event_type":"Suspend","time_stamp":"2024-05-01T10:10:00+00:00","event":{}},)"
      R"({"event_type":"None","time_stamp":"bad"},)"
      R"({"event_type":"Discovery","time_stamp":"2024-05-01T10:11:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lan_name":"office","relay":"turn.example.org"}},)"
      R"({"event_type":"LinkDown","time_stamp":"2024-05-01T10:12:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lan_name":"office","bytesReceived":"1023","bytesSent":"2048","RelayName":"turn.example.org",)"
      R"("is_p2p":false,"is_tcp":false}}]})";
  // The line that starts every event, 26 columns for the type and 30 for the time. An event about
  // which nothing more is known, such as None or a relay test without results, consists of this
  // line alone.
  auto head = [](const std::string& type, const std::string& time) {
    return row({c("Event: " + type, 26), c("Time: " + time, 30)});
  };
  // Follows the order of the answer. createTime counts milliseconds: 1714557600000 is 10:00:00
  // that day. An establishedTime of 0 means never and is shown as "/", as is the relay of a direct
  // link. Suspend has no table of its own and is printed as JSON with its fields in alphabetical
  // order, whatever their order in the answer.
  const std::string complete =
      head("Login", "2024-05-01 10:00:00") + row({c("", 5), c("Login Type", 24), c("Status", 14)}) +
      row({c("", 5), c("headless", 24), c("YES", 14)}) + head("Logout", "2024-05-01 10:05:00") +
      row({c("", 10), c("Log Type", 14)}) + row({c("", 10), c("user", 14)}) +
      head("LinkUp", "2024-05-01 10:06:00") +
      row({c("", 5), c("Name", 24), c("Remote IP", 14), c("Link", 18), c("Turn Server", 32),
           c("Country", 18), c("City", 14)}) +
      row({c("", 5), c("office", 24), c("10.7.0.9", 14), c("direct", 18), c("/", 32), c("", 18),
           c("", 14)}) +
      head("LinkFailed", "2024-05-01 10:07:00") +
      row({c("", 5), c("Name", 24), c("Is Initiator", 14), c("Remote IP", 14), c("Reason", 30),
           c("Link", 18), c("Create Time", 24), c("Establish Time", 24), c("Turn Server", 24),
           c("Country", 18), c("City", 14)}) +
      row({c("", 5), c("office", 24), c("YES", 14), c("10.7.0.9", 14), c("timeout", 30), c("-", 18),
           c("2024-05-01 10:00:00", 24), c("/", 24), c("/", 24), c("", 18), c("", 14)}) +
      head("TurnTestResults", "2024-05-01 10:08:00") +
      row({c("", 5), c("Selected", 10), c("Latency: Average [ms]", 24), c("Jitter [ms]", 24),
           c("Max [ms]", 10), c("Min [ms]", 10), c("Throughput: Network Time [ms]", 32),
           c("Errors Number", 14), c("Country", 18), c("City", 14)}) +
      row({c("", 5), c("YES", 10), c("12", 24), c("1.5", 24), c("20", 10), c("8", 10), c("300", 32),
           c("0", 14), c("France", 18), c("Paris", 14)}) +
      head("TurnTestResults", "2024-05-01 10:08:30") +
      head("BlockedRuleContext", "2024-05-01 10:09:00") +
      row({c("", 10), c("Remote IP", 14), c("Is Initiator", 14), c("Create Time", 32)}) +
      row({c("", 10), c("10.7.0.12", 14), c("NO", 14), c("2024-05-01 10:09:00", 32)}) +
      head("Suspend", "2024-05-01 10:10:00") + c("", 5) +
      R"({"event":{},"event_type":"Suspend","time_stamp":"2024-05-01T10:10:00+00:00"})" + "\n\n" +
      head("None", "1970-01-01 00:00:00") + head("Discovery", "2024-05-01 10:11:00") +
      row({c("", 5), c("V2lan Name", 14), c("Relay", 24), c("Remote IP", 14)}) +
      row({c("", 5), c("office", 14), c("turn.example.org", 24), c("10.7.0.9", 14)}) +
      head("LinkDown", "2024-05-01 10:12:00") +
      row({c("", 5), c("Name", 24), c("Remote IP", 14), c("Link", 18), c("Bytes Received", 24),
           c("Bytes Sent", 24), c("Turn Server", 24), c("Country", 18), c("City", 14)}) +
      row({c("", 5), c("office", 24), c("10.7.0.9", 14), c("relayed", 18), c("1023", 24),
           c("2048", 24), c("turn.example.org", 24), c("", 18), c("", 14)});
  cases.push_back({"HistoryComplete",
                   {"--history"},
                   loggedIn({{"history_db?type=fetch_all", {ok(events)}}}),
                   "UTC",
                   complete,
                   0});
  const std::string oneEvent = R"({"events":[{"event_type":"None","time_stamp":"bad"}]})";
  // Prints the list of events and not the object around it, after five blanks and followed by an
  // empty line. Times are left as received: "bad" stays "bad", where the other view shows 1970.
  cases.push_back({"HistoryJson",
                   {"--history=json"},
                   loggedIn({{"history_db?type=fetch_all", {ok(oneEvent)}}}),
                   "UTC",
                   c("", 5) + R"([{"event_type":"None","time_stamp":"bad"}])" + "\n\n",
                   0});
  // An answer without events gives null, so the output is still JSON that a program can read. The
  // complete view prints nothing at all for the same answer.
  cases.push_back({"HistoryJsonWithoutEvents",
                   {"--history=json"},
                   loggedIn({{"history_db", {ok("{}")}}}),
                   "UTC",
                   c("", 5) + "null\n\n",
                   0});
  cases.push_back({"HistoryCompleteByName",
                   {"--history=complete"},
                   loggedIn({{"history_db", {ok(oneEvent)}}}),
                   "UTC",
                   head("None", "1970-01-01 00:00:00"),
                   0});
  cases.push_back({"HistoryCompleteWithoutEvents",
                   {"--history"},
                   loggedIn({{"history_db", {ok("{}")}}}),
                   "UTC",
                   "",
                   0});
  // The address given is repeated in the message, which also shows that an IPv6 address is
  // accepted as a value. Events that are null count as none.
  cases.push_back({"HistoryAddressWithoutEvents",
                   {"--history=fe80::1"},
                   loggedIn({{"history_db", {ok(R"({"events":null})")}}}),
                   "UTC",
                   "No information for IP: fe80::1\n",
                   0});
  const std::string addressEvents =
      R"({"events":[{"event_type":"LinkUp","time_stamp":"2024-05-01T10:06:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lanId":"v1","v2lan_name":"office","is_p2p":false,"is_tcp":true,)"
      R"("RelayName":"turn.example.org","RelayLocation":{"Country":"France","City":"Paris"}}},)"
      R"({"event_type":"LinkDown","time_stamp":"2024-05-01T10:12:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lanId":"v1","v2lan_name":"office","is_p2p":true,"bytesReceived":"1023","bytesSent":2048}},)"
      R"({"event_type":"LinkDown","time_stamp":"2024-05-01T10:13:00+00:00","remote_ip":"10.7.0.99"},)"
      // The service's own records: a link event of a direct link ("p2p", no "is_p2p"), a link
      // up record ("v2lan_ID"), and a link that failed before it was up.
      R"({"event_type":"LinkUpdate","time_stamp":"2024-05-01T10:14:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lanId":"v1","name":"office","SubType":"ESTABLISHED","p2p":true,"tcp":false,"turn":""}},)"
      R"({"event_type":"LinkUp","time_stamp":"2024-05-01T10:15:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lan_ID":"v1","v2lan_name":"office","is_p2p":true,"is_tcp":false}},)"
      R"({"event_type":"LinkFailed","time_stamp":"2024-05-01T10:16:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"v2lanId":"v1","name":"office","SubType":"FAILED","reason":"ESTABLISH_ERROR","p2p":true,"turn":""}},)"
      R"({"event_type":"BlockedRuleContext","time_stamp":"2024-05-01T10:20:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"transport":{"transportId":6,"port":443},"context":{"hasPassword":true,)"
      R"("lockTimeoutSec":900,"antivirus":true,"diskEncrypted":false}}},)"
      R"({"event_type":"BlockedRule","time_stamp":"2024-05-01T10:21:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"transport":{"transportId":17,"port":53}}},)"
      R"({"event_type":"Blocked","time_stamp":"2024-05-01T10:22:00+00:00","remote_ip":"10.7.0.9",)"
      R"("event":{"transport":{"transportId":6,"port":1}}}]})";
  // The event's cell comes ready made from the caller, because one of them is shortened while the
  // others are padded to 42 columns. The address is the same in all lines, since this view shows a
  // single peer.
  auto addressHead = [](const std::string& time, const std::string& event) {
    return c("", 5) + c("Time: " + time, 30) + event + c("Remote Ip: 10.7.0.9", 27);
  };
  // Bytes are divided by 1024 and the rest dropped: 1023 gives 0 KB and 2048 gives 2. The failed
  // link shows "-" as its type although the event says p2p, since it was never up. "Event: Blocked
  // - No Network with rules" has 38 characters and just fits; the longer text for a block by
  // context is cut there, so the two look nearly alike.
  cases.push_back(
      {"HistoryAddressView",
       {"--history=10.7.0.9"},
       loggedIn({{"history_db?type=fetch_all", {ok(addressEvents)}}}),
       "Europe/Berlin",
       addressHead("2024-05-01 12:06:00", c("Event: Link up", 42)) + c("office", 18) +
           c("Type: relayed over TCP", 24) + c("Relay name: turn.example.org", 30) +
           "Relay country: France, cit... \n" +
           addressHead("2024-05-01 12:12:00", c("Event: Link down", 42)) + c("office", 18) +
           c("Type: direct", 24) + c("Data Received: 0[KB]", 30) + c("Data Sent: 2[KB]", 30) +
           "\n" + addressHead("2024-05-01 12:14:00", c("Event: Link update", 42)) +
           c("office", 18) + c("Type: direct", 24) + "\n" +
           addressHead("2024-05-01 12:15:00", c("Event: Link up", 42)) + c("office", 18) +
           c("Type: direct", 24) + "\n" +
           addressHead("2024-05-01 12:16:00", c("Event: Link failed", 42)) + c("office", 18) +
           c("Type: -", 24) + c("Reason: no path to the peer", 38) + "\n" +
           addressHead("2024-05-01 12:20:00", "Event: Blocked - No Network with rules... ") +
           c("Transport 6", 15) + c("Port 443", 12) + c("Screensaver Password: YES", 27) +
           c("Endpoint Protection: YES", 26) + c("Main Disk Encryption: NO", 27) + "\n" +
           addressHead("2024-05-01 12:21:00", c("Event: Blocked - No Network with rules", 42)) +
           c("Transport 17", 15) + c("Port 53", 12) + "\n" +
           addressHead("2024-05-01 12:22:00", c("Event: Blocked", 42)) + "\n",
       0});
}

// Covers the relay tests, which are picked out of the same history, and the views of --dns. Each
// view of --dns asks for its own type and reads the list under the field of that name.
void addTurnAndDnsCases(std::vector<GoldenCase>& cases) {
  // Two relay tests with a login between them, which must be passed over. The results cover a
  // relay without errors, one with some, one that failed, and one that is fast enough for its
  // figure to have a fraction.
  const std::string tests =
      R"({"events":[{"event_type":"TurnTestResults","time_stamp":"2024-05-01T10:00:00+00:00","results":[)"
      R"({"relayId":"r-1","relayIp":"198.51.100.7","cityName":"Paris","countryName":"France","is_selected":true,)"
      R"("latency":{"avgMs":12.9},"throughput":{"size":1000,"loop":100,"numberOfErrors":0,"timeMs":2000}},)"
      R"({"relayId":"r-2","relayIp":"198.51.100.8","cityName":"","countryName":"Spain","latency":{"avgMs":30},)"
      R"("throughput":{"size":1000,"loop":100,"numberOfErrors":10,"timeMs":2000}},)"
      R"({"relayId":"r-3","relayIp":"198.51.100.9","reason":"timeout","countryName":"Italy"}]},)"
      R"({"event_type":"Login","time_stamp":"2024-05-01T10:30:00+00:00"},)"
      R"({"event_type":"TurnTestResults","time_stamp":"2024-05-01T11:00:00+00:00","results":[)"
      R"({"relayId":"r-4","relayIp":"198.51.100.10","cityName":"Rome","countryName":"Italy",)"
      R"("latency":{"avgMs":5},"throughput":{"size":10,"loop":1,"numberOfErrors":0,"timeMs":3}}]}]})";
  const std::string header =
      row({c("Time", 20), c("Turn id", 20), c("Turn ip", 20), c("Turn location", 40),
           c("Throughput", 20), c("Latency", 20), c("Selected", 10)});
  // The throughput counts the rounds that worked: 1000 bytes in 100 rounds over 2000 ms give 50.0
  // kB/s, and with 10 errors 90 rounds give 45.0. For r-4 it is 10 bytes in 3 ms, shown as 3.3. A
  // latency of 12.9 is cut to 12, not rounded. Without a city the location stays blank, even
  // though the country is known.
  cases.push_back(
      {"TurnTestTwoEvents",
       {"-t"},
       loggedIn({{"history_db?type=fetch_all", {ok(tests)}}}),
       "Asia/Kolkata",
       header +
           row({c("2024-05-01 15:30:00", 20), c("r-1", 20), c("198.51.100.7", 20),
                c("Paris, France", 40), c("50.0 kB/s", 20), c("12 ms", 20), c("YES", 10)}) +
           row({c("", 20), c("r-2", 20), c("198.51.100.8", 20), c("", 40), c("45.0 kB/s", 20),
                c("30 ms", 20), c("", 10)}) +
           row({c("", 20), c("r-3", 20), c("198.51.100.9", 20), c("", 40), c("Failed", 20),
                c("Failed", 20), c("", 10)}) +
           row({c("2024-05-01 16:30:00", 20), c("r-4", 20), c("198.51.100.10", 20),
                c("Rome, Italy", 40), c("3.3 kB/s", 20), c("5 ms", 20), c("", 10)}),
       0});
  // A test without results still counts as information, so the header is printed with no rows.
  // With no test in the history at all, as in the next case, there is a message instead.
  cases.push_back(
      {"TurnTestEmptyResults",
       {"--turntest"},
       loggedIn(
           {{"history_db", {ok(R"({"events":[{"event_type":"TurnTestResults","results":[]}]})")}}}),
       "UTC",
       header,
       0});
  cases.push_back({"TurnTestNothingFound",
                   {"--turntest"},
                   loggedIn({{"history_db", {ok(R"({"events":[]})")}}}),
                   "UTC",
                   "No information available\n",
                   0});

  // The domains are given in the order b, a, c. The one called a.example has three addresses, to
  // show how further ones are listed, and c.example has none.
  const std::string mappings =
      R"({"mappings":[{"domain":"b.example","gw":"10.7.0.1","mappings":[{"real":"192.168.5.5","static":"100.64.0.5"}]},)"
      R"({"domain":"a.example","gw":"10.7.0.2","mappings":[{"real":"1.1.1.1","static":"100.64.0.1"},)"
      R"({"real":"1.1.1.2","static":"100.64.0.2"},{"real":"1.1.1.3","static":"100.64.0.3"}]},)"
      R"({"domain":"c.example","mappings":[]}]})";
  // Sorted by domain, so a.example comes first. Its gateway and name stand in the first of its
  // three rows only. A domain without addresses gets no row, not even one with its name.
  cases.push_back(
      {"DnsMappingsSortedByDomain",
       {"--dns"},
       loggedIn({{"dns_mapping?type=mapping", {ok(mappings)}}}),
       "UTC",
       row({c("Domain", 40), c("Gateway IP", 20), c("Real address", 20),
            c("Overlay address", 40)}) +
           row({c("a.example", 40), c("10.7.0.2", 20), c("1.1.1.1", 20), c("100.64.0.1", 40)}) +
           row({c("", 40), c("", 20), c("1.1.1.2", 20), c("100.64.0.2", 40)}) +
           row({c("", 40), c("", 20), c("1.1.1.3", 20), c("100.64.0.3", 40)}) +
           row({c("b.example", 40), c("10.7.0.1", 20), c("192.168.5.5", 20), c("100.64.0.5", 40)}),
       0});
  const std::string settings =
      R"({"settings":[{"ip":"10.7.0.1","domains":[{"hostname":"corp.example","isTunnel":true,"isSuffixed":false},)"
      R"({"hostname":"lab.example","isTunnel":false,"isSuffixed":1}]},{"ip":"10.7.0.2","domains":[]}]})";
  // A flag given as the number 1 counts as YES. The second gateway has no domains but is still
  // listed, with a row that holds nothing but its address, whereas the mappings above leave out a
  // domain without entries.
  cases.push_back(
      {"DnsSettings",
       {"--dns=settings"},
       loggedIn({{"dns_mapping?type=settings", {ok(settings)}}}),
       "UTC",
       row({c("Gateway IP", 20), c("Domains", 40), c("Is Tunnel", 20), c("Is Suffixed", 20)}) +
           row({c("10.7.0.1", 20), c("corp.example", 40), c("YES", 20), c("NO", 20)}) +
           row({c("", 20), c("lab.example", 40), c("NO", 20), c("YES", 20)}) +
           row({c("10.7.0.2", 20)}),
       0});
  cases.push_back(
      {"DnsCompatibility",
       {"--dns=compatibility"},
       loggedIn({{"dns_mapping?type=compatibility",
                  {ok(R"({"compatibility":[{"name":"files.corp","ip":"10.7.0.20"}]})")}}}),
       "UTC",
       row({c("Hostname", 40), c("Overlay IP", 20)}) +
           row({c("files.corp", 40), c("10.7.0.20", 20)}),
       0});
  cases.push_back({"DnsConnectedGateways",
                   {"--dns=connected_gw"},
                   loggedIn({{"dns_mapping?type=connected_gw",
                              {ok(R"({"connected_gw":[{"link":"L-1","gw":"10.7.0.1"}]})")}}}),
                   "UTC",
                   row({c("Link", 40), c("Gw IP", 20)}) + row({c("L-1", 40), c("10.7.0.1", 20)}),
                   0});
  // The request asks for the type allow_list, not for the word used on the command line. The
  // entries have 80 columns although the header has 40: a name of 85 characters keeps 76 and gets
  // "... ", while "ok.example" fits as it is.
  cases.push_back({"DnsBypassListCutsLongNames",
                   {"--dns=bypass_list"},
                   loggedIn({{"dns_mapping?type=allow_list",
                              {ok(R"({"allow_list":[{"domain":")" + std::string(85, 'x') +
                                  R"("},{"domain":"ok.example"}]})")}}}),
                   "UTC",
                   row({c("Bypass List:", 40)}) + row({std::string(76, 'x') + "... "}) +
                       row({c("ok.example", 80)}),
                   0});
  // Nothing to show is a result: on standard output, exit code 0.
  cases.push_back({"DnsMappingsByNameAndEmptyIsAResult",
                   {"--dns=mappings"},
                   loggedIn({{"dns_mapping?type=mapping", {ok(R"({"mappings":[]})")}}}),
                   "UTC",
                   "No dns mappings\n",
                   0});
}

// Covers the rules and conditions of each link, and what is known of the device itself. What
// unites them is the treatment of things not stated: a blank, "-", "NO" and "unknown" mean
// different things, and the cases fix which one is due.
void addPolicyAndPostureCases(std::vector<GoldenCase>& cases) {
  // The first link has two policies whose services must be gathered into one block. Number 58 is
  // ICMP for IPv6, with ports given as 0; number 47 has no ports at all. The second link names a
  // predefined service only and lists no custom ones.
  const std::string rules =
      R"([{"LinkRemoteIpv4":"10.7.0.9","v2lan":{"name":"office","policies":[{"rules":[{"customNetworkServices":[)"
      R"({"predefined":"HTTPS","transportId":6,"portFrom":443,"portTo":443},{"transportId":58,"portFrom":0,"portTo":0}]}]},)"
      R"({"rules":[{"customNetworkServices":[{"transportId":47}]}]}]}},)"
      R"({"LinkRemoteIpv4":"10.7.0.10","v2lan":{"name":"lab","policies":[{"rules":[{"predefinedNetworkServices":["SSH"]}]}]}}])";
  // The address and network stand in the first row of a link, and 36 blank columns take their
  // place in the rows after it. A port of 0 is printed, an absent one stays blank. A link without
  // custom services is shown as All for protocol and ports.
  cases.push_back({"RulesPerLink",
                   {"--rules"},
                   loggedIn({{"rules", {ok(rules)}}}),
                   "UTC",
                   row({c("Ip", 18), c("Network", 18), c("Predefined", 18), c("Protocol", 18),
                        c("From port", 18), c("To port", 18)}) +
                       row({c("10.7.0.9", 18), c("office", 18), c("HTTPS", 18), c("TCP", 18),
                            c("443", 18), c("443", 18)}) +
                       row({c("", 36), c("-", 18), c("ICMP", 18), c("0", 18), c("0", 18)}) +
                       row({c("", 36), c("-", 18), c("47", 18), c("", 18), c("", 18)}) +
                       row({c("10.7.0.10", 18), c("lab", 18), c("-", 18), c("All", 18),
                            c("All", 18), c("All", 18)}),
                   0});
  cases.push_back({"RulesEmpty",
                   {"--rules"},
                   loggedIn({{"rules", {ok("[]")}}}),
                   "UTC",
                   "No information found\n",
                   0});
  // Three links: one with all conditions, one with none, and one whose sourceContext is null so
  // that its targetContext is used. The start time is an ISO text and the end is a count of
  // milliseconds in a text; both forms must be understood.
  const std::string contexts =
      R"([{"v2lan":{"policy":{"sourceContext":{"times":[{"start":{"dateTime":"2024-05-01T07:00:00+00:00",)"
      R"("tz":"Europe/Berlin"},"end":{"dateTime":"1714582800000","tz":"Europe/Berlin"},)"
      R"("recurrence":{"cycle":{"weekDays":["MONDAY","TUESDAY"]}}}],"locations":[{"isoCountryCode":"US"},)"
      R"({"isoCountryCode":"CA"}],"screenSaver":{"hasPassword":true,"lockTimeoutSec":600},)"
      R"("antivirus":{"antivirusId":"any"},"diskEncryption":{"diskEncrypted":true}}}}},)"
      R"({"v2lan":{"policy":{}}},)"
      R"({"v2lan":{"policy":{"sourceContext":null,"targetContext":{"locations":[{"isoCountryCode":"DE"},)"
      R"({"isoCountryCode":"FR"}],"screenSaver":{"hasPassword":1,"lockTimeoutSec":300}}}}}])";
  const std::string header = row({c("Work Days", 18), c("Time Zone", 18), c("Start Time", 18),
                                  c("End Time", 18), c("Location", 18)});
  const std::string requirements =
      row({c("Screen Saver Password", 27), c("Screen Saver Time [sec]", 27), c("Anti Virus", 18),
           c("Main Disk Encryption", 27)});
  const std::string blank = c("", 18);
  // Days and countries run side by side, the second day next to the second country. 07:00 UTC is
  // shown as 09:00 in Berlin, and 1714582800000 is 17:00 UTC and becomes 19:00. A link without
  // conditions still gets both tables, with NO for what is not asked of the device and "-" for the
  // lock time.
  cases.push_back({"ContextPerLink",
                   {"--context"},
                   loggedIn({{"rules", {ok(contexts)}}}),
                   "Europe/Berlin",
                   header +
                       row({c("MONDAY", 18), c("Europe/Berlin", 18), c("09:00:00", 18),
                            c("19:00:00", 18), c("US", 18)}) +
                       row({c("TUESDAY", 18), blank, blank, blank, c("CA", 18)}) + "\n" +
                       requirements +
                       row({c("YES", 27), c("600", 27), c("YES", 18), c("YES", 18)}) + header +
                       row({blank, blank, blank, blank, blank}) + requirements +
                       row({c("NO", 27), c("-", 27), c("NO", 18), c("NO", 18)}) + header +
                       row({blank, blank, blank, blank, c("DE", 18)}) +
                       row({blank, blank, blank, blank, c("FR", 18)}) + "\n" + requirements +
                       row({c("NO", 27), c("300", 27), c("NO", 18), c("NO", 18)}),
                   0});

  const std::string header22 =
      row({c("Time", 22), c("Operating System", 22), c("Screensaver Password", 22),
           c("Endpoint Protection", 22), c("Main Disk Encryption", 22), c("External IP", 22),
           c("Country", 22)});
  // A lock time of 900 seconds is the longest that still counts as a screen lock; the next case
  // has 901 and gets NO. The products are given their full names and joined by a comma, then cut
  // to 18 characters and "... " to fill the 22 columns.
  cases.push_back(
      {"PostureFull",
       {"--posture"},
       loggedIn(
           {{"posture",
             {ok(R"({"time":"2024-05-01T10:00:00+00:00","OperatingSystem":"LINUX","HasLock":true,)"
                 R"("LockTime":900,"AntiVirus":["windefender","sophos"],"MainDiskEncrypted":true,)"
                 R"("ip":"203.0.113.5","Location":{"countryName":"France"}})")}}}),
       "UTC",
       header22 +
           row({c("2024-05-01 10:00:00", 22), c("LINUX", 22), c("YES", 22),
                "Windows Defender,S... ", c("YES", 22), c("203.0.113.5", 22), c("France", 22)}),
       0});
  // A password is set, but the screen locks one second too late, so the answer is NO. The product
  // called "unknown" leaves its cell blank. The answer has no time, which gives 1970, and no
  // address, which makes both the address and the country unknown.
  cases.push_back(
      {"PostureUnknownProductAndLongLock",
       {"--posture"},
       loggedIn({{"posture", {ok(R"({"HasLock":true,"LockTime":901,"AntiVirus":["unknown"]})")}}}),
       "UTC",
       header22 + row({c("1970-01-01 00:00:00", 22), c("", 22), c("NO", 22), c("", 22), c("NO", 22),
                       c("unknown", 22), c("unknown", 22)}),
       0});
  // An empty list is a firm answer, no product was found, and is shown as NO. It must not be mixed
  // up with a list that is null or absent, which the cases below show as "unknown".
  cases.push_back({"PostureWithoutProducts",
                   {"--posture"},
                   loggedIn({{"posture", {ok(R"({"AntiVirus":[],"HasLock":false})")}}}),
                   "UTC",
                   header22 + row({c("1970-01-01 00:00:00", 22), c("", 22), c("NO", 22),
                                   c("NO", 22), c("NO", 22), c("unknown", 22), c("unknown", 22)}),
                   0});
  // The service sent no product list (null) and an address whose country it could not look
  // up: neither is "NO" nor blank.
  cases.push_back(
      {"PostureProductsAndCountryNotKnown",
       {"--posture"},
       loggedIn({{"posture",
                  {ok(R"({"AntiVirus":null,"HasLock":true,"LockTime":60,"MainDiskEncrypted":true,)"
                      R"("ip":"203.0.113.5","Location":{}})")}}}),
       "UTC",
       header22 + row({c("1970-01-01 00:00:00", 22), c("", 22), c("YES", 22), c("unknown", 22),
                       c("YES", 22), c("203.0.113.5", 22), c("unknown", 22)}),
       0});
  // Facts the service could not tell (no user at the console, a disk it cannot query) are
  // "unknown", not "NO"; a fact known to fail still decides the screen lock.
  struct UnknownCase {
    const char* name;
    // The fields of the answer without the braces around them, which are added when the case is
    // made. None of these texts mentions products, so that cell is "unknown" in all four.
    const char* facts;
    // The lock needs both a password and a time of at most 900 seconds. A known time of 1200 gives
    // NO even if the password is not known, and so does a known lack of a password. With a
    // password set and the time not known nothing is decided, so it is "unknown".
    const char* screenLock;
    const char* disk;
  } unknownCases[] = {
      {"PostureNothingKnown",
       R"("HasLock":false,"LockTime":999999,"MainDiskEncrypted":false,)"
       R"("Unknown":["HasLock","LockTime","MainDiskEncrypted"])",
       "unknown", "unknown"},
      {"PosturePasswordUnknownLockTooLong",
       R"("HasLock":false,"LockTime":1200,"MainDiskEncrypted":true,"Unknown":["HasLock"])", "NO",
       "YES"},
      {"PostureLockUnknownNoPassword",
       R"("HasLock":false,"LockTime":999999,"MainDiskEncrypted":false,"Unknown":["LockTime"])",
       "NO", "NO"},
      {"PostureLockUnknownWithPassword",
       R"("HasLock":true,"LockTime":999999,"MainDiskEncrypted":false,"Unknown":["LockTime"])",
       "unknown", "NO"},
  };
  // The cells that are not under test are the same in all cases, so a difference between two of
  // them can only come from the lock and the disk.
  for (const UnknownCase& u : unknownCases) {
    cases.push_back(
        {u.name,
         {"--posture"},
         loggedIn({{"posture", {ok(std::string("{") + u.facts + "}")}}}),
         "UTC",
         header22 + row({c("1970-01-01 00:00:00", 22), c("", 22), c(u.screenLock, 22),
                         c("unknown", 22), c(u.disk, 22), c("unknown", 22), c("unknown", 22)}),
         0});
  }
}

// --curl looks for a recent block, asks the service for a link, follows the link's events until it
// is up or has failed, and then fetches the URL. The cases stop at each of these steps in turn, so
// the answers listed show how far a run is expected to get.
void addCurlCases(std::vector<GoldenCase>& cases) {
  // The reply to the first look at the history, before the link is asked for. With no events there
  // is no recent block, and the run goes on.
  const StubAnswer noEvents = ok(R"({"events":null,"lastUpdateTime":""})");
  // The answers for a run that gets a link with the id L1. The first look at the recent history
  // finds nothing and the second gets the events of the case. The full history has to mention L1
  // as well, otherwise the address would count as unknown. The info answer matters only for a
  // relayed link.
  auto curlAnswers = [&](const std::string& stepEvents, const std::string& info = "[]") {
    return loggedIn({{"history_db?type=fetch_since_time",
                      {noEvents, ok(R"({"lastUpdateTime":"2024-05-01T10:00:05+00:00","events":)" +
                                    stepEvents + "}")}},
                     {"vlink", {ok(R"({"linkId":"L1"})")}},
                     {"history_db?type=fetch_all",
                      {ok(R"({"events":[{"link_id":"L1","event_type":"Discovery"}]})")}},
                     {"info?location=enable", {ok(info)}}});
  };
  // "{SOON_SHOWN}" stands for a "%F %T" time: 19 characters and one blank in its cell.
  auto eventLine = [](const std::string& time, const std::string& text) {
    // The placeholder has 12 characters but is replaced by a time of 19, so padding it to 20
    // columns here would leave too many blanks afterwards. One blank is added instead, which gives
    // 20 in the end. A time written out in full is handled as any other cell.
    return row({time == "{SOON_SHOWN}" ? time + " " : c(time, 20), c(text, 90)});
  };
  // A failure is said on standard error, in the shape of the other lines; the event of a block
  // without a time of its own is told at the time it is read.
  const std::string kRefusedMoments =
      timed("No network which allows this connection (refused within the last seconds)");
  const std::string kNoRuleAllows = timed("No network with rules which allows this connection");
  // The link's events come after the request ({SOON}); those of another link are not its own.
  const std::string p2pUp =
      R"([{"link_id":"L1","event_type":"Discovery","time_stamp":"{SOON}",)"
      R"("event":{"v2lan_name":"office"}},{"link_id":"L2","event_type":"LinkFailed","event":{"SubType":"FAILED"}},)"
      R"({"link_id":"L1","event_type":"LinkUp","time_stamp":"{SOON}","event":{"is_p2p":true}}])";
  // The run that works from start to end. The failure in the events belongs to the link L2 and
  // must neither be told nor end the run. Times and durations differ from run to run and stand as
  // placeholders. The exit code is 0 because the server answered.
  cases.push_back(
      {"CurlThroughAP2pLink",
       {"--curl", "http://127.0.0.1:{TGT}/"},
       curlAnswers(p2pUp),
       "UTC",
       timed("Connecting 127.0.0.1:{TGT}/") + eventLine("{SOON_SHOWN}", "Found Network: office") +
           eventLine("{SOON_SHOWN}", "Connection established: direct") +
           "{NOW} Connection established in: {N}[sec]{PAD}\n" +
           timed("Connecting to http://[127.0.0.1]:{TGT}/") + timed("HTTP Response: 200") +
           "{NOW} Total time to establish: {N}[sec]{PAD}\n",
       0,
       Api::Stub,
       "",
       // The service is asked for the port alone; the path is the request's.
       {"vlink?address=127.0.0.1&port={TGT}"}});
  const std::string relayUp = R"([{"link_id":"L1","event_type":"LinkUp","time_stamp":"{SOON}",)"
                              R"("event":{"is_p2p":false,"used_turn":"turn.example.org"}}])";
  // The tunnel has two relayed links and the wanted one is second, without a place on the first:
  // taking whichever relay comes first would lose the address and the location. The link is found
  // by its id.
  const std::string relayInfo =
      R"([{"Links":[{"LinkId":"L0","Stats":{"candidateType":"relay"}},{"LinkId":"L1","Stats":{"candidateType":"relay",)"
      R"("ip":"198.51.100.7"},"RelayLocation":{"cityName":"Paris","countryName":"France"}}]}])";
  // The link comes up, but nothing listens on the port, so the final message tells the two apart:
  // the network works and the server does not answer. {STDERR} marks where the expected text
  // passes from standard output to standard error.
  cases.push_back(
      {"CurlThroughARelayToAClosedPort",
       {"--curl", "http://127.0.0.1:{FRE}"},
       curlAnswers(relayUp, relayInfo),
       "UTC",
       timed("Connecting 127.0.0.1:{FRE}") +
           eventLine("{SOON_SHOWN}", "Connection established: relayed through turn.example.org") +
           "{NOW} Connection established in: {N}[sec]{PAD}\n" +
           timed("Relay host name: 198.51.100.7") +
           timed("Relay location - City: Paris, Country: France") +
           timed("Connecting to http://[127.0.0.1]:{FRE}") + "{STDERR}" +
           timed("Overlay connection established, No http / https server responding"),
       255});
  // The link and the port both work, and it is the server's certificate that is refused. 60 is
  // libcurl's code for a peer whose certificate cannot be verified, and the words after it are
  // libcurl's own.
  cases.push_back({"CurlToAnUntrustedHttpsServer",
                   {"--curl", "https://127.0.0.1:{TLS}"},
                   curlAnswers(p2pUp),
                   "UTC",
                   timed("Connecting 127.0.0.1:{TLS}") +
                       eventLine("{SOON_SHOWN}", "Found Network: office") +
                       eventLine("{SOON_SHOWN}", "Connection established: direct") +
                       "{NOW} Connection established in: {N}[sec]{PAD}\n" +
                       timed("Connecting to https://[127.0.0.1]:{TLS}") + "{STDERR}" +
                       timed("error: 60 SSL peer certificate or SSH remote key was not OK"),
                   255});
  // The block is reported among the link's events, after the link was asked for, so the first line
  // has already gone to standard output. The run ends there: no connection is tried and no time is
  // given.
  cases.push_back(
      {"CurlBlockedEventDuringTheSearch",
       {"--curl", "http://10.0.0.9:8080"},
       curlAnswers(R"([{"link_id":"L1","event_type":"BlockedRule","time_stamp":"{SOON}"}])"),
       "UTC",
       outErr(timed("Connecting 10.0.0.9:8080"),
              eventLine("{SOON_SHOWN}", "No network with rules which allows this connection")),
       255});
  // The event's reason ESTABLISH_ERROR is put into words, the same ones that the history uses for
  // it.
  cases.push_back(
      {"CurlLinkFailed",
       {"--curl", "http://10.0.0.9:8080"},
       curlAnswers(R"([{"link_id":"L1","event_type":"LinkFailed","time_stamp":"{SOON}",)"
                   R"("event":{"SubType":"FAILED","reason":"ESTABLISH_ERROR"}}])"),
       "UTC",
       outErr(timed("Connecting 10.0.0.9:8080"),
              eventLine("{SOON_SHOWN}", "Connection failed: no path to the peer")),
       255});
  // The link's events stamped before the request are its past: not told as lines after
  // "Connecting" (their times would run backwards), only whether they left the link up; a
  // failure of an earlier attempt does not decide this one.
  const std::string upBefore =
      R"([{"link_id":"L1","event_type":"Discovery","time_stamp":"2024-05-01T10:00:01+00:00",)"
      R"("event":{"v2lan_name":"office"}},)"
      R"({"link_id":"L1","event_type":"LinkUp","time_stamp":"2024-05-01T10:00:02+00:00","event":{"is_p2p":true}}])";
  // Both events are older than the request. The network that was found is not mentioned, and the
  // link gets a single line with the present time and, in brackets, when it came up. The request
  // then goes ahead as over a new link.
  cases.push_back({"CurlOverALinkUpBeforeTheRequest",
                   {"--curl", "http://127.0.0.1:{TGT}/"},
                   curlAnswers(upBefore),
                   "UTC",
                   timed("Connecting 127.0.0.1:{TGT}/") +
                       timed("Connection established: direct (up since 2024-05-01 10:00:02)") +
                       "{NOW} Connection established in: {N}[sec]{PAD}\n" +
                       timed("Connecting to http://[127.0.0.1]:{TGT}/") +
                       timed("HTTP Response: 200") +
                       "{NOW} Total time to establish: {N}[sec]{PAD}\n",
                   0});
  // The link was up, failed a second later, and comes up again after the request, now over a
  // relay. Read without regard to the times, the failure would end the run.
  const std::string failedBeforeThenUp =
      R"([{"link_id":"L1","event_type":"LinkUp","time_stamp":"2024-05-01T10:00:02+00:00","event":{"is_p2p":true}},)"
      R"({"link_id":"L1","event_type":"LinkFailed","time_stamp":"2024-05-01T10:00:03+00:00",)"
      R"("event":{"SubType":"FAILED","reason":"ESTABLISH_ERROR"}},)"
      R"({"link_id":"L1","event_type":"LinkUp","time_stamp":"{SOON}","event":{"is_p2p":false,"is_tcp":true,)"
      R"("used_turn":"turn.example.org"}}])";
  // Only the last event is told. It has is_tcp set, which adds "over TCP" to the line, and
  // used_turn gives the name after "through".
  cases.push_back(
      {"CurlAfterAnEarlierAttemptFailed",
       {"--curl", "http://127.0.0.1:{TGT}/"},
       curlAnswers(failedBeforeThenUp),
       "UTC",
       timed("Connecting 127.0.0.1:{TGT}/") +
           eventLine("{SOON_SHOWN}",
                     "Connection established: relayed over TCP through turn.example.org") +
           "{NOW} Connection established in: {N}[sec]{PAD}\n" +
           timed("Connecting to http://[127.0.0.1]:{TGT}/") + timed("HTTP Response: 200") +
           "{NOW} Total time to establish: {N}[sec]{PAD}\n",
       0});
  // The id "blocked" is no link but the service's way to say no, and the history holds no event
  // that would explain it, so the text stays general. The request at the end shows port 80, which
  // follows from http when the URL names none.
  cases.push_back(
      {"CurlLinkRefusedByTheService",
       {"--curl", "http://10.0.0.9"},
       loggedIn({{"history_db", {noEvents}}, {"vlink", {ok(R"({"linkId":"blocked"})")}}}),
       "UTC",
       outErr(timed("Connecting 10.0.0.9"), kRefusedMoments),
       255,
       Api::Stub,
       "",
       {"vlink?address=10.0.0.9&port=80"}});
  // An IPv6 address may stand without brackets; its last group is then not taken for a port. It is
  // sent under address6 instead of address, and https gives port 443.
  cases.push_back(
      {"CurlIpv6WithoutPort",
       {"--curl", "https://fd00::5"},
       loggedIn({{"history_db", {noEvents}}, {"vlink", {ok(R"({"linkId":"blocked"})")}}}),
       "UTC",
       outErr(timed("Connecting fd00::5"), kRefusedMoments),
       255,
       Api::Stub,
       "",
       {"vlink?address6=fd00::5&port=443"}});
  // A block of this address and port is already in the recent history, so the run ends before a
  // link is asked for, and no answer for that is listed. The port is compared too, as another one
  // on the same device may be allowed.
  cases.push_back(
      {"CurlRecentBlockOfThatPort",
       {"--curl", "http://10.0.0.9:8080"},
       loggedIn({{"history_db?type=fetch_since_time",
                  {ok(R"({"events":[{"remote_ip":"10.0.0.9","event_type":"BlockedRule",)"
                      R"("event":{"transport":{"port":8080}}}]})")}}}),
       "UTC",
       outErr(timed("Connecting 10.0.0.9:8080"), kNoRuleAllows),
       255});
  // The same block with a path and a query in the URL. They must be taken off before the port is
  // compared, while the first line shows the URL's text as it was typed.
  cases.push_back(
      {"CurlRecentBlockOfThatPortWithAPath",
       {"--curl", "http://10.0.0.9:8080/status?full=1"},
       loggedIn({{"history_db?type=fetch_since_time",
                  {ok(R"({"events":[{"remote_ip":"10.0.0.9","event_type":"BlockedRule",)"
                      R"("event":{"transport":{"port":8080}}}]})")}}}),
       "UTC",
       outErr(timed("Connecting 10.0.0.9:8080/status?full=1"), kNoRuleAllows),
       255});
  // The service gives an id, but the history has no event for L9, and this is how an address that
  // no device has is recognised.
  cases.push_back(
      {"CurlAddressUnknownToTheOrganisation",
       {"--curl", "http://10.0.0.9"},
       loggedIn({{"history_db", {noEvents}}, {"vlink", {ok(R"({"linkId":"L9"})")}}}),
       "UTC",
       outErr(timed("Connecting 10.0.0.9"), timed("No such overlay IP in your organization")),
       255});
  // The form of the URL is checked before anything is asked or announced, so there is no
  // "Connecting" line and standard output stays empty. The same holds for the next three checks.
  cases.push_back({"CurlOtherScheme",
                   {"--curl", "ftp://10.0.0.9/"},
                   loggedIn({}),
                   "UTC",
                   err("Url must start with \"http://\" or \"https://\"\n"),
                   255});
  cases.push_back({"CurlHostName",
                   {"--curl", "http://example.com/"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid IP address: example.com")),
                   255});
  // A path is accepted only after a port, and the message repeats the user's own URL with the port
  // filled in, ready to be used.
  cases.push_back({"CurlPathWithoutPort",
                   {"--curl", "http://10.0.0.9/x"},
                   loggedIn({}),
                   "UTC",
                   err(timed("Invalid URL: a path needs the port before it, as in "
                             "http://10.0.0.9:80/x")),
                   255});
  // Letters after digits, zero, one above the highest port of 65535, and a number with too many
  // digits. "80a" in particular must not be read as 80. The port is part of the test's name, which
  // keeps the four apart.
  for (const char* port : {"80a", "0", "65536", "123456"}) {
    cases.push_back({std::string("CurlPortThatIsNoPort_") + port,
                     {"--curl", std::string("http://10.0.0.9:") + port + "/x"},
                     loggedIn({}),
                     "UTC",
                     err(timed(std::string("Invalid port: ") + port)),
                     255});
  }
  cases.push_back({"CurlServiceDown",
                   {"--curl", "http://10.0.0.9"},
                   {},
                   "UTC",
                   kNotResponding,
                   255,
                   Api::Down});
}

// The order of the calls is the order in which the tests are listed and has no effect on the
// results, as no case depends on another. A new group of cases runs only once it is called here.
std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  addRunnerAndFrameworkCases(cases);
  addStatusCases(cases);
  addLoginCases(cases);
  addAddressCases(cases);
  addConnectionsCases(cases);
  addNetstatAndRoutesCases(cases);
  addHistoryCases(cases);
  addTurnAndDnsCases(cases);
  addPolicyAndPostureCases(cases);
  addCurlCases(cases);
  return cases;
}

}  // namespace

namespace {

// The table is built when GoogleTest is initialised in main, after the constants of this unit have
// their values, so the cases can use them freely.
INSTANTIATE_TEST_SUITE_P(Table, CliGoldenTest, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           // The case's name becomes the last part of the test's name, as in
                           // Table/CliGoldenTest.PrintsExactOutputAndExitCode/StatusLoggedOut, and
                           // can be used in a filter. GoogleTest accepts letters, digits and
                           // underscores there and stops if two cases have the same name, so a
                           // name must be unique across all groups.
                           return info.param.name;
                         });

}  // namespace
