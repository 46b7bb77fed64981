// The Server module's session with the test controller: login, token, parking, logout,
// identity reset, metadata and token renewal.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/core_utils.h"
#include "support/controller/server_harness.h"

namespace {

using testsupport::ServerHarness;

// The file is read anew on each call and the outcome is dropped, so a missing file shows up as
// failed checks on the fields.
Json::Value serverJson() {
  Json::Value value;
  core::CoreUtils::jsonFromDisk("server.json", value);
  return value;
}

// The token is checked before the action is looked up: even the unknown 299 is answered 401 here,
// while a logged-in module calls it unsupported. kAck needs no token.
TEST(ServerSession, LoggedOutRefusesTokenActionsWithoutTraffic) {
  ServerHarness h;
  const auto topology = h.ask(core::server_action::kGetTopology);
  ASSERT_TRUE(topology.arrived);
  EXPECT_FALSE(topology.status);
  EXPECT_EQ(topology.text(), "401");
  const auto unknown = h.ask(299);
  EXPECT_EQ(unknown.text(), "401");
  EXPECT_TRUE(h.ask(core::server_action::kAck).status);
  EXPECT_EQ(h.controller().requests().size(), 0u) << "no request may reach the controller";
}

TEST(ServerSession, KeyLoginStoresIdentityAndTakesTokenFromHeader) {
  ServerHarness h;
  const auto login = h.loginWithKey();
  ASSERT_TRUE(login.status) << login.data;
  const std::string token = login.text();
  // The text is the complete header value, with Bearer in front, and is later sent unchanged as
  // authorization. The part after tok- is up to the controller.
  EXPECT_EQ(token.rfind("Bearer tok-", 0), 0u) << token;

  const Json::Value devices = h.controller().state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = devices.getMemberNames()[0];
  const Json::Value stored = serverJson();
  EXPECT_EQ(stored["deviceUuid"].asString(), device);
  EXPECT_EQ(stored["orgId"].asString(), "org-1");
  EXPECT_EQ(stored["userId"].asString(), "user-1");
  // The login key is hashed twice; the key itself or a single hash in the file fails here.
  EXPECT_EQ(stored["loginId"].asString(),
            core::CoreUtils::sha256(core::CoreUtils::sha256("key-alice")));

  auto posts = h.controller().requestsTo("/login-accounts/");
  ASSERT_EQ(posts.size(), 1u);
  // A device without an identity registers by init. Just the start of the path is fixed, and the
  // key travels in the authorization header.
  EXPECT_EQ(posts[0]["path"].asString().rfind("/login-accounts/v1.2/auths/devices/init/bykey/", 0),
            0u);
  EXPECT_EQ(posts[0]["headers"]["authorization"].asString(), "key-alice");
  EXPECT_EQ(posts[0]["headers"]["content-type"].asString(), "text/plain");
  EXPECT_EQ(posts[0]["headers"]["user-agent"].asString(), "orvane-client [LINUX] (1.2.3)");

  const auto topology = h.ask(core::server_action::kGetTopology);
  ASSERT_TRUE(topology.status) << topology.data;
  EXPECT_EQ(topology.data["deviceUuid"].asString(), device);
  EXPECT_EQ(h.controller().requestsTo("/device-topology/").back()["headers"]["authorization"],
            token);

  // A second login of the same identity takes the known-device path and sends the old token.
  ASSERT_TRUE(h.loginWithKey().status);
  // posts is a copy from before the second login, so it has to be fetched again.
  posts = h.controller().requestsTo("/login-accounts/");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["path"].asString(), "/login-accounts/v1.2/orgs/org-1/users/user-1/devices/" +
                                             device + "/auths/devices/login/bykey");
  EXPECT_EQ(posts[1]["body"].asString(), token);
  // The device kept its uuid, so no reset may be reported to Core.
  EXPECT_TRUE(h.coreRequests(core::server_action::kDeviceIdentityReset).empty());
}

// A request refused for its token is not answered but kept, and sent again after the next login.
// The requester sees just a longer wait, with the tag of the first send still valid.
TEST(ServerSession, RefusedTokenParksRequestsUntilNextLogin) {
  ServerHarness h;
  ASSERT_TRUE(h.loginAsUser().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-topology/.*";
  refuse["status"] = 401;
  // One refusal for each of the two requests. With more, the copies sent again after the login
  // would be refused as well.
  refuse["times"] = 2;
  h.controller().script(refuse);

  // send does not wait; ask would sit out its timeout, since a parked request brings no answer.
  const auto first = h.send(core::server_action::kGetTopology);
  const auto second = h.send(core::server_action::kGetTopology);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kLoginTokenExpired).size() == 1; }));
  EXPECT_FALSE(h.collect(first, std::chrono::milliseconds(300)).arrived) << "must be parked";
  // Counted again after the 300 ms above, in which a notice for the second refusal had time to
  // come in.
  EXPECT_EQ(h.coreRequests(core::core_action::kLoginTokenExpired).size(), 1u)
      << "Core is told once";
  EXPECT_TRUE(h.coreRequests(core::core_action::kLoginError).empty());

  ASSERT_TRUE(h.loginAsUser().status);
  const auto a = h.collect(first);
  const auto b = h.collect(second);
  EXPECT_TRUE(a.status) << a.data;
  EXPECT_TRUE(b.status) << b.data;
  // Two refused and two sent again after the login.
  EXPECT_EQ(h.controller().requestsTo("/device-topology/").size(), 4u);
}

