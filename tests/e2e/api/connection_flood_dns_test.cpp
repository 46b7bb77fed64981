// orvane-service logged in to the test controller in a network namespace of the test's own, its
// DNS resolver listening on the overlay address, while a process of another local user (uid
// nobody) holds 1,100 idle connections to the local API: the resolver still answers a name of
// the organisation's host table itself and forwards an allowed name to the upstream resolver
// (a stand-in, on a socket of its own per query), an authorised /status still answers, the
// watchdog finds the service alive, and the service's descriptors come back to where they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ui_credentials.h"
#include "dns/os/linux_udp_socket.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/api/unprivileged.h"
#include "support/child_process.h"
#include "support/dns/dns_module_fixture.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"
#include "support/text_file.h"

namespace orvane::test {
namespace {

using testsupport::openDescriptors;

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kLoginKey = "key-flood-dns-e2e";
constexpr const char* kOverlayIp = "100.64.0.9";
constexpr const char* kHostName = "portal.orvane.example";
constexpr const char* kHostAddress = "10.9.8.7";
// A name under a domain of the organisation's DNS gateway, on the allow list: the resolver
// forwards it to the upstream resolver.
constexpr const char* kForwardedName = "app.corp.test";
constexpr const char* kForwardedAddress = "10.1.2.3";
constexpr int kIdleConnections = 1100;
constexpr int kPerUser = 16;
constexpr int kIdleTimeoutSeconds = 2;

// What each open descriptor of pid refers to ("socket:[123]", a path), one a line: shown when
// the count did not come back, to tell which ones stayed.
std::string floodDnsDescriptorTargets(pid_t pid) {
  std::string lines;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code readError;
    const auto target = std::filesystem::read_symlink(entry.path(), readError);
    lines += entry.path().filename().string() + " -> " + target.string() + "\n";
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ApiConnectionFloodDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value state(Json::objectValue);
    state["login_keys"][kLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology(kOverlayIp);
    // A host table name: the resolver starts listening with it and answers it itself.
    state["hostnames"]["hostnameIpsV4_6"][kHostName]["v4"] = kHostAddress;
    state["hostnames"]["hostnameIpsV4_6"][kHostName]["v6"] = "";
    state["dns"]["dnsDevices"].append(dnsDevice("100.64.0.20", "dev-gw", {"*.corp.test"}));
    state["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
    Json::Value sections(Json::objectValue);
    pointAtController(sections, controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_.baseUrl();
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["Dns"]["ResolverBackend"] = "none";  // the machine's resolver is left alone
    sections["Dns"]["OrvaneDnsResolveIp"] = "127.0.0.1";
    sections["Dns"]["OrvaneDnsAllowlist"].append(kForwardedName);
    sections["UI"]["auth"] = "";  // the service makes its own key
    sections["UI"]["Port"] = fixture_.uiPort();
    sections["UI"]["MaxConnectionsPerUser"] = kPerUser;
    sections["UI"]["IdleTimeoutSeconds"] = kIdleTimeoutSeconds;
    sections["Watchdog"]["CheckIntervalMs"] = 1000;
    sections["Watchdog"]["RecheckDelayMs"] = 500;
    sections["Watchdog"]["RequestTimeoutMs"] = 3000;
    sections["Logger"]["LogLevel"] = "INFO";
    sections["Logger"]["Device"] = "Both";
    fixture_.writeConfig(sections);
    // The controller's metadata replaces the saved configuration at login: the same settings.
    state["metadata"] = sections;
    controller_.setState(state);
    ns_.runOnThread([&] {
      upstream_ = std::make_unique<testsupport::StandInDnsServer>(
          std::make_unique<core::os::LinuxUdpSocket>("127.0.0.1", 53),
          [](const dns::Message& query, std::vector<testsupport::StandInDnsServer::Reply>& out) {
            const bool known = query.questions.at(0).name == kForwardedName;
            testsupport::StandInDnsServer::Reply reply{
                testsupport::StandInDnsServer::answerTo(query, known ? 0 : 3)};
            if (known && query.questions.at(0).type == 1) {
              reply.message.answers.push_back(
                  testsupport::StandInDnsServer::a(kForwardedName, kForwardedAddress));
            }
            out.push_back(std::move(reply));
          });
    });
  }

  void TearDown() override {
    if (holder_) holder_->stop(10s);
    if (service_) service_->stop(15s);
    upstream_.reset();
  }

  std::string logs() const {
    return "\nconsole:\n" + testsupport::readFileText(fixture_.file("out.log")) + "\nlog file:\n" +
           testsupport::readFileText(fixture_.file("logs/orvane.log"));
  }

  // orvane-cli in the namespace against the service's state folder; its output.
  std::string cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = fixture_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_.dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()), "TZ=UTC"};
    auto process = ns_.start(argv, options);
    process->wait(60s);
    return testsupport::readFileText(options.logFile);
  }

