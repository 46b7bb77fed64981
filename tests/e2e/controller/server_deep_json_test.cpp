// Controller answers nested deeper than the JSON reader takes: the request fails as one with an
// unreadable answer, and the Server module goes on answering.
#include <gtest/gtest.h>

#include <string>

#include "runtime/actions/server_actions.h"
#include "support/controller/server_harness.h"

namespace {

using testsupport::ServerHarness;

TEST(ServerDeepJson, DeepAnswerFailsItsRequestAndTheModuleGoesOn) {
  ServerHarness h;
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // The login answer first: refused, then a login that works.
  Json::Value rule(Json::objectValue);
  rule["method"] = "POST";
  rule["pathRegex"] = ".*/login.*";
  rule["times"] = 1;
  rule["body"] = deep;
  h.controller().script(rule);
  const ServerHarness::Answer refused = h.loginWithKey();
  ASSERT_TRUE(refused.arrived);
  EXPECT_FALSE(refused.status);
  const ServerHarness::Answer login = h.loginWithKey();
  ASSERT_TRUE(login.status) << login.data;

  // Answers that the module reads itself (topology, FQDN, discovery).
  for (const char* path : {".*/topology", ".*/deviceinfo", ".*/ips/ipv4/.*"}) {
    Json::Value answer(Json::objectValue);
    answer["method"] = "GET";
    answer["pathRegex"] = path;
    answer["times"] = 1;
    answer["body"] = deep;
    h.controller().script(answer);
  }
  Json::Value discovery(Json::objectValue);
  discovery["VIP4"] = "10.1.0.5";
  discovery["Protocol"] = 2;
  for (int action : {203, 206, 208}) {
    const ServerHarness::Answer answer =
        h.ask(action, action == core::server_action::kPeerDiscovery ? discovery : Json::Value());
    ASSERT_TRUE(answer.arrived) << action;
    EXPECT_FALSE(answer.status) << action;
    EXPECT_NE(std::string::npos, answer.text().find("Unable to parse json"))
        << action << ": " << answer.data;
  }
  // The module still answers: the same requests without the rules.
  EXPECT_TRUE(h.ask(core::server_action::kGetTopology).status);
}

}  // namespace
