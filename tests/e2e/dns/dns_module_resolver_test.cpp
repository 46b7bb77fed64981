// The DNS module as the machine's resolver, in mount and network namespaces of the test: the
// login points the private /etc/resolv.conf at the query handler on the tunnel address; a name
// behind a tunnel gateway (a stand-in DNS server) resolves through the C library to a static
// address, the learnt mapping goes to LinkManager once per up link to that gateway, a link
// going down clears the mappings, and the logout puts the original resolv.conf back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "dns/dns_module.h"
#include "dns/os/linux_udp_socket.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "support/child_process.h"
#include "support/dns/dns_config_namespace.h"
#include "support/dns/dns_module_fixture.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/netns.h"
#include "support/session/session_fakes.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::seconds;
using testsupport::DnsConfigNamespace;
using testsupport::readFileText;
using testsupport::StandInDnsServer;

const std::string kTunnel = "100.64.0.5";
const std::string kGateway = "100.64.0.2";
const std::string kOriginal = "nameserver 192.0.2.53\n";

Json::Value linkEvent(const std::string& sub, const std::string& link) {
  return gatewayLinkEvent(sub, link, kGateway, "gw-1");
}

class DnsModuleResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason =
        DnsConfigNamespace::enter(DnsConfigNamespace::Etc::kPrivateCopy, false, "orvtun0", kTunnel);
    if (!reason.empty()) GTEST_SKIP() << "no private namespaces: " << reason;
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << kOriginal;
    ASSERT_EQ(testsupport::runCommand(
                  {testsupport::NetNs::ipTool(), "addr", "add", kGateway + "/32", "dev", "lo"}),
              0);
    gateway_ = std::make_unique<StandInDnsServer>(
        std::make_unique<core::os::LinuxUdpSocket>(kGateway, 53),
        [](const dns::Message& query, std::vector<StandInDnsServer::Reply>& replies) {
          StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query)};
          if (query.questions[0].name == "app.corp.example" && query.questions[0].type == 1) {
            reply.message.answers.push_back(StandInDnsServer::a("app.corp.example", "10.1.0.10"));
          }
          replies.push_back(std::move(reply));
        });

    Json::Value overrides(Json::objectValue);
    // Inside these namespaces only the private resolv.conf may be managed.
    overrides["Dns"]["ResolverBackend"] = "resolv.conf";
    overrides["Dns"]["OrvaneDnsResolveIp"] = "127.0.0.1";
    overrides["Dns"]["DnsBlockedLinksTimer"] = 100000;
    std::map<int, core::FxLib::ModuleFactory> real;
    real[ModuleType::Dns] = [this](core::CfxHandle* handle) {
      core::DnsModule::Parts parts;
      parts.storage = std::make_unique<core::os::LinuxSecureStorage>(
          "securedDns-" + std::to_string(::getpid()) + ".json");
      auto module = std::make_unique<core::DnsModule>(handle, std::move(parts));
      dns_ = module.get();
      return module;
    };
    fakes_ = std::make_unique<SessionFakes>("", real, overrides);
  }

  void TearDown() override { fakes_.reset(); }

  Seen ask(int action, const Json::Value& params, int from = ModuleType::UI) {
    return askDns(*fakes_, action, params, from);
  }

  TempWorkDir work_;
  std::unique_ptr<StandInDnsServer> gateway_;
  std::unique_ptr<SessionFakes> fakes_;
  core::DnsModule* dns_ = nullptr;
};

