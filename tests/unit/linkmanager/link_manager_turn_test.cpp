// LinkManager's TURN relay tests on a real kernel with a scripted engine: the run after the
// tunnel comes up, the engine requests, the ranking stored in "server.json" and used by new
// links, the report to the controller and the connection history, failures, cancellation, the
// identity change and the NAT-type test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linkmanager/host_resolver.h"
#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/cfx_subscription.h"
#include "runtime/shared_preferences.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/linkmanager/link_pair.h"

namespace orvane::test {
namespace {

using core::LinkManager;
using core::ModuleType;
using testsupport::ScriptedEngine;
using Reply = ScriptedEngine::Reply;
using namespace std::chrono_literals;

// How the scripted engine answers the test of one relay.
struct RelayScript {
  std::uint64_t netTime = 2000;
  std::uint64_t latency = 40;
  std::uint32_t errors = 0;
  std::uint64_t time = 2100;
  std::string failure;  // non-empty: the test fails with this "Error"
  bool never = false;   // the engine keeps the test running
};

RelayScript measured(std::uint64_t netTime, std::uint64_t latency, std::uint32_t errors = 0,
                     std::uint64_t time = 2100) {
  RelayScript s;
  s.netTime = netTime;
  s.latency = latency;
  s.errors = errors;
  s.time = time;
  return s;
}

// The controller's relays and the engine's results, shared with the fakes' threads.
struct World {
  std::mutex mutex;
  std::vector<std::string> relayIds;
  std::map<std::string, RelayScript> scripts;  // by relay host
  bool failRoutes = false;

  // A relay id "at-" + address names a relay at that address.
  static std::string hostOf(const std::string& id) {
    return id.rfind("at-", 0) == 0 ? id.substr(3) : id + ".relay.test";
  }

  Json::Value routes() {
    std::lock_guard<std::mutex> lock(mutex);
    Json::Value list(Json::arrayValue);
    for (const std::string& id : relayIds) {
      Json::Value server(Json::objectValue);
      server["host"] = hostOf(id) + ":3478";
      server["cred"]["user"] = "u-" + id;
      server["cred"]["token"] = "p-" + id;
      server["transport"] = "tcp";
      server["isSecure"] = true;
      Json::Value relay(Json::objectValue);
      relay["turnServerId"] = id;
      relay["turnServers"].append(server);
      list.append(relay);
    }
    return list;
  }

