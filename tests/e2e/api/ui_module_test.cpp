// The local API end to end: the real UI module (with the real history and version updater
// modules) on a real kernel, fakes of the other modules, and libcurl over HTTPS to
// 127.0.0.1:5802 inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "api/ui_module.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/build_version.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "support/api/api_harness.h"
#include "support/runtime/test_modules.h"

namespace {

using core::ModuleType;
using testsupport::ApiHarness;
using testsupport::ApiReply;
using testsupport::ApiRequest;
using testsupport::FakeReply;

Json::Value parseUiJson(const std::string& text) {
  Json::Value value;
  std::string error;
  core::CoreUtils::parseJson(text, value, error);
  return value;
}

// Settings that keep the rate limits out of the way unless a test wants them.
ApiHarness::Options quietOptions() {
  ApiHarness::Options options;
  options.overrides["UI"]["RateLimit"]["Login"] = 0;
  options.overrides["UI"]["RateLimit"]["Devices"] = 0;
  return options;
}

// The last request of an action a fake module received.
Json::Value lastParams(orvane::test::RecordingModule* module, int action) {
  const auto seen = module->seenWithAction(action);
  return seen.empty() ? Json::Value("<none>") : seen.back().params;
}

bool waitForRequest(orvane::test::RecordingModule* module, int action, std::size_t count = 1) {
  return module->waitUntil(
      [&](const std::vector<orvane::test::Seen>& seen) {
        std::size_t n = 0;
        for (const auto& s : seen) n += (!s.isResponse && s.action == action) ? 1 : 0;
        return n >= count;
      },
      std::chrono::seconds(20));
}

TEST(UiModuleApi, RoutesAnswerWithTheirStatusCodesAndContentType) {
  ApiHarness::Options options = quietOptions();
  options.absent = {ModuleType::Tap};  // answers as a module that is not there yet
  ApiHarness api(options);
  ASSERT_TRUE(api.ui()->isServing());
  api.script(ModuleType::Core, core::core_action::kStatus,
             FakeReply{true, parseUiJson(R"({"loginState":"LoggedIn"})")});
  api.scriptText(ModuleType::Core, core::core_action::kLogout, false, "400");
  api.scriptText(ModuleType::Core, core::core_action::kLogin, true, "200");
  api.scriptText(ModuleType::Server, core::server_action::kGetFqdn, false, "not a status");
  api.script(ModuleType::Core, core::core_action::kLoginCredentials,
             FakeReply{true, Json::Value()});
  api.script(ModuleType::LinkManager, core::link_manager_action::kDeleteLink,
             FakeReply{true, parseUiJson(R"({"removed":true})")});
  api.script(ModuleType::Core, core::core_action::kStatistics, FakeReply{false, Json::Value()});

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    long status;
    bool json;  // a body with "Content-Type" "application/json"
  };
  const std::vector<Case> cases = {
      {"status", "GET", "/status", "", 200, true},
      {"status of a missing module", "GET", "/status?module=tap", "", 500, false},
      {"history status: null data", "GET", "/status?module=history", "", 200, false},
      {"version updater status", "GET", "/status?module=version_updater", "", 200, true},
      {"POST /status", "POST", "/status", "{}", 501, false},
      {"DELETE /status", "DELETE", "/status", "", 501, false},
      {"GET /auto_login", "GET", "/auto_login", "", 501, false},
      {"unknown path", "GET", "/nothing", "", 501, false},
      {"trailing slash", "GET", "/status/", "", 501, false},
      {"version", "GET", "/version", "", 200, true},
      {"pid", "GET", "/pid", "", 200, true},
      {"configuration", "GET", "/configuration", "", 200, true},
      {"login with a key", "GET", "/login?key=k1", "", 200, true},
      {"login without parameters", "GET", "/login", "", 422, false},
      {"login with a user but no idp", "GET", "/login?username=a", "", 422, false},
      {"logout refused: the number of the text", "GET", "/disconnect", "", 400, false},
      {"text-status failure without a number", "GET", "/fqdn", "", 500, false},
      {"styled failure", "GET", "/statistics", "", 500, true},
      {"history without type", "GET", "/history_db", "", 422, false},
      {"history fetch_all", "GET", "/history_db?type=fetch_all", "", 200, true},
      {"vlink without port", "GET", "/vlink?address=10.0.0.1", "", 422, false},
      {"vlink", "GET", "/vlink?address6=fd00::1&port=443", "", 200, true},
      {"delete link without LinkId", "DELETE", "/link", "", 422, false},
      {"delete link", "DELETE", "/link?LinkId=L1", "", 204, false},
      {"auto login, no JSON", "POST", "/auto_login", "enable=true", 422, false},
      {"auto login, empty body", "POST", "/auto_login", "", 422, false},
      {"auto login", "POST", "/auto_login", R"({"enable":false})", 200, false},
      {"auto login by PUT has no body", "PUT", "/auto_login", R"({"enable":false})", 422, false},
      {"GET with a body", "GET", "/version", "ignored", 200, true},
      {"sleep (empty answer)", "GET", "/q8w3e7r2t6y1u5i9o4p0", "", 200, false},
      {"wake (empty answer)", "GET", "/z5x9c3v7b1n6m2a8s4d0", "", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRequest request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    const ApiReply reply = api.call(request);
    ASSERT_EQ(reply.curlCode, 0) << c.path;
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.json) {
      EXPECT_FALSE(reply.body.empty());
      EXPECT_EQ(reply.contentType, "application/json");
    } else {
      EXPECT_EQ(reply.contentType, "") << reply.body;
    }
    if (c.status == 204 || c.status == 401 || c.status == 422 || c.status == 501) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // What the forwarded requests carried.
  EXPECT_EQ(lastParams(api.fake(ModuleType::Core), core::core_action::kLogin),
            parseUiJson(R"({"loginKey":"k1"})"));
  EXPECT_EQ(lastParams(api.fake(ModuleType::LinkManager), core::link_manager_action::kCreateLink),
            parseUiJson(R"({"addressIpv6":"fd00::1","port":"443","transport":6})"));
  EXPECT_EQ(lastParams(api.fake(ModuleType::LinkManager), core::link_manager_action::kDeleteLink),
            parseUiJson(R"({"LinkId":"L1"})"));
  EXPECT_EQ(lastParams(api.fake(ModuleType::Core), core::core_action::kLoginCredentials),
            parseUiJson(R"({"enable":false})"));
  EXPECT_EQ(api.fake(ModuleType::Core)->seenWithAction(core::core_action::kSleep).size(), 1u);
  // "time" is whole seconds since 1970, compared with the events' time stamps.
  Json::Value event;
  event["time_stamp"] = core::CoreUtils::timeToString(2000);
  event["event_type"] = "Login";
  ASSERT_TRUE(api.ask(ModuleType::Core, ModuleType::ConnectionHistory,
                      core::connection_history_action::kAppend, event)
                  .status);
  EXPECT_EQ(
      parseUiJson(api.get("/history_db?type=fetch_since_time&time=1999").body)["events"].size(),
      1u);
  EXPECT_TRUE(
      parseUiJson(api.get("/history_db?type=fetch_since_time&time=2000").body)["events"].isNull());
  EXPECT_TRUE(parseUiJson(api.get("/history_db?type=fetch_since_time").body)["events"].isNull());
  EXPECT_EQ(parseUiJson(api.get("/history_db?type=anything").body)["events"].size(), 1u);
  EXPECT_FALSE(
      parseUiJson(api.get("/history_db?type=fetch_last_update_time").body)["lastUpdateTime"]
          .asString()
          .empty());
  EXPECT_EQ(parseUiJson(api.get("/version").body)["version"].asString(), core::buildVersion());
  EXPECT_EQ(parseUiJson(api.get("/pid").body)["pid"].asInt(), getpid());
  // No update server was asked: not "up to date".
  EXPECT_EQ(parseUiJson(api.get("/status?module=version_updater").body)["status"].asString(),
            "version not checked yet");
}

TEST(UiModuleApi, KeyIsCheckedFirstAndBodiesAreBounded) {
  ApiHarness api(quietOptions());
  // The generated key: a file of the state folder that only root may read.
  const std::string keyFile = api.folder() + "/ui_auth.key";
  struct stat info {};
  ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const char* name : {"/ui_cert.pem", "/ui_key.pem"}) {
    ASSERT_EQ(stat((api.folder() + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_GE(api.key().size(), 32u);

  ApiRequest noKey;
  noKey.path = "/status";
  noKey.sendKey = false;
  ApiRequest upperKey = noKey;
  upperKey.sendKey = true;
  upperKey.key =
      core::CoreUtils::toLower(api.key()) == api.key() ? "X" + api.key().substr(1) : api.key();
  for (char& c : upperKey.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ApiRequest bigUnauthorised;
  bigUnauthorised.method = "POST";
  bigUnauthorised.path = "/auto_login";
  bigUnauthorised.sendKey = false;
  bigUnauthorised.body = std::string(200000, 'x');
  for (const ApiRequest& request : {noKey, upperKey}) {
    const ApiReply reply = api.call(request);
    EXPECT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
  }
  // A refusal that comes before the body: a client still sending when the server answers and
  // closes may see the closed connection instead of the answer. Either way nothing is routed.
  auto refusedEarly = [](const ApiReply& reply, long status) {
    return reply.curlCode == 0
               ? reply.status == status
               : reply.curlCode == CURLE_SEND_ERROR || reply.curlCode == CURLE_RECV_ERROR;
  };
  const ApiReply unauthorisedBody = api.call(bigUnauthorised);
  EXPECT_TRUE(refusedEarly(unauthorisedBody, 401))
      << unauthorisedBody.curlCode << " " << unauthorisedBody.status;
  EXPECT_TRUE(api.fake(ModuleType::Core)->seenWithAction(core::core_action::kStatus).empty());

  ApiRequest big;
  big.method = "POST";
  big.path = "/auto_login";
  big.body = "{\"enable\":false,\"pad\":\"" + std::string(70000, 'p') + "\"}";
  ApiRequest bigChunked = big;
  bigChunked.chunked = true;
  // A declared length over the limit: the body is read and dropped, then answered, so the
  // client always sees the 413 rather than a reset in the middle of its upload.
  for (const std::size_t size : {70000u, 300000u, 900000u}) {
    ApiRequest declaredBig = big;
    declaredBig.expectContinue = false;  // the body is on its way when the answer is decided
    declaredBig.body = "{\"enable\":false,\"pad\":\"" + std::string(size, 'p') + "\"}";
    const ApiReply declared = api.call(declaredBig);
    EXPECT_EQ(declared.curlCode, 0) << size;
    EXPECT_EQ(declared.status, 413) << size;
  }
  const ApiReply chunked = api.call(bigChunked);  // read to its end, then refused
  EXPECT_EQ(chunked.curlCode, 0);
  EXPECT_EQ(chunked.status, 413);
  EXPECT_TRUE(
      api.fake(ModuleType::Core)->seenWithAction(core::core_action::kLoginCredentials).empty());
  // A body just under the limit, sent in pieces, arrives whole.
  ApiRequest pieces = big;
  pieces.chunked = true;
  pieces.body = "{\"enable\":false,\"pad\":\"" + std::string(60000, 'p') + "\"}";
  const ApiReply reply = api.call(pieces);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(lastParams(api.fake(ModuleType::Core), core::core_action::kLoginCredentials)["pad"]
                .asString()
                .size(),
            60000u);
  EXPECT_TRUE(
      api.fake(ModuleType::Core)->seenWithAction(core::core_action::kLoginCredentials).size() ==
      1u);
}

// The key file is looked at by each request: a key put in its place counts from the next
// request on, and a removed file is made anew (its new key is then the one that counts).
TEST(UiModuleApi, TheKeyFileAsItIsNowDecidesEachRequest) {
  ApiHarness api(quietOptions());
  const std::string keyFile = api.folder() + "/ui_auth.key";
  const auto readKey = [&] {
    std::ifstream in(keyFile);
    std::string key;
    std::getline(in, key);
    return key;
  };
  const auto statusWith = [&](const std::string& key) {
    ApiRequest request;
    request.path = "/pid";
    request.key = key;
    return api.call(request).status;
  };
  const std::string first = readKey();
  ASSERT_EQ(statusWith(first), 200);

  const std::string second(64, 'b');
  { std::ofstream(keyFile + ".new") << second << "\n"; }
  ASSERT_EQ(std::rename((keyFile + ".new").c_str(), keyFile.c_str()), 0);
  EXPECT_EQ(statusWith(second), 200) << "the new key at once";
  EXPECT_EQ(statusWith(first), 401) << "the old key no longer";

  ASSERT_EQ(std::remove(keyFile.c_str()), 0);
  EXPECT_EQ(statusWith(second), 401) << "a removed key file takes its key with it";
  const std::string made = readKey();
  ASSERT_EQ(made.size(), 64u) << "made anew by that request";
  EXPECT_NE(made, second);
  EXPECT_EQ(statusWith(made), 200);
}

// A configuration that no longer names the key (the controller's, after a login) brings the
// key file that orvane-cli reads at once, without waiting for a request or the next look.
TEST(UiModuleApi, AConfigurationWithoutAKeyMakesTheKeyFileAtOnce) {
  ApiHarness::Options options = quietOptions();
  options.overrides["UI"]["auth"] = "configured-key";
  options.tickUnitMs = 1000;  // the settings' periodic look every 30 s, as in the service
  ApiHarness api(options);
  const std::string keyFile = api.folder() + "/ui_auth.key";
  ApiRequest request;
  request.path = "/pid";
  request.key = "configured-key";
  ASSERT_EQ(api.call(request).status, 200);
  ASSERT_FALSE(std::filesystem::exists(keyFile));

  Json::Value overrides;
  overrides["UI"]["auth"] = "";
  core::Configuration::getInstance().setOverrides(overrides);
  // Well within the settings' periodic look.
  ASSERT_TRUE(orvane::test::eventually([&] { return std::filesystem::exists(keyFile); },
                                       std::chrono::seconds(10)));
  std::string key;
  std::getline(std::ifstream(keyFile), key);
  request.key = key;
  EXPECT_EQ(api.call(request).status, 200);
}

TEST(UiModuleApi, ConnectionsStayOpenForTheNextRequest) {
  ApiHarness api(quietOptions());
  const std::string header = "Auth-Key: " + api.key();
  std::vector<long> newConnections;
  std::vector<long> statuses;
  api.ns().runOnThread([&] {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    // An answer of the module itself, a forwarded one, a refused route: all keep the connection.
    for (const char* path : {"/version", "/status", "/nothing", "/status"}) {
      const std::string url = std::string("https://127.0.0.1:5802") + path;
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      long connects = -1;
      long status = 0;
      if (curl_easy_perform(easy) == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      }
      newConnections.push_back(connects);
      statuses.push_back(status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  });
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 501, 200}));
  EXPECT_EQ(newConnections, (std::vector<long>{1, 0, 0, 0}));
}

TEST(UiModuleApi, OnlyLoopbackIpv4ClientsAreServed) {
  ApiHarness api(quietOptions());
  api.ns().check({testsupport::NetNs::ipTool(), "addr", "add", "10.77.0.1/32", "dev", "lo"});
  orvane::test::LogCapture logs;
  ApiRequest fromOther;
  fromOther.path = "/status";
  fromOther.sourceAddress = "10.77.0.1";
  ApiRequest toOther;
  toOther.path = "/status";
  toOther.host = "10.77.0.1";
  ApiRequest ipv6;
  ipv6.path = "/status";
  ipv6.host = "[::1]";
  for (const ApiRequest& request : {fromOther, toOther, ipv6}) {
    SCOPED_TRACE(request.host + " from " + request.sourceAddress);
    const ApiReply reply = api.call(request);
    EXPECT_NE(reply.curlCode, 0) << reply.status << " " << reply.body;
    EXPECT_EQ(reply.status, 0);
  }
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return logs.contains("acceptPolicy: request from invalid IP: 10.77.0.1"); },
      std::chrono::seconds(10)));
  EXPECT_TRUE(api.fake(ModuleType::Core)->seenWithAction(core::core_action::kStatus).empty());
  EXPECT_EQ(api.get("/status").status, 200);
}

TEST(UiModuleApi, NoSecretLeavesThroughAnswersOrLogs) {
  ApiHarness::Options options = quietOptions();
  options.overrides["UI"]["auth"] = "ConfiguredKey0123456789";
  options.overrides["ServerConnection"]["AnonymousMetadataToken"] = "meta-secret-4711";
  ApiHarness api(options);
  EXPECT_EQ(api.key(), "ConfiguredKey0123456789");
  const ApiReply configuration = api.get("/configuration");
  ASSERT_EQ(configuration.status, 200);
  EXPECT_EQ(configuration.body.find("ConfiguredKey0123456789"), std::string::npos);
  EXPECT_EQ(configuration.body.find("meta-secret-4711"), std::string::npos);
  const Json::Value shown = parseUiJson(configuration.body);
  EXPECT_EQ(shown["UI"]["auth"], "");
  EXPECT_EQ(shown["UI"]["Port"], ApiHarness::kPort);
  EXPECT_EQ(shown["ServerConnection"]["AnonymousMetadataToken"], "*********");
  EXPECT_EQ(shown["ServerConnection"]["ExtraCaFile"], "");  // the shape stays

  api.script(ModuleType::LinkManager, core::link_manager_action::kCreateLink,
             FakeReply{true, parseUiJson(R"({"linkId":"L7","turn":[
      {"host":"turn.test:443","username":"1700000000:dev","password":"turn-pass-99"}]})")});
  const ApiReply link = api.get("/vlink?address=10.1.2.3&port=22");
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(link.body.find("turn-pass-99"), std::string::npos) << link.body;
  EXPECT_EQ(link.body.find("1700000000:dev"), std::string::npos) << link.body;
  EXPECT_NE(link.body.find("turn.test:443"), std::string::npos) << link.body;

  spdlog::level::level_enum previous = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);
  orvane::test::LogCapture logs;
  EXPECT_EQ(api.get("/login?key=LoginKeySecret77").status, 200);
  EXPECT_EQ(api.get("/login?username=alice&idp=IdpTokenSecret88&refresh=1").status, 200);
  EXPECT_EQ(api.get("/login?username=bob&idp=corp&refresh=yes").status, 200);
  spdlog::set_level(previous);
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("LoginKeySecret77"), std::string::npos) << line;
  }
  EXPECT_TRUE(logs.contains("handleConnection GET /login"));
  // The first user login of the process is announced to Core once.
  auto* core = api.fake(ModuleType::Core);
  ASSERT_TRUE(waitForRequest(core, 700, 3));
  EXPECT_EQ(core->seenWithAction(core::core_action::kUiLoginSeen).size(), 1u);
  const auto logins = core->seenWithAction(core::core_action::kLogin);
  EXPECT_EQ(logins[1].params,
            parseUiJson(R"({"email":"alice","idp":"IdpTokenSecret88","refresh":true})"));
  EXPECT_EQ(logins[2].params, parseUiJson(R"({"email":"bob","idp":"corp"})"));
}

