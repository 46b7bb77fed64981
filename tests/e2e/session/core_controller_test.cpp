// The Core module with the real Server module against the test controller over HTTPS on
// loopback (the other neighbours are fakes): the key login's build-up at the controller,
// logout, and error events held while logged out that reach the controller after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "controller/server_module.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "runtime/shared_preferences.h"
#include "session/core_module.h"
#include "support/child_process.h"
#include "support/session/session_fakes.h"
#include "support/session/session_setup.h"
#include "support/session/test_tokens.h"
#include "support/test_controller.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::milliseconds;

// Judges each session from three sides: the answers Core gives to ask(), the requests the fake
// neighbours recorded, and the requests and state held by the controller. SetUp puts the
// controller's address into overrides, and start() hands those to a new SessionFakes and starts
// Core. Replies that a login must meet are therefore scripted before that login is sent. What
// happens in the background is polled with eventually(), while a plain check right after an answer
// demands that the effect came before it.
class CoreControllerTest : public ::testing::Test {
 protected:
  // The process folder and the configuration outlive a single test, so leftovers are cleared
  // before any Core exists. The result of std::remove is ignored because the file is normally
  // absent.
  void SetUp() override {
    std::remove((processFolder() + "/noNetworkEvents.json").c_str());
    clearSessionState();
    controller = std::make_unique<testsupport::TestController>();
    pointAtController(overrides, *controller, 3000);
    core::Configuration::getInstance().loadDefaults();
  }

  // Only Server gets a real factory. A storage path taken from an earlier SessionFakes makes this
  // start a restart on the same stored data; the default empty path is for a first start. The
  // caller owns the result, and destroying it ends that run.
  std::unique_ptr<SessionFakes> start(const std::string& storage = "") {
    std::map<int, core::FxLib::ModuleFactory> real;
    real[ModuleType::Server] = serverModuleFactory();
    auto fakes = std::make_unique<SessionFakes>(storage, real, overrides);
    fakes->startCore();
    return fakes;
  }

  // A copy of the paths received so far, in the controller's order. It does not grow afterwards,
  // so a polling condition has to call it again on each try.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : controller->requests()) out.push_back(request["path"].asString());
    return out;
  }

  Json::Value overrides;
  // Belongs to the fixture while the fakes are locals of the test body, so it outlives every Core
  // that talks to it.
  std::unique_ptr<testsupport::TestController> controller;
};

// Matches a substring anywhere in a path, so it shows that a request arrived, not how it was
// answered. An empty list gives false.
bool hasPathWith(const std::vector<std::string>& paths, const std::string& part) {
  for (const auto& p : paths) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CoreControllerTest, KeyLoginBuildsTheSessionAtTheControllerAndLogoutEndsIt) {
  auto fakes = start();
  Json::Value key;
  key["loginKey"] = "key-alice";
  const Seen answer =
      fakes->ask(core::core_action::kLogin, key, ModuleType::UI, std::chrono::seconds(20));
  ASSERT_EQ(answer.action, core::core_action::kLogin) << controller->log();
  EXPECT_TRUE(answer.status) << answer.data.toStyledString();
  EXPECT_EQ(fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"], "LoggedIn");
  // The keep-alive follows the answer to the login.
  EXPECT_TRUE(eventually([&] { return hasPathWith(paths(), "/logind"); }));
  // Taken once, after the wait for the keep-alive, so that the loop checks and prints one and the
  // same list.
  const auto seen = paths();
  for (const char* part : {"/auths/devices/init/", "/metadata", "device-push", "/deviceinfo",
                           "topology", "/dns", "/proxy", "/logind"}) {
    EXPECT_TRUE(hasPathWith(seen, part)) << part << "\n" << ::testing::PrintToString(seen);
  }
  ASSERT_EQ(
      fakes->requests(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel).size(),
      1u);
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::Dns, core::dns_action::kApplyConfiguration, 1));
  // Has to be an ASSERT: the next statement reads element 0.
  ASSERT_EQ(fakes->requests(ModuleType::Push, core::push_action::kConnect).size(), 1u);
  const Json::Value registration =
      fakes->requests(ModuleType::Push, core::push_action::kConnect)[0].params;
  EXPECT_TRUE(registration.isObject() && !registration.empty()) << registration.toStyledString();
  EXPECT_FALSE(registration.isMember("fromStorage"));

  const Seen logout = fakes->ask(core::core_action::kLogout, Json::Value(Json::objectValue),
                                 ModuleType::UI, std::chrono::seconds(20));
  EXPECT_TRUE(logout.status) << logout.data.toStyledString();
  // Checked without waiting: the logout request must have reached the controller by the time Core
  // answers.
  EXPECT_TRUE(hasPathWith(paths(), "/auths/logout"));
  EXPECT_EQ(fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"], "LoggedOut");
}

