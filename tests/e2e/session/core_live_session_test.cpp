// The Core module with the real Server and Push modules, the test controller over HTTPS and a
// mosquitto broker on loopback (LinkManager, Dns, UI and the other neighbours are fakes, the
// proxy keeper writes a file): a login key given at start builds the whole session in order and
// its push registration is used again after a restart; proxy messages published on the broker
// change the proxy setting only when they name the configuration in force.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "controller/push_module.h"
#include "controller/server_module.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/configuration.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/shared_preferences.h"
#include "session/core_module.h"
#include "session/pac_file.h"
#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/session/pac_file_backend.h"
#include "support/session/session_fakes.h"
#include "support/session/session_setup.h"
#include "support/test_ca.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using testsupport::Mosquitto;
using testsupport::TestCa;
using Setting = std::pair<std::string, std::string>;

constexpr const char* kKey = "key-alice";
constexpr const char* kUserSetting = "http://user.example.test/own.pac";

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// When each step reached the controller or a fake neighbour, on the wall clock that the test
// controller stamps its records with.
class Timeline {
 public:
  // detail: what the step saw, kept with its first time.
  void add(const std::string& step, const std::string& detail = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (steps_.emplace(step, wallSeconds()).second) details_[step] = detail;  // the first counts
  }
  // Waits until every step has been noted (a fake records a request before its script runs).
  bool waitFor(const std::vector<std::string>& steps) {
    return eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return std::all_of(steps.begin(), steps.end(),
                             [&](const std::string& step) { return steps_.count(step) > 0; });
        },
        std::chrono::seconds(30));
  }
  std::string detail(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return details_[step];
  }
  // The controller's records, named by route.
  void addController(const Json::Value& records) {
    static const std::vector<std::pair<std::string, std::regex>> routes = {
        {"login", std::regex(".*/auths/devices/(init|login)/.*")},
        {"metadata", std::regex("/device-metadata/.*/devices/[^/]+/metadata")},
        {"push-registration", std::regex("/device-push/.*/devices/[^/]+")},
        {"host-name", std::regex("/device-pns/.*/deviceinfo")},
        {"topology", std::regex("/device-topology/.*/topology")},
        {"dns-configuration", std::regex("/device-dns/.*/dns")},
        {"proxy", std::regex("/device-proxies/.*/proxy")},
        {"keep-alive", std::regex("/device-liveness/.*/logind")},
        {"logout", std::regex(".*/auths/logout")}};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Json::Value& record : records) {
      for (const auto& route : routes) {
        if (std::regex_match(record["path"].asString(), route.second)) {
          steps_.emplace(route.first, record["time"].asDouble());
        }
      }
    }
  }
  // Time of a step; fails the test when it never happened.
  double at(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = steps_.find(step);
    EXPECT_NE(found, steps_.end()) << "no step " << step;
    return found == steps_.end() ? 0 : found->second;
  }
  std::string dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& step : steps_) sorted.emplace_back(step.second, step.first);
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const auto& step : sorted) out += std::to_string(step.first) + " " + step.second + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, double> steps_;
  std::map<std::string, std::string> details_;
};

class CoreLiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearSessionState();
    controller = std::make_unique<testsupport::TestController>();
    brokerCa = TestCa::create(brokerDir.path());
    broker = std::make_unique<Mosquitto>(brokerCa);
    // The controller hands out the broker's address and a client certificate it accepts.
    Json::Value cert;
    cert["trustCert"] = TestCa::readFile(brokerCa.caCert);
    cert["cert"] = TestCa::readFile(brokerCa.clientCert);
    cert["privateKeyPksc8"] = TestCa::readFile(brokerCa.clientKey);
    controller->setPushBroker(broker->certUri(), cert);

    pointAtController(overrides, *controller, 5000);
    overrides["PushNotification"]["ConnectTimeout"] = 5;
    core::Configuration::getInstance().loadDefaults();

    static int counter = 0;
    proxyStore =
        "securedProxy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json";
    pacSetting = work.path() + "/proxy-setting.txt";
    PacFileBackend(pacSetting).write("manual", kUserSetting);
  }

  // Core with the real Server and Push modules and a keeper over the file back end.
  std::unique_ptr<SessionFakes> build(const std::string& storage = "") {
    std::map<int, core::FxLib::ModuleFactory> real;
    real[ModuleType::Server] = serverModuleFactory();
    real[ModuleType::Push] = [](core::CfxHandle* handle) {
      return std::make_unique<core::PushModule>(handle);
    };
    auto fakes = std::make_unique<SessionFakes>(storage, real, overrides);
    // The fakes of the set-up steps note when they are reached.
    const auto noting = [&](const std::string& step, FakeAnswer answer) {
      return [this, step, answer](const Json::Value&) {
        timeline.add(step);
        return answer;
      };
    };
    FakeAnswer plain;
    FakeAnswer tunnel;
    tunnel.data = core::CBT::textValue(SessionFakes::tunnelAnswer());
    fakes->script(ModuleType::LinkManager, core::link_manager_action::kSendPosture,
                  noting("LinkManager:401", plain));
    fakes->script(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel,
                  noting("LinkManager:400", tunnel));
    fakes->script(ModuleType::LinkManager, core::link_manager_action::kReDiscoverInitiatedLinks,
                  noting("LinkManager:503", plain));
    fakes->script(ModuleType::Dns, core::dns_action::kApplyConfiguration, noting("Dns:900", plain));
    // Core asks LinkManager for the recent connections right when it answers the login.
    fakes->script(ModuleType::LinkManager, core::link_manager_action::kLoadLruConnections,
                  [this](const Json::Value&) {
                    timeline.add("login answered", broker->log());
                    return FakeAnswer();
                  });
    return fakes;
  }

  core::CoreModule* startCore(SessionFakes& fakes) {
    auto setting = std::make_unique<PacFileBackend>(pacSetting);
    pac = setting.get();
    return fakes.startCore(std::make_unique<core::PacFile>(
        std::move(setting), std::make_unique<core::os::LinuxSecureStorage>(proxyStore),
        std::chrono::milliseconds(50)));
  }

  // A key login from the local API, answered once the session is built.
  void login(SessionFakes& fakes) {
    Json::Value key;
    key["loginKey"] = kKey;
    ASSERT_TRUE(
        fakes.ask(core::core_action::kLogin, key, ModuleType::UI, std::chrono::seconds(30)).status)
        << controller->log() << broker->log();
    // LinkManager hears of the push connection once it is made and its topics subscribed.
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::LinkManager,
                                      core::link_manager_action::kReDiscoverInitiatedLinks, 1,
                                      std::chrono::seconds(30)));
  }

  // A link event published by LinkManager; returns once Core has answered it.
  static void publishLink(SessionFakes& fakes, const std::string& subType,
                          const std::string& linkId) {
    EXPECT_TRUE(publishLinkEvent(fakes, linkEvent(subType, linkId)).status);
  }

  // The engine's statistics of one link as LinkManager answers them.
  static Json::Value statistics(const std::string& linkId, const std::string& sent) {
    Json::Value link;
    link["LinkId"] = linkId;
    Json::Value& stats = link["Stats"];
    stats["bytesSent"] = sent;
    stats["bytesReceived"] = "900";
    stats["candidateType"] = "host";
    stats["protocol"] = "udp";
    stats["speed"]["ts"] = 5;
    stats["speed"]["P2P"]["primary"] = true;
    stats["speed"]["P2P"]["latency"]["ms"] = 3;
    stats["speed"]["P2P"]["throughput"]["mbps"] = 80;
    Json::Value tunnel;
    tunnel["TunnelId"] = "T";
    tunnel["Links"].append(link);
    Json::Value all(Json::arrayValue);
    all.append(tunnel);
    return all;
  }

  // The controller's recorded device events of one type, oldest first.
  std::vector<Json::Value> events(const std::string& type) {
    std::vector<Json::Value> out;
    const Json::Value state = controller->state();  // kept: the loop refers into it
    for (const Json::Value& event : state["events"]) {
      if (event["type"] == type) out.push_back(event["body"]);
    }
    return out;
  }

  // Waits for the events; on failure the test's message lists what the controller received.
  ::testing::AssertionResult eventsArrive(const std::string& type, std::size_t count) {
    if (eventually([&] { return events(type).size() >= count; }, std::chrono::seconds(30))) {
      return ::testing::AssertionSuccess();
    }
    std::string paths;
    const Json::Value requests = controller->requests();
    for (const Json::Value& request : requests) {
      paths += request["method"].asString() + " " + request["path"].asString() + "\n";
    }
    return ::testing::AssertionFailure()
           << "fewer than " << count << " " << type << " events; requests:\n"
           << paths << controller->log();
  }

  static std::string stateOf(SessionFakes& fakes) {
    return fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue))
        .data["loginState"]
        .asString();
  }

  // The PushID (MQTT client id) the controller gave the only device.
  std::string pushId() {
    const Json::Value devices = controller->state()["devices"];
    return devices.empty() ? std::string()
                           : devices[devices.getMemberNames()[0]]["pushUuid"].asString();
  }

  bool settingBecomes(const Setting& want) {
    return eventually([&] { return PacFileBackend(pacSetting).read() == want; },
                      std::chrono::seconds(30));
  }

  TempWorkDir work;
  testsupport::TempDir brokerDir;
  TestCa brokerCa;
  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<testsupport::TestController> controller;
  Json::Value overrides;
  Timeline timeline;
  std::string proxyStore;
  std::string pacSetting;
  PacFileBackend* pac = nullptr;  // owned by Core's keeper
};

