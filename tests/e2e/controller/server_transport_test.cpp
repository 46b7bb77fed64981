// The Server module's transport against the test controller: retries and back-off, network
// notifications, the offline event store and the DNS-over-HTTPS fallback.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/service_health.h"
#include "support/controller/server_harness.h"
#include "support/runtime/test_modules.h"

namespace {

using testsupport::ServerHarness;

Json::Value link(const std::string& id) {
  Json::Value value;
  value["linkId"] = id;
  value["remoteUuid"] = "dev-b";
  value["established"] = true;
  value["p2p"] = false;
  value["turnServer"] = "turn-1";
  value["createTime"] = Json::UInt64(1700000000000);
  value["disconnectedTime"] = Json::UInt64(1700000001000);
  value["reason"] = "peer left";
  value["eventUuid"] = "ev-" + id;
  return value;
}

Json::Value rule(const std::string& pathRegex, int status) {
  Json::Value value;
  value["pathRegex"] = pathRegex;
  value["status"] = status;
  return value;
}

TEST(ServerTransport, RetriedStatusIsSentRetryCountTimesWithWaitsGrowingUpToTheCap) {
  Json::Value settings;
  settings["RetryCount"] = 8;  // RetrySleepInterval 50 ms, RetryMaxSleep 150 ms
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  h.controller().script(rule("/device-topology/.*", 504));
  const auto answer = h.ask(core::server_action::kGetTopology);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(answer.text(), "504");
  const auto sent = h.controller().requestsTo("/device-topology/");
  ASSERT_EQ(sent.size(), 8u);
  std::vector<double> waits;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    waits.push_back(sent[i]["time"].asDouble() - sent[i - 1]["time"].asDouble());
  }
  EXPECT_GE(waits[0], 0.095) << "first wait is 2 x interval";
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 0.145) << "wait " << i << " is 2^" << i + 1 << " x interval, capped";
  }
  // Without the cap the waits would double up to 6.4 s; with it each is 150 ms, and the bound
  // leaves room for a loaded machine.
  const double longest = *std::max_element(waits.begin(), waits.end());
  EXPECT_LT(longest, 2.5) << "a wait above the 150 ms cap";
  EXPECT_TRUE(h.ui().seenWithAction(core::ui_action::kNotification).empty())
      << "an HTTP status is no network error";
}

TEST(ServerTransport, StatusOutsideTheRetryListIsNotRetried) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  h.controller().script(rule("/device-dns/.*", 503));
  EXPECT_EQ(h.ask(core::server_action::kGetDnsConfiguration).text(), "503");
  EXPECT_EQ(h.controller().requestsTo("/device-dns/").size(), 1u);
}

TEST(ServerTransport, ARefusalRepeatedByTheControllerIsWarnedOncePerWindowInWords) {
  // A program sweeping addresses makes a discovery request for each: the controller's refusals
  // must not each become a warning. A call the controller does not offer (404) is no
  // administrator's to mend: said at info.
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  constexpr int kRequests = 40;
  Json::Value refusals = rule("/device-dns/.*", 503);
  refusals["times"] = kRequests;
  h.controller().script(refusals);
  h.controller().script(rule("/device-dns/.*", 404));
  orvane::test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(h.ask(core::server_action::kGetDnsConfiguration).text(), "503");
  }
  ASSERT_EQ(h.ask(core::server_action::kGetDnsConfiguration).text(), "404");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // One warning per 10 s window; a slow machine may open more windows.
  const std::size_t windows = 1 + static_cast<std::size_t>(seconds) / 10;
  const std::size_t warned = logs.countAtOrAbove(
      spdlog::level::warn,
      "The controller's getDnsConfiguration request failed: it answered HTTP 503 (a server error "
      "at the controller)");
  EXPECT_GE(warned, 1u) << "the first refusal is warned";
  EXPECT_LE(warned, windows) << "over " << seconds << " s";
  const std::string notOffered =
      "The controller's getDnsConfiguration request failed: it answered HTTP 404 (this "
      "controller does not offer it)";
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, notOffered), 1u);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, notOffered), 0u);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, " fail "), 0u)
      << "the request's tag and answer are no administrator's reading";
  EXPECT_GE(logs.countAtOrAbove(spdlog::level::debug, " fail "),
            static_cast<std::size_t>(kRequests))
      << "every failure still has its line for a developer";
}

