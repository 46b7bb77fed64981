// The DNS module in a session with the real Core, Server and Push modules, the test controller
// over HTTPS and a mosquitto broker on loopback (LinkManager and the other neighbours are
// fakes, the system resolver a recording stand-in): the login's DNS configuration (226) and the
// host names (228) come from the controller, the v2lan topics are subscribed at the broker,
// pushes published there update, invalidate and delete gateways, and the gateway links are
// requested and deleted through LinkManager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "controller/push_module.h"
#include "dns/dns_module.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/configuration.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "session/core_module.h"
#include "session/pac_file.h"
#include "support/child_process.h"
#include "support/dns/dns_module_fixture.h"
#include "support/dns/recording_dns_configuration.h"
#include "support/mosquitto.h"
#include "support/session/pac_file_backend.h"
#include "support/session/session_fakes.h"
#include "support/session/session_setup.h"
#include "support/test_ca.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::seconds;
using testsupport::Mosquitto;
using testsupport::TestCa;

const std::string kGwA = "100.64.0.2";
const std::string kGwB = "100.64.0.3";

Json::Value dnsState(const std::vector<Json::Value>& devices, const std::string& topic) {
  Json::Value dns;
  dns["dnsDevices"] = Json::Value(Json::arrayValue);
  for (const auto& d : devices) dns["dnsDevices"].append(d);
  dns["v2lanTopics"].append(topic);
  return dns;
}

std::string text(const Json::Value& value) { return Json::FastWriter().write(value); }

class DnsModuleLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearSessionState();
    controller = std::make_unique<testsupport::TestController>();
    brokerCa = TestCa::create(brokerDir.path());
    broker = std::make_unique<Mosquitto>(brokerCa);
    Json::Value cert;
    cert["trustCert"] = TestCa::readFile(brokerCa.caCert);
    cert["cert"] = TestCa::readFile(brokerCa.clientCert);
    cert["privateKeyPksc8"] = TestCa::readFile(brokerCa.clientKey);
    controller->setPushBroker(broker->certUri(), cert);
    Json::Value state;
    state["dns"] = dnsState({dnsDevice(kGwA, "dev-a", {"corp.example"})}, "v2lan-1");
    state["hostnames"]["hostnameIpsV4_6"]["portal.orvane.example"]["v4"] = "10.9.8.7";
    state["hostnames"]["hostnameIpsV4_6"]["portal.orvane.example"]["v6"] = "";
    controller->setState(state);

    pointAtController(overrides, *controller, 5000);
    overrides["PushNotification"]["ConnectTimeout"] = 5;
    // The handler's listen address (the fake tunnel's) is held by no interface here.
    overrides["Dns"]["ListenSocketRetries"] = 1;
    overrides["Dns"]["DnsPort"] = testsupport::freePort(true);
    overrides["Dns"]["OrvaneDnsResolveIp"] = "127.0.0.1";
    overrides["Dns"]["DnsBlockedLinksTimer"] = 100000;
    core::Configuration::getInstance().loadDefaults();

    const std::string suffix = std::to_string(::getpid()) + ".json";
    std::map<int, core::FxLib::ModuleFactory> real;
    real[ModuleType::Server] = serverModuleFactory();
    real[ModuleType::Push] = [](core::CfxHandle* handle) {
      return std::make_unique<core::PushModule>(handle);
    };
    real[ModuleType::Dns] = [this, suffix](core::CfxHandle* handle) {
      core::DnsModule::Parts parts;
      parts.storage = std::make_unique<core::os::LinuxSecureStorage>("securedDns-" + suffix);
      auto config = std::make_unique<testsupport::RecordingDnsConfiguration>();
      config_ = config.get();
      parts.configuration = std::move(config);
      auto module = std::make_unique<core::DnsModule>(handle, std::move(parts));
      dns_ = module.get();
      return module;
    };
    fakes = std::make_unique<SessionFakes>("", real, overrides);
    FakeAnswer tunnel;
    tunnel.data = core::CBT::textValue(SessionFakes::tunnelAnswer());
    fakes->script(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel,
                  [tunnel](const Json::Value&) { return tunnel; });
    const std::string pacSetting = work.path() + "/proxy-setting.txt";
    PacFileBackend(pacSetting).write("manual", "");
    fakes->startCore(std::make_unique<core::PacFile>(
        std::make_unique<PacFileBackend>(pacSetting),
        std::make_unique<core::os::LinuxSecureStorage>("securedProxy-" + suffix),
        std::chrono::milliseconds(50)));
  }

  void TearDown() override { fakes.reset(); }

  void login() {
    Json::Value key;
    key["loginKey"] = "key-alice";
    ASSERT_TRUE(fakes->ask(core::core_action::kLogin, key, ModuleType::UI, seconds(30)).status)
        << controller->log() << broker->log();
    ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                       core::link_manager_action::kReDiscoverInitiatedLinks, 1,
                                       seconds(20)));
  }
  bool linkAskedFor(const std::string& address, std::size_t count = 1) {
    return eventually(
        [&] {
          std::size_t n = 0;
          for (const auto& r :
               fakes->requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink)) {
            if (r.params["address"].asString() == address) ++n;
          }
          return n >= count;
        },
        seconds(20));
  }
  void publish(const std::string& topic, const Json::Value& message) {
    std::string out;
    ASSERT_TRUE(broker->publish(topic, text(message), &out)) << out;
  }

  TempWorkDir work;
  testsupport::TempDir brokerDir;
  TestCa brokerCa;
  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<testsupport::TestController> controller;
  Json::Value overrides;
  std::unique_ptr<SessionFakes> fakes;
  core::DnsModule* dns_ = nullptr;
  testsupport::RecordingDnsConfiguration* config_ = nullptr;
};