TEST(UiModuleApi, RateLimitsAndTheDevicesCache) {
  ApiHarness::Options options;
  options.overrides["UI"]["RateLimit"]["Login"] = 2;
  options.overrides["UI"]["RateLimit"]["Devices"] = 2;
  ApiHarness api(options);
  auto* core = api.fake(ModuleType::Core);
  api.scriptText(ModuleType::Core, core::core_action::kLogin, false, "401");
  EXPECT_EQ(api.get("/login?key=a").status, 401);
  EXPECT_EQ(api.get("/login?key=b").status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(api.get("/login?key=c").status, 401);
  EXPECT_EQ(core->seenWithAction(core::core_action::kLogin).size(), 2u);
  EXPECT_EQ(lastParams(core, core::core_action::kLogin)["loginKey"], "c");

  api.scriptText(ModuleType::Core, core::core_action::kDevices, false, "401");
  EXPECT_EQ(api.get("/devices").status, 500);
  EXPECT_EQ(api.get("/devices").status, 429);  // nothing cached from a failed answer
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  api.script(ModuleType::Core, core::core_action::kDevices,
             FakeReply{true, parseUiJson(R"({"devices":[{"name":"d1"}]})")});
  const ApiReply first = api.get("/devices?cli");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "application/json");
  EXPECT_EQ(lastParams(core, core::core_action::kDevices), parseUiJson(R"({"cli":true})"));
  const ApiReply cached = api.get("/devices");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, first.body);
  EXPECT_EQ(cached.contentType, "");
  EXPECT_EQ(core->seenWithAction(core::core_action::kDevices).size(), 2u);
}