  Reply testReply(const ScriptedEngine::Received& r) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string address = r.request["turn"]["Address"].asString();
    const RelayScript s = scripts[address.substr(0, address.find(':'))];
    if (s.never) return Reply::never();
    Json::Value m(Json::objectValue);
    if (!s.failure.empty()) {
      m["Error"] = s.failure;
      return Reply::later(false, m, 5ms);
    }
    m["throughput"]["Time"] = Json::UInt64(s.time);
    m["throughput"]["NetTime"] = Json::UInt64(s.netTime);
    m["throughput"]["Error"] = s.errors;
    for (const char* k :
         {"avgMs", "minMs", "maxMs", "p50Ms", "p90Ms", "p95Ms", "p99Ms", "p999Ms"}) {
      m["latency"][k] = Json::UInt64(s.latency);
    }
    m["latency"]["jitter"] = 0.5;
    m["latency"]["Error"] = s.errors;
    return Reply::later(true, m, 5ms);
  }
};

class TurnRelays : public ::testing::Test {
 protected:
  void start(const Json::Value& overrides = Json::Value()) {
    LinkManagerHarness::Options options;
    // Overrides stay in the process's configuration: every key a test changes starts from its
    // default here.
    Json::Value& lm = options.overrides["LinkManager"];
    lm["TurnSpeedServerAmount"] = 4;
    lm["TurnSpeedTestTimerInterval"] = 3600;
    lm["TimerInterval"] = 0;
    lm["NatTestRelayServer"] = "relay.orvane.io";
    lm["TurnTestParams"]["LatencyBufferSize"] = 100;
    for (const std::string& key : overrides["LinkManager"].getMemberNames()) {
      if (key == "TurnTestParams") {
        for (const std::string& p : overrides["LinkManager"][key].getMemberNames()) {
          lm[key][p] = overrides["LinkManager"][key][p];
        }
      } else {
        lm[key] = overrides["LinkManager"][key];
      }
    }
    std::weak_ptr<World> weak = world_;
    options.serverRequest = [weak](RecordingModule& module, core::CBTPtr& cbt) {
      auto world = weak.lock();
      const int action = cbt->getRequest().getAction();
      const Json::Value& params = cbt->getRequest().getParams();
      if (world && action == core::server_action::kGetTurnRoutes) {
        if (world->failRoutes) {
          cbt->setResponse("503", false);
        } else {
          cbt->setResponse(world->routes(), true);
        }
      } else if (world && action == core::server_action::kPeerDiscovery) {
        // The controller gives the routes of the relay the discovery names.
        // The answer a device at A's address gets for B's.
        Json::Value answer = LinkPair::discoveryAnswer(LinkPair::kA, LinkPair::Discovery());
        const std::string id = params["turnServerId"].asString();
        answer["routes"]["turnServerId"] = id;
        if (!id.empty()) {
          Json::Value server(Json::objectValue);
          server["host"] = World::hostOf(id) + ":3478";
          server["cred"]["user"] = "u";
          server["cred"]["token"] = "t";
          server["transport"] = "tcp";
          server["isSecure"] = true;
          answer["routes"]["turnServers"].append(server);
        }
        cbt->setResponse(answer, true);
      } else {
        cbt->setResponse(params, true);
      }
      module.completeCBT(cbt);
    };
    h_ = std::make_unique<LinkManagerHarness>(options);
    std::weak_ptr<World> engineWorld = world_;
    h_->engine().scriptWith("TurnTest", [engineWorld](const ScriptedEngine::Received& r) {
      auto world = engineWorld.lock();
      return world ? world->testReply(r) : Reply::never();
    });
  }

  void tunnelUp() {
    const Seen answer = h_->ask(core::link_manager_action::kCreateTunnel,
                                LinkManagerHarness::topology("100.64.0.5"));
    ASSERT_TRUE(answer.status) << answer.data;
  }

  // The n-th report (Server 221) sent; null after the time-out.
  Json::Value report(std::size_t n) {
    if (!h_->waitForRequests(ModuleType::Server, core::server_action::kSendTurnRoutesRes, n)) {
      return Json::Value();
    }
    return h_->requests(ModuleType::Server, core::server_action::kSendTurnRoutesRes)[n - 1].params;
  }

  // Asks for a link to the peer; the engine's CreateLink that follows.
  ScriptedEngine::Received newLink() {
    Json::Value p(Json::objectValue);
    p["address"] = LinkPair::addressOf(LinkPair::kB);
    p["addressIpv6"] = "";
    p["port"] = "443";
    p["transport"] = "6";
    const std::size_t before = h_->engine().received("CreateLink").size();
    EXPECT_TRUE(h_->ask(core::link_manager_action::kCreateLink, p).status);
    return h_->engine().waitFor("CreateLink", before + 1);
  }