TEST(ServerSession, LogoutAnswersParkedRequests401) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-dns/.*";
  refuse["status"] = 401;
  h.controller().script(refuse);
  std::vector<std::uint64_t> tags;
  for (int i = 0; i < 3; ++i) tags.push_back(h.send(core::server_action::kGetDnsConfiguration));
  // Wait until the three requests have been to the controller; a logout before that could find
  // some still unsent and would test another case.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.controller().requestsTo("/device-dns/").size() == 3; }));

  const auto logout = h.ask(core::server_action::kLogout);
  EXPECT_TRUE(logout.status);
  EXPECT_EQ(logout.text(), "200");
  for (auto tag : tags) {
    const auto answer = h.collect(tag);
    ASSERT_TRUE(answer.arrived);
    EXPECT_EQ(answer.text(), "401");
  }
  EXPECT_EQ(h.ask(core::server_action::kGetDnsConfiguration).text(), "401")
      << "no token after logout";
}

// With room for two, the third refusal pushes out the first request, which is answered 401 and not
// silently lost.
TEST(ServerSession, ParkedListIsCappedDroppingTheOldest) {
  Json::Value settings;
  settings["MaxStoredPendingCBT"] = 2;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-dns/.*";
  refuse["status"] = 401;
  h.controller().script(refuse);
  const auto oldest = h.send(core::server_action::kGetDnsConfiguration);
  // The requests are sent one at a time because the workers could otherwise finish them in another
  // order, and then the oldest one would not be known.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.controller().requestsTo("/device-dns/").size() == 1; }));
  const auto middle = h.send(core::server_action::kGetDnsConfiguration);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.controller().requestsTo("/device-dns/").size() == 2; }));
  const auto newest = h.send(core::server_action::kGetDnsConfiguration);
  const auto dropped = h.collect(oldest);
  ASSERT_TRUE(dropped.arrived);
  EXPECT_EQ(dropped.text(), "401");
  EXPECT_FALSE(h.collect(middle, std::chrono::milliseconds(200)).arrived);
  EXPECT_FALSE(h.collect(newest, std::chrono::milliseconds(200)).arrived);
}

TEST(ServerSession, RefusedLoginForgetsTokenAndDevice) {
  ServerHarness h;
  ASSERT_TRUE(h.loginAsUser().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/login-accounts/.*";
  refuse["status"] = 403;
  refuse["times"] = 1;
  h.controller().script(refuse);
  const auto login = h.loginAsUser();
  EXPECT_FALSE(login.status);
  EXPECT_EQ(login.text(), "403");
  EXPECT_EQ(h.ask(core::server_action::kGetDnsConfiguration).text(), "401")
      << "no token after a refused login";
  EXPECT_EQ(h.controller().requestsTo("/login-accounts/").size(), 2u) << "no second attempt";

  // The next login registers the device again (its id was forgotten), with the idp credential.
  ASSERT_TRUE(h.loginAsUser().status);
  const auto posts = h.controller().requestsTo("/login-accounts/");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[2]["path"].asString().find("/auths/devices/init/idp/"), std::string::npos);
  EXPECT_EQ(posts[2]["headers"]["authorization"].asString(), "idp.auth0=idtoken-alice");
}

TEST(ServerSession, UnknownActionWhileLoggedInIsUnsupported) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  const auto answer = h.ask(299);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(answer.text().rfind("Unsupported CBT action: ", 0), 0u) << answer.text();
}

// Unlike topology, metadata is not parked on a 401: the requester gets the code at once, and Core
// is still told that the token expired.
TEST(ServerSession, MetadataRefusedIsAnswered401WithoutParking) {
  ServerHarness h;
  ASSERT_TRUE(h.loginAsUser().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-metadata/.*";
  refuse["status"] = 401;
  h.controller().script(refuse);
  EXPECT_EQ(h.ask(core::server_action::kGetMetadata).text(), "401");
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kLoginTokenExpired).size() == 1; }));
}

// The client keeps its uuid while the controller forgets it, so one login call makes two posts:
// login with the old uuid, which is refused, then init for a new one. With the init of the first
// login that is three.
TEST(ServerSession, InvalidUuidLogsInAgainOnceAndResetsIdentity) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value forget;
  forget["devices"] = Json::objectValue;
  h.controller().setState(forget);

  const auto login = h.loginWithKey();
  EXPECT_TRUE(login.status) << login.data;
  const auto posts = h.controller().requestsTo("/login-accounts/");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1]["path"].asString().find("/auths/devices/login/bykey"), std::string::npos);
  EXPECT_NE(posts[2]["path"].asString().find("/auths/devices/init/bykey/"), std::string::npos);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::server_action::kDeviceIdentityReset).size() == 1; }));
  EXPECT_EQ(h.coreRequests(core::server_action::kDeviceIdentityReset).size(), 1u);
}

