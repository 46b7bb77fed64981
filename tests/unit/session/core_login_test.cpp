// The Core module on a real kernel against fakes of its neighbours: logins with a key, a user
// or a stored token set, their failures and retries, token renewal and the logout.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/service_health.h"
#include "runtime/time_utils.h"
#include "session/core_module.h"
#include "support/session/session_fakes.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::milliseconds;

constexpr const char* kKey = "key-0123456789-secret";

Json::Value loginKey(const std::string& key = kKey) {
  Json::Value params;
  params["loginKey"] = key;
  return params;
}

std::string stateOf(SessionFakes& fakes) {
  return fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue))
      .data["loginState"]
      .asString();
}

std::string text(const Json::Value& data) {
  return data.isObject() && data.isMember("DATA_TAG") ? data["DATA_TAG"].asString() : "";
}

std::string base64Url(const std::string& value) {
  std::string out = core::CoreUtils::base64Encode(value);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string tokenExpiringIn(int seconds) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   seconds;
  return base64Url("{\"alg\":\"none\"}") + "." +
         base64Url("{\"exp\":" + std::to_string(exp) + ",\"sub\":\"u\"}") + ".c2ln";
}

class CoreLoginTest : public ::testing::Test {
 protected:
  TempWorkDir dir;
  LogCapture logs;
};

TEST_F(CoreLoginTest, KeyLoginBuildsTheSessionInOrderAndAnswersAfterTheLastStep) {
  std::string storage;
  {
    SessionFakes fakes;
    storage = fakes.storageFile();
    fakes.startCore();
    const Seen answer = fakes.ask(core::core_action::kLogin, loginKey());
    ASSERT_EQ(answer.action, core::core_action::kLogin);
    EXPECT_TRUE(answer.status);
    EXPECT_EQ(stateOf(fakes), "LoggedIn");

    // Each fake handles its requests in the order Core sent them; across fakes only what one
    // answer causes is ordered.
    auto actions = [&](int module, int except = 0) {
      std::vector<int> out;
      for (const auto& s : fakes.fake(module)->seen()) {
        if (!s.isResponse && s.action != except) out.push_back(s.action);
      }
      return out;
    };
    auto prefix = [](std::vector<int> all, std::size_t n) {
      all.resize(std::min(all.size(), n));
      return all;
    };
    // The metadata at start, then the login and its build-up.
    EXPECT_EQ(
        prefix(actions(ModuleType::Server), 8),
        (std::vector<int>{core::server_action::kGetMetadata, core::server_action::kLogin,
                          core::server_action::kGetMetadata, core::server_action::kRegisterPush,
                          core::server_action::kGetFqdn, core::server_action::kGetTopology,
                          core::server_action::kGetDnsConfiguration,
                          core::server_action::kGetProxyConfiguration}));
    // The notice that push is connected (503) follows the Push fake's answer, which is not
    // ordered with the topology that leads to the tunnel (400): it may come in between.
    EXPECT_EQ(prefix(actions(ModuleType::LinkManager,
                             core::link_manager_action::kReDiscoverInitiatedLinks),
                     2),
              (std::vector<int>{core::link_manager_action::kSendPosture,
                                core::link_manager_action::kCreateTunnel}));
    auto first = [&](int module, int action) { return fakes.requests(module, action).at(0).order; };
    EXPECT_LT(first(ModuleType::Server, core::server_action::kRegisterPush),
              first(ModuleType::Push, core::push_action::kConnect));
    EXPECT_LT(first(ModuleType::Server, core::server_action::kGetTopology),
              first(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel));
    EXPECT_LT(first(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel),
              first(ModuleType::Server, core::server_action::kGetDnsConfiguration));
    EXPECT_GT(answer.order, first(ModuleType::Server, core::server_action::kGetProxyConfiguration));
    EXPECT_GT(answer.order, first(ModuleType::Push, core::push_action::kConnect));
    ASSERT_TRUE(
        fakes.waitForRequests(ModuleType::VersionUpdater, core::version_updater_action::kLogin, 1));
    EXPECT_EQ(fakes.requests(ModuleType::VersionUpdater, core::version_updater_action::kLogin)
                  .at(0)
                  .params["login"],
              true);
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Dns, core::dns_action::kApplyConfiguration, 1));
    const auto dns = fakes.requests(ModuleType::Dns, core::dns_action::kApplyConfiguration);
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].params["Ipv4"], "100.64.0.5");
    EXPECT_EQ(dns[0].params["dnsServerAddress"], "100.100.100.101");
    const auto tunnel =
        fakes.requests(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel);
    EXPECT_EQ(tunnel[0].params["gateway"], "10.1.0.1");
    EXPECT_EQ(tunnel[0].params["dnsServerAddress"], "100.100.100.101");
    const auto push = fakes.requests(ModuleType::Push, core::push_action::kConnect);
    EXPECT_FALSE(push[0].params.isMember("fromStorage"));
    EXPECT_TRUE(fakes.waitForRequests(ModuleType::LinkManager,
                                      core::link_manager_action::kLoadLruConnections, 1));
    EXPECT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendIamAlive, 1));
    // One login, one history event: its kind and the controller's answer.
    ASSERT_TRUE(fakes.flush(ModuleType::ConnectionHistory));
    const auto events =
        fakes.requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params["event_type"], "Login");
    EXPECT_EQ(events[0].params["event"]["login_type"], "headless");
    EXPECT_EQ(events[0].params["event"]["status"], true);
  }
  // A restart logs in with the stored key and reuses the stored push registration.
  SessionFakes fakes(storage);
  fakes.startCore();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect, 1));
  const auto login = fakes.requests(ModuleType::Server, core::server_action::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].params["loginKey"], kKey);
  EXPECT_EQ(login[0].params["fromStorage"], true);
  const auto push = fakes.requests(ModuleType::Push, core::push_action::kConnect);
  EXPECT_EQ(push[0].params["fromStorage"], true);
  EXPECT_EQ(push[0].params["PushID"], "push-1");
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).empty());
  EXPECT_EQ(logs.count(kKey), 0u);
  // The login at start is one history event too, named as such.
  ASSERT_TRUE(fakes.flush(ModuleType::ConnectionHistory));
  const auto events =
      fakes.requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params["event"]["login_type"], "headless login");
  EXPECT_EQ(events[0].params["event"]["status"], true);
}