  core::SharedPreferences* preferences() {
    return core::SharedPreferences::getSharedPreferences(LinkManager::kPreferencesFile);
  }

  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::unique_ptr<LinkManagerHarness> h_;
};

TEST_F(TurnRelays, RunAfterTunnelUpRanksReportsStoresAndNewLinksUseTheBest) {
  world_->relayIds = {"r-slow", "r-fast"};
  world_->scripts["r-slow.relay.test"] = measured(4000, 60);
  world_->scripts["r-fast.relay.test"] = measured(2000, 40);
  Json::Value overrides;
  overrides["LinkManager"]["TurnSpeedServerAmount"] = 2;
  overrides["LinkManager"]["TurnTestParams"]["ThroughputLoopCount"] = 100;
  overrides["LinkManager"]["TurnTestParams"]["LatencyBufferSize"] = 64;
  start(overrides);
  const std::int64_t before = std::time(nullptr);
  tunnelUp();

  const Json::Value results = report(1);
  ASSERT_EQ(results.size(), 2u) << results;
  EXPECT_EQ(h_->requests(ModuleType::Server, core::server_action::kGetTurnRoutes)[0]
                .params["amount"]
                .asInt(),
            2);
  EXPECT_EQ(results[0]["relayId"], "r-slow");
  EXPECT_FALSE(results[0]["is_selected"].asBool());
  EXPECT_EQ(results[1]["relayId"], "r-fast");
  EXPECT_TRUE(results[1]["is_selected"].asBool());
  EXPECT_EQ(results[1]["throughput"]["netTimeMs"].asUInt64(), 2000u);
  EXPECT_EQ(results[1]["latency"]["size"].asUInt64(), 64u);
  EXPECT_NE(results[0]["eventUuid"], results[1]["eventUuid"]);

  // One test at a time, in the controller's order, with the relay's credentials and the
  // configured parameters.
  const auto tests = h_->engine().received("TurnTest");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].request["turn"]["Address"], "r-slow.relay.test:3478");
  EXPECT_EQ(tests[0].request["turn"]["User"], "u-r-slow");
  EXPECT_EQ(tests[0].request["turn"]["Password"], "p-r-slow");
  EXPECT_TRUE(tests[0].request["turn"]["Secure"].asBool());
  EXPECT_EQ(tests[0].request["TestId"].asString().rfind("r-slow", 0), 0u);
  EXPECT_EQ(tests[1].request["turn"]["Address"], "r-fast.relay.test:3478");
  const Json::Value& test = tests[1].request["Test"];
  EXPECT_EQ(test["ThroughputSize"].asInt(), 1000);
  EXPECT_EQ(test["ThroughputLoop"].asInt(), 100);
  EXPECT_EQ(test["ThroughputIgnore"].asInt(), 10);
  EXPECT_EQ(test["LatencySize"].asInt(), 64);
  EXPECT_EQ(test["LatencyLoop"].asInt(), 100);
  EXPECT_EQ(test["LatencyIgnore"].asInt(), 10);

  // The relay hosts are let through the DNS module.
  ASSERT_TRUE(h_->waitForRequests(ModuleType::Dns, core::dns_action::kRecordServerNames, 2));
  EXPECT_EQ(h_->requests(ModuleType::Dns, core::dns_action::kRecordServerNames)[0].params["url"],
            "r-slow.relay.test:3478");

  // The history has the same report.
  Json::Value history;
  ASSERT_TRUE(h_->fake(ModuleType::ConnectionHistory)
                  .waitUntil(
                      [&](const std::vector<Seen>& seen) {
                        for (const Seen& s : seen) {
                          if (!s.isResponse && s.params["event_type"] == "TurnTestResults") {
                            history = s.params;
                            return true;
                          }
                        }
                        return false;
                      },
                      20s));
  EXPECT_EQ(history["results"], results);

  EXPECT_EQ(preferences()->getString(LinkManager::kBestTurnServerId, ""), "r-fast");
  const std::int64_t stored = preferences()->getInt64(LinkManager::kBestTurnServerTime, 0);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, std::time(nullptr));

  // A new link asks the controller for the best relay's routes and uses its servers.
  const ScriptedEngine::Received link = newLink();
  const auto discoveries = h_->requests(ModuleType::Server, core::server_action::kPeerDiscovery);
  ASSERT_FALSE(discoveries.empty());
  EXPECT_EQ(discoveries.back().params["turnServerId"], "r-fast");
  ASSERT_EQ(link.request["TurnServers"].size(), 1u) << link.request;
  EXPECT_EQ(link.request["TurnServers"][0]["Address"], "r-fast.relay.test:3478");
}

