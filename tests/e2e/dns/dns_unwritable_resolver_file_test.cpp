// orvane-service with its resolver file made unchangeable (chattr +i on a tmpfs copy, in a mount
// namespace of the test's own), logged in to the test controller in a network namespace: the
// login says once, as a warning with the system's reason, that the system resolver could not be
// pointed at ours; orvane-cli --status says so; the file and its folder stay as they were, and
// neither the login nor the logout claims that another program replaced a file of ours. Once
// the file can be written again, the next login writes it and the status has nothing to say.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dns/dns_module_fixture.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"
#include "support/text_file.h"

namespace orvane::test {
namespace unwritable_resolver {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kLoginKey = "key-dns-readonly-e2e";
constexpr const char* kOverlayIp = "100.64.0.9";
const std::string kOriginal = "# the machine's own\nnameserver 192.0.2.53\nsearch home.example\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DnsUnwritableResolverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mount namespace of this test process (the service, started through ip netns exec,
    // sees its mounts): the tmpfs and the flag go with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    etc_ = std::make_unique<testsupport::TempDir>();
    etcTmpfs_ = std::make_unique<testsupport::TmpfsMount>(etc_->path(), "size=1m,mode=0755");
    if (!etcTmpfs_->mounted()) GTEST_SKIP() << "no tmpfs: " << etcTmpfs_->error();
    resolvConf_ = etc_->file("resolv.conf");
    std::ofstream(resolvConf_, std::ios::binary | std::ios::trunc) << kOriginal;
    std::string output;
    if (testsupport::runCommand({"chattr", "+i", resolvConf_}, &output) != 0) {
      GTEST_SKIP() << "chattr +i does not work on tmpfs here: " << output;
    }
    immutable_ = true;

    ns_ = std::make_unique<NetNs>("dnsro");
    controller_ = std::make_unique<TestController>(*ns_);
    Json::Value state(Json::objectValue);
    state["login_keys"][kLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology(kOverlayIp);
    state["dns"]["dnsDevices"].append(dnsDevice("100.64.0.20", "dev-gw", {"*.corp.test"}));
    state["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
    Json::Value sections(Json::objectValue);
    pointAtController(sections, *controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_->baseUrl();
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["Dns"]["ResolverBackend"] = "resolv.conf";
    sections["Dns"]["ResolvConfPath"] = resolvConf_;
    sections["Dns"]["OrvaneDnsResolveIp"] = "127.0.0.1";
    sections["UI"]["Port"] = fixture_.uiPort();
    sections["Logger"]["LogLevel"] = "INFO";
    sections["Logger"]["Device"] = "Both";
    fixture_.writeConfig(sections);
    // The controller's metadata replaces the saved configuration at login: the same settings.
    state["metadata"] = sections;
    controller_->setState(state);
  }

  void TearDown() override {
    if (service_) service_->stop(15s);
    if (immutable_) testsupport::runCommand({"chattr", "-i", resolvConf_});
  }

  std::string logFile() const {
    return testsupport::readFileText(fixture_.file("logs/orvane.log"));
  }
  std::string logs() const {
    return "\nconsole:\n" + testsupport::readFileText(fixture_.file("out.log")) + "\nlog file:\n" +
           logFile();
  }

  std::string cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = fixture_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_.dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_.uiPort()), "TZ=UTC"};
    auto process = ns_->start(argv, options);
    process->wait(60s);
    return testsupport::readFileText(options.logFile);
  }

  void login() {
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
          out = cli({"--login", kLoginKey});
          return contains(out, "Login successful") || contains(out, "already");
        },
        90s, 1s))
        << out << logs();
  }

  void logout() {
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
          out = cli({"--logout"});
          return contains(out, "success") || contains(out, "already logged out");
        },
        60s, 1s))
        << out << logs();
    ASSERT_TRUE(eventually([&] { return contains(cli({"--status"}), "Logged Out"); }, 60s, 1s))
        << logs();
  }

  std::unique_ptr<testsupport::TempDir> etc_;
  std::unique_ptr<testsupport::TmpfsMount> etcTmpfs_;
  std::string resolvConf_;
  bool immutable_ = false;
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<TestController> controller_;
  ServiceFixture fixture_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(DnsUnwritableResolverFileTest, ARefusedFileIsOneWarningWithItsReasonAndTheStatusSaysIt) {
  ChildProcess::Options options;
  options.workDir = fixture_.dir();
  options.logFile = fixture_.file("out.log");
  service_ = ns_->start({ServiceFixture::serviceProgram()}, options);
  login();

  const std::string reason = resolvConf_ + ": Operation not permitted";
  ASSERT_TRUE(eventually([&] { return contains(logFile(), reason); }, 60s, 500ms))
      << "no line with the system's reason" << logs();
  std::string status;
  EXPECT_TRUE(eventually(
      [&] {
        status = cli({"--status"});
        return contains(status, "DNS: not configured - " + reason);
      },
      30s, 1s))
      << status << logs();
  const std::string extended = cli({"--status=extended"});
  EXPECT_TRUE(contains(extended, "system resolver not configured: " + reason)) << extended;
  // Nothing was changed beside the file either.
  EXPECT_EQ(testsupport::readFileText(resolvConf_), kOriginal);
  EXPECT_FALSE(testsupport::pathExists(resolvConf_ + ".orvane-saved"));
  EXPECT_FALSE(testsupport::pathExists(resolvConf_ + ".orvane-absent"));

  logout();
  login();
  logout();
  const std::vector<std::string> warnings = ServiceFixture::linesAtWarningOrAbove(logFile());
  std::string warned;
  for (const std::string& line : warnings) {
    if (contains(line, reason)) warned += line + "\n";
  }
  // Two logins that meet the same refusal: one warning, nothing at info that hides it.
  EXPECT_EQ(occurrences(warned, reason), 1u) << warned << logs();
  EXPECT_FALSE(contains(logFile(), "replaced by another program")) << logs();
  EXPECT_EQ(testsupport::readFileText(resolvConf_), kOriginal);

  // The administrator lifts the flag: the next login points the file at our resolver, and the
  // status says so.
  ASSERT_EQ(testsupport::runCommand({"chattr", "-i", resolvConf_}), 0);
  immutable_ = false;
  login();
  ASSERT_TRUE(eventually(
      [&] { return contains(testsupport::readFileText(resolvConf_), kOverlayIp); }, 60s, 500ms))
      << testsupport::readFileText(resolvConf_) << logs();
  status = cli({"--status"});
  EXPECT_TRUE(contains(status, "DNS: working")) << status;
  logout();
  EXPECT_EQ(testsupport::readFileText(resolvConf_), kOriginal);
  EXPECT_FALSE(contains(logFile(), "replaced by another program")) << logs();
}

}  // namespace
}  // namespace unwritable_resolver
}  // namespace orvane::test
