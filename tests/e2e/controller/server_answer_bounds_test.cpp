// What the controller's answers may cost the Server module, through the test controller over
// HTTPS: dense answers of every kind are refused before they become trees, the device list
// keeps each device once, and a server's failures are said once per kind of request however
// many other requests it answers meanwhile.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <string>

#include "runtime/actions/server_actions.h"
#include "support/controller/server_harness.h"
#include "support/runtime/test_modules.h"

namespace {

using testsupport::ServerHarness;
namespace action = core::server_action;

// An answer of "[0,0,...,0]" made by the controller: a value every two bytes.
Json::Value denseAnswer(const std::string& pathRegex, std::size_t values) {
  Json::Value rule;
  rule["pathRegex"] = pathRegex;
  rule["times"] = 1;
  rule["bodyRepeat"]["head"] = "[";
  rule["bodyRepeat"]["item"] = "0,";
  rule["bodyRepeat"]["count"] = static_cast<Json::UInt64>(values);
  rule["bodyRepeat"]["tail"] = "0]";
  return rule;
}

Json::Value discoveryParams() {
  Json::Value params;
  params["VIP4"] = "10.1.0.5";
  params["Protocol"] = 2;
  return params;
}

TEST(ServerAnswerBounds, DenseAnswersOfEveryKindAreRefusedAndTheModuleGoesOn) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  struct Kind {
    int action;
    const char* path;
  };
  const Kind kinds[] = {
      {action::kGetTopology, ".*/topology"},
      {action::kGetFqdn, "/device-pns/.*/deviceinfo"},
      {action::kPeerDiscovery, ".*/ips/ipv4/.*"},
      {action::kGetTurnRoutes, ".*/routes"},
      {action::kRequestFileUpload, ".*/logs/.*"},
      {action::kRequestAvailableDevices, "/device-tsh2/.*"},
      {action::kRequestRelayLocation, ".*/geolocations/.*"},
      {action::kGetDnsConfiguration, ".*/dns"},
      {action::kGetHostnameConfiguration, ".*/hostnames"},
      {action::kGetProxyConfiguration, ".*/proxy"},
      {action::kGetMetadata, ".*/metadata"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.action);
    // One million values (2 MiB of text) would take a few hundred MB as a tree.
    h.controller().script(denseAnswer(kind.path, 1000000));
    Json::Value params(Json::objectValue);
    if (kind.action == action::kPeerDiscovery) params = discoveryParams();
    if (kind.action == action::kRequestFileUpload) params["filename"] = "logs.zip";
    if (kind.action == action::kRequestRelayLocation) params["ip"] = "192.0.2.1";
    const ServerHarness::Answer answer = h.ask(kind.action, params);
    ASSERT_TRUE(answer.arrived);
    EXPECT_FALSE(answer.status);
    const std::string text = answer.text();
    EXPECT_EQ(text.rfind("Unable to parse json config object - [0,0,0,", 0), 0u) << text;
    // The failure names the beginning of the answer, never the whole of it.
    EXPECT_LT(text.size(), 1024u);
  }
  // The public address, used as a text: 1 MiB of it is no address.
  Json::Value address;
  address["path"] = "/ip";
  address["times"] = 1;
  address["bodyRepeat"]["item"] = "1";
  address["bodyRepeat"]["count"] = 1024 * 1024;
  h.controller().script(address);
  const ServerHarness::Answer ip = h.ask(action::kGetExternalIp);
  EXPECT_FALSE(ip.status);
  EXPECT_LT(ip.text().size(), 1024u);
  // Answers within their bounds still come through.
  EXPECT_TRUE(h.ask(action::kGetTopology).status);
  EXPECT_TRUE(h.ask(action::kGetDnsConfiguration).status);
}

TEST(ServerAnswerBounds, TheDeviceListKeepsEachDeviceOnce) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  const std::string device = R"({"vexoIpV4":"10.1.0.9","vexoName":"bob","loggedin":true})";
  Json::Value rule;
  rule["pathRegex"] = "/device-troubleshooting/.*/deviceinfo";
  rule["times"] = 1;
  rule["bodyRepeat"]["head"] = R"({"targetDevices":[)";
  rule["bodyRepeat"]["item"] = device + ",";
  rule["bodyRepeat"]["count"] = 125000;
  rule["bodyRepeat"]["tail"] = R"({"vexoIpV4":"10.1.0.10","vexoName":"carol"}]})";
  h.controller().script(rule);
  Json::Value params;
  params["cli"] = true;
  const ServerHarness::Answer answer = h.ask(action::kRequestAvailableDevices, params);
  ASSERT_TRUE(answer.status) << answer.text().substr(0, 300);
  const Json::Value& devices = answer.data["targetDevices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["vexoName"].asString(), "bob");
  EXPECT_EQ(devices[1]["vexoName"].asString(), "carol");
}

// Discoveries that reach no server while the liveness requests are answered: one warning for
// the discoveries, not one after each answered request; an answered discovery lets the next
// outage be said again.
TEST(ServerAnswerBounds, AServerNotReachedIsSaidOncePerKindOfRequestUntilThatKindIsAnswered) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value drop;
  drop["pathRegex"] = ".*/ips/ipv4/.*";
  drop["action"] = "close";
  h.controller().script(drop);
  orvane::test::LogCapture logs;
  const std::string said = "not reached (peerDiscovery)";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(h.ask(action::kPeerDiscovery, discoveryParams()).text(), "521");
    ASSERT_TRUE(h.ask(action::kSendIamAlive).status);
  }
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, said), 1u);
  // Once a minute at most at info, however often it happens.
  EXPECT_LE(logs.countAtOrAbove(spdlog::level::info, said), 2u);

  // A discovery answered by the controller ends that outage: the next one is said again.
  h.controller().unscript();
  EXPECT_TRUE(h.ask(action::kPeerDiscovery, discoveryParams()).arrived);
  h.controller().script(drop);
  EXPECT_EQ(h.ask(action::kPeerDiscovery, discoveryParams()).text(), "521");
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, said), 2u);
}

// Log uploads whose request names an address or method the device does not use: said once a
// minute, and not as a server not reached.
TEST(ServerAnswerBounds, RefusedLogUploadsAreSaidOnceAMinute) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  orvane::test::LogCapture logs;
  Json::Value params;
  params["filePath"] = h.stateFile("logs.zip");
  for (int i = 0; i < 10; ++i) {
    params["method"] = i % 2 == 0 ? "DELETE" : "PUT";
    params["url"] = i % 2 == 0 ? h.controller().baseUrl() + "/uploads/x-" + std::to_string(i)
                               : "http://127.0.0.1:9/uploads/x-" + std::to_string(i);
    const ServerHarness::Answer answer = h.ask(action::kUploadFile, params);
    EXPECT_EQ(answer.text(), "521");
    ASSERT_TRUE(h.ask(action::kSendIamAlive).status);
  }
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "not reached (uploadFile)"), 0u);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, "A log upload was not sent"), 2u)
      << "one line for each of the two reasons";
}

}  // namespace