// 410 has two effects: the requester gets the code, without parking, and Core gets a login error
// with the text logout.
TEST(ServerSession, Answer410AsksCoreToLogOut) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value gone;
  gone["pathRegex"] = "/device-proxies/.*";
  gone["status"] = 410;
  h.controller().script(gone);
  const auto answer = h.ask(core::server_action::kGetProxyConfiguration);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(answer.text(), "410");
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kLoginError).size() == 1; }));
  EXPECT_EQ(h.coreRequests(core::core_action::kLoginError)[0].params["error"].asString(), "logout");
}

// With an X-Error header the 401 counts as a login error and not as an expired token, and it is
// not limited to one notice: three refusals make three reports, each with the header's text.
TEST(ServerSession, XErrorOn401IsReportedEveryTime) {
  ServerHarness h;
  ASSERT_TRUE(h.loginAsUser().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-hostnames/.*";
  refuse["status"] = 401;
  refuse["headers"]["X-Error"] = "deviceblocked";
  h.controller().script(refuse);
  for (int i = 0; i < 3; ++i) h.send(core::server_action::kGetHostnameConfiguration);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kLoginError).size() == 3; }));
  for (const auto& seen : h.coreRequests(core::core_action::kLoginError)) {
    EXPECT_EQ(seen.params["error"].asString(), "deviceblocked");
  }
  EXPECT_TRUE(h.coreRequests(core::core_action::kLoginTokenExpired).empty());
}

// The same refusal after a login by key takes another course: the header's text is replaced by
// headless-401, and two refusals make one report.
TEST(ServerSession, HeadlessRefusalIsReportedOnce) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value refuse;
  refuse["pathRegex"] = "/device-hostnames/.*";
  refuse["status"] = 401;
  refuse["headers"]["X-Error"] = "deviceblocked";
  h.controller().script(refuse);
  for (int i = 0; i < 2; ++i) h.send(core::server_action::kGetHostnameConfiguration);
  // Both refusals must have happened before the reports are counted, or a single report would
  // prove nothing.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.controller().requestsTo("/device-hostnames/").size() == 2; }));
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.coreRequests(core::core_action::kLoginError).size() == 1; }));
  // eventually returns as soon as it sees one report, so this pause gives a second one time to
  // turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(h.coreRequests(core::core_action::kLoginError).size(), 1u);
  EXPECT_EQ(h.coreRequests(core::core_action::kLoginError)[0].params["error"].asString(),
            "headless-401");
}

// The module picks the URL by its login state: the short path with no ids before the login, the
// device's own path with the token after it.
TEST(ServerSession, MetadataWithAndWithoutToken) {
  ServerHarness h;
  const auto anonymous = h.ask(core::server_action::kGetMetadata);
  EXPECT_TRUE(anonymous.status) << anonymous.data;
  auto requests = h.controller().requestsTo("/device-metadata/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].asString(), "/device-metadata/v1.2/metadata");
  EXPECT_EQ(requests[0]["query"].asString(), "os=LINUX&clientVersion=1.2.3");

  const std::string token = h.loginWithKey().text();
  EXPECT_TRUE(h.ask(core::server_action::kGetMetadata).status);
  requests = h.controller().requestsTo("/device-metadata/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["path"].asString().find("/orgs/org-1/users/user-1/devices/"),
            std::string::npos);
  EXPECT_EQ(requests[1]["headers"]["authorization"].asString(), token);
}

TEST(ServerSession, TokenRenewalGoesToTheIdentityProviderWithoutSessionToken) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value params;
  params["url"] = "127.0.0.1:" + std::to_string(h.controller().port()) + "/idp";
  // The blank and the & are there for the encoding: they must arrive as %20 and %26, as a bare &
  // would end the field and start another.
  params["clientId"] = "client id&x";
  params["refreshToken"] = "refresh-alice";
  const auto renewed = h.ask(core::server_action::kRenewToken, params);
  ASSERT_TRUE(renewed.status) << renewed.data;
  EXPECT_TRUE(renewed.data.isMember("id_token"));
  const auto posts = h.controller().requestsTo("/idp/oauth/token");
  ASSERT_EQ(posts.size(), 1u);
  // The identity provider is another party than the controller, so the session token must not
  // reach it.
  EXPECT_FALSE(posts[0]["headers"].isMember("authorization"));
  EXPECT_EQ(posts[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0]["body"].asString(),
            "grant_type=refresh_token&client_id=client%20id%26x&refresh_token=refresh-alice");

  // A refusal by the identity provider is a plain failure: not parked, Core not told.
  Json::Value refuse;
  refuse["path"] = "/idp/oauth/token";
  refuse["status"] = 401;
  h.controller().script(refuse);
  // That an answer arrives shows that the request was not parked, although its status is the 401
  // that parks others.
  const auto refused = h.ask(core::server_action::kRenewToken, params);
  ASSERT_TRUE(refused.arrived);
  EXPECT_EQ(refused.text(), "401");
  EXPECT_TRUE(h.coreRequests(core::core_action::kLoginTokenExpired).empty());
}

}  // namespace