TEST(ServerTransport, TransportErrorIsRetriedAndReportedAsNetworkError) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value drop = rule("/device-dns/.*", 0);
  drop["action"] = "close";
  h.controller().script(drop);
  const auto answer = h.ask(core::server_action::kGetDnsConfiguration);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(answer.text(), "521");
  // Three attempts; the first went over the connection the login left open, and libcurl sends
  // a request once more on a new connection when a kept one closes without an answer.
  EXPECT_EQ(h.controller().requestsTo("/device-dns/").size(), 4u);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.ui().seenWithAction(core::ui_action::kNotification).size() == 1; }));
  const auto notification = h.ui().seenWithAction(core::ui_action::kNotification)[0].params;
  EXPECT_EQ(notification["Type"].asString(), "NETWORK");
  EXPECT_EQ(notification["SubType"].asString(), "NETWORK_ERROR");
}

TEST(ServerTransport, UntrustedCertificateIsReportedAsSslError) {
  Json::Value settings;
  settings["ExtraCaFile"] = "";
  ServerHarness h(settings);
  const auto answer = h.loginWithKey();
  EXPECT_EQ(answer.text(), "521");
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return h.ui().seenWithAction(core::ui_action::kNotification).size() == 1; }));
  EXPECT_EQ(h.ui().seenWithAction(core::ui_action::kNotification)[0].params["SubType"].asString(),
            "SSL_ERROR");
  // The status names the controller as the part that is down, with the TLS reason.
  const core::ServiceHealth::State controller =
      core::ServiceHealth::get(core::ServiceHealth::Part::Controller);
  EXPECT_FALSE(controller.up);
  EXPECT_NE(controller.reason.find("not reached: TLS failed (SSL certificate problem"),
            std::string::npos)
      << controller.reason;
}

// A controller that does not answer is known to the status from the first failed try, while the
// request's retries still run, and is told in the log once per request, in words, at warning;
// the request's numbers are for a developer (debug).
TEST(ServerTransport, ControllerNotReachedIsKnownAtTheFirstTryAndToldOnceInWords) {
  using core::ServiceHealth;
  ServiceHealth::clear();
  Json::Value settings;
  settings["RetryCount"] = 4;
  settings["RetrySleepInterval"] = 1000;  // waits of 2 s, then 3 s (the cap)
  settings["RetryMaxSleep"] = 3000;
  ServerHarness h(settings);
  Json::Value drop;
  drop["pathRegex"] = "/device-metadata/.*";
  drop["action"] = "close";
  h.controller().script(drop);
  orvane::test::LogCapture logs;
  const std::uint64_t tag = h.send(core::server_action::kGetMetadata);
  ASSERT_TRUE(orvane::test::eventually(
      [] {
        const ServiceHealth::State state = ServiceHealth::get(ServiceHealth::Part::Controller);
        return state.known && !state.trying && !state.up;
      },
      std::chrono::seconds(20)));
  // Known while the request still retries: fewer than its four tries were made.
  EXPECT_LT(h.controller().requestsTo("/device-metadata/").size(), 4u);
  const ServiceHealth::State down = ServiceHealth::get(ServiceHealth::Part::Controller);
  EXPECT_EQ(down.reason.rfind("not reached: ", 0), 0u) << down.reason;
  const auto answer = h.collect(tag, std::chrono::seconds(40));
  ASSERT_TRUE(answer.arrived);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, "not reached (getMetadata): "), 1u);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, "getMetadata HTTP error"), 0u);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, " fail "), 0u);
  for (const auto& line : logs.lines()) {
    if (line.find("not reached (getMetadata)") == std::string::npos) continue;
    EXPECT_NE(line.find("Controller https://"), std::string::npos) << line;
  }
  // The same failure again before the controller answered (a retry of the same outage): said
  // at information level only.
  const std::uint64_t again = h.send(core::server_action::kGetMetadata);
  ASSERT_TRUE(h.collect(again, std::chrono::seconds(40)).arrived);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::warn, "not reached (getMetadata): "), 1u);
  EXPECT_EQ(logs.count("not reached (getMetadata): "), 2u);
}

TEST(ServerTransport, TryingIsReportedOnlyBeforeAnyOutcome) {
  using core::ServiceHealth;
  ServiceHealth::clear();
  ServiceHealth::reportTrying(ServiceHealth::Part::Controller);
  ServiceHealth::State state = ServiceHealth::get(ServiceHealth::Part::Controller);
  EXPECT_TRUE(state.known && state.trying && !state.up);
  const std::int64_t since = state.sinceMs;
  ServiceHealth::reportDown(ServiceHealth::Part::Controller, "not reached: no answer");
  state = ServiceHealth::get(ServiceHealth::Part::Controller);
  EXPECT_FALSE(state.trying);
  EXPECT_EQ(state.sinceMs, since) << "down since the first try began";
  ServiceHealth::reportTrying(ServiceHealth::Part::Controller);
  EXPECT_FALSE(ServiceHealth::get(ServiceHealth::Part::Controller).trying)
      << "a known outcome is kept";
  ServiceHealth::clear();
}