TEST_F(CoreControllerTest, KeyLoginWithoutAnAnswerIsRetriedUntilTheControllerAnswers) {
  // The controller drops the first login connections without an answer.
  Json::Value drop;
  drop["pathRegex"] = ".*/auths/devices/init/.*";
  drop["action"] = "close";
  // Attempts one and two are closed, and the third gets the controller's normal reply.
  drop["times"] = 2;
  controller->script(drop);
  auto fakes = start();
  Json::Value key;
  key["loginKey"] = "key-alice";
  const Seen first =
      fakes->ask(core::core_action::kLogin, key, ModuleType::UI, std::chrono::seconds(20));
  ASSERT_EQ(first.action, core::core_action::kLogin) << controller->log();
  EXPECT_FALSE(first.status);
  EXPECT_EQ(first.data["DATA_TAG"], "521");
  // The device does not stay "in progress": the retries log it in once the controller answers.
  EXPECT_TRUE(eventually(
      [&] {
        return fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"] ==
               "LoggedIn";
      },
      std::chrono::seconds(20)))
      << ::testing::PrintToString(paths());
  // Two dropped attempts and one answered make 3; further requests are allowed.
  EXPECT_GE(controller->requestsTo("/login-accounts").size(), 3u);
  EXPECT_FALSE(hasPathWith(paths(), "/auths/logout"));
}

TEST_F(CoreControllerTest, ErrorEventsWhileLoggedOutReachTheControllerAfterRestartAndLogin) {
  std::string storage;
  {
    auto fakes = start();
    // Copied while the fakes exist, because the end of this block destroys them and only the path
    // carries over to the second start.
    storage = fakes->storageFile();
    for (const char* id : {"first", "second", "third"}) {
      Json::Value event;
      event["errorId"] = id;
      event["level"] = 3;
      event["msg"] = "m";
      // ask() waits for Core's answer, so an event is dealt with before the next is sent and
      // before the block ends.
      fakes->ask(core::core_action::kErrorEvent, event, ModuleType::Dns);
    }
  }
  auto fakes = start(storage);
  Json::Value key;
  key["loginKey"] = "key-alice";
  ASSERT_TRUE(
      fakes->ask(core::core_action::kLogin, key, ModuleType::UI, std::chrono::seconds(20)).status);
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually(
      [&] {
        // The controller returns its whole event list on every poll. Without the clear, a single
        // event seen in three polls would count as three.
        ids.clear();
        const Json::Value state = controller->state();
        for (const auto& event : state["events"]) {
          if (event["type"] == "clienterror") ids.push_back(event["body"]["errorId"].asString());
        }
        // At least three, not exactly three: a duplicate then ends the wait and fails the exact
        // comparison below, which prints the events.
        return ids.size() >= 3;
      },
      std::chrono::seconds(10)))
      << controller->state()["events"].toStyledString() << ::testing::PrintToString(paths());
  // Core sends them oldest first; the Server module's two workers may reorder them on the way.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "third"}))
      << controller->state()["events"].toStyledString() << ::testing::PrintToString(paths());
}

// Wall-clock time, because a token's exp counts seconds since the Unix epoch.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An identity token (unsigned JSON Web Token) that expires at exp.
std::string idToken(std::int64_t exp, const std::string& id) {
  // The id goes in unescaped, so it must be plain text. It keeps tokens with equal expiry apart:
  // idToken(100, "a") carries {"exp":100,"jti":"a"}.
  return unsignedToken("{\"exp\":" + std::to_string(exp) + ",\"jti\":\"" + id + "\"}");
}