TEST_F(CoreLoginTest, EmptyLoginKeyIsRefusedWithAClearAnswer) {
  SessionFakes fakes;
  fakes.startCore();
  for (const Json::Value& key : {Json::Value(""), Json::Value(5)}) {
    Json::Value params;
    params["loginKey"] = key;
    const Seen answer = fakes.ask(core::core_action::kLogin, params);
    EXPECT_FALSE(answer.status);
    EXPECT_EQ(text(answer.data), "login key is empty");
  }
  EXPECT_EQ(stateOf(fakes), "LoggedOut");
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogin).empty());
}

TEST_F(CoreLoginTest, RefusedUserLoginStaysLoggedOutWithoutLogout) {
  SessionFakes fakes;
  fakes.scriptText(ModuleType::Server, core::server_action::kLogin, false, "401");
  fakes.startCore();
  Json::Value user;
  user["email"] = "a@example.com";
  user["idp"] = "id-token";
  const Seen answer = fakes.ask(core::core_action::kLogin, user);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(text(answer.data), "401");
  EXPECT_EQ(stateOf(fakes), "LoggedOut");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty());
}

// A key login without network retries with back-off and without a limit: a controller outage
// of any length never costs the device its stored key. Here four failures in a row are
// followed by a success.
TEST_F(CoreLoginTest, KeyLoginWithoutNetworkRetriesWithoutLimitAndKeepsTheKey) {
  Json::Value overrides;
  overrides["Core"]["TimerInterval"] = 100000;
  overrides["Core"]["LoginRetryDelay"] = 50;
  SessionFakes fakes;
  core::Configuration::getInstance().setOverrides(overrides);
  constexpr int kFailures = 4;
  std::atomic<int> calls{0};
  fakes.script(ModuleType::Server, core::server_action::kLogin, [&](const Json::Value&) {
    FakeAnswer answer;
    answer.status = ++calls > kFailures;
    answer.data = core::CBT::textValue(answer.status ? "" : "521");
    return answer;
  });
  fakes.startCore();
  const Seen first = fakes.ask(core::core_action::kLogin, loginKey());
  EXPECT_FALSE(first.status);
  EXPECT_EQ(text(first.data), "521");
  // Waiting for the retry, the device is not stuck "in progress".
  EXPECT_EQ(stateOf(fakes), "LoggedOut");
  // Retries after 50, 100, 200 and 400 ms (and their random shares).
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, kFailures + 1,
                                    milliseconds(60000)));
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
  for (const auto& login : fakes.requests(ModuleType::Server, core::server_action::kLogin)) {
    EXPECT_EQ(login.params["loginKey"], loginKey()["loginKey"]);
  }
  core::os::LinuxSecureStorage storage(fakes.storageFile());
  EXPECT_TRUE(storage.hasValue("loginKey")) << "the stored key outlives every failed attempt";
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty())
      << "no logout";
  Json::Value reset;
  reset["Core"]["TimerInterval"] = 100000;
  reset["Core"]["LoginRetryDelay"] = 1000;
  core::Configuration::getInstance().setOverrides(reset);
}