TEST(ServerTransport, LinkEndWhileOfflineIsStoredAndReplayed) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value drop;
  drop["pathRegex"] = ".*/events/link(connection|disconnected)";
  drop["action"] = "close";
  h.controller().script(drop);

  EXPECT_EQ(h.ask(core::server_action::kSendLinkDisconnected, link("l1")).text(), "521");
  EXPECT_EQ(h.ask(core::server_action::kSendLinkConnection, link("l2")).text(),
            "521");  // a link start is not kept
  h.controller().unscript();
  Json::Value stored;
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("noNetworkEvents.json", stored));
  ASSERT_EQ(stored.size(), 1u) << stored;
  EXPECT_EQ(stored[0]["action"].asInt(), core::server_action::kSendLinkDisconnected);
  EXPECT_EQ(core::CoreUtils::styledJson(stored[0]["params"]),
            core::CoreUtils::styledJson(link("l1")));

  ASSERT_TRUE(h.ask(core::server_action::kGetDnsConfiguration).status);
  ASSERT_TRUE(orvane::test::eventually([&] {
    const Json::Value events = h.controller().state()["events"];
    for (const auto& event : events) {
      if (event["type"] == "linkdisconnected" && event["body"]["linkUuid"] == "l1") return true;
    }
    return false;
  })) << "the stored event is sent again after the next success: "
      << h.controller().state()["events"];
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("noNetworkEvents.json", stored));
  EXPECT_TRUE(stored.isArray() && stored.empty()) << stored;
}

// A link end that meets a server error is kept and sent again like one that met no answer,
// and the status learns that the controller answers with errors until it answers again.
TEST(ServerTransport, LinkEndMeetingAServerErrorIsStoredAndReplayed) {
  using core::ServiceHealth;
  ServiceHealth::clear();
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  EXPECT_TRUE(ServiceHealth::get(ServiceHealth::Part::Controller).up);
  h.controller().script(rule(".*/events/linkdisconnected", 503));
  EXPECT_EQ(h.ask(core::server_action::kSendLinkDisconnected, link("l1")).text(), "503");
  Json::Value stored;
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("noNetworkEvents.json", stored));
  ASSERT_EQ(stored.size(), 1u) << stored;
  EXPECT_EQ(stored[0]["action"].asInt(), core::server_action::kSendLinkDisconnected);
  const ServiceHealth::State down = ServiceHealth::get(ServiceHealth::Part::Controller);
  EXPECT_FALSE(down.up);
  EXPECT_EQ(down.reason, "the controller answers with server errors (503)");

  h.controller().unscript();
  ASSERT_TRUE(h.ask(core::server_action::kGetDnsConfiguration).status);
  EXPECT_TRUE(ServiceHealth::get(ServiceHealth::Part::Controller).up);
  ASSERT_TRUE(orvane::test::eventually([&] {
    const Json::Value events = h.controller().state()["events"];
    for (const auto& event : events) {
      if (event["type"] == "linkdisconnected" && event["body"]["linkUuid"] == "l1") return true;
    }
    return false;
  })) << h.controller().state()["events"];
}

TEST(ServerTransport, OfflineStoreIsCappedDroppingTheOldest) {
  orvane::test::LogCapture logs;
  Json::Value settings;
  settings["MaxOfflineEvents"] = 2;
  settings["RetryCount"] = 1;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value drop;
  drop["pathRegex"] = ".*/events/linkdata";
  drop["action"] = "close";
  h.controller().script(drop);
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
    Json::Value params;
    params["links"].append(link(id));
    EXPECT_EQ(h.ask(core::server_action::kSendLinkData, params).text(), "521");
  }
  Json::Value stored;
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("noNetworkEvents.json", stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["params"]["links"][0]["linkId"].asString(), "e");
  EXPECT_EQ(stored[1]["params"]["links"][0]["linkId"].asString(), "f");
  // Four events dropped, one line.
  EXPECT_EQ(logs.count("offline event store full"), 1u);
}

TEST(ServerTransport, UnresolvableControllerNameFallsBackToDnsOverHttps) {
  ServerHarness h(Json::Value(), {"DNS:controller.test"});
  Json::Value overrides;
  overrides["ServerConnection"]["ServerAddress"] =
      "https://controller.test:" + std::to_string(h.controller().port());
  core::Configuration::getInstance().setOverrides(overrides);

  const auto login = h.loginWithKey();
  ASSERT_TRUE(login.status) << login.data;
  EXPECT_FALSE(h.controller().requestsTo("/dns-query").empty());
  EXPECT_EQ(h.controller().requestsTo("/login-accounts/").size(), 1u);
  EXPECT_TRUE(h.ui().seenWithAction(core::ui_action::kNotification).empty());
}

}  // namespace