TEST(UiModuleApi, CbtTimesAsksEveryModule) {
  ApiHarness api(quietOptions());
  const ApiReply reply = api.get("/cbt_times");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json::Value target = parseUiJson(reply.body)["target"];
  ASSERT_EQ(target.size(), 10u) << reply.body;
  std::set<std::string> names;
  for (const auto& entry : target) names.insert(entry["name"].asString());
  EXPECT_EQ(names, (std::set<std::string>{"Logger", "Push", "Server", "Tap", "LinkManager", "UI",
                                          "Core", "ConnectionHistory", "Dns", "VersionUpdater"}));
  EXPECT_EQ(target[9]["name"], "UI");

  // With a module missing, its place holds null and the rest still come.
  ApiHarness::Options options = quietOptions();
  api.shutdown();
  options.absent = {ModuleType::Dns, ModuleType::Tap};
  ApiHarness partial(options);
  const Json::Value partialTarget = parseUiJson(partial.get("/cbt_times").body)["target"];
  ASSERT_EQ(partialTarget.size(), 10u);
  int nulls = 0;
  for (const auto& entry : partialTarget) nulls += entry.isNull() ? 1 : 0;
  EXPECT_EQ(nulls, 2);
}

TEST(UiModuleApi, NotificationsGoToTheOldestWaiterUntilTheirDeadline) {
  ApiHarness::Options options = quietOptions();
  options.overrides["UI"]["TimeoutSeconds"] = 10;  // waits of 5 seconds
  ApiHarness api(options);
  auto waiting = [&](std::size_t count) {
    return orvane::test::eventually([&] { return api.ui()->waitingNotifications() == count; },
                                    std::chrono::seconds(20));
  };
  ApiRequest poll;
  poll.path = "/notification";

  // Nobody waits: the sender hears so.
  const auto dropped = api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kNotification,
                               parseUiJson(R"({"Type":"X"})"));
  EXPECT_FALSE(dropped.status);
  EXPECT_EQ(dropped.data["DATA_TAG"], "no pending connections");

  auto first = api.callAsync(poll);
  ASSERT_TRUE(waiting(1));
  auto second = api.callAsync(poll);
  ASSERT_TRUE(waiting(2));
  const auto delivered = api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kNotification,
                                 parseUiJson(R"({"Type":"LOGIN_STATE","SubType":"LOGOUT"})"));
  EXPECT_TRUE(delivered.status);
  const ApiReply firstReply = first.get();
  EXPECT_EQ(firstReply.status, 200);
  EXPECT_EQ(firstReply.contentType, "application/json");
  EXPECT_EQ(parseUiJson(firstReply.body),
            parseUiJson(R"({"SubType":"LOGOUT","Type":"LOGIN_STATE"})"));
  EXPECT_EQ(api.ui()->waitingNotifications(), 1u);
  // A link event without "name" reaches the second waiter with a null name.
  const auto link = api.ask(
      ModuleType::LinkManager, ModuleType::UI, core::link_manager_action::kLinkEvent,
      parseUiJson(R"({"UpdateType":"CONNECTION","SubType":"UP","PeerIPV4":"100.64.0.2","x":1})"));
  EXPECT_TRUE(link.status);
  EXPECT_EQ(parseUiJson(second.get().body),
            parseUiJson(R"({"IPV4":"100.64.0.2","SubType":"UP","Type":"CONNECTION","name":null})"));
  // The version announcement.
  auto third = api.callAsync(poll);
  ASSERT_TRUE(waiting(1));
  EXPECT_TRUE(
      api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kVersionAvailable,
              parseUiJson(R"({"versionAvailable":true,"version":"1.40.0","versionPath":"/v.deb"})"))
          .status);
  EXPECT_EQ(
      parseUiJson(third.get().body),
      parseUiJson(
          R"({"SubType":"AVAILABLE","Type":"VERSION","version":"1.40.0","versionPath":"/v.deb"})"));

  // Twenty may wait; the twenty-first is refused at once; all twenty end at their deadline.
  std::vector<std::future<ApiReply>> waiters;
  for (std::size_t i = 0; i < core::UiModule::kMaxNotificationWaiters; ++i) {
    waiters.push_back(api.callAsync(poll));
  }
  ASSERT_TRUE(waiting(core::UiModule::kMaxNotificationWaiters));
  EXPECT_EQ(api.call(poll).status, 429);
  for (auto& waiter : waiters) {
    const ApiReply reply = waiter.get();
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.body, "");
    EXPECT_GE(reply.elapsedMs, 4900);
  }
  EXPECT_EQ(api.ui()->waitingNotifications(), 0u);

  // Headless: the interactive routes are gone, the others stay.
  EXPECT_TRUE(
      api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kHeadless, Json::Value()).status);
  for (const char* path : {"/notification", "/disconnect", "/clearlogs"}) {
    EXPECT_EQ(api.get(path).status, 501) << path;
  }
  EXPECT_EQ(api.get("/status").status, 200);
}