// A better relay found later makes every link that uses another one again, beside it: the new
// link goes through its own discovery and set-up (it does not merge into the link it is to
// replace), and once it is up the old one is closed and its peer told.
TEST_F(TurnRelays, ABetterRelayRemakesTheLinksAndTheNewLinkClosesItsPredecessorOnceUp) {
  world_->relayIds = {"r-slow"};
  world_->scripts["r-slow.relay.test"] = measured(4000, 60);
  world_->scripts["r-fast.relay.test"] = measured(2000, 40);
  Json::Value overrides;
  overrides["LinkManager"]["TurnSpeedTestTimerInterval"] = 1;
  start(overrides);
  tunnelUp();
  ASSERT_FALSE(report(1).isNull());
  Json::Value created(Json::objectValue);
  created["CAS"] = "cas-a";
  created["FPR"] = "fpr-a";
  created["CasDone"] = true;
  h_->engine().script("CreateLink", Reply::now(true, created));
  const ScriptedEngine::Received first = newLink();
  const std::string oldId = first.request["LinkId"].asString();
  const std::string tunnelId = first.request["TunnelId"].asString();
  auto up = [&](const std::string& linkId) {
    Json::Value n(Json::objectValue);
    n["Command"] = "LinkStateChange";
    n["TunnelId"] = tunnelId;
    n["LinkId"] = linkId;
    n["Data"] = "LINK_STATE_UP";
    n["P2P"] = true;
    n["TCP"] = false;
    n["RelayServer"] = "";
    h_->engine().notify(n);
  };
  ASSERT_TRUE(h_->waitForRequests(ModuleType::Server, core::server_action::kSendPush, 1));
  up(oldId);

  // The next run finds a faster relay.
  {
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->relayIds = {"r-slow", "r-fast"};
  }
  ASSERT_TRUE(eventually(
      [&] {
        h_->ask(core::link_manager_action::kTick, Json::Value());
        return h_->requests(ModuleType::Server, core::server_action::kSendTurnRoutesRes).size() >=
               2;
      },
      20s));
  std::string newId;
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             h_->requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (newId.empty() && s.params["createReason"].asString() == "reconnectAllLinks") {
            newId = s.params["LinkId"].asString();
            EXPECT_EQ(s.params["turnServerId"].asString(), "r-fast");
          }
        }
        return !newId.empty();
      },
      20s));
  ASSERT_NE(newId, oldId);
  const ScriptedEngine::Received second = h_->engine().waitFor("CreateLink", 2);
  ASSERT_EQ(second.request["LinkId"].asString(), newId) << "the new link was merged away";
  EXPECT_TRUE(h_->engine().received("RemoveLink").empty()) << "the old link went first";
  up(newId);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : h_->engine().received("RemoveLink")) {
          if (r.request["LinkId"].asString() == oldId) return true;
        }
        return false;
      },
      20s));
  // The link's event may follow the engine's RemoveLink by a moment.
  EXPECT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             h_->requests(ModuleType::Core, core::link_manager_action::kLinkEvent)) {
          if (s.params["LinkId"].asString() == oldId &&
              s.params["SubType"].asString() == "DISCONNECTED" &&
              s.params["reason"].asString() == "BEST_ROUTE_CHANGE") {
            return true;
          }
        }
        return false;
      },
      20s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s : h_->requests(ModuleType::Server, core::server_action::kSendPush)) {
          if (s.params["LinkId"].asString() == oldId &&
              s.params["PushReason"].asString() == "best route has changed for this link") {
            return true;
          }
        }
        return false;
      },
      20s));
}

