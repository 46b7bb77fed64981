// The resolv.conf back end for real: in mount and network namespaces of the test, with a
// private /etc (and, as in containers, a bind-mounted /etc/resolv.conf), the C library's
// resolver follows the file we write to a stand-in server on the tunnel address; disable, and
// the next start after the service was killed, put the original back byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "dns/os/linux_dns_configuration.h"
#include "dns/os/linux_udp_socket.h"
#include "dns/os/resolv_conf_backend.h"
#include "runtime/configuration.h"
#include "support/child_process.h"
#include "support/dns/dns_config_namespace.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/runtime/test_modules.h"

namespace {

using core::os::LinuxDnsConfiguration;
using core::os::LinuxDnsPaths;
using testsupport::DnsConfigNamespace;
using testsupport::pathExists;
using testsupport::readFileText;
using testsupport::StandInDnsServer;

const std::string kTunnel = "100.64.0.5";
const std::string kResolvConf = "/etc/resolv.conf";
const std::string kSaved = "/etc/resolv.conf.orvane-saved";
const std::string kOriginal =
    "# the machine's own\nnameserver 192.0.2.53\nsearch home.example\noptions timeout:1\n";

std::string etcName(const ::testing::TestParamInfo<DnsConfigNamespace::Etc>& info) {
  return info.param == DnsConfigNamespace::Etc::kPrivateCopy ? "PrivateEtc" : "BindMountedFile";
}

class ResolvConfE2eTest : public ::testing::TestWithParam<DnsConfigNamespace::Etc> {
 protected:
  void SetUp() override {
    const std::string reason = DnsConfigNamespace::enter(GetParam(), false, "orvtun0", kTunnel);
    if (!reason.empty()) GTEST_SKIP() << "no private namespaces: " << reason;
    std::ofstream(kResolvConf, std::ios::binary | std::ios::trunc) << kOriginal;
    ASSERT_EQ(readFileText(kResolvConf), kOriginal);
  }

  std::unique_ptr<LinuxDnsConfiguration> make() {
    auto config = std::make_unique<LinuxDnsConfiguration>(
        LinuxDnsPaths(), LinuxDnsConfiguration::Backend::ResolvConf);
    config->checkSupport();
    config->setLocalAddress(kTunnel);
    return config;
  }
};

TEST_P(ResolvConfE2eTest, TheCLibraryAsksOurServerUntilDisable) {
  // Our resolver's stand-in on the tunnel address answers one name.
  StandInDnsServer server(
      std::make_unique<core::os::LinuxUdpSocket>(kTunnel, 53),
      [](const dns::Message& query, std::vector<StandInDnsServer::Reply>& r) {
        StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query)};
        if (query.questions[0].name == "host.corp.example" && query.questions[0].type == 1) {
          reply.message.answers.push_back(StandInDnsServer::a("host.corp.example", "10.1.2.3"));
        }
        r.push_back(std::move(reply));
      });
  auto config = make();
  config->setDomains({{"corp.example", true}, {"*.lab.example", false}, {"a\";touch x;\"", true}},
                     true);
  const std::string ours = readFileText(kResolvConf);
  EXPECT_EQ(ours.rfind(core::os::ResolvConfBackend::kMarker, 0), 0u) << ours;
  EXPECT_NE(ours.find("nameserver " + kTunnel + "\nnameserver 192.0.2.53\n"), std::string::npos)
      << ours;
  EXPECT_NE(ours.find("search corp.example home.example\n"), std::string::npos) << ours;
  EXPECT_NE(ours.find("options timeout:1\n"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("touch"), std::string::npos) << ours;
  EXPECT_EQ(readFileText(kSaved), kOriginal);

  // A fresh process resolves the short name through the search domain and our server.
  std::string output;
  ASSERT_EQ(testsupport::runCommand({"getent", "ahostsv4", "host"}, &output), 0) << output;
  EXPECT_NE(output.find("10.1.2.3"), std::string::npos) << output;
  EXPECT_GE(server.queryCount(), 1u);

  config->disable();
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  EXPECT_FALSE(pathExists(kSaved));
}

TEST_P(ResolvConfE2eTest, TheNextStartPutsTheOriginalBackAfterAKill) {
  testsupport::TempDir dir;
  testsupport::ChildProcess::Options options;
  options.logFile = dir.file("helper.log");
  testsupport::ChildProcess helper(
      {std::string(ORVANE_BINARY_DIR) + "/bin/dns_config_helper", kTunnel, "corp.example"},
      options);
  ASSERT_TRUE(orvane::test::eventually(
      [] { return readFileText(kResolvConf).rfind(core::os::ResolvConfBackend::kMarker, 0) == 0; },
      std::chrono::seconds(20)))
      << helper.log();
  helper.signal(SIGKILL);
  helper.wait(std::chrono::seconds(20));
  // What the killed service left: our file, and the original beside it.
  EXPECT_EQ(readFileText(kResolvConf).rfind(core::os::ResolvConfBackend::kMarker, 0), 0u);
  EXPECT_EQ(readFileText(kSaved), kOriginal);

  auto next = make();  // its start finds the leftover and puts the original back
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  EXPECT_FALSE(pathExists(kSaved));
  next.reset();
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
}