// A TCP connection to the API made inside the namespace; closed with the object.
class RawConnection {
 public:
  RawConnection(const ApiHarness& api, int port) {
    const_cast<ApiHarness&>(api).ns().runOnThread([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) const {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) ADD_FAILURE() << "send failed";
  }
  // True when the server closed the connection within the time-out.
  bool closedWithin(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;  // end of stream or reset
    }
  }

 private:
  int fd_ = -1;
};

// Connections that send nothing, or only part of a request, are closed after the idle time;
// one user's connections beyond the cap are refused at once; a long poll that waits as it
// should outlives many idle periods and gets its notification.
TEST(UiModuleApi, IdleAndSurplusConnectionsAreClosedButALongPollWaits) {
  ApiHarness::Options options = quietOptions();
  options.overrides["UI"]["IdleTimeoutSeconds"] = 3;
  options.overrides["UI"]["MaxConnectionsPerUser"] = 4;
  ApiHarness api(options);
  ApiRequest poll;
  poll.path = "/notification";
  auto waiter = api.callAsync(poll);
  ASSERT_TRUE(orvane::test::eventually([&] { return api.ui()->waitingNotifications() == 1; },
                                       std::chrono::seconds(20)));

  const RawConnection silent(api, ApiHarness::kPort);
  const RawConnection partial(api, ApiHarness::kPort);
  ASSERT_TRUE(silent.connected() && partial.connected());
  partial.send(std::string("\x16\x03\x01", 3));  // the start of a TLS hello, never finished
  // With the long poll and these two, the user holds 3 of 4: one more is let in, then no more.
  const RawConnection fourth(api, ApiHarness::kPort);
  const RawConnection surplus(api, ApiHarness::kPort);
  // Refused at once, well before the idle time; the others are still held then.
  EXPECT_TRUE(surplus.closedWithin(std::chrono::milliseconds(1500))) << "a connection over the cap";
  EXPECT_FALSE(fourth.closedWithin(std::chrono::milliseconds(100)));
  EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(10))) << "an idle connection";
  EXPECT_TRUE(partial.closedWithin(std::chrono::seconds(10))) << "an incomplete request";
  EXPECT_TRUE(fourth.closedWithin(std::chrono::seconds(10)));

  // Several idle periods later the long poll still waits, and its answer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(api.ui()->waitingNotifications(), 1u);
  EXPECT_TRUE(api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kNotification,
                      parseUiJson(R"({"Type":"X"})"))
                  .status);
  const ApiReply reply = waiter.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parseUiJson(reply.body), parseUiJson(R"({"Type":"X"})"));
  EXPECT_GE(reply.elapsedMs, 4000);
  // The places are free again.
  EXPECT_EQ(api.get("/status").status, 200);
}

