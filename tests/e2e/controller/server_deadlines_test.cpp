// Every controller request ends by a deadline whatever the settings say, and the requests that
// keep the device logged in go out while link requests (peer discoveries) wait for answers that
// do not come.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/actions/server_actions.h"
#include "support/controller/server_harness.h"
#include "support/eventually.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::ServerHarness;

Json::Value discovery(int n) {
  Json::Value params;
  params["VIP4"] = "100.64.0." + std::to_string(10 + n);
  params["Protocol"] = 1;
  return params;
}

// Discoveries whose answers are held far longer than any test waits.
Json::Value heldDiscoveries() {
  Json::Value rule;
  rule["pathRegex"] = "/device-access/.*";
  rule["action"] = "pass";
  rule["delayMs"] = 120000;
  return rule;
}

TEST(ServerDeadlines, LivenessEventsAndTheDeviceListGoOutWhileDiscoveriesAreHeld) {
  Json::Value settings;
  settings["NumWorkerThreads"] = 2;
  settings["RetryCount"] = 1;
  settings["RequestTimeout"] = 100000;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  h.controller().script(heldDiscoveries());
  // More discoveries than the module has workers, as a program sweeping addresses makes.
  for (int n = 0; n < 4; ++n) h.send(core::server_action::kPeerDiscovery, discovery(n));
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.controller().requestsTo("/device-access/").size() >= 2; }, seconds(20)))
      << "the discoveries did not reach the controller";

  // Each is answered at once by the controller; a worker taken by a held discovery would keep
  // it waiting for two minutes.
  const auto started = steady_clock::now();
  const auto alive = h.ask(core::server_action::kSendIamAlive, Json::Value(Json::objectValue),
                           std::chrono::milliseconds(15000));
  EXPECT_TRUE(alive.arrived) << "the liveness request waited behind held discoveries";
  EXPECT_TRUE(alive.status) << alive.data.toStyledString();
  const auto devices = h.ask(core::server_action::kRequestAvailableDevices,
                             Json::Value(Json::objectValue), std::chrono::milliseconds(15000));
  EXPECT_TRUE(devices.arrived) << "the device list waited behind held discoveries";
  EXPECT_TRUE(devices.status) << devices.data.toStyledString();
  Json::Value link;
  link["linkId"] = "l1";
  link["remoteUuid"] = "dev-b";
  const auto event =
      h.ask(core::server_action::kSendLinkConnection, link, std::chrono::milliseconds(15000));
  EXPECT_TRUE(event.arrived) << "the link event waited behind held discoveries";
  EXPECT_LT(steady_clock::now() - started, seconds(40));
  EXPECT_FALSE(h.controller().requestsTo("/device-liveness/").empty());
}

struct DeadlineCase {
  const char* name;
  Json::Value requestTimeout;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

class ServerDeadlineSetting : public ::testing::TestWithParam<DeadlineCase> {};

// A setting that would mean no limit (0, negative) or is no number gives the default deadline
// of 30 s: a discovery whose answer trickles in at a byte a second (which would take over two
// minutes) ends there, as a failure.
TEST_P(ServerDeadlineSetting, ATricklingAnswerEndsAtTheDefaultDeadline) {
  Json::Value settings;
  settings["RetryCount"] = 1;
  settings["RequestTimeout"] = GetParam().requestTimeout;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value rule;
  rule["pathRegex"] = "/device-access/.*";
  rule["json"]["peers"] = std::string(150, 'x');
  rule["dripMs"] = 1000;
  h.controller().script(rule);
  const auto started = steady_clock::now();
  const auto answer = h.ask(core::server_action::kPeerDiscovery, discovery(0), seconds(60));
  const auto took = steady_clock::now() - started;
  ASSERT_TRUE(answer.arrived) << "the discovery had no deadline";
  EXPECT_FALSE(answer.status) << answer.data.toStyledString();
  EXPECT_EQ(answer.text(), "521") << "the part that came is no answer";
  EXPECT_GE(took, seconds(25)) << "the deadline is the default, not a shorter one";
  EXPECT_LT(took, seconds(50));
}

INSTANTIATE_TEST_SUITE_P(WhateverTheSettingSays, ServerDeadlineSetting,
                         ::testing::Values(DeadlineCase{"zero", 0}, DeadlineCase{"negative", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