// The controller's Dns.ResolverBackend "none" while our file is in place: the original is back
// at once, and the names go to the file again when the setting returns to "resolv.conf".
TEST_P(ResolvConfE2eTest, AResolverBackendSettingAppliesWhenGiven) {
  core::Configuration& configuration = core::Configuration::getInstance();
  const auto setBackend = [&](const char* backend) {
    Json::Value overrides(Json::objectValue);
    overrides["Dns"]["ResolverBackend"] = backend;
    overrides["Dns"]["ResolvConfPath"] = kResolvConf;
    configuration.setOverrides(overrides);
  };
  setBackend("resolv.conf");
  auto config = make();
  config->setDomains({{"corp.example", true}}, true);
  ASSERT_EQ(readFileText(kResolvConf).rfind(core::os::ResolvConfBackend::kMarker, 0), 0u);

  setBackend("none");
  config->reloadSettings();
  EXPECT_EQ(config->backendName(), "");
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  EXPECT_FALSE(pathExists(kSaved));
  // Names learnt meanwhile leave the file alone.
  config->updateDomains({{"lab.example", false}}, {});
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);

  setBackend("resolv.conf");
  config->reloadSettings();
  EXPECT_EQ(config->backendName(), "resolv.conf");
  const std::string ours = readFileText(kResolvConf);
  EXPECT_EQ(ours.rfind(core::os::ResolvConfBackend::kMarker, 0), 0u) << ours;
  EXPECT_NE(ours.find("search corp.example"), std::string::npos) << ours;
  config->disable();
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  configuration.setOverrides(Json::Value(Json::objectValue));
}

// A file the system will not let anyone change (chattr +i): the names are not applied, which
// is one warning with the system's reason however often they are applied again; nothing is
// left beside the file, and the restore at logout has nothing to put back and nothing to
// blame on another program.
TEST_P(ResolvConfE2eTest, AnUnchangeableFileIsOneWarningAndNothingToPutBack) {
  std::string output;
  if (testsupport::runCommand({"chattr", "+i", kResolvConf}, &output) != 0) {
    GTEST_SKIP() << "chattr +i does not work here: " << output;
  }
  orvane::test::LogCapture log;
  auto config = make();
  config->setDomains({{"corp.example", true}}, true);
  config->updateDomains({{"lab.example", false}}, {});
  config->setDomains({{"corp.example", true}, {"other.example", true}}, false);
  const std::string reason = kResolvConf + ": Operation not permitted";
  EXPECT_EQ(config->applyFailure(), reason);
  EXPECT_FALSE(config->receivesEveryQuery());
  EXPECT_TRUE(config->originalServers().empty());
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, reason), 1u);
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  EXPECT_FALSE(pathExists(kSaved));
  config->disable();
  EXPECT_EQ(config->applyFailure(), "");
  EXPECT_FALSE(log.contains("replaced by another program"));
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);

  // Writable again: the next login writes the file, and says so once.
  ASSERT_EQ(testsupport::runCommand({"chattr", "-i", kResolvConf}), 0);
  config->setDomains({{"corp.example", true}}, false);
  EXPECT_EQ(config->applyFailure(), "");
  EXPECT_EQ(readFileText(kResolvConf).rfind(core::os::ResolvConfBackend::kMarker, 0), 0u);
  EXPECT_EQ(log.count("now sends the machine's queries to our resolver"), 1u);
  config->disable();
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  EXPECT_FALSE(log.contains("replaced by another program"));
}

// The administrator answers a refused file with Dns.ResolverBackend "none": the failure of the
// old back end is no longer the status.
TEST_P(ResolvConfE2eTest, TheBackendNoneEndsARefusalOfTheOldOne) {
  std::string output;
  if (testsupport::runCommand({"chattr", "+i", kResolvConf}, &output) != 0) {
    GTEST_SKIP() << "chattr +i does not work here: " << output;
  }
  core::Configuration& configuration = core::Configuration::getInstance();
  Json::Value overrides(Json::objectValue);
  overrides["Dns"]["ResolverBackend"] = "resolv.conf";
  overrides["Dns"]["ResolvConfPath"] = kResolvConf;
  configuration.setOverrides(overrides);
  auto config = make();
  config->setDomains({{"corp.example", true}}, true);
  EXPECT_EQ(config->applyFailure(), kResolvConf + ": Operation not permitted");
  overrides["Dns"]["ResolverBackend"] = "none";
  configuration.setOverrides(overrides);
  config->reloadSettings();
  EXPECT_EQ(config->applyFailure(), "");
  EXPECT_EQ(readFileText(kResolvConf), kOriginal);
  config->disable();
  configuration.setOverrides(Json::Value(Json::objectValue));
  testsupport::runCommand({"chattr", "-i", kResolvConf});
}

INSTANTIATE_TEST_SUITE_P(Etc, ResolvConfE2eTest,
                         ::testing::Values(DnsConfigNamespace::Etc::kPrivateCopy,
                                           DnsConfigNamespace::Etc::kBindMountedFile),
                         etcName);

}  // namespace