TEST_F(TurnRelays, RelaysThatFailOrMeasureBadlyAreReportedWithTheirReasons) {
  world_->relayIds = {"r-good", "r-fail", "r-errors", "r-late"};
  world_->scripts["r-good.relay.test"] = measured(2000, 40);
  world_->scripts["r-fail.relay.test"].failure = "allocation refused";
  world_->scripts["r-errors.relay.test"] = measured(2000, 40, 11);
  world_->scripts["r-late.relay.test"] = measured(2000, 40, 0, 90001);
  Json::Value overrides;
  // A second run after two seconds, driven by the timer.
  overrides["LinkManager"]["TurnSpeedTestTimerInterval"] = 1;
  overrides["LinkManager"]["TimerInterval"] = 20;
  start(overrides);
  tunnelUp();
  const Json::Value first = report(1);
  ASSERT_EQ(first.size(), 4u) << first;
  EXPECT_TRUE(first[0]["is_selected"].asBool());
  EXPECT_EQ(first[1]["reason"], "allocation refused");
  EXPECT_FALSE(first[1].isMember("throughput"));
  EXPECT_EQ(first[2]["reason"], "too many throughput errors.too many latency errors.");
  EXPECT_FALSE(first[2].isMember("latency"));
  EXPECT_EQ(first[3]["reason"], "invalid test time");
  EXPECT_EQ(preferences()->getString(LinkManager::kBestTurnServerId, ""), "r-good");

  // The good relay goes bad: nothing qualifies, the choice is forgotten, its time stays.
  {
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->scripts["r-good.relay.test"].errors = 50;
  }
  const Json::Value second = report(2);
  ASSERT_EQ(second.size(), 4u) << second;
  for (const Json::Value& r : second) EXPECT_FALSE(r["is_selected"].asBool()) << r;
  EXPECT_FALSE(preferences()->contains(LinkManager::kBestTurnServerId));
  EXPECT_TRUE(preferences()->contains(LinkManager::kBestTurnServerTime));
  EXPECT_TRUE(newLink().request["TurnServers"].empty());
}

// Relays the controller names at addresses no relay can have are not tested (the test would
// connect there); the others are, and one of them is chosen.
TEST_F(TurnRelays, RelaysAtUnusableAddressesAreNotTested) {
  world_->relayIds = {"at-127.0.0.1", "r-good", "at-224.0.0.1", "at-100.64.0.5"};
  world_->scripts["r-good.relay.test"] = measured(2000, 40);
  start();
  LogCapture logs;
  tunnelUp();
  const Json::Value results = report(1);
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["relayId"], "r-good");
  const auto tests = h_->engine().received("TurnTest");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_NE(tests[0].request.toStyledString().find("r-good.relay.test"), std::string::npos);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "no relay can have"), 1u);
}