TEST_F(CoreLiveSessionTest, KeyGivenAtStartBuildsTheSessionInOrderAndItsPushIsReusedAfterRestart) {
  Json::Value proxy;
  proxy["proxy"]["proxyId"] = "proxy-1";
  proxy["proxy"]["pacUrl"] = "http://pac.example.test/org.pac";
  proxy["proxy"]["cert"] = "";
  Json::Value state;
  state["proxy"] = proxy;
  controller->setState(state);
  // The proxy configuration is the last answer of the set-up; it is held back for a while so
  // that a login answered before it would show.
  Json::Value slowProxy;
  slowProxy["pathRegex"] = "/device-proxies/.*";
  slowProxy["delayMs"] = 1000;
  slowProxy["action"] = "pass";
  slowProxy["times"] = 1;
  controller->script(slowProxy);

  LogCapture logs;
  std::string storage;
  {
    auto fakes = build();
    storage = fakes->storageFile();
    startCore(*fakes);
    fakes->harness().kernel().sendLoginKey(kKey);
    ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                       core::link_manager_action::kLoadLruConnections, 1,
                                       std::chrono::seconds(30)))
        << controller->log() << broker->log();
    EXPECT_EQ(stateOf(*fakes), "LoggedIn");
    EXPECT_FALSE(fakes->ask(core::core_action::kStatus, Json::Value(Json::objectValue))
                     .data["loginTime"]
                     .asString()
                     .empty());
    EXPECT_EQ(fakes->requests(ModuleType::UI, core::ui_action::kHeadless).size(),
              1u);  // the local API goes headless

    ASSERT_TRUE(timeline.waitFor(
        {"LinkManager:401", "LinkManager:400", "LinkManager:503", "Dns:900", "login answered"}));
    ASSERT_TRUE(eventually([&] { return !controller->requestsTo("/device-liveness").empty(); }));
    timeline.addController(controller->requests());
    SCOPED_TRACE(timeline.dump());
    // Each step follows the one whose answer causes it.
    EXPECT_LT(timeline.at("login"), timeline.at("metadata"));
    EXPECT_LT(timeline.at("login"), timeline.at("LinkManager:401"));
    EXPECT_LT(timeline.at("LinkManager:401"), timeline.at("push-registration"));
    EXPECT_LT(timeline.at("LinkManager:401"), timeline.at("host-name"));
    EXPECT_LT(timeline.at("LinkManager:401"), timeline.at("topology"));
    EXPECT_LT(timeline.at("push-registration"), timeline.at("LinkManager:503"));
    EXPECT_LT(timeline.at("topology"), timeline.at("LinkManager:400"));
    EXPECT_LT(timeline.at("LinkManager:400"), timeline.at("dns-configuration"));
    EXPECT_LT(timeline.at("LinkManager:400"), timeline.at("proxy"));
    EXPECT_LT(timeline.at("dns-configuration"), timeline.at("Dns:900"));
    // The login is answered only once the last step has answered; so is the keep-alive sent.
    EXPECT_GE(timeline.at("login answered"), timeline.at("proxy") + 1.0);
    EXPECT_GT(timeline.at("login answered"), timeline.at("Dns:900"));
    EXPECT_GT(timeline.at("login answered"), timeline.at("LinkManager:503"));
    EXPECT_GE(timeline.at("keep-alive"), timeline.at("proxy") + 1.0);

    // The push connection was made with what the controller handed out, before the answer.
    const std::string id = pushId();
    ASSERT_FALSE(id.empty());
    const std::string brokerLogAtAnswer = timeline.detail("login answered");
    EXPECT_EQ(occurrences(brokerLogAtAnswer, " as " + id), 1u) << brokerLogAtAnswer;
    const auto dns = fakes->requests(ModuleType::Dns, core::dns_action::kApplyConfiguration);
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].params["Ipv4"], "100.64.0.5");
    EXPECT_EQ(dns[0].params["dnsServerAddress"], "100.100.100.101");
    // The proxy answer is in force.
    EXPECT_TRUE(settingBecomes({"auto", "http://pac.example.test/org.pac"}));
  }
  // The keeper put the user's own setting back when the service stopped.
  EXPECT_EQ(PacFileBackend(pacSetting).read(), Setting("manual", kUserSetting));
  const std::size_t registrations = controller->requestsTo("/device-push").size();
  EXPECT_EQ(registrations, 1u);

  // A restart logs in with the stored key and connects with the stored registration.
  auto fakes = build(storage);
  startCore(*fakes);
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                     core::link_manager_action::kReDiscoverInitiatedLinks, 1,
                                     std::chrono::seconds(30)))
      << controller->log() << broker->log();
  EXPECT_TRUE(eventually([&] { return stateOf(*fakes) == "LoggedIn"; }));
  EXPECT_EQ(controller->requestsTo("/device-push").size(), registrations);
  EXPECT_TRUE(broker->waitForLog(" as " + pushId()));
  EXPECT_EQ(occurrences(broker->log(), " as " + pushId()), 2u) << broker->log();
  // Neither the login key nor the controller's session token is ever logged.
  EXPECT_EQ(logs.count(kKey), 0u);
  EXPECT_EQ(logs.count("Bearer tok-"), 0u) << ::testing::PrintToString(logs.lines());
}

