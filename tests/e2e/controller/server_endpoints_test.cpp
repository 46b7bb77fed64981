// Every controller action of the Server module: URL, verb, query and body as the test controller
// recorded them, in one case table.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/core_utils.h"
#include "support/controller/server_harness.h"

namespace {

using testsupport::ServerHarness;

// The outcome and the error text of parseJson are dropped, so an empty or unreadable body raises
// nothing here. The caller's checks on the members, or on the raw text, have to notice it.
Json::Value parseEndpointJson(const std::string& text) {
  Json::Value value;
  std::string error;
  core::CoreUtils::parseJson(text, value, error);
  return value;
}

// The params may also be an array: the perf data action passes a list of links through here.
Json::Value object(const std::string& text) { return parseEndpointJson(text); }

struct Case {
  int action;
  std::string params;  // JSON text
  std::string method;
  // Compared as the controller recorded it, still percent-encoded. A VIP6 of fd00::1/../x must
  // come out as fd00%3A%3A1%2F..%2Fx, one segment, because a bare slash or .. would lead to
  // another path.
  std::string path;  // "{D}" stands for the device prefix ".../orgs/O/users/U/devices/<uuid>"
  // The order of the parameters counts, since the whole string is compared. A blank inside a value
  // is sent as %20, and a turnServerId that is a number (7) instead of a string leaves no
  // parameter behind.
  std::string query;
  // Gets the raw text besides the parsed value because some bodies have to be told apart there: an
  // empty link list is sent as null with a line break, the liveness request with no body at all.
  // nullptr makes an empty function, which the loop tests for before the call.
  std::function<void(const Json::Value& body, const std::string& raw)> checkBody;
  // Rows that leave this out expect the session token. The external address and the version file
  // set it to false and must go out without an authorization header.
  bool tokenSent = true;
};

// One login serves the whole table, so the rows run in one session and in the order written.
// Logout has to stay the last row: after it the module has no token and answers token actions with
// 401 without asking the controller, which would fail the request count of such a row behind it.
TEST(ServerEndpoints, EveryActionSendsItsRequest) {
  ServerHarness h;
  const auto login = h.loginWithKey();
  ASSERT_TRUE(login.status);
  const std::string token = login.text();
  const std::string device = h.controller().state()["devices"].getMemberNames()[0];
  const std::string prefix = "/v1.2/orgs/org-1/users/user-1/devices/";
  // Shared by the three link events. The names change on the way: linkId l1 is expected as
  // linkUuid, remoteUuid as targetDeviceUuid, recvBytes 7 as totalBytesReceived and createTime 5
  // as initiationTime.
  const std::string linkJson =
      R"({"linkId":"l1","remoteUuid":"dev-b","v2lanId":"v1","established":true,"p2p":true,)"
      R"("createTime":5,"recvBytes":7,"sendBytes":9,"isTcp":true,"eventUuid":"e1"})";

  // Some actions have several rows because the params choose the URL. Action 208 takes VIP4 when
  // both addresses are given, VIP6 when it is alone, and with neither stops at the device without
  // an /ips part. Action 224 goes to /device-troubleshooting with cli set and to /device-tsh2
  // without it.
  const std::vector<Case> cases = {
      {202, "{}", "POST", "/device-push" + prefix + device, "",
       [&](const Json::Value& b, const std::string&) {
         EXPECT_EQ(b["deviceUuid"].asString(), device);
         EXPECT_EQ(b["osType"].asString(), "LINUX");
         EXPECT_TRUE(b["needCertificate"].asBool());
       }},
      {203, "{}", "GET", "/device-topology" + prefix + device + "/topology", "", nullptr},
      {205,
       R"({"IP4":"10.0.0.2","HasLock":true,"LockTime":300,"MainDiskEncrypted":true,"AntiVirus":["clamav","sophos"]})",
       "POST", "/device-pns" + prefix + device, "",
       [&](const Json::Value& b, const std::string&) {
         // The flat params are spread over a nested context: HasLock becomes
         // screenSaver.hasPassword, LockTime 300 becomes lockTimeoutSec, and the two AntiVirus
         // names become two antivirusIds.
         EXPECT_EQ(b["deviceUuid"].asString(), device);
         EXPECT_EQ(b["vexoIp"].asString(), "10.0.0.2");
         EXPECT_EQ(b["context"]["os"].asString(), "LINUX");
         EXPECT_EQ(b["context"]["clientVersion"].asString(), "1.2.3");
         EXPECT_FALSE(b["context"]["now"]["dateTime"].asString().empty());
         EXPECT_TRUE(b["context"]["screenSaver"]["hasPassword"].asBool());
         EXPECT_EQ(b["context"]["screenSaver"]["lockTimeoutSec"].asInt(), 300);
         EXPECT_TRUE(b["context"]["diskEncryption"]["diskEncrypted"].asBool());
         EXPECT_EQ(b["context"]["antivirus"]["antivirusIds"].size(), 2u);
       }},
      {206, "{}", "GET", "/device-pns" + prefix + device + "/deviceinfo", "", nullptr},
      {207, R"({"vexoName":"alice-pc"})", "POST", "/device-pns" + prefix + "devices", "",
       [](const Json::Value& b, const std::string&) {
         EXPECT_EQ(b["vexoName"].asString(), "alice-pc");
       }},
      {208,
       R"({"VIP4":"10.1.0.5","VIP6":"fd00::1","Protocol":2,"Port":443,"turnServerId":"t 1","createReason":"manual"})",
       "GET", "/device-access" + prefix + device + "/ips/ipv4/10.1.0.5",
       "transportId=2&port=443&turnServerId=t%201&createReason=manual", nullptr},
      {208, R"({"VIP6":"fd00::1/../x","Protocol":1})", "GET",
       "/device-access" + prefix + device + "/ips/ipv6/fd00%3A%3A1%2F..%2Fx", "transportId=1",
       nullptr},
      {208, R"({"Protocol":1,"turnServerId":7})", "GET", "/device-access" + prefix + device,
       "transportId=1", nullptr},
      {211, linkJson, "POST", "/device-events" + prefix + device + "/events/linkconnection", "",
       [](const Json::Value& b, const std::string&) {
         EXPECT_EQ(b["linkUuid"].asString(), "l1");
         EXPECT_EQ(b["serverType"].asString(), "stun");
         EXPECT_FALSE(b.isMember("turnServer"));
         EXPECT_EQ(b["targetDeviceUuid"].asString(), "dev-b");
         EXPECT_EQ(b["establishedStatus"].asString(), "established");
         EXPECT_EQ(b["totalBytesReceived"].asInt(), 7);
         EXPECT_EQ(b["totalBytesSent"].asInt(), 9);
         EXPECT_EQ(b["initiationTime"].asInt(), 5);
         EXPECT_EQ(b["eventUuid"].asString(), "e1");
         EXPECT_EQ(b["os"].asString(), "LINUX");
         EXPECT_FALSE(b.isMember("disconnectedTime"));
       }},
      {212, linkJson, "POST", "/device-events" + prefix + device + "/events/linkdisconnected", "",
       nullptr},
      {213, R"({"links":[)" + linkJson + "," + linkJson + "]}", "POST",
       "/device-events" + prefix + device + "/events/linkdata", "",
       [](const Json::Value& b, const std::string&) {
         // ASSERT leaves just this lambda when it fails; the loop then goes on with the next row.
         ASSERT_TRUE(b.isArray());
         EXPECT_EQ(b.size(), 2u);
       }},
      {213, R"({"links":[]})", "POST", "/device-events" + prefix + device + "/events/linkdata", "",
       [](const Json::Value&, const std::string& raw) { EXPECT_EQ(raw, "null\n"); }},
      {214, R"({"errorId":"x","level":3,"msg":"m","ts":1,"eventUuid":"u1"})", "POST",
       "/device-events" + prefix + device + "/events/clienterror", "",
       [](const Json::Value& b, const std::string&) {
         EXPECT_EQ(b["errorId"].asString(), "x");
         EXPECT_EQ(b["clientVersion"].asString(), "1.2.3");
         EXPECT_EQ(b["os"].asString(), "LINUX");
         EXPECT_TRUE(b["sendTs"].isIntegral());
         EXPECT_EQ(b["eventUuid"].asString(), "u1");
       }},
      {219, R"([{"linkId":"a"},{"linkId":"b"}])", "POST",
       "/device-events" + prefix + device + "/events/perfdata", "",
       [](const Json::Value& b, const std::string&) {
         ASSERT_EQ(b.size(), 2u);
         EXPECT_TRUE(b[0]["sendTs"].isIntegral());
         EXPECT_TRUE(b[1]["sendTs"].isIntegral());
       }},
      {220, R"({"amount":5})", "GET", "/manage-routes" + prefix + device + "/routes", "limit=5",
       nullptr},
      {221, R"({"res":[1,2]})", "POST", "/device-events" + prefix + device + "/events/turnperfdata",
       "", [](const Json::Value& b, const std::string&) { EXPECT_EQ(b["res"].size(), 2u); }},
      {223, R"({"filename":"logs 1/../x.zip"})", "GET",
       "/device-pns" + prefix + device + "/logs/logs%201%2F..%2Fx.zip", "", nullptr},
      {224, R"({"cli":true})", "GET", "/device-troubleshooting" + prefix + device + "/deviceinfo",
       "", nullptr},
      {224, "{}", "GET", "/device-tsh2" + prefix + device + "/deviceinfo", "", nullptr},
      {225, R"({"ip":"1.2.3.4"})", "GET",
       "/device-troubleshooting" + prefix + device + "/geolocations/1.2.3.4", "", nullptr},
      {226, "{}", "GET", "/device-dns" + prefix + device + "/dns", "", nullptr},
      {227, "{}", "POST", "/device-liveness" + prefix + device + "/logind", "",
       [](const Json::Value&, const std::string& raw) { EXPECT_EQ(raw, ""); }},
      {228, "{}", "GET", "/device-hostnames" + prefix + device + "/hostnames", "", nullptr},
      {229, "{}", "GET", "/ip", "", nullptr, false},
      {231, R"({"file_name":"version.json"})", "GET", "/versions/version.json", "", nullptr, false},
      {234, "{}", "GET", "/device-proxies" + prefix + device + "/proxy", "", nullptr},
      {210, "{}", "GET", "/device-metadata" + prefix + device + "/metadata",
       "os=LINUX&clientVersion=1.2.3", nullptr},
      {201, "{}", "POST", "/login-accounts" + prefix + device + "/auths/logout", "", nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE("action " + std::to_string(c.action) + " " + c.params);
    // The controller keeps the requests of the login and of earlier rows, so this count is also
    // the index of the one that this row adds.
    const std::size_t before = h.controller().requests().size();
    const auto answer = h.ask(c.action, object(c.params));
    ASSERT_TRUE(answer.arrived);
    const Json::Value all = h.controller().requests();
    // Catches a retry or a side request as well as a missing one. It has to stop the test, since
    // the next line reads the entry at that index.
    ASSERT_EQ(all.size(), before + 1) << "exactly one request per action";
    // The cast picks the index overload; a 64-bit size_t converts to the int and the unsigned one
    // equally well and would not compile.
    const Json::Value& request = all[static_cast<Json::ArrayIndex>(before)];
    EXPECT_EQ(request["method"].asString(), c.method);
    EXPECT_EQ(request["path"].asString(), c.path);
    EXPECT_EQ(request["query"].asString(), c.query);
    if (c.tokenSent) {
      EXPECT_EQ(request["headers"]["authorization"].asString(), token);
      EXPECT_EQ(request["headers"]["user-agent"].asString(), "orvane-client [LINUX] (1.2.3)");
    } else {
      EXPECT_FALSE(request["headers"].isMember("authorization"));
    }
    if (c.method == "POST" && c.action != core::server_action::kLogout) {
      // Liveness is the one POST checked here that is not declared as JSON.
      const std::string expected = c.action == core::server_action::kSendIamAlive
                                       ? "application/x-www-form-urlencoded"
                                       : "application/json";
      EXPECT_EQ(request["headers"]["content-type"].asString(), expected);
    }
    if (c.checkBody)
      c.checkBody(parseEndpointJson(request["body"].asString()), request["body"].asString());
  }
}

TEST(ServerEndpoints, AnswersAreShapedForTheRequester) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value state;
  state["push_config"]["serverUri"] = "ssl://127.0.0.1:8883";
  state["push_config"]["deviceTopic"] = "d";
  state["push_config"]["userTopic"] = "u";
  state["push_config"]["orgTopics"].append("o");
  state["push_config"]["sslAlpn"] = "mqtt";
  h.controller().setState(state);

  const auto push = h.ask(core::server_action::kRegisterPush);
  ASSERT_TRUE(push.status) << push.data;
  // serverUri of the controller's push_config is handed on as BrokerAddress, while deviceTopic,
  // orgTopics and sslAlpn keep their names.
  EXPECT_EQ(push.data["BrokerAddress"].asString(), "ssl://127.0.0.1:8883");
  EXPECT_EQ(push.data["deviceTopic"].asString(), "d");
  EXPECT_EQ(push.data["orgTopics"][0].asString(), "o");
  EXPECT_EQ(push.data["cert"].asString(), "test-cert");
  EXPECT_TRUE(push.data["ssl"].asBool());
  EXPECT_EQ(push.data["sslAlpn"].asString(), "mqtt");
  EXPECT_FALSE(push.data["PushID"].asString().empty());

  const auto named = h.ask(core::server_action::kSetFqdn, object(R"({"vexoName":"alice-pc"})"));
  ASSERT_TRUE(named.status);
  EXPECT_EQ(named.data["vexoName"].asString(), "alice-pc");
  Json::Value stored;
  // Read back from disk: the name must be stored and not just echoed in the answer.
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("server.json", stored));
  EXPECT_EQ(stored["vexoName"].asString(), "alice-pc");