  // An authorised /status straight to the API.
  testsupport::ApiReply status() const {
    testsupport::ApiRequest request;
    request.path = "/status";
    request.key = core::CoreUtils::trim(
        testsupport::readFileText(fixture_.file(core::UiCredentials::kAuthKeyFile)));
    request.port = fixture_.uiPort();
    request.timeoutMs = 5000;
    testsupport::ApiReply reply;
    ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
    return reply;
  }

  // dig against the resolver on the overlay address: true when the answer holds `address`;
  // `output` is dig's output and `elapsedMs` how long it took.
  bool resolves(const std::string& name, const std::string& address, std::string* output,
                long* elapsedMs = nullptr) const {
    const auto start = std::chrono::steady_clock::now();
    const int code = ns_.run(
        {"/usr/bin/dig", "+time=2", "+tries=1", "+short", std::string("@") + kOverlayIp, name, "A"},
        output);
    if (elapsedMs != nullptr) {
      *elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    }
    return code == 0 && contains(*output, address);
  }

  NetNs ns_{"flooddns"};
  TestController controller_{ns_};
  ServiceFixture fixture_;
  testsupport::TempDir scripts_;
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<ChildProcess> holder_;
  std::unique_ptr<testsupport::StandInDnsServer> upstream_;
};

TEST_F(ApiConnectionFloodDnsTest, IdleConnectionsOfAnotherUserLeaveTheResolverAnswering) {
  ChildProcess::Options options;
  options.workDir = fixture_.dir();
  options.logFile = fixture_.file("out.log");
  service_ = ns_.start({ServiceFixture::serviceProgram()}, options);
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        if (status().status != 200) return false;
        out = cli({"--login", kLoginKey});
        return contains(out, "Login successful") || contains(out, "already");
      },
      60s))
      << out << logs();
  ASSERT_TRUE(eventually([&] { return resolves(kHostName, kHostAddress, &out); }, 60s))
      << "the resolver never answered before the flood: " << out << logs();
  ASSERT_TRUE(eventually([&] { return resolves(kForwardedName, kForwardedAddress, &out); }, 30s))
      << "the resolver never forwarded before the flood: " << out << logs();
  const pid_t watchdog = ServiceFixture::findWatchdog(service_->pid());
  ASSERT_GT(watchdog, 0);
  // The baseline once the count has settled (the same over 2 s): a loaded machine may still be
  // opening the service's lasting descriptors some seconds after its start. On a machine so
  // loaded that the service's passing descriptors (a controller request, a forwarded query)
  // are open more often than not, the count never holds still: the lowest count over a few
  // more seconds is then the lasting ones.
  std::size_t before = openDescriptors(service_->pid());
  auto sameSince = std::chrono::steady_clock::now();
  const bool settled = eventually(
      [&] {
        const std::size_t now = openDescriptors(service_->pid());
        if (now != before) {
          before = now;
          sameSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - sameSince >= 2s;
      },
      30s, kSlowPoll);
  if (!settled) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      before = std::min(before, openDescriptors(service_->pid()));
      std::this_thread::sleep_for(kSlowPoll);
    }
    std::printf("[ flood+dns ] descriptors never held still for 2 s; lowest %zu\n", before);
  }
  const std::string targetsBefore = floodDnsDescriptorTargets(service_->pid());
  const std::size_t watchdogLogFrom =
      testsupport::readFileText(fixture_.file("logs/watchdog.log")).size();

  ChildProcess::Options holderOptions;
  holderOptions.logFile = scripts_.file("holder.out");
  holder_ = ns_.start(
      testsupport::idleConnectionHolder(scripts_.path(), fixture_.uiPort(), kIdleConnections),
      holderOptions);
  ASSERT_TRUE(eventually(
      [&] { return contains(testsupport::readFileText(scripts_.file("holder.out")), "holding"); },
      60s))
      << testsupport::readFileText(scripts_.file("holder.out"));

  // While the connections are held, over several watchdog checks: the resolver answers each
  // query, its own and the forwarded one, and /status answers at once.
  const std::size_t forwardedBefore = upstream_->queryCount();
  long slowestDns = 0;
  long slowestStatus = 0;
  std::size_t most = 0;
  for (int i = 0; i < 6; ++i) {
    long elapsed = 0;
    EXPECT_TRUE(resolves(kHostName, kHostAddress, &out, &elapsed))
        << "no answer from the resolver: " << out;
    slowestDns = std::max(slowestDns, elapsed);
    EXPECT_TRUE(resolves(kForwardedName, kForwardedAddress, &out, &elapsed))
        << "no forwarded answer from the resolver: " << out;
    slowestDns = std::max(slowestDns, elapsed);
    const testsupport::ApiReply reply = status();
    EXPECT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, 200);
    slowestStatus = std::max(slowestStatus, reply.elapsedMs);
    most = std::max(most, openDescriptors(service_->pid()));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(holder_->running()) << "the connections were not held throughout";
  EXPECT_GE(upstream_->queryCount(), forwardedBefore + 6) << "the queries were not forwarded";
  RecordProperty("descriptors_before", static_cast<int>(before));
  RecordProperty("descriptors_most", static_cast<int>(most));
  RecordProperty("slowest_dns_ms", static_cast<int>(slowestDns));
  RecordProperty("slowest_status_ms", static_cast<int>(slowestStatus));
  std::printf(
      "[ flood+dns ] descriptors %zu before, %zu at most; slowest dig %ld ms, slowest "
      "/status %ld ms\n",
      before, most, slowestDns, slowestStatus);
  // Well below a second on an idle machine; the bounds leave room for a loaded one.
  EXPECT_LT(slowestStatus, 3000) << "an authorised /status waited behind the idle connections";
  EXPECT_LE(most, before + kPerUser + 8) << "the API held the other user's idle connections";
  EXPECT_TRUE(service_->running());
  const std::string watchdogLog = testsupport::readFileText(fixture_.file("logs/watchdog.log"));
  EXPECT_EQ(watchdogLog.find("failed", watchdogLogFrom), std::string::npos) << watchdogLog;

  holder_->signal(SIGKILL);
  holder_->wait(10s);
  holder_.reset();
  EXPECT_TRUE(eventually([&] { return openDescriptors(service_->pid()) <= before + 1; }, 20s))
      << "descriptors before " << before << ", now " << openDescriptors(service_->pid())
      << "\nbefore:\n"
      << targetsBefore << "now:\n"
      << floodDnsDescriptorTargets(service_->pid());
  EXPECT_TRUE(resolves(kForwardedName, kForwardedAddress, &out)) << out;
  EXPECT_EQ(status().status, 200);
  service_->signal(SIGTERM);
  EXPECT_NE(service_->wait(30s), -1);
  service_.reset();
}

}  // namespace
}  // namespace orvane::test