TEST_F(CoreLiveSessionTest, ProxyMessagesOnTheBrokerChangeOnlyTheConfigurationInForce) {
  Json::Value state;
  state["proxy"]["proxy"]["proxyId"] = "proxy-7";
  state["proxy"]["proxy"]["pacUrl"] = "http://pac.example.test/org.pac";
  state["proxy"]["proxy"]["cert"] = "";
  controller->setState(state);

  auto fakes = build();
  startCore(*fakes);
  login(*fakes);
  ASSERT_TRUE(settingBecomes({"auto", "http://pac.example.test/org.pac"}));

  std::string out;
  // Another configuration's update: nothing changes.
  ASSERT_TRUE(broker->publish(
      "user",
      R"({"contextType":"users","messageType":"ProxyUpdateMsg","proxy":{"proxyId":"proxy-8","pacUrl":"http://pac.example.test/other.pac"}})",
      &out))
      << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The update of the configuration in force is applied without asking the controller.
  ASSERT_TRUE(broker->publish(
      "user",
      R"({"contextType":"users","messageType":"ProxyUpdateMsg","proxy":{"proxyId":"proxy-7","pacUrl":"http://pac.example.test/new.pac","cert":"CERT-NEW"}})",
      &out))
      << out;
  EXPECT_TRUE(settingBecomes({"auto", "http://pac.example.test/new.pac"}));
  const auto urls = pac->appliedUrls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://pac.example.test/other.pac"), 0)
      << ::testing::PrintToString(urls);
  const auto certs = pac->certificates();
  EXPECT_NE(std::find(certs.begin(), certs.end(), "CERT-NEW"), certs.end());
  EXPECT_EQ(controller->requestsTo("/device-proxies").size(), 1u);

  // An invalidation for the whole organisation makes Core ask the controller again.
  state["proxy"]["proxy"]["pacUrl"] = "http://pac.example.test/renewed.pac";
  controller->setState(state);
  ASSERT_TRUE(broker->publish(
      "org", R"({"contextType":"orgs","messageType":"AllProxyInvalidateMsg"})", &out))
      << out;
  EXPECT_TRUE(settingBecomes({"auto", "http://pac.example.test/renewed.pac"}));
  EXPECT_EQ(controller->requestsTo("/device-proxies").size(), 2u);

  // Logging out gives the user's own setting back.
  ASSERT_TRUE(fakes
                  ->ask(core::core_action::kLogout, Json::Value(Json::objectValue), ModuleType::UI,
                        std::chrono::seconds(20))
                  .status);
  EXPECT_EQ(PacFileBackend(pacSetting).read(), Setting("manual", kUserSetting));
}