TEST_F(TurnRelays, StoredChoiceIsUsedWhileRecentAndATestRunsOtherwise) {
  struct Case {
    const char* name;
    std::int64_t ageSeconds;
    int amount;
    bool restored;
    bool runs;
  };
  const Case cases[] = {
      {"30 minutes old", 1800, 4, true, false},
      {"2 hours old", 7200, 4, false, true},
      {"stamped 2 hours ahead", -7200, 4, false, true},
      {"tests off", 7200, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = std::make_shared<World>();
    world_->relayIds = {"r-new"};
    Json::Value overrides;
    overrides["LinkManager"]["TurnSpeedServerAmount"] = c.amount;
    start(overrides);
    auto editor = preferences()->edit();
    editor->putString(LinkManager::kBestTurnServerId, "r-kept");
    editor->putInt64(LinkManager::kBestTurnServerTime, std::time(nullptr) - c.ageSeconds);
    ASSERT_TRUE(editor->commit());
    tunnelUp();
    // The relay list would have been asked for before the link's discovery.
    const ScriptedEngine::Received link = newLink();
    const auto discoveries = h_->requests(ModuleType::Server, core::server_action::kPeerDiscovery);
    ASSERT_FALSE(discoveries.empty());
    const bool ran = !h_->requests(ModuleType::Server, core::server_action::kGetTurnRoutes).empty();
    EXPECT_EQ(ran, c.runs);
    if (c.restored) {
      EXPECT_EQ(discoveries[0].params["turnServerId"], "r-kept");
      EXPECT_EQ(link.request["TurnServers"][0]["Address"], "r-kept.relay.test:3478");
    } else if (!c.runs) {
      EXPECT_EQ(discoveries[0].params["turnServerId"], "");
    }
    if (c.runs) {
      ASSERT_FALSE(report(1).isNull());
    }
    h_.reset();
  }
}

TEST_F(TurnRelays, CloseCancelsTheTestUnderWayAndItsCancelAnswerIsNoError) {
  world_->relayIds = {"r-hang", "r-next"};
  world_->scripts["r-hang.relay.test"].never = true;
  start();
  tunnelUp();
  const ScriptedEngine::Received test = h_->engine().waitFor("TurnTest");
  ASSERT_FALSE(test.command.empty());
  EXPECT_TRUE(h_->ask(core::link_manager_action::kCloseTunnel, Json::Value()).status);
  const ScriptedEngine::Received cancel = h_->engine().waitFor("CancelTurnTest");
  ASSERT_FALSE(cancel.command.empty());
  EXPECT_EQ(cancel.request["TestId"], test.request["TestId"]);
  // CancelTurnTest went before the tunnel's removal.
  const auto all = h_->engine().received();
  std::size_t cancelAt = 0;
  std::size_t removeAt = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].command == "CancelTurnTest") cancelAt = i;
    if (all[i].command == "RemoveTunnel") removeAt = i;
  }
  EXPECT_LT(cancelAt, removeAt);

  Json::Value cancelled(Json::objectValue);
  cancelled["Error"] = "cancel";
  h_->engine().answer(test.transactionId, false, cancelled);
  // Handled once a later request is answered: the worker takes them in order.
  ASSERT_TRUE(
      eventually([&] { return h_->kernel().handle(ModuleType::Tap)->pendingCount() == 0; }, 20s));
  EXPECT_TRUE(h_->ask(core::link_manager_action::kStatus, Json::Value()).status);
  EXPECT_TRUE(h_->requests(ModuleType::Core, core::core_action::kErrorEvent).empty());
  EXPECT_EQ(h_->engine().received("TurnTest").size(), 1u);  // the run ended with the close
  EXPECT_TRUE(h_->requests(ModuleType::Server, core::server_action::kSendTurnRoutesRes).empty());
}

TEST_F(TurnRelays, IdentityChangeForgetsTheChoice) {
  world_->relayIds = {"r-fast"};
  start();
  tunnelUp();
  ASSERT_FALSE(report(1).isNull());
  ASSERT_TRUE(preferences()->contains(LinkManager::kBestTurnServerId));
  auto publication = h_->kernel().kernel().findSubscription(
      ModuleType::Server, core::server_action::kDeviceIdentityReset);
  ASSERT_TRUE(publication);
  publication->publish(Json::Value(Json::objectValue));
  ASSERT_TRUE(h_->fake(ModuleType::Server)
                  .waitUntil(
                      [](const std::vector<Seen>& seen) {
                        for (const Seen& s : seen) {
                          if (s.isResponse && s.action == core::server_action::kDeviceIdentityReset)
                            return s.status;
                        }
                        return false;
                      },
                      20s));
  EXPECT_FALSE(preferences()->contains(LinkManager::kBestTurnServerId));
  EXPECT_FALSE(preferences()->contains(LinkManager::kBestTurnServerTime));
  EXPECT_TRUE(newLink().request["TurnServers"].empty());
}

TEST_F(TurnRelays, FailedRelayListEndsTheRunUntilTheNextSpacing) {
  world_->failRoutes = true;
  start();
  tunnelUp();
  ASSERT_TRUE(h_->waitForRequests(ModuleType::Server, core::server_action::kGetTurnRoutes, 1));
  // A tick right after does not ask again: the spacing counts from the request.
  EXPECT_TRUE(h_->ask(core::link_manager_action::kTick, Json::Value()).status);
  // Whatever the tick sent has been answered, so the Server fake has seen it.
  EXPECT_TRUE(eventually(
      [&] { return h_->kernel().handle(ModuleType::LinkManager)->ownedCount() == 0; }, 20s));
  EXPECT_EQ(h_->requests(ModuleType::Server, core::server_action::kGetTurnRoutes).size(), 1u);
  EXPECT_TRUE(h_->engine().received("TurnTest").empty());
}

