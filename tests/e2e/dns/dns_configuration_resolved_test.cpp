// The systemd-resolved back end for real: systemd-resolved (unpacked from its Debian package)
// runs in mount and network namespaces of the test with a private /etc, /run and system bus;
// our query handler listens on the tunnel address; resolvectl shows our server and domains on
// the tunnel link, a query for an overlay name is answered through our resolver, a tunnel
// device made again gets the names again, and disable and stop revert the link. Skipped, with the
// reason, where resolved cannot run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "dns/dns_data.h"
#include "dns/dns_query_handler.h"
#include "dns/os/linux_dns_configuration.h"
#include "support/child_process.h"
#include "support/dns/dns_config_namespace.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"

namespace {

using core::os::LinuxDnsConfiguration;
using testsupport::DnsConfigNamespace;

const std::string kResolvedTunnel = "100.64.0.5";
const std::string kLink = "orvtun0";

class ResolvedE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = DnsConfigNamespace::enter(DnsConfigNamespace::Etc::kPrivateCopy, true,
                                                   kLink, kResolvedTunnel);
    if (!reason.empty()) GTEST_SKIP() << "no private namespaces: " << reason;
    reason = ns_.startResolved();
    if (!reason.empty()) GTEST_SKIP() << "systemd-resolved cannot run here: " << reason;
    paths_.resolvectl = ns_.resolvectl();
  }

  std::string resolvectl(const std::vector<std::string>& arguments, int* code = nullptr) {
    std::vector<std::string> argv = {ns_.resolvectl(), "--no-pager"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    const int status = testsupport::runCommand(argv, &output, std::chrono::seconds(30));
    if (code != nullptr) *code = status;
    return output;
  }
  std::string linkStatus() { return resolvectl({"status", kLink}); }
  // Our resolver on the tunnel address; start opens its listen socket and hands the names to
  // the configuration.
  std::unique_ptr<core::DnsQueryHandler> startHandler(core::DnsData& data,
                                                      LinuxDnsConfiguration& config) {
    core::DnsQueryHandler::Settings settings;
    settings.resolverIp = "127.0.0.1";
    auto handler = std::make_unique<core::DnsQueryHandler>(
        data, config, [](const Json::Value&) {},
        [](const std::string&, const std::string&, const std::string&, uint32_t, bool) {},
        settings);
    handler->setLocalAddress(kResolvedTunnel, "255.255.255.0", "100.100.100.101");
    handler->start();
    return handler;
  }
  bool eventuallyStatus(const std::function<bool(const std::string&)>& pred) {
    return orvane::test::eventually([&] { return pred(linkStatus()); }, std::chrono::seconds(20));
  }

  DnsConfigNamespace ns_;
  core::os::LinuxDnsPaths paths_;
};

TEST_F(ResolvedE2eTest, TheTunnelLinkSendsOverlayNamesToOurResolverUntilDisable) {
  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Auto);
  config.checkSupport();
  ASSERT_EQ(config.backendName(), "systemd-resolved");

  core::DnsData data;
  data.addGatewayName(core::HostInfo{"100.64.0.9", "gw-1", true, true}, "corp.example");
  data.addGatewayName(core::HostInfo{"100.64.0.10", "gw-2", true, false}, "*.lab.example");
  data.setServerHostnames({{"portal.orvane.example", {"10.9.8.7", ""}}});
  auto handler = startHandler(data, config);

  // The receive thread applies the names: server, domains, then the default-route flag.
  ASSERT_TRUE(eventuallyStatus([](const std::string& s) {
    return s.find("DNS Servers: " + kResolvedTunnel) != std::string::npos &&
           s.find("-DefaultRoute") != std::string::npos;
  })) << linkStatus();
  const std::string status = linkStatus();
  EXPECT_NE(status.find("corp.example"), std::string::npos) << status;
  EXPECT_NE(status.find("~lab.example"), std::string::npos) << status;
  EXPECT_NE(status.find("~portal.orvane.example"), std::string::npos) << status;
  EXPECT_NE(status.find("-DefaultRoute"), std::string::npos) << status;

  // resolved asks our resolver, which answers from its host table.
  int code = -1;
  const std::string answer =
      resolvectl({"query", "-4", "--cache=no", "portal.orvane.example"}, &code);
  EXPECT_EQ(code, 0) << answer;
  EXPECT_NE(answer.find("10.9.8.7"), std::string::npos) << answer;

  // A hostile learnt name is refused and runs nothing.
  const std::string victim = "/tmp/orvane-dns-resolved-" + std::to_string(::getpid());
  config.updateDomains({{"a\";touch " + victim + ";\"", false}}, {});
  config.updateDomains({{"x.example\n--interface=lo", false}}, {});
  EXPECT_EQ(::access(victim.c_str(), F_OK), -1);
  EXPECT_EQ(linkStatus().find("touch"), std::string::npos);

  // Logout: the link is reverted.
  config.disable();
  EXPECT_TRUE(eventuallyStatus([](const std::string& s) {
    return s.find("DNS Servers") == std::string::npos;
  })) << linkStatus();
  handler->stop();
}