TEST_F(CoreLiveSessionTest, LogoutDisconnectsPushClosesTheTunnelAndEndsTheControllerSession) {
  auto fakes = build();
  startCore(*fakes);
  login(*fakes);
  const std::string id = pushId();
  ASSERT_TRUE(fakes
                  ->ask(core::core_action::kLogout, Json::Value(Json::objectValue), ModuleType::UI,
                        std::chrono::seconds(20))
                  .status);
  EXPECT_TRUE(broker->waitForLog("Received DISCONNECT from " + id)) << broker->log();
  EXPECT_EQ(
      fakes->requests(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel).size(), 1u);
  timeline.addController(controller->requests());
  EXPECT_GT(timeline.at("logout"), timeline.at("login"));
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::UI, core::ui_action::kNotification, 1));
  const Json::Value notice =
      fakes->requests(ModuleType::UI, core::ui_action::kNotification)[0].params;
  EXPECT_EQ(notice["Type"], "LOGIN_STATE");
  EXPECT_EQ(notice["SubType"], "LOGOUT");
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::Dns, core::dns_action::kDisable, 1));
  EXPECT_EQ(fakes->requests(ModuleType::Dns, core::dns_action::kDisable)[0].params, notice);
  ASSERT_TRUE(eventually([&] {
    const auto history =
        fakes->requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend);
    return !history.empty() && history.back().params["event_type"] == "Logout";
  }));
  const Json::Value status =
      fakes->ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  EXPECT_EQ(status["loginState"], "LoggedOut");
  EXPECT_FALSE(status.isMember("loginTime"));

  // The registration went with the session: the next login registers afresh.
  login(*fakes);
  EXPECT_EQ(controller->requestsTo("/device-push").size(), 2u);
}