TEST_F(TurnRelays, NatTestGoesThroughTheConfiguredRelayWithTheFirstTunnel) {
  Json::Value overrides;
  overrides["LinkManager"]["NatTestRelayServer"] = "10.1.2.3:3478";
  overrides["LinkManager"]["TurnSpeedServerAmount"] = 0;
  start(overrides);
  Json::Value nat(Json::objectValue);
  nat["results"] = "open";
  h_->engine().script("NatTest", Reply::later(true, nat, 5ms));

  // Without a tunnel the test still runs, on every interface.
  Seen answer = h_->ask(core::link_manager_action::kNatTest, Json::Value(), ModuleType::UI);
  EXPECT_TRUE(answer.status);
  ScriptedEngine::Received sent = h_->engine().waitFor("NatTest", 1);
  EXPECT_EQ(sent.request["RelayServer"], "10.1.2.3:3478");
  EXPECT_FALSE(sent.request.isMember("TunnelId") && !sent.request["TunnelId"].isNull());

  tunnelUp();
  answer = h_->ask(core::link_manager_action::kNatTest, Json::Value(), ModuleType::UI);
  EXPECT_TRUE(answer.status);
  sent = h_->engine().waitFor("NatTest", 2);
  const std::string tunnelId = h_->engine().waitFor("CreateTunnel").request["TunnelId"].asString();
  EXPECT_EQ(sent.request["TunnelId"], tunnelId);
  EXPECT_EQ(sent.request["RelayServer"], "10.1.2.3:3478");
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// The relay resolver: look-ups run on its own thread, never on the caller's; a name without an
// address calls nothing; a full queue refuses; stopping while a look-up hangs waits for that
// one only and drops what still waits.
TEST(HostResolver, LooksUpOffTheCallersThreadAndStopsWithoutTheWaitingNames) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> asked;
  std::vector<std::string> done;
  std::thread::id lookupThread;
  core::HostResolver resolver(
      [&](const std::string& host) {
        std::unique_lock<std::mutex> lock(mutex);
        lookupThread = std::this_thread::get_id();
        asked.push_back(host);
        changed.notify_all();
        if (host == "hangs.test") changed.wait(lock, [&] { return release; });
        return host == "none.test" ? std::string() : std::string("192.0.2.9");
      },
      2);
  auto record = [&](const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(address);
    changed.notify_all();
  };
  ASSERT_TRUE(resolver.resolve("none.test", record));
  ASSERT_TRUE(resolver.resolve("relay.test", record));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return done.size() == 1; }));
    EXPECT_EQ(done[0], "192.0.2.9");
    EXPECT_EQ(asked, (std::vector<std::string>{"none.test", "relay.test"}));
    EXPECT_NE(lookupThread, std::this_thread::get_id());
  }
  // One look-up hangs; two more wait (the bound), a third is refused.
  ASSERT_TRUE(resolver.resolve("hangs.test", record));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return asked.size() == 3; }));
  }
  EXPECT_TRUE(resolver.resolve("late-1.test", record));
  EXPECT_TRUE(resolver.resolve("late-2.test", record));
  EXPECT_FALSE(resolver.resolve("late-3.test", record));
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  });
  resolver.stop();
  releaser.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked.size(), 3u);  // the waiting names were dropped, not looked up
  EXPECT_EQ(done.size(), 2u);   // the hanging one still reported its address
  EXPECT_FALSE(resolver.resolve("after-stop.test", record));
}

}  // namespace
}  // namespace orvane::test