TEST_F(DnsModuleLiveTest, ControllerConfigurationAndBrokerPushesDriveTheView) {
  LogCapture logs;
  login();
  // The login's configuration (Core's 226) and the host names (the module's own 228).
  ASSERT_TRUE(linkAskedFor(kGwA)) << controller->log();
  ASSERT_TRUE(eventually([&] { return dns_->data().hasServerHostnames(); }, seconds(20)))
      << controller->log();
  EXPECT_FALSE(controller->requestsTo("/device-hostnames").empty());
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwA, "dev-a"}));
  ASSERT_TRUE(eventually(
      [&] {
        std::set<std::string> names;
        for (const auto& d : config_->domains()) names.insert(d.name);
        return names == std::set<std::string>{"corp.example", "portal.orvane.example"};
      },
      seconds(20)));

  // The v2lan topic is subscribed at the broker: an update published there makes the module
  // ask the controller, whose configuration now names a second gateway. What the push itself
  // says is not applied (another device could have posted it): its name stays unknown.
  ASSERT_TRUE(broker->waitForLog("v2lan-1", seconds(20))) << broker->log();
  Json::Value both;
  both["dns"] = dnsState(
      {dnsDevice(kGwA, "dev-a", {"corp.example"}), dnsDevice(kGwB, "dev-b", {"lab.example"})},
      "v2lan-1");
  controller->setState(both);
  Json::Value update;
  update["contextType"] = "dnsv2lans";
  update["messageType"] = "DnsUpdateMsg";
  update["dnsDevice"] = dnsDevice(kGwB, "dev-b", {"lab.example", "pushed.example"});
  publish("v2lan-1", update);
  ASSERT_TRUE(linkAskedFor(kGwB)) << broker->log();
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwB, "dev-b"}));
  EXPECT_FALSE(dns_->data().hasHostnamePattern("pushed.example"));

  // Link events keep the table: B's link comes up.
  fakes->fake(ModuleType::LinkManager)
      ->sendCBT(ModuleType::Dns, core::link_manager_action::kLinkEvent,
                gatewayLinkEvent("ESTABLISHED", "link-b", kGwB, "dev-b"));
  ASSERT_TRUE(eventually([&] { return dns_->data().hasGatewayLink("link-b"); }, seconds(20)));

  // A failed configuration request changes nothing.
  Json::Value failing;
  failing["pathRegex"] = "/device-dns/.*";
  failing["status"] = 500;
  failing["json"] = dnsState({}, "other");
  failing["times"] = 1;
  controller->script(failing);
  Json::Value invalidate;
  invalidate["contextType"] = "dnsv2lans";
  invalidate["messageType"] = "DnsInvalidateMsg";
  const std::size_t asked = controller->requestsTo("/device-dns").size();
  publish("v2lan-1", invalidate);
  ASSERT_TRUE(eventually([&] { return controller->requestsTo("/device-dns").size() > asked; },
                         seconds(20)));
  // Once the module has handled the failed answer, all is as it was.
  ASSERT_TRUE(eventually([&] { return logs.contains("keeping the current one"); }, seconds(20)));
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwA, "dev-a"}));
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwB, "dev-b"}));

  // An invalidation fetches the new configuration: only B, on another topic.
  Json::Value state;
  state["dns"] = dnsState({dnsDevice(kGwB, "dev-b", {"lab.example"})}, "v2lan-2");
  controller->setState(state);
  publish("v2lan-1", invalidate);
  ASSERT_TRUE(eventually(
      [&] {
        return !dns_->data().isKnownGateway({kGwA, "dev-a"});
      },
      seconds(20)))
      << controller->log();
  ASSERT_TRUE(broker->waitForLog("v2lan-2", seconds(20))) << broker->log();

  // A delete on the new topic, once the controller no longer names B, removes B and deletes
  // its link.
  state["dns"] = dnsState({}, "v2lan-2");
  controller->setState(state);
  Json::Value remove;
  remove["contextType"] = "dnsv2lans";
  remove["messageType"] = "DnsDeleteMsg";
  remove["dnsDeviceUuid"] = "dev-b";
  publish("v2lan-2", remove);
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                     core::link_manager_action::kDeleteLink, 1, seconds(20)));
  EXPECT_EQ(fakes->requests(ModuleType::LinkManager, core::link_manager_action::kDeleteLink)[0]
                .params["LinkId"]
                .asString(),
            "link-b");
  EXPECT_FALSE(dns_->data().isKnownGateway({kGwB, "dev-b"}));
}

}  // namespace
}  // namespace orvane::test