TEST_F(CoreLiveSessionTest, SleepDuringALoginReportsClosesAndTheDeferredWakeReconnects) {
  auto fakes = build();
  startCore(*fakes);
  // The tunnel of the login is held: the login is still being built when the sleep comes.
  fakes->hold(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel);
  Json::Value key;
  key["loginKey"] = kKey;
  const auto loginTag = fakes->send(core::core_action::kLogin, key);
  ASSERT_TRUE(eventually(
      [&] {
        return fakes->heldCount(ModuleType::LinkManager,
                                core::link_manager_action::kCreateTunnel) == 1;
      },
      std::chrono::seconds(20)))
      << controller->log();
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                     core::link_manager_action::kReDiscoverInitiatedLinks, 1,
                                     std::chrono::seconds(30)))
      << broker->log();
  const std::string id = pushId();
  publishLink(*fakes, "ESTABLISHED", "L1");
  fakes->script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
                statistics("L1", "1500"));

  fakes->hold(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel);
  const auto sleepTag = fakes->send(core::core_action::kSleep, Json::Value(Json::objectValue));
  ASSERT_TRUE(eventually([&] {
    return fakes->heldCount(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel) == 1;
  }));
  EXPECT_EQ(fakes->requests(ModuleType::LinkManager, core::link_manager_action::kLinkStats)
                .back()
                .params["SendStats"],
            true);
  // A wake while the sleep sequence runs is answered at once and carried out afterwards.
  EXPECT_TRUE(fakes->ask(core::core_action::kWakeup, Json::Value(Json::objectValue)).status);
  EXPECT_EQ(fakes->ask(core::core_action::kStatus, Json::Value()).data["wakeUpRequired"], true);
  EXPECT_EQ(controller->requestsTo("/device-topology").size(), 1u);

  fakes->release(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel, true,
                 Json::Value());
  EXPECT_TRUE(fakes->answerOf(sleepTag).status);
  // Closing on suspend: final statistics at the controller, push dropped, local DNS off.
  ASSERT_TRUE(eventsArrive("linkdata", 1));
  EXPECT_EQ(events("linkdata")[0][0]["linkUuid"], "L1");
  EXPECT_EQ(events("linkdata")[0][0]["totalBytesSent"].asUInt64(), 1500u);
  ASSERT_TRUE(eventsArrive("perfdata", 1));
  EXPECT_TRUE(broker->waitForLog("Received DISCONNECT from " + id)) << broker->log();
  EXPECT_TRUE(fakes->waitForRequests(ModuleType::Dns, core::dns_action::kDisable, 1));

  // The deferred wake: the topology again and the stored push registration reconnects.
  ASSERT_TRUE(eventually(
      [&] {
        return fakes->heldCount(ModuleType::LinkManager,
                                core::link_manager_action::kCreateTunnel) == 2;
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(controller->requestsTo("/device-topology").size());
  EXPECT_EQ(controller->requestsTo("/device-topology").size(), 2u);
  EXPECT_TRUE(eventually([&] { return occurrences(broker->log(), " as " + id) == 2; },
                         std::chrono::seconds(30)))
      << broker->log();
  EXPECT_EQ(controller->requestsTo("/device-push").size(), 1u);

  fakes->release(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel, true,
                 core::CBT::textValue(SessionFakes::tunnelAnswer()));
  EXPECT_TRUE(fakes->answerOf(loginTag, ModuleType::UI, std::chrono::seconds(20)).status);
  EXPECT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                     core::link_manager_action::kLoadLruConnections, 2,
                                     std::chrono::seconds(30)));
  const Json::Value status = fakes->ask(core::core_action::kStatus, Json::Value()).data;
  EXPECT_EQ(status["loginState"], "LoggedIn");
  EXPECT_EQ(status["isAwake"], true);
  EXPECT_EQ(status["sleepDone"], true);
  EXPECT_EQ(status["wakeUpRequired"], false);
}

TEST_F(CoreLiveSessionTest, LinkEventsAndStatisticsReachTheControllerInTheirShape) {
  auto fakes = build();
  startCore(*fakes);
  login(*fakes);
  publishLink(*fakes, "ESTABLISHED", "L1");
  publishLink(*fakes, "ESTABLISHED", "L2");
  ASSERT_TRUE(eventsArrive("linkconnection", 2));
  EXPECT_EQ(events("linkconnection")[0]["establishedStatus"], "established");

  // A tick with traffic on L1; L2 is missing from the engine's statistics.
  fakes->script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
                statistics("L1", "1500"));
  fakes->ask(core::core_action::kTick, Json::Value(Json::objectValue));
  ASSERT_TRUE(eventsArrive("linkdata", 1));
  const Json::Value data = events("linkdata")[0];
  ASSERT_EQ(data.size(), 1u) << data.toStyledString();
  EXPECT_EQ(data[0]["linkUuid"], "L1");
  EXPECT_EQ(data[0]["totalBytesSent"].asUInt64(), 1500u);
  EXPECT_EQ(data[0]["totalBytesReceived"].asUInt64(), 900u);
  ASSERT_TRUE(eventsArrive("perfdata", 1));
  const Json::Value perf = events("perfdata")[0];
  ASSERT_EQ(perf.size(), 1u) << perf.toStyledString();
  EXPECT_EQ(perf[0]["connectionType"], "P2P");
  EXPECT_EQ(perf[0]["linkUuid"], "L1");
  EXPECT_EQ(perf[0]["latency"]["ms"], 3);
  ASSERT_TRUE(eventsArrive("linkdisconnected", 1));
  EXPECT_EQ(events("linkdisconnected")[0]["linkUuid"], "L2");
  EXPECT_EQ(events("linkdisconnected")[0]["reason"], "no longer available");

  publishLink(*fakes, "DISCONNECTED", "L1");
  ASSERT_TRUE(eventsArrive("linkdisconnected", 2));
  EXPECT_EQ(events("linkdisconnected")[1]["linkUuid"], "L1");
  EXPECT_EQ(events("linkdisconnected")[1]["reason"], "peer gone");
  EXPECT_GT(events("linkdisconnected")[1]["disconnectedTime"].asUInt64(), 0u);
}