TEST_F(DnsModuleResolverTest, ANameBehindATunnelGatewayResolvesToAStaticAddress) {
  Json::Value login;
  login["Ipv4"] = kTunnel;
  login["Netmask"] = "255.255.255.0";
  login["dnsServerAddress"] = "100.100.100.101";
  login["dnsDevices"].append(dnsDevice(kGateway, "gw-1", {"*.corp.example"}));
  login["v2lanTopics"] = Json::Value(Json::arrayValue);
  login["dnsSubnetV4"]["base"] = "100.80.0.0";
  login["dnsSubnetV4"]["mask"] = 16;
  login["dnsSubnetV6"]["base"] = "fd00:80::";
  login["dnsSubnetV6"]["mask"] = 64;
  LogCapture log;
  ASSERT_TRUE(ask(core::dns_action::kApplyConfiguration, login).status);
  // The file is read until it holds both our server and the search domain.
  ASSERT_TRUE(eventually(
      [] {
        const std::string text = readFileText("/etc/resolv.conf");
        return text.find("nameserver " + kTunnel) != std::string::npos &&
               text.find("search corp.example") != std::string::npos;
      },
      seconds(20)))
      << readFileText("/etc/resolv.conf");
  // The same configuration again (the controller's answer to an invalidation) changes nothing:
  // the file is neither put back nor written again, and the login said one change.
  const std::string ours = readFileText("/etc/resolv.conf");
  ASSERT_TRUE(ask(core::dns_action::kApplyConfiguration, login).status);
  EXPECT_EQ(readFileText("/etc/resolv.conf"), ours);
  EXPECT_EQ(log.count("now sends the machine's queries to our resolver"), 1u);
  EXPECT_EQ(log.count("put back"), 0u);

  // Two links up to the gateway.
  ask(core::link_manager_action::kLinkEvent, linkEvent("ESTABLISHED", "l1"),
      ModuleType::LinkManager);
  ask(core::link_manager_action::kLinkEvent, linkEvent("ESTABLISHED", "l2"),
      ModuleType::LinkManager);

  // A fresh process resolves the short name through the search domain, our resolver and the
  // gateway, and gets a static address instead of the real one behind the gateway.
  std::string output;
  ASSERT_TRUE(eventually(
      [&] {
        return testsupport::runCommand({"getent", "ahostsv4", "app"}, &output, seconds(30)) == 0;
      },
      seconds(30)))
      << output;
  EXPECT_EQ(output.find("10.1.0.10"), std::string::npos) << output;
  EXPECT_EQ(output.rfind("100.80.", 0), 0u) << output;
  const std::string staticIp = output.substr(0, output.find(' '));

  // The mapping goes to LinkManager once per up link to the gateway.
  ASSERT_TRUE(fakes_->waitForRequests(ModuleType::LinkManager,
                                      core::link_manager_action::kSetDnsMapping, 2, seconds(20)));
  std::set<std::string> links;
  for (const auto& r :
       fakes_->requests(ModuleType::LinkManager, core::link_manager_action::kSetDnsMapping)) {
    links.insert(r.params["gwId"].asString());
    EXPECT_EQ(r.params["realIp"].asString(), "10.1.0.10");
    EXPECT_EQ(r.params["staticIp"].asString(), staticIp);
    EXPECT_TRUE(r.params["ipv4"].asBool());
  }
  EXPECT_EQ(links, (std::set<std::string>{"l1", "l2"}));
  Json::Value mapping;
  mapping["type"] = "mapping";
  const Seen mapped = ask(core::dns_action::kDnsMapping, mapping);
  EXPECT_EQ(mapped.data["mappings"][0]["domain"].asString(), "app.corp.example")
      << mapped.data.toStyledString();

  // A link going down clears the learnt mappings here and in the engine.
  ask(core::link_manager_action::kLinkEvent, linkEvent("DISCONNECTED", "l1"),
      ModuleType::LinkManager);
  ASSERT_TRUE(
      fakes_->waitForRequests(ModuleType::Tap, core::tap_action::kClearDnsMapping, 1, seconds(20)));
  EXPECT_TRUE(ask(core::dns_action::kDnsMapping, mapping).data["mappings"].isNull());

  // Logout: the original resolv.conf is back.
  ASSERT_TRUE(ask(core::dns_action::kDisable, Json::Value(), ModuleType::UI).status);
  EXPECT_EQ(readFileText("/etc/resolv.conf"), kOriginal);
}

// With resolv.conf every name of the machine reaches our resolver: a name outside the
// organisation is answered by the server the machine had (a stand-in on its address), not by
// the public resolver of the configuration (a stand-in on 127.0.0.1 here).
TEST_F(DnsModuleResolverTest, ANameOutsideTheOrganisationGoesToTheMachinesOwnServer) {
  ASSERT_EQ(testsupport::runCommand(
                {testsupport::NetNs::ipTool(), "addr", "add", "192.0.2.53/32", "dev", "lo"}),
            0);
  const auto answering = [](const std::string& address) {
    return [address](const dns::Message& query, std::vector<StandInDnsServer::Reply>& replies) {
      StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query)};
      if (query.questions[0].type == 1) {
        reply.message.answers.push_back(StandInDnsServer::a(query.questions[0].name, address));
      }
      replies.push_back(std::move(reply));
    };
  };
  StandInDnsServer original(std::make_unique<core::os::LinuxUdpSocket>("192.0.2.53", 53),
                            answering("198.51.100.7"));
  StandInDnsServer publicResolver(std::make_unique<core::os::LinuxUdpSocket>("127.0.0.1", 53),
                                  answering("203.0.113.99"));

  Json::Value login;
  login["Ipv4"] = kTunnel;
  login["Netmask"] = "255.255.255.0";
  login["dnsServerAddress"] = "100.100.100.101";
  login["dnsDevices"].append(dnsDevice(kGateway, "gw-1", {"*.corp.example"}));
  login["v2lanTopics"] = Json::Value(Json::arrayValue);
  ASSERT_TRUE(ask(core::dns_action::kApplyConfiguration, login).status);
  ASSERT_TRUE(eventually(
      [] {
        return readFileText("/etc/resolv.conf").find("nameserver " + kTunnel) != std::string::npos;
      },
      seconds(20)))
      << readFileText("/etc/resolv.conf");

  std::string output;
  ASSERT_TRUE(eventually(
      [&] {
        return testsupport::runCommand({"getent", "ahostsv4", "www.outside.example"}, &output,
                                       seconds(30)) == 0 &&
               output.find("198.51.100.7") != std::string::npos;
      },
      seconds(30)))
      << output;
  EXPECT_EQ(output.find("203.0.113.99"), std::string::npos) << output;
  EXPECT_EQ(publicResolver.queryCount(), 0u) << "the public resolver was asked";
  bool fromOurResolver = false;
  for (const auto& query : original.queries()) {
    fromOurResolver = fromOurResolver || query.name == "www.outside.example";
  }
  EXPECT_TRUE(fromOurResolver);

  ASSERT_TRUE(ask(core::dns_action::kDisable, Json::Value(), ModuleType::UI).status);
  EXPECT_EQ(readFileText("/etc/resolv.conf"), kOriginal);
}

}  // namespace
}  // namespace orvane::test