  EXPECT_EQ(h.ask(core::server_action::kGetExternalIp).text(), "127.0.0.1");
  Json::Value refuse;
  refuse["path"] = "/ip";
  // 204 is a success in HTTP too, but it brings no address, so the answer is the status code as
  // text.
  refuse["status"] = 204;
  h.controller().script(refuse);
  EXPECT_EQ(h.ask(core::server_action::kGetExternalIp).text(), "204") << "only 200 counts";

  Json::Value notJson;
  notJson["pathRegex"] = "/device-dns/.*";
  notJson["status"] = 200;
  notJson["body"] = "not json";
  h.controller().script(notJson);
  const auto broken = h.ask(core::server_action::kGetDnsConfiguration);
  EXPECT_FALSE(broken.status);
  // rfind from position 0 tests for a prefix; what follows the quoted body is left open.
  EXPECT_EQ(broken.text().rfind("Unable to parse json config object - not json ", 0), 0u)
      << broken.text();
}

TEST(ServerEndpoints, ClientErrorRefusedWith422RaisesNoFurtherErrorEvent) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value refuse;
  // One rule refuses both actions in the same way, so the difference seen below comes from the
  // action and not from the answer.
  refuse["pathRegex"] = ".*/events/(clienterror|perfdata)";
  refuse["status"] = 422;
  h.controller().script(refuse);
  EXPECT_EQ(
      h.ask(core::server_action::kSendClientError, object(R"({"errorId":"x","level":3,"msg":"m"})"))
          .text(),
      "422");
  // Checked right after the answer, so a late event could slip by here. It would still be caught
  // below, where the first event on record must be the one for sendLinkPerfData.
  EXPECT_TRUE(h.coreRequests(core::core_action::kErrorEvent).empty());
  // Other requests refused with 422 report what they sent.
  EXPECT_EQ(h.ask(core::server_action::kSendLinkPerfData, object(R"([{"linkId":"a"}])")).text(),
            "422");
  // The event may reach Core later than the answer reaches the requester, hence the wait.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kErrorEvent).size() == 1; }));
  EXPECT_EQ(h.coreRequests(core::core_action::kErrorEvent)[0].params["errorId"].asString(),
            "sendLinkPerfData");
}

}  // namespace