// A key login that meets a controller in trouble (no answer, a server error, a rate limit, an
// answer that cannot be read) keeps the key and is tried again until the controller answers;
// only the controller's refusal of the key (401, 403, 404) removes it. Another failure keeps
// the key for the next start without retrying in a loop.
TEST_F(CoreLoginTest, OnlyARefusalOfTheKeyRemovesItOtherFailuresRetryWithTheKey) {
  struct Case {
    const char* text;
    bool retried;
    bool keyKept;
    const char* console;  // the console line that tells what happens
  };
  const Case cases[] = {
      {"500", true, true, "server error (500); trying again in 1 s"},
      {"503", true, true, "server error (503); trying again in 1 s"},
      {"429", true, true, "asks to wait (429); trying again in 1 s"},
      {"521", true, true, "cannot be reached; trying again in 1 s"},
      {"Unable to parse json config object - <html> * Line 1, Column 1", true, true,
       "answer cannot be read; trying again in 1 s"},
      {"401", false, false, "Login refused by the controller (401): the login key is removed"},
      {"403", false, false, "Login refused by the controller (403): the login key is removed"},
      {"404", false, false, "Login refused by the controller (404): the login key is removed"},
      {"400", false, true, "the login key is kept and tried again at the next start"},
  };
  Json::Value overrides;
  overrides["Core"]["RetryJitter"] = 0;  // the retry comes after exactly 1 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SessionFakes fakes("", {}, overrides);
    std::atomic<int> calls{0};
    fakes.script(ModuleType::Server, core::server_action::kLogin, [&](const Json::Value&) {
      FakeAnswer answer;
      answer.status = ++calls > 1;  // the controller is back for the second attempt
      answer.data = core::CBT::textValue(answer.status ? "" : c.text);
      return answer;
    });
    fakes.startCore();
    const Seen first = fakes.ask(core::core_action::kLogin, loginKey());
    EXPECT_FALSE(first.status);
    EXPECT_TRUE(eventually([&] { return logs.contains(c.console); }));
    if (c.retried) {
      ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 2,
                                        milliseconds(15000)));
      EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
      EXPECT_EQ(
          fakes.requests(ModuleType::Server, core::server_action::kLogin).at(1).params["loginKey"],
          kKey);
      EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty())
          << "no logout";
    } else {
      EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedOut"; }));
      EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kLogin).size(), 1u);
    }
    core::os::LinuxSecureStorage storage(fakes.storageFile());
    EXPECT_EQ(c.keyKept, storage.hasValue("loginKey"));
  }
}