TEST_F(CoreControllerTest, RefusedTokenIsRenewedAtTheTokenEndpointUntilTheRefreshExpires) {
  const std::string first = idToken(nowSeconds() + 3600, "first");
  // Its renewal falls due 30 s before expiry, about 12 s after this start.
  const std::string renewed = idToken(nowSeconds() + 42, "renewed");
  Json::Value tokens;
  // The controller must know both tokens, since the login after the renewal presents the second
  // one.
  tokens["id_tokens"][first] = "user-1";
  tokens["id_tokens"][renewed] = "user-1";
  controller->setState(tokens);
  Json::Value grant;
  grant["method"] = "POST";
  grant["pathRegex"] = ".*/oauth/token";
  // Serves the first renewal only; later ones meet the refusal scripted next.
  grant["times"] = 1;
  grant["status"] = 200;
  grant["json"]["id_token"] = renewed;
  controller->script(grant);
  Json::Value expired = grant;
  // The copy keeps the method and path, but without a count it goes on applying to every later
  // request.
  expired.removeMember("times");
  expired["status"] = 400;
  // Replaces the copied body, which would otherwise still hand out the renewed token with the
  // error.
  expired["json"] = Json::Value(Json::objectValue);
  expired["json"]["error"] = "invalid_grant";
  controller->script(expired);

  auto fakes = start();
  Json::Value handOver;
  handOver["enable"] = true;
  handOver["email"] = "alice@example.test";
  handOver["idToken"] = first;
  handOver["refreshToken"] = "refresh-alice";
  // An hour away, so the first renewal comes from the 401 below and not from the clock.
  handOver["expiration"] = Json::Int64(nowSeconds() + 3600);
  handOver["clientId"] = "client-1";
  handOver["url"] = "127.0.0.1:" + std::to_string(controller->port());
  ASSERT_TRUE(fakes->ask(core::core_action::kLoginCredentials, handOver).status);
  Json::Value user;
  user["email"] = "alice@example.test";
  user["idp"] = first;
  ASSERT_TRUE(
      fakes->ask(core::core_action::kLogin, user, ModuleType::UI, std::chrono::seconds(20)).status)
      << controller->log();

  // Counted before the refusal, so that only a login made after it can raise the number.
  const std::size_t loginsBefore = controller->requestsTo("/login-accounts").size();
  // The controller refuses the session token once: Core renews it at the token endpoint.
  Json::Value refuse;
  // Scripted only now because the login's build-up also requests /deviceinfo and would have used
  // up the single refusal.
  refuse["pathRegex"] = ".*/deviceinfo";
  refuse["times"] = 1;
  refuse["status"] = 401;
  refuse["json"] = Json::Value(Json::objectValue);
  controller->script(refuse);
  fakes->send(core::core_action::kDevices, Json::Value(Json::objectValue));
  ASSERT_TRUE(eventually([&] { return controller->requestsTo("/oauth/token").size() >= 1; },
                         std::chrono::seconds(10)))
      << ::testing::PrintToString(paths());
  const std::string form = controller->requestsTo("/oauth/token")[0]["body"].asString();
  EXPECT_NE(form.find("refresh_token=refresh-alice"), std::string::npos) << form;
  // A refreshed login with the new token follows, without a second build-up.
  EXPECT_TRUE(eventually(
      [&] {
        // The login state alone proves nothing here, as the device was logged in already; the
        // higher count shows that a new login took place.
        return fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"] ==
                   "LoggedIn" &&
               controller->requestsTo("/login-accounts").size() > loginsBefore;
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(paths());
  // The one request comes from the first build-up; a second build-up would make it 2.
  EXPECT_EQ(
      fakes->requests(ModuleType::LinkManager, core::link_manager_action::kSendPosture).size(), 1u);
  // 30 s before the new token expires the next renewal runs; the refresh has expired, so the
  // device logs out.
  ASSERT_TRUE(eventually([&] { return controller->requestsTo("/oauth/token").size() >= 2; },
                         std::chrono::seconds(25)));
  EXPECT_TRUE(
      eventually([&] { return hasPathWith(paths(), "/auths/logout"); }, std::chrono::seconds(30)));
  // Polled as well, since the controller can see the logout before Core reports the new state.
  EXPECT_TRUE(eventually([&] {
    return fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"] == "LoggedOut";
  }));
}

}  // namespace
}  // namespace orvane::test