TEST_F(CoreLiveSessionTest, QueriesAreAnsweredFromTheControllerAndRelayLocationsCached) {
  Json::Value state;
  state["available_devices"]["devices"][0]["deviceUuid"] = "peer-1";
  state["external_ip"] = "198.51.100.20";
  for (const auto& [ip, city] : std::map<std::string, std::string>{
           {"198.51.100.20", "Oslo"}, {"198.51.100.7", "Lyon"}, {"198.51.100.8", "Gent"}}) {
    state["geolocations"][ip]["City"] = city;
    state["geolocations"][ip]["Country"] = "XX";
  }
  controller->setState(state);
  // Room for one relay location, kept for a second and a half.
  overrides["Core"]["RelayLocationCacheSize"] = 1;
  overrides["Core"]["RelayLocationAgedData"] = 1500;
  auto fakes = build();
  startCore(*fakes);
  login(*fakes);

  const Seen devices = fakes->ask(core::core_action::kDevices, Json::Value(Json::objectValue));
  EXPECT_TRUE(devices.status);
  EXPECT_EQ(devices.data["devices"][0]["deviceUuid"], "peer-1") << devices.data;

  const auto locate = [&](const std::string& ip) {
    Json::Value relay;
    relay["ip"] = ip;
    return fakes->ask(core::core_action::kRelayLocation, relay).data["City"].asString();
  };
  // Relay-location requests at the controller, per address.
  std::map<std::string, int> requests;
  const auto count = [&]() {
    requests.clear();
    const Json::Value all = controller->requests();
    for (const Json::Value& r : all) {
      const std::string path = r["path"].asString();
      const auto at = path.find("/geolocations/");
      if (at != std::string::npos) ++requests[path.substr(at + 14)];
    }
  };
  EXPECT_EQ(locate("198.51.100.7"), "Lyon");
  EXPECT_EQ(locate("198.51.100.7"), "Lyon");  // from the cache
  EXPECT_EQ(locate("198.51.100.8"), "Gent");  // takes the only place
  EXPECT_EQ(locate("198.51.100.7"), "Lyon");  // asked again
  count();
  EXPECT_EQ(requests["198.51.100.7"], 2);
  EXPECT_EQ(requests["198.51.100.8"], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(locate("198.51.100.7"), "Lyon");  // aged out: asked again
  count();
  EXPECT_EQ(requests["198.51.100.7"], 3);
  Json::Value privateRelay;
  privateRelay["ip"] = "10.2.3.4";
  EXPECT_FALSE(fakes->ask(core::core_action::kRelayLocation, privateRelay).status);
  count();
  EXPECT_EQ(requests.count("10.2.3.4"), 0u);

  // Link information with the location of a link's standby relay.
  Json::Value stats = statistics("L1", "10");
  stats[0]["Links"][0]["Stats"]["secondary-RELAY"]["ip"] = "198.51.100.8";
  fakes->script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true, stats);
  Json::Value location;
  location["location"] = "enable";
  const Seen links = fakes->ask(core::core_action::kLinkInfo, location);
  EXPECT_TRUE(links.status);
  EXPECT_EQ(links.data[0]["Links"][0]["RelayLocation"]["City"], "Gent") << links.data;

  const Seen posture = fakes->ask(core::core_action::kPosture, Json::Value(), ModuleType::UI,
                                  std::chrono::seconds(30));
  EXPECT_TRUE(posture.status) << posture.data;
  EXPECT_EQ(posture.data["ip"], "198.51.100.20");
  EXPECT_EQ(posture.data["Location"]["City"], "Oslo");
  EXPECT_EQ(posture.data["HasLock"], true);
  const Json::Value status = fakes->ask(core::core_action::kStatus, Json::Value()).data;
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["loginState"], "LoggedIn");
}

}  // namespace
}  // namespace orvane::test