// A restart whose stored-key login meets a server error is not logged out for good: the key
// stays, and the retry logs in once the controller answers.
TEST_F(CoreLoginTest, StoredKeyLoginAtStartSurvivesServerErrors) {
  std::string storage;
  {
    SessionFakes fakes;
    storage = fakes.storageFile();
    fakes.startCore();
    ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  }
  Json::Value overrides;
  overrides["Core"]["RetryJitter"] = 0;
  overrides["Core"]["LoginRetryDelay"] = 50;  // retries after 50 and 100 ms
  SessionFakes fakes(storage, {}, overrides);
  std::atomic<int> calls{0};
  fakes.script(ModuleType::Server, core::server_action::kLogin, [&](const Json::Value&) {
    FakeAnswer answer;
    answer.status = ++calls > 2;
    answer.data = core::CBT::textValue(answer.status ? "" : "503");
    return answer;
  });
  fakes.startCore();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 3,
                                    milliseconds(20000)));
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
  for (const auto& login : fakes.requests(ModuleType::Server, core::server_action::kLogin)) {
    EXPECT_EQ(login.params["loginKey"], kKey);
  }
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty())
      << "no logout";
}

TEST_F(CoreLoginTest, LogoutDuringKeyLoginRetryCancelsTheRetry) {
  // Without the logout the retry would come exactly 500 ms after the failure (time enough for
  // the logout to come first), a second before the check.
  Json::Value overrides;
  overrides["Core"]["RetryJitter"] = 0;
  overrides["Core"]["LoginRetryDelay"] = 500;
  SessionFakes fakes("", {}, overrides);
  fakes.scriptText(ModuleType::Server, core::server_action::kLogin, false, "521");
  fakes.startCore();
  fakes.ask(core::core_action::kLogin, loginKey());
  EXPECT_EQ(text(fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue)).data),
            "200");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kLogin).size(), 1u);
}

Json::Value statusOf(SessionFakes& fakes) {
  return fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
}

// A key login whose controller has not answered yet (no network: the attempt may take minutes)
// is ended by a logout: logged out at once, the key forgotten, the controller's late answer
// (even a success) dropped, and nothing logs in at the next start.
TEST_F(CoreLoginTest, LogoutCancelsAKeyLoginTheControllerHasNotAnswered) {
  std::string storageFile;
  {
    SessionFakes fakes;
    storageFile = fakes.storageFile();
    fakes.hold(ModuleType::Server, core::server_action::kLogin);
    fakes.startCore();
    const auto login = fakes.send(core::core_action::kLogin, loginKey());
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 1));
    Json::Value status = statusOf(fakes);
    EXPECT_EQ(status["loginState"], "LoginProgress");
    EXPECT_EQ(status["keyLogin"]["attempt"], "running") << status;
    // The summary the service's one-line status for systemd is made from says the same.
    EXPECT_TRUE(core::ServiceHealth::session().loggingIn);

    const Seen logout = fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue));
    EXPECT_TRUE(logout.status);
    EXPECT_EQ(text(logout.data), "200");
    status = statusOf(fakes);
    EXPECT_EQ(status["loginState"], "LoggedOut");
    EXPECT_FALSE(status.isMember("keyLogin")) << status;
    EXPECT_FALSE(core::ServiceHealth::session().loggingIn);
    EXPECT_FALSE(core::os::LinuxSecureStorage(storageFile).hasValue("loginKey"))
        << "the cancelled login's key is forgotten";
    EXPECT_TRUE(logs.contains("Pending login cancelled by a logout"));

    // The controller answers late, with a session: the cancelled login stays cancelled.
    ASSERT_EQ(1, fakes.release(ModuleType::Server, core::server_action::kLogin, true,
                               core::CBT::textValue("token")));
    const Seen answer = fakes.answerOf(login);
    EXPECT_FALSE(answer.status);
    EXPECT_EQ(text(answer.data), "login cancelled by a logout");
    EXPECT_EQ(stateOf(fakes), "LoggedOut");
    EXPECT_TRUE(
        fakes.requests(ModuleType::LinkManager, core::link_manager_action::kSendPosture).empty())
        << "no session built";
  }
  SessionFakes restarted(storageFile);
  restarted.startCore();
  EXPECT_TRUE(eventually([&] { return logs.contains("No stored login: waiting for one"); }));
  EXPECT_EQ(stateOf(restarted), "LoggedOut");
  EXPECT_TRUE(restarted.requests(ModuleType::Server, core::server_action::kLogin).empty())
      << "no login at start";
}