TEST(UiModuleApi, WaitersWhoseClientLeftFreeTheirPlaces) {
  ApiHarness api(quietOptions());  // waits of an hour: only the client's leaving frees a place
  auto waiting = [&](std::size_t count) {
    return orvane::test::eventually([&] { return api.ui()->waitingNotifications() == count; },
                                    std::chrono::seconds(20));
  };
  ApiRequest poll;
  poll.path = "/notification";
  ApiRequest impatient = poll;
  impatient.timeoutMs = 5000;  // time enough for all twenty to be waiting first
  std::vector<std::future<ApiReply>> leaving;
  for (std::size_t i = 0; i < core::UiModule::kMaxNotificationWaiters; ++i) {
    leaving.push_back(api.callAsync(impatient));
  }
  ASSERT_TRUE(waiting(core::UiModule::kMaxNotificationWaiters));
  for (auto& reply : leaving) EXPECT_NE(reply.get().curlCode, 0);
  ASSERT_TRUE(waiting(0));
  auto late = api.callAsync(poll);
  ASSERT_TRUE(waiting(1));
  EXPECT_TRUE(api.ask(ModuleType::Core, ModuleType::UI, core::ui_action::kNotification,
                      parseUiJson(R"({"Type":"LATE"})"))
                  .status);
  EXPECT_EQ(late.get().status, 200);
}

}  // namespace