// The tunnel device deleted and made again (same name and address, as the engine does):
// resolved forgets what the old link had; told that the device is back, the configuration
// applies the names again, and queries reach our resolver through the new device.
TEST_F(ResolvedE2eTest, ADeviceMadeAgainGetsTheNamesAgainAndOurResolverAnswers) {
  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Resolved);
  config.checkSupport();
  core::DnsData data;
  data.addGatewayName(core::HostInfo{"100.64.0.9", "gw-1", true, true}, "corp.example");
  data.setServerHostnames({{"portal.orvane.example", {"10.9.8.7", ""}}});
  auto handler = startHandler(data, config);
  const auto applied = [](const std::string& s) {
    return s.find("DNS Servers: " + kResolvedTunnel) != std::string::npos &&
           s.find("corp.example") != std::string::npos &&
           s.find("-DefaultRoute") != std::string::npos;
  };
  // The receive thread's apply has run every resolvectl call once the names count as set.
  ASSERT_TRUE(
      orvane::test::eventually([&] { return config.isConfigured(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventuallyStatus(applied)) << linkStatus();

  const std::string ip = testsupport::NetNs::ipTool();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {ip, "link", "del", kLink},
           {ip, "link", "add", kLink, "type", "veth", "peer", "name", kLink + "p"},
           {ip, "addr", "add", kResolvedTunnel + "/24", "dev", kLink},
           {ip, "link", "set", kLink + "p", "up"},
           {ip, "link", "set", kLink, "up"}}) {
    std::string output;
    ASSERT_EQ(testsupport::runCommand(argv, &output, std::chrono::seconds(30)), 0) << output;
  }
  ASSERT_TRUE(eventuallyStatus([](const std::string& s) {
    return s.find("DNS Servers") == std::string::npos;
  })) << linkStatus();

  config.deviceRemade();
  EXPECT_TRUE(eventuallyStatus(applied)) << linkStatus();
  int code = -1;
  const std::string answer =
      resolvectl({"query", "-4", "--cache=no", "portal.orvane.example"}, &code);
  EXPECT_EQ(code, 0) << answer;
  EXPECT_NE(answer.find("10.9.8.7"), std::string::npos) << answer;
  config.disable();
  handler->stop();
}

TEST_F(ResolvedE2eTest, EveryNameGoesToUsAndStopReverts) {
  auto config =
      std::make_unique<LinuxDnsConfiguration>(paths_, LinuxDnsConfiguration::Backend::Auto);
  config->checkSupport();
  config->setLocalAddress(kResolvedTunnel);
  config->setDomains({{"*", false}, {"corp.example", true}}, true);
  ASSERT_TRUE(eventuallyStatus([](const std::string& s) {
    return s.find("DNS Domain: ~.") != std::string::npos &&
           s.find("+DefaultRoute") != std::string::npos;
  })) << linkStatus();
  config.reset();  // the service stops without a logout
  EXPECT_TRUE(eventuallyStatus([](const std::string& s) {
    return s.find("DNS Servers") == std::string::npos && s.find("~.") == std::string::npos;
  })) << linkStatus();
}

}  // namespace