// Between two attempts the status says why the last failed and when the next comes; a logout
// then ends the login and forgets the key.
TEST_F(CoreLoginTest, LogoutCancelsAKeyLoginWaitingForItsRetry) {
  Json::Value overrides;
  overrides["Core"]["LoginRetryDelay"] = 30000;
  overrides["Core"]["RetryJitter"] = 0;
  SessionFakes fakes("", {}, overrides);
  fakes.scriptText(ModuleType::Server, core::server_action::kLogin, false, "521");
  fakes.startCore();
  EXPECT_EQ(text(fakes.ask(core::core_action::kLogin, loginKey()).data), "521");
  EXPECT_TRUE(logs.contains("cannot be reached; trying again in 30 s"));
  Json::Value status = statusOf(fakes);
  EXPECT_EQ(status["loginState"], "LoggedOut");
  EXPECT_EQ(status["keyLogin"]["attempt"], "waiting") << status;
  EXPECT_EQ(status["keyLogin"]["lastFailure"], "the controller cannot be reached") << status;
  EXPECT_TRUE(status["keyLogin"]["nextAttempt"].isString()) << status;

  EXPECT_EQ(text(fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue)).data),
            "200");
  status = statusOf(fakes);
  EXPECT_EQ(status["loginState"], "LoggedOut");
  EXPECT_FALSE(status.isMember("keyLogin")) << status;
  EXPECT_FALSE(core::os::LinuxSecureStorage(fakes.storageFile()).hasValue("loginKey"));
  // A second logout finds nothing pending: logged out already.
  EXPECT_EQ(text(fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue)).data),
            "200");
}

TEST_F(CoreLoginTest, RefusedKeyLoginRemovesTheKeyAndRunsTheLogout) {
  SessionFakes fakes;
  fakes.scriptText(ModuleType::Server, core::server_action::kLogin, false, "403");
  fakes.startCore();
  const Seen answer = fakes.ask(core::core_action::kLogin, loginKey());
  EXPECT_FALSE(answer.status);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedOut"; }));
  core::os::LinuxSecureStorage storage(fakes.storageFile());
  EXPECT_FALSE(storage.hasValue("loginKey"));
}

TEST_F(CoreLoginTest, LogoutWindsTheSessionDown) {
  SessionFakes fakes;
  fakes.startCore();
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  fakes.hold(ModuleType::Server, core::server_action::kLogout);
  const auto tag = fakes.send(core::core_action::kLogout, Json::Value(Json::objectValue));
  // The fake records a request before it holds it: wait until it is held.
  ASSERT_TRUE(eventually(
      [&] { return fakes.heldCount(ModuleType::Server, core::server_action::kLogout) == 1; }));
  // A second logout while the first runs is refused.
  EXPECT_EQ(text(fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue)).data),
            "400");
  fakes.release(ModuleType::Server, core::server_action::kLogout, false,
                core::CBT::textValue("521"));
  const Seen answer = fakes.answerOf(tag);
  EXPECT_TRUE(answer.status);  // a logout without network counts as done
  EXPECT_EQ(text(answer.data), "200");

  std::vector<std::string> order;
  for (const auto& entry : fakes.allRequests()) order.push_back(entry.first);
  auto after = [&](const std::string& a, const std::string& b) {
    auto pa = std::find(order.begin(), order.end(), a);
    auto pb = std::find(order.begin(), order.end(), b);
    return pa != order.end() && pb != order.end() && pa < pb;
  };
  EXPECT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kDisconnect, 1));
  EXPECT_TRUE(after("LinkManager:403", "Server:201"));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Dns, core::dns_action::kDisable, 1));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::UI, core::ui_action::kNotification, 1));
  const auto ui = fakes.requests(ModuleType::UI, core::ui_action::kNotification);
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(ui[0].params["SubType"], "LOGOUT");
  EXPECT_EQ(fakes.requests(ModuleType::Dns, core::dns_action::kDisable)[0].params, ui[0].params);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::ConnectionHistory,
                                    core::connection_history_action::kAppend, 2));
  EXPECT_EQ(fakes.requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend)
                .back()
                .params["event_type"],
            "Logout");
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::VersionUpdater, core::version_updater_action::kLogin, 2));
  EXPECT_EQ(fakes.requests(ModuleType::VersionUpdater, core::version_updater_action::kLogin)
                .back()
                .params["login"],
            false);
  const Json::Value status =
      fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  EXPECT_EQ(status["loginState"], "LoggedOut");
  EXPECT_FALSE(status.isMember("loginTime"));
  core::os::LinuxSecureStorage storage(fakes.storageFile());
  EXPECT_FALSE(storage.hasValue("pushData"));
}

Json::Value handOver(int expiresInSeconds) {
  Json::Value params;
  params["enable"] = true;
  params["email"] = "a@example.com";
  params["idToken"] = tokenExpiringIn(expiresInSeconds);
  params["refreshToken"] = "refresh-1";
  params["expiration"] = Json::Int64(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() +
                                     expiresInSeconds);
  params["clientId"] = "client-1";
  params["url"] = "idp.example.test/token";
  return params;
}

TEST_F(CoreLoginTest, StoredTokenSetIsRenewedLoggedInWithAndRenewedAgainBeforeExpiry) {
  std::string storage;
  {
    SessionFakes fakes;
    storage = fakes.storageFile();
    fakes.startCore();
    EXPECT_TRUE(fakes.ask(core::core_action::kLoginCredentials, handOver(10)).status);
  }
  SessionFakes fakes(storage);
  std::atomic<int> renewals{0};
  fakes.script(ModuleType::Server, core::server_action::kRenewToken, [&](const Json::Value&) {
    FakeAnswer answer;
    if (++renewals == 1) {
      Json::Value data;
      data["id_token"] = tokenExpiringIn(32);  // the next renewal falls due in about 2 s
      answer.data = core::CBT::textValue(core::CoreUtils::styledJson(data));
    } else {
      answer.status = false;
      answer.data = core::CBT::textValue("400");
    }
    return answer;
  });
  fakes.startCore();
  // Less than 30 s left: renewed at once, no login with the old token.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 1));
  const auto renewal =
      fakes.requests(ModuleType::Server, core::server_action::kRenewToken)[0].params;
  EXPECT_EQ(renewal["refreshToken"], "refresh-1");
  EXPECT_EQ(renewal["clientId"], "client-1");
  EXPECT_EQ(renewal["url"], "idp.example.test/token");
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 1));
  const auto login = fakes.requests(ModuleType::Server, core::server_action::kLogin)[0].params;
  EXPECT_EQ(login["refresh"], true);
  EXPECT_EQ(login["email"], "a@example.com");
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
  // The second renewal is refused: the device logs out.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 2,
                                    milliseconds(30000)));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedOut"; }));
  EXPECT_EQ(logs.count("refresh-1"), 0u);
}

TEST_F(CoreLoginTest, SeveralTokenRefusalsStartOneRenewal) {
  SessionFakes fakes;
  fakes.hold(ModuleType::Server, core::server_action::kRenewToken);
  fakes.startCore();
  ASSERT_TRUE(fakes.ask(core::core_action::kLoginCredentials, handOver(3600)).status);
  Json::Value user;
  user["email"] = "a@example.com";
  user["idp"] = "token";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, user).status);
  for (int i = 0; i < 3; ++i)
    fakes.ask(core::core_action::kLoginTokenExpired, Json::Value(Json::objectValue));
  EXPECT_EQ(stateOf(fakes), "TokenExpired");
  EXPECT_TRUE(eventually(
      [&] { return fakes.heldCount(ModuleType::Server, core::server_action::kRenewToken) == 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fakes.heldCount(ModuleType::Server, core::server_action::kRenewToken), 1);
  EXPECT_TRUE(fakes.requests(ModuleType::UI, core::ui_action::kNotification).empty());
}

TEST_F(CoreLoginTest, RefusedTokenThatCannotBeShownEndsTheSession) {
  SessionFakes fakes;
  fakes.script(ModuleType::UI, core::ui_action::kNotification, false,
               core::CBT::textValue("no pending connections"));
  fakes.startCore();
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  fakes.ask(core::core_action::kLoginTokenExpired, Json::Value(Json::objectValue));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  EXPECT_EQ(fakes.requests(ModuleType::UI, core::ui_action::kNotification)[0].params["SubType"],
            "EXPIRED");
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedOut"; }));
}

TEST_F(CoreLoginTest, LoginErrorsLeadToTheirFollowUps) {
  SessionFakes fakes;
  fakes.startCore();
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  Json::Value error;
  error["error"] = "headless-401";
  fakes.ask(core::core_action::kLoginError, error);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 2));
  const auto renewed = fakes.requests(ModuleType::Server, core::server_action::kLogin)[1].params;
  EXPECT_EQ(renewed["refresh"], true);
  EXPECT_EQ(renewed["fromStorage"], true);
  EXPECT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedIn"; }));
  EXPECT_EQ(fakes.requests(ModuleType::LinkManager, core::link_manager_action::kSendPosture).size(),
            1u);  // no second build-up
  error["error"] = "logout";
  fakes.ask(core::core_action::kLoginError, error);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  EXPECT_EQ(logs.count(kKey), 0u);
}

// A session that ends without a logout request (the controller refuses the renewed key)
// takes its login time with it: the next login shows its own.
TEST_F(CoreLoginTest, ANewLoginAfterASessionEndedByTheControllerHasItsOwnLoginTime) {
  SessionFakes fakes;
  fakes.startCore();
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  const std::string firstTime =
      fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue))
          .data["loginTime"]
          .asString();
  ASSERT_FALSE(firstTime.empty());
  fakes.scriptText(ModuleType::Server, core::server_action::kLogin, false, "401");
  Json::Value error;
  error["error"] = "headless-401";
  fakes.ask(core::core_action::kLoginError, error);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  ASSERT_TRUE(eventually([&] { return stateOf(fakes) == "LoggedOut"; }));
  // Login times are whole seconds: the new login starts in a later one.
  std::this_thread::sleep_for(milliseconds(1100));
  const std::int64_t secondLoginStart =
      core::TimeUtils::parseTime(core::TimeUtils::getCurrentTime());
  fakes.script(ModuleType::Server, core::server_action::kLogin, true, Json::Value());
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, loginKey()).status);
  const Json::Value status =
      fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  EXPECT_EQ(status["loginState"], "LoggedIn");
  EXPECT_NE(status["loginTime"].asString(), firstTime);
  EXPECT_GE(core::TimeUtils::parseTime(status["loginTime"].asString()), secondLoginStart);
}

}  // namespace
}  // namespace orvane::test
