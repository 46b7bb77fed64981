// The Core module's running session against fakes of its neighbours: link events, statistics
// reports, queries, sleep and wake, error events and the crash report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/configuration_restart.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/enums.h"
#include "runtime/json_utils.h"
#include "runtime/service_health.h"
#include "session/core_module.h"
#include "support/session/session_fakes.h"
#include "support/session/session_setup.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::milliseconds;

// A text that does not parse fails the test through a non-fatal check: the error is printed, the
// value is returned as it stands, and the test goes on with it.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(core::CoreUtils::parseJson(text, value, error)) << error;
  return value;
}

// A link event of a link that reached its peer through the TURN server.
Json::Value turnLinkEvent(const std::string& subType, const std::string& linkId) {
  // The address set here as "turn" is what the tests expect back as "turnServer" in the connection
  // report.
  Json::Value event = linkEvent(subType, linkId);
  event["turn"] = "turn.example.test";
  return event;
}

// The fixture builds the fakes but does not start Core, so a test can script or hold answers
// before the start. That matters because Core already asks the Server fake for metadata while
// starting. A test then calls either login(), which includes the start, or fakes.startCore()
// itself.
class CoreSessionTest : public ::testing::Test {
 protected:
  // Starts Core and logs in with a key. The ASSERT leaves just this helper when the login fails,
  // not the calling test, whose later checks then fail too.
  void login() {
    fakes.startCore();
    Json::Value params;
    params["loginKey"] = "key-1";
    ASSERT_TRUE(fakes.ask(core::core_action::kLogin, params).status);
  }
  Seen publish(const Json::Value& event) { return publishLinkEvent(fakes, event); }
  // Returns once Core has answered the tick; the answer itself is dropped. The reports a tick sets
  // off go to the neighbours separately, so tests wait for them with waitForRequests().
  void tick() { fakes.ask(core::core_action::kTick, Json::Value(Json::objectValue)); }

  // Declared before the fakes on purpose: members are built in this order and destroyed in
  // reverse, so the directory exists before the fakes are constructed and outlives them.
  TempWorkDir dir;
  SessionFakes fakes;
};

TEST_F(CoreSessionTest, LinkEventsBecomeConnectionAndDisconnectionReports) {
  login();
  EXPECT_TRUE(publish(turnLinkEvent("ESTABLISHED", "L1")).status);
  // A repeated ESTABLISHED for a link that is already up is reported again, not swallowed, hence
  // the wait for two requests.
  publish(turnLinkEvent("ESTABLISHED", "L1"));
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkConnection, 2));
  const Json::Value up =
      fakes.requests(ModuleType::Server, core::server_action::kSendLinkConnection)[0].params;
  EXPECT_EQ(up["linkId"], "L1");
  EXPECT_EQ(up["established"], true);
  EXPECT_EQ(up["turnServer"], "turn.example.test");
  EXPECT_TRUE(up["ts"].isUInt64());
  EXPECT_FALSE(up["eventUuid"].asString().empty());
  EXPECT_FALSE(up.isMember("reason"));

  publish(turnLinkEvent("DISCONNECTED", "L1"));
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkDisconnected, 1));
  // The disconnect report has its own time member, disconnectedTime, in place of the ts of a
  // connection report.
  const Json::Value down =
      fakes.requests(ModuleType::Server, core::server_action::kSendLinkDisconnected)[0].params;
  EXPECT_EQ(down["reason"], "peer gone");
  EXPECT_GT(down["disconnectedTime"].asUInt64(), 0u);
  EXPECT_FALSE(down.isMember("ts"));

  // Unknown link going down: one failed-attempt report, the event answered once.
  const Seen answer = publish(turnLinkEvent("DISCONNECTED", "L9"));
  EXPECT_TRUE(answer.status);
  // L1 accounts for the first two connection reports, so the failed attempt of L9 is the third, at
  // index 2. It is a connection report with established set to false and not a disconnect report.
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkConnection, 3));
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kSendLinkConnection)[2]
                .params["established"],
            false);
  // Two events that must not lead to a report: a sub-type that is neither ESTABLISHED nor
  // DISCONNECTED, and an ESTABLISHED whose UpdateType is LINK.
  publish(turnLinkEvent("BlockedRule", "L9"));
  Json::Value other = turnLinkEvent("ESTABLISHED", "L5");
  other["UpdateType"] = "LINK";
  publish(other);
  // A missing report cannot be waited for, so the Server fake is flushed before counting; the
  // totals must still be the three and one reached above.
  ASSERT_TRUE(fakes.flush(ModuleType::Server));
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kSendLinkConnection).size(),
            3u);
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kSendLinkDisconnected).size(),
            1u);
  // Six events were published: L1 up twice, L1 down, L9 down, L9 BlockedRule and L5 with the other
  // UpdateType. Six responses mean that the ignored events are answered too and that none is
  // answered twice.
  std::size_t answers = 0;
  for (const auto& s : fakes.fake(ModuleType::LinkManager)->seen()) {
    if (s.isResponse && s.action == core::link_manager_action::kLinkEvent) ++answers;
  }
  EXPECT_EQ(answers, 6u);
}

// Builds a LinkStats answer with one tunnel whose only link is L1; a link established under
// another id therefore counts as vanished. The sent counter is spliced in as JSON, so "1500"
// arrives as a quoted string and 400 as a bare number, and Core has to read both forms. The
// received counter stays at "900" in every answer.
Json::Value statistics(const Json::Value& sent) {
  return parse(std::string(R"([{"TunnelId":"T","Links":[{"LinkId":"L1","Stats":{
      "bytesSent":)") +
               core::CoreUtils::styledJson(sent) + R"(,"bytesReceived":"900",
      "candidateType":"host","protocol":"udp",
      "speed":{"ts":5,"P2P":{"primary":true,"latency":{"ms":3},"throughput":{"mbps":80}},
               "RELAY":{"primary":false,"latencyAvg":20}},
      "secondary-RELAY":{"ip":"198.51.100.7"}}}]}])");
}

// L1 and L2 are both up, but the scripted statistics list L1 alone. One tick must therefore give a
// traffic report, a performance report and a disconnect report for L2.
TEST_F(CoreSessionTest, StatisticsTickReportsTrafficPerformanceAndVanishedLinks) {
  login();
  publish(turnLinkEvent("ESTABLISHED", "L1"));
  publish(turnLinkEvent("ESTABLISHED", "L2"));
  // Scripted before the tick, because the tick is what makes Core ask LinkManager for statistics.
  fakes.script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
               statistics("1500"));
  tick();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkPerfData, 1));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkData, 1));
  const Json::Value data =
      fakes.requests(ModuleType::Server, core::server_action::kSendLinkData)[0].params;
  // L2 has no entry in the statistics and so gets no traffic entry either; it shows up in the
  // disconnect report below.
  ASSERT_EQ(data["links"].size(), 1u);
  EXPECT_EQ(data["links"][0]["linkId"], "L1");
  // The counters came as strings and must leave as numbers. This is the first report for the link,
  // so it carries the full 1500 and 900.
  EXPECT_EQ(data["links"][0]["sendBytes"].asUInt64(), 1500u);
  EXPECT_EQ(data["links"][0]["recvBytes"].asUInt64(), 900u);
  const Json::Value perf =
      fakes.requests(ModuleType::Server, core::server_action::kSendLinkPerfData)[0].params;
  // The speed object holds a ts, a P2P and a RELAY member, yet one performance entry results: P2P,
  // the one marked primary. RELAY ends up inside its "secondary" member, with the ip of
  // "secondary-RELAY" as relayIp.
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0]["connectionType"], "P2P");
  EXPECT_EQ(perf[0]["latency"]["ms"], 3);
  EXPECT_EQ(perf[0]["secondary"]["RELAY"]["relayIp"], "198.51.100.7");
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkDisconnected, 1));
  const Json::Value gone =
      fakes.requests(ModuleType::Server, core::server_action::kSendLinkDisconnected)[0].params;
  // No link event announced that L2 went down; its absence from the statistics is enough, and the
  // reason text tells this case from a reported disconnect.
  EXPECT_EQ(gone["linkId"], "L2");
  EXPECT_EQ(gone["reason"], "no longer available");

  // The statistics query does not move the reporting point.
  const Json::Value amounts =
      fakes.ask(core::core_action::kStatistics, Json::Value(Json::objectValue)).data;
  // These are the totals of the session, read by a query that goes through the same statistics
  // answer as the tick.
  EXPECT_EQ(amounts["SentAmount"].asUInt64(), 1500u);
  EXPECT_EQ(amounts["ReceivedAmount"].asUInt64(), 900u);

  // The engine's counter went down (reset): the next report carries the new traffic only.
  fakes.script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
               statistics(400));
  // The sent counter now falls from 1500 to 400 while the received one stays at 900.
  tick();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendLinkData, 2));
  // A plain difference would be 400 - 1500 = -1100, which would wrap to a huge unsigned number.
  // After a fall the new counter value itself is taken as the traffic, so 400 is reported.
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kSendLinkData)[1]
                .params["links"][0]["sendBytes"]
                .asUInt64(),
            400u);
  // The session total keeps what was counted before the reset: 1500 + 400 = 1900.
  EXPECT_EQ(fakes.ask(core::core_action::kStatistics, Json::Value(Json::objectValue))
                .data["SentAmount"]
                .asUInt64(),
            1900u);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendIamAlive, 3));
}

// The start asks for metadata once and the first tick once more; the second tick, which follows
// directly, adds nothing, so the total stays at two.
TEST_F(CoreSessionTest, TickWhileLoggedOutAsksOnlyForMetadata) {
  fakes.startCore();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kGetMetadata, 1));
  tick();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kGetMetadata, 2));
  tick();
  // Both fakes are flushed before the checks for missing requests, so that something Core had
  // already sent is not overlooked.
  ASSERT_TRUE(fakes.flush(ModuleType::Server));
  ASSERT_TRUE(fakes.flush(ModuleType::LinkManager));
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kGetMetadata).size(), 2u);
  EXPECT_TRUE(
      fakes.requests(ModuleType::LinkManager, core::link_manager_action::kLinkStats).empty());
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kSendIamAlive).empty());
}

// Runs the queries first while logged out, where most are refused, and then after a login. The
// order matters further down as well: the relay location fetched by the direct query is what the
// link query later finds in the cache.
TEST_F(CoreSessionTest, QueriesAnswerWithTheirMembers) {
  fakes.startCore();
  Json::Value status = fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  EXPECT_EQ(status["status"], "disconnected");
  EXPECT_EQ(status["loginState"], "LoggedOut");
  EXPECT_FALSE(status.isMember("loginTime"));
  EXPECT_TRUE(status["launchTime"].isString());
  EXPECT_EQ(status["isAwake"], true);
  // Without a login the device query fails with the text "401" as its data; the text of a
  // text-only answer is found under DATA_TAG.
  const Seen devices = fakes.ask(core::core_action::kDevices, Json::Value(Json::objectValue));
  EXPECT_FALSE(devices.status);
  EXPECT_EQ(devices.data["DATA_TAG"], "401");
  for (int action :
       {core::core_action::kLinkInfo, core::core_action::kRules, core::core_action::kPosture})
    EXPECT_FALSE(fakes.ask(action, Json::Value()).status);

  Json::Value params;
  params["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, params).status);
  status = fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  EXPECT_EQ(status["status"], "connected");
  EXPECT_TRUE(status["loginTime"].isString());

  // The device list is not kept by Core in this case: the query is passed to the Server fake and
  // its scripted answer comes back.
  fakes.script(ModuleType::Server, core::server_action::kRequestAvailableDevices, true,
               parse(R"({"devices":[{"id":"d1"}]})"));
  EXPECT_EQ(fakes.ask(core::core_action::kDevices, Json::Value(Json::objectValue))
                .data["devices"][0]["id"],
            "d1");

  // Relay locations: private addresses never reach the controller; the cache answers repeats.
  Json::Value relay;
  relay["ip"] = "10.2.3.4";
  EXPECT_FALSE(fakes.ask(core::core_action::kRelayLocation, relay).status);
  relay["ip"] = "198.51.100.7";
  EXPECT_EQ(fakes.ask(core::core_action::kRelayLocation, relay).data["City"], "Berlin");
  EXPECT_EQ(fakes.ask(core::core_action::kRelayLocation, relay).data["City"], "Berlin");
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kRequestRelayLocation).size(),
            1u);

  fakes.script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
               statistics("10"));
  Json::Value location;
  location["location"] = "enable";
  const Json::Value links = fakes.ask(core::core_action::kLinkInfo, location).data;
  EXPECT_EQ(links[0]["Links"][0]["RelayLocation"]["Country"], "DE");
  // Still one request in total: the direct query and the link query share one cache.
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kRequestRelayLocation).size(),
            1u);

  fakes.script(ModuleType::LinkManager, core::link_manager_action::kListLinks, true,
               parse(R"({"Links":[{"id":"L1"}]})"));
  // The rules query is answered with what LinkManager returns for its list of links, passed
  // through unchanged in shape.
  EXPECT_EQ(fakes.ask(core::core_action::kRules, Json::Value()).data["Links"][0]["id"], "L1");

  // None of these values is scripted in this test; they rest on what the support code supplies by
  // default, so a change there has to be matched here.
  const Seen posture = fakes.ask(core::core_action::kPosture, Json::Value());
  EXPECT_TRUE(posture.status);
  EXPECT_EQ(posture.data["HasLock"], true);
  EXPECT_EQ(posture.data["LockTime"], 300);
  EXPECT_EQ(posture.data["ip"], "203.0.113.9");
  EXPECT_EQ(posture.data["Location"]["City"], "Berlin");
  EXPECT_TRUE(posture.data["time"].isString());
  EXPECT_TRUE(posture.data["OperatingSystem"].isString());
}

// The status says "connected" only while every part of the session works, and names the part
// that is down (controller, push, tunnel) with the reason a user reads.
TEST_F(CoreSessionTest, StatusNamesThePartThatIsDown) {
  using core::ServiceHealth;
  // Asks Core anew on each call. The variable s below is a copy and goes stale as soon as
  // something is reported, which is why it is refilled after each change.
  auto status = [&] {
    return fakes.ask(core::core_action::kStatus, Json::Value(Json::objectValue)).data;
  };
  fakes.startCore();
  // Before the first try has an outcome: being tried, since when, no reason.
  ServiceHealth::clear();
  // ServiceHealth is reached through static functions and shared by the process. The test can thus
  // report in place of the controller connection or the engine, and it has to clear what the start
  // has already reported.
  ServiceHealth::reportTrying(ServiceHealth::Part::Controller);
  Json::Value s = status();
  EXPECT_EQ(s["parts"]["controller"]["trying"], true) << s;
  EXPECT_EQ(s["parts"]["controller"]["up"], false) << s;
  EXPECT_FALSE(s["parts"]["controller"].isMember("reason")) << s;
  EXPECT_TRUE(s["parts"]["controller"]["since"].isString()) << s;
  // An outcome ends the trying state: the trying member must disappear, not turn false, and the
  // reason must be handed on word for word.
  ServiceHealth::reportDown(ServiceHealth::Part::Controller,
                            "the controller cannot be reached (certificate has expired)");
  s = status();
  EXPECT_FALSE(s["parts"]["controller"].isMember("trying")) << s;
  EXPECT_EQ(s["status"], "disconnected");
  EXPECT_EQ(s["parts"]["controller"]["up"], false) << s;
  EXPECT_EQ(s["parts"]["controller"]["reason"],
            "the controller cannot be reached (certificate has expired)");
  EXPECT_FALSE(s["parts"].isMember("push")) << "push and tunnel belong to a session";
  // Undoes the outage reported by hand. The status after the login can read "connected" only if no
  // part is left down.
  ServiceHealth::reportUp(ServiceHealth::Part::Controller);

  Json::Value params;
  params["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, params).status);
  s = status();
  EXPECT_EQ(s["status"], "connected") << s;
  EXPECT_EQ(s["parts"]["push"]["up"], true) << s;

  // The broker drops the connection: push is down until the reconnect succeeds.
  const auto connects = fakes.requests(ModuleType::Push, core::push_action::kConnect).size();
  // The failure is scripted before the loss is reported; otherwise the first reconnect could
  // already succeed and the degraded state would be gone before it is looked at.
  fakes.script(ModuleType::Push, core::push_action::kConnect, false,
               core::CBT::textValue("broker not reached"));
  fakes.ask(core::core_action::kPushConnectionLost, Json::Value(Json::objectValue));
  s = status();
  // Losing push does not end the session: the login state stays LoggedIn and the status is
  // "degraded", not "disconnected".
  EXPECT_EQ(s["status"], "degraded") << s;
  EXPECT_EQ(s["loginState"], "LoggedIn");
  EXPECT_EQ(s["parts"]["push"]["up"], false);
  EXPECT_NE(s["parts"]["push"]["reason"].asString().find("broker"), std::string::npos) << s;
  EXPECT_TRUE(s["parts"]["push"]["since"].isString());

  // The engine reports that the tunnel device is gone.
  ServiceHealth::reportDown(ServiceHealth::Part::Tunnel, "the tunnel device orvane0 is gone");
  s = status();
  EXPECT_EQ(s["parts"]["tunnel"]["reason"], "the tunnel device orvane0 is gone") << s;
  // The tunnel was put down by hand and nothing else here brings it up; left down, it would keep
  // the status from returning to "connected" at the end.
  ServiceHealth::reportUp(ServiceHealth::Part::Tunnel);

  // The broker is back: the next reconnect brings push up again.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect, connects + 1,
                                    milliseconds(30000)));
  // Switched to success only after one reconnect has met the failure, so recovery is tested from a
  // failed attempt. The next attempt comes by Core's own schedule, hence the long limit of 30
  // seconds.
  fakes.script(ModuleType::Push, core::push_action::kConnect, true, Json::Value());
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect, connects + 2,
                                    milliseconds(30000)));
  // The fake records a connect request before Core has dealt with its answer, so the status may
  // lag behind and is polled.
  EXPECT_TRUE(eventually([&] { return status()["status"] == "connected"; })) << status();

  // Logged out, push is no part of the status any more.
  ASSERT_TRUE(fakes.ask(core::core_action::kLogout, Json::Value(Json::objectValue)).status);
  s = status();
  EXPECT_EQ(s["status"], "disconnected");
  EXPECT_FALSE(s["parts"].isMember("push")) << s;
}

// Stops the sleep sequence halfway by holding the answer to CloseTunnel, asks for a wake in that
// state and then lets the sleep finish. Core has to complete the sleep first and then wake by
// itself, without a second request.
TEST_F(CoreSessionTest, SleepClosesTheSessionAndWakeBringsItBack) {
  login();
  publish(turnLinkEvent("ESTABLISHED", "L1"));
  fakes.script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
               statistics("10"));
  fakes.hold(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel);
  // Sent without waiting for the answer: the sleep is answered after the tunnel is closed, and
  // that answer is being held, so ask() would block here.
  const auto sleepTag = fakes.send(core::core_action::kSleep, Json::Value(Json::objectValue));
  ASSERT_TRUE(eventually([&] {
    return fakes.heldCount(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel) == 1;
  }));
  // By the time CloseTunnel is requested, the last statistics must have been fetched with
  // SendStats set, since the links are gone once the tunnel is closed.
  EXPECT_EQ(fakes.requests(ModuleType::LinkManager, core::link_manager_action::kLinkStats)
                .back()
                .params["SendStats"],
            true);
  // A wake during the sleep sequence is answered at once and carried out afterwards.
  const Seen early = fakes.ask(core::core_action::kWakeup, Json::Value(Json::objectValue));
  EXPECT_TRUE(early.status);
  // The early wake is remembered in this flag; the sleep sequence looks after it when it ends.
  EXPECT_EQ(fakes.ask(core::core_action::kStatus, Json::Value()).data["wakeUpRequired"], true);
  // Counted before the release, since the wake that follows it asks for the topology again and
  // could do so before a later count.
  const auto serverTopologies =
      fakes.requests(ModuleType::Server, core::server_action::kGetTopology).size();
  fakes.release(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel, true,
                Json::Value());
  EXPECT_TRUE(fakes.answerOf(sleepTag).status);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Dns, core::dns_action::kDisable, 1));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kGetTopology,
                                    serverTopologies + 1));
  // The login made the first push connection and the wake makes the second, which uses the stored
  // registration and not a new one from the controller.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect, 2));
  EXPECT_EQ(
      fakes.requests(ModuleType::Push, core::push_action::kConnect).back().params["fromStorage"],
      true);
  EXPECT_TRUE(eventually([&] {
    return fakes.ask(core::core_action::kStatus, Json::Value()).data["isAwake"] == true;
  }));
  // One load belongs to the login and the second to the wake, which shows that the tunnel side has
  // been set up again.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::LinkManager,
                                    core::link_manager_action::kLoadLruConnections, 2));
  EXPECT_EQ(fakes.ask(core::core_action::kStatus, Json::Value()).data["loginState"], "LoggedIn");
  // Looks through the whole history because other events may be recorded before, between or after
  // the two that are wanted.
  auto historyHas = [&](const std::string& type) {
    for (const auto& s :
         fakes.requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend)) {
      if (s.params["event_type"] == type) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return historyHas("Suspend") && historyHas("Resume"); }));
}

// A sleep arrives while the login is still waiting for its tunnel, and the wake follows before
// that old request has been answered. Both the login and the wake must end in success, with the
// session logged in and awake.
TEST_F(CoreSessionTest, SleepDuringALoginAndWakeAfterwards) {
  fakes.startCore();
  fakes.hold(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel);
  Json::Value params;
  params["loginKey"] = "key-1";
  // The login cannot finish while CreateTunnel is held, so it is sent without waiting and its
  // answer is collected by tag at the end.
  const auto loginTag = fakes.send(core::core_action::kLogin, params);
  ASSERT_TRUE(eventually([&] {
    return fakes.heldCount(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel) == 1;
  }));
  // Using ask() here is part of the test: the sleep must be answered although the login before it
  // is still open.
  EXPECT_TRUE(fakes.ask(core::core_action::kSleep, Json::Value(Json::objectValue)).status);
  EXPECT_EQ(fakes.requests(ModuleType::LinkManager, core::link_manager_action::kLinkStats).size(),
            0u);  // no links known yet
  ASSERT_TRUE(
      fakes.waitForRequests(ModuleType::LinkManager, core::link_manager_action::kCloseTunnel, 1));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Dns, core::dns_action::kDisable, 1));
  const auto wakeTag = fakes.send(core::core_action::kWakeup, Json::Value(Json::objectValue));
  // The held request of the login is still there and the wake adds its own, which makes two.
  ASSERT_TRUE(eventually([&] {
    return fakes.heldCount(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel) == 2;
  }));
  // One release answers both held requests, so the answer for the interrupted login arrives
  // together with the one for the wake, and Core must cope with both.
  fakes.release(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel, true,
                core::CBT::textValue(SessionFakes::tunnelAnswer()));
  EXPECT_TRUE(fakes.answerOf(loginTag).status);
  EXPECT_TRUE(fakes.answerOf(wakeTag).status);
  const Json::Value status = fakes.ask(core::core_action::kStatus, Json::Value()).data;
  EXPECT_EQ(status["loginState"], "LoggedIn");
  EXPECT_EQ(status["isAwake"], true);
  // The sleep counts as completed even though it started in the middle of a login.
  EXPECT_EQ(status["sleepDone"], true);
}

TEST_F(CoreSessionTest, RenewalAnswerWithAnUndecodableTokenChangesNothingAndLeaksNothing) {
  // Set up before Core starts, so the credentials handed over later cannot reach the log
  // unnoticed.
  LogCapture logs;
  fakes.startCore();
  Json::Value data;
  data["id_token"] = "not-a-token-secret";
  // The renewal itself succeeds as a request; what is wrong is the content, a token that cannot be
  // decoded. This separates the case from a refused renewal.
  fakes.scriptText(ModuleType::Server, core::server_action::kRenewToken, true,
                   core::CoreUtils::styledJson(data));
  Json::Value handOver;
  handOver["enable"] = true;
  handOver["refreshToken"] = "refresh-secret";
  handOver["expiration"] = 1;
  ASSERT_TRUE(fakes.ask(core::core_action::kLoginCredentials, handOver).status);
  fakes.ask(core::core_action::kLoginTokenExpired, Json::Value(Json::objectValue));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendClientError, 0));
  // This log line is the sign that Core has processed the bad answer. Without waiting for it, the
  // checks below for missing login and logout requests could pass before anything had happened.
  ASSERT_TRUE(eventually([&] { return logs.contains("invalid token supplied"); }));
  ASSERT_TRUE(fakes.flush(ModuleType::Server));
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogin).empty());
  EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty());
  // Both the token from the answer and the refresh token from the hand-over have to stay out of
  // the log, also on this error path.
  EXPECT_EQ(logs.count("not-a-token-secret"), 0u);
  EXPECT_EQ(logs.count("refresh-secret"), 0u);
}

TEST_F(CoreSessionTest, MetadataUpdatesTheConfigurationAndReachesLoggerAndTap) {
  // Scripted before the start because the start itself asks for metadata.
  fakes.script(ModuleType::Server, core::server_action::kGetMetadata, true,
               parse(R"({"Tap":{"LinkConcurrentAIO":7}})"));
  fakes.startCore();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Tap, core::tap_action::kUpdateMetadata, 1));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Logger, core::logger_action::kConfigure, 1));
  EXPECT_EQ(fakes.requests(ModuleType::Tap, core::tap_action::kUpdateMetadata)[0]
                .params["LinkConcurrentAIO"],
            7);
  // Reads the process-wide configuration, to show that the value was merged there and not merely
  // forwarded to Tap.
  EXPECT_EQ((*core::Configuration::getInstance().snapshot())["Tap"]["LinkConcurrentAIO"], 7);
  // The configuration is a singleton that outlives this test, so the defaults are restored for the
  // tests that run after it.
  core::Configuration::getInstance().loadDefaults();
}

// Counts the restarts Core asks of the process while it lives; the loop guard's record (in the
// state folder the tests of this process share) is new with it.
class RestartRequests {
 public:
  // The old record goes first: a restart noted by an earlier test could otherwise make the loop
  // guard refuse the one expected here. The handler then just notes the request, so the test
  // process is not restarted.
  RestartRequests() {
    forgetRestarts();
    core::SettingsRestart::setHandler([this](const std::string& given) {
      std::lock_guard<std::mutex> lock(mutex);
      // The cause is written before the counter goes up. A test that has seen the new count and
      // then takes the mutex therefore reads the cause that belongs to it.
      cause = given;
      ++count;
      return true;
    });
  }
  // Core is still running at this point, since the fixture's fakes outlive this local object. The
  // handler holds a pointer to the object and has to be removed before its members go.
  ~RestartRequests() {
    core::SettingsRestart::setHandler({});
    forgetRestarts();
  }
  // A missing file is fine: std::remove then merely reports a failure, which is ignored.
  static void forgetRestarts() {
    std::remove(core::JsonUtils::getFilePath(core::SettingsRestart::kStateFileName).c_str());
  }
  // Atomic so that tests can poll it without the mutex while Core's thread raises it.
  std::atomic<int> count{0};
  std::mutex mutex;
  std::string cause;  // guarded by mutex
};

// Two changes in one answer: the UI setting takes effect only at start, while Core adopts its
// TimerInterval at once. Only the first may appear as a cause for a restart.
constexpr const char* kStartOnlyChange =
    R"({"UI": {"IdleTimeoutSeconds": 60}, "Core": {"TimerInterval": 7}})";
// A cause is written as the path of the setting, its new value and, in brackets, the part it
// belongs to.
constexpr const char* kRestartCause = "UI.IdleTimeoutSeconds = 60 (local API)";
// The logged sentence ends with the same text that the handler and the restart record receive, so
// the three have to be changed together.
constexpr const char* kRestartSaid =
    "Restarting the service: settings changed by the organisation take effect only at start: "
    "UI.IdleTimeoutSeconds = 60 (local API)";

// A start-only setting changed during a login restarts the service once the login's set-up
// is over, not before; a setting its module takes on at once (Core's tick) is not named.
TEST_F(CoreSessionTest, AStartOnlySettingChangedAtLoginRestartsTheServiceAfterTheSetUp) {
  LogCapture logs;
  RestartRequests restarts;
  // Holding both requests lets the test place the change precisely: after the login has begun and
  // before its topology arrives.
  fakes.hold(ModuleType::Server, core::server_action::kGetMetadata);
  fakes.hold(ModuleType::Server, core::server_action::kGetTopology);
  fakes.startCore();
  ASSERT_TRUE(eventually(
      [&] { return fakes.heldCount(ModuleType::Server, core::server_action::kGetMetadata) == 1; }));
  // The metadata request of the start is answered with an empty object, so the settings are still
  // unchanged when the login begins.
  fakes.release(ModuleType::Server, core::server_action::kGetMetadata, true,
                Json::Value(Json::objectValue));
  Json::Value params;
  params["loginKey"] = "key-1";
  // Sent without waiting, because the login stays open until the held topology is released.
  const std::uint64_t login = fakes.send(core::core_action::kLogin, params);
  ASSERT_TRUE(eventually(
      [&] { return fakes.heldCount(ModuleType::Server, core::server_action::kGetMetadata) == 1; }));
  // This is the login's own metadata request, and its answer brings the change while the set-up is
  // under way.
  fakes.release(ModuleType::Server, core::server_action::kGetMetadata, true,
                parse(kStartOnlyChange));
  ASSERT_TRUE(eventually(
      [&] { return fakes.heldCount(ModuleType::Server, core::server_action::kGetTopology) == 1; }));
  // Longer than the module's look again: the set-up still waits for the topology.
  std::this_thread::sleep_for(milliseconds(3 * core::CoreModule::kRestartCheckMs));
  // Three check periods have passed, so Core has had the chance to restart and must have put it
  // off because the login is not finished.
  EXPECT_EQ(restarts.count, 0) << "restarted during the login";
  fakes.release(ModuleType::Server, core::server_action::kGetTopology, true,
                SessionFakes::topology());
  EXPECT_TRUE(fakes.answerOf(login).status);
  // The restart is not tied to the login's answer but follows at one of the regular checks, so it
  // is polled for.
  ASSERT_TRUE(eventually([&] { return restarts.count == 1; }));
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, kRestartSaid), 1u);
  {
    std::lock_guard<std::mutex> lock(restarts.mutex);
    EXPECT_EQ(restarts.cause, kRestartCause) << "the process entry is told the settings";
  }
  // The record the started program reads: when, and for which settings.
  const auto made = core::SettingsRestart::lastOfThisProcess();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->cause, kRestartCause);
  // Allows a minute between the recorded time and now, so that a slow run does not fail the test
  // while a stale or empty time still does.
  EXPECT_LE(std::abs(made->time - static_cast<std::int64_t>(std::time(nullptr))), 60);
  // The setting that is adopted at once must not be named anywhere in the log, not just be absent
  // from the cause.
  EXPECT_EQ(logs.count("Core.TimerInterval"), 0u);
  core::Configuration::getInstance().loadDefaults();
}

// Changes its modules take on at once, and a return to the values the service started with,
// make no restart.
TEST_F(CoreSessionTest, SettingsTakenOnAtOnceMakeNoRestart) {
  // Also clears the restart record, so that a count of zero cannot be the work of the loop guard
  // remembering an earlier test.
  RestartRequests restarts;
  fakes.script(ModuleType::Server, core::server_action::kGetMetadata, true,
               parse(R"({"Core": {"TimerInterval": 7}, "LinkManager": {"Stun": []},
                         "Dns": {"ResolverBackend": "none"}})"));
  login();
  // One metadata request comes from the start and one from the login; both get the same changed
  // settings.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kGetMetadata, 2));
  ASSERT_TRUE(fakes.flush(ModuleType::Server));
  ASSERT_TRUE(fakes.flush(ModuleType::LinkManager));
  // That nothing happens can only be shown by waiting: two check periods leave room for an
  // unwanted restart to show.
  std::this_thread::sleep_for(milliseconds(2 * core::CoreModule::kRestartCheckMs));
  EXPECT_EQ(restarts.count, 0);
  core::Configuration::getInstance().loadDefaults();
}

// The loop guard: values a restart was made for moments ago are not restarted for again; they
// are named once at warning, as waiting for a restart.
TEST_F(CoreSessionTest, ARestartForTheSameValuesMadeMomentsAgoIsNotMadeAgain) {
  LogCapture logs;
  // Must come before the call to allow() below, because its constructor deletes the very record
  // which that call writes.
  RestartRequests restarts;
  // The guard recognises settings by a digest of the whole configuration. The change is therefore
  // laid over the defaults first; a digest of the change alone would not match the one Core works
  // out.
  const Json::Value organisation =
      core::CoreUtils::mergeJson(parse(core::defaultConfigurationText()), parse(kStartOnlyChange));
  // Allowing a restart also records it as made, here with the present time. The ASSERT holds
  // because the record was new, and Core then finds the same digest from moments ago.
  ASSERT_TRUE(core::SettingsRestart::allow(core::SettingsRestart::digest(organisation),
                                           static_cast<std::int64_t>(std::time(nullptr))));
  fakes.script(ModuleType::Server, core::server_action::kGetMetadata, true,
               parse(kStartOnlyChange));
  login();
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kGetMetadata, 2));
  ASSERT_TRUE(eventually([&] {
    return logs.countAtOrAbove(spdlog::level::warn, "wait for a restart of the service") >= 1;
  }));
  ASSERT_TRUE(fakes.flush(ModuleType::Server));
  // The warning is already out; these two further periods show that the following checks neither
  // restart nor repeat it.
  std::this_thread::sleep_for(milliseconds(2 * core::CoreModule::kRestartCheckMs));
  EXPECT_EQ(restarts.count, 0);
  EXPECT_EQ(logs.count("wait for a restart of the service"), 1u) << "named once";
  // In the warning a setting is named by path and part, without the value that the restart cause
  // carries.
  EXPECT_EQ(logs.count("UI.IdleTimeoutSeconds (local API)"), 1u);
  core::Configuration::getInstance().loadDefaults();
}

TEST_F(CoreSessionTest, UnknownActionsAreRefusedAndStatisticsAnswered) {
  fakes.startCore();
  // The number 799 is no action Core handles. It must be answered with a refusal rather than left
  // open, or ask() would have nothing to return.
  const Seen refused = fakes.ask(799, Json::Value(Json::objectValue));
  EXPECT_FALSE(refused.status);
  EXPECT_NE(refused.data["DATA_TAG"].asString().find("Unsupported CBT action: "),
            std::string::npos);
  const Seen stats = fakes.ask(core::core_action::kActionStats, Json::Value(Json::objectValue));
  EXPECT_TRUE(stats.status);
  EXPECT_EQ(stats.data["name"], "Core");
  EXPECT_FALSE(fakes.ask(core::core_action::kStatistics, Json::Value(Json::objectValue))
                   .status);  // not logged in
}

TEST_F(CoreSessionTest, FailedWakeLogsOut) {
  login();
  EXPECT_TRUE(fakes.ask(core::core_action::kSleep, Json::Value(Json::objectValue)).status);
  // Scripted after the login and the sleep, which both need the topology or a working session, so
  // that the failure meets the wake alone.
  fakes.scriptText(ModuleType::Server, core::server_action::kGetTopology, false, "500");
  const Seen wake = fakes.ask(core::core_action::kWakeup, Json::Value(Json::objectValue));
  EXPECT_FALSE(wake.status);
  // A wake that cannot restore the session does not leave it half open: Core logs out at the
  // controller and ends up LoggedOut.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogout, 1));
  EXPECT_TRUE(eventually([&] {
    return fakes.ask(core::core_action::kStatus, Json::Value()).data["loginState"] == "LoggedOut";
  }));
}

// A connect answer of the Push module: failed, with or without the mark that the broker was
// not reached.
FakeAnswer pushConnectFailure(bool notReached) {
  FakeAnswer answer;
  answer.status = false;
  answer.data = core::CBT::textValue("MQTTClient_connect failed - -1 (Failure)");
  // The mark is added only when the broker was not reached. For a refusal the member is missing
  // altogether, and Core has to read its absence as a refusal.
  if (notReached) answer.data[core::push_action::kBrokerNotReached] = true;
  return answer;
}

// The broker goes away for a while: the stored registration is tried again, first after the
// shortest wait (100 ms here), then after a quarter of the time the broker has been away, with
// no call to the controller; once that reaches the longest wait (800 ms here) each attempt
// registers afresh, and a connect that works ends it all.
TEST(CorePushReconnectTest, ALostBrokerIsTriedSoonWithTheStoredRegistrationThenLessOften) {
  using Clock = std::chrono::steady_clock;
  constexpr milliseconds kShortest{100};
  // The quarter rule meets this limit after 3200 ms away, as 3200 / 4 = 800. That wait adds
  // another 800 ms, so the first fresh registration is due no sooner than 4000 ms after the loss,
  // which is the bound checked below.
  constexpr milliseconds kLongest{800};
  TempWorkDir dir;
  Json::Value overrides;
  overrides["Core"]["PushReconnectDelay"] = static_cast<int>(kShortest.count());
  overrides["Core"]["PushReconnectMaxDelay"] = static_cast<int>(kLongest.count());
  SessionFakes fakes("", {}, overrides);
  fakes.startCore();
  Json::Value login;
  login["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, login).status);
  // Both counts are taken after the login, which connects and registers once itself; the checks
  // below look at what is added.
  const auto connectsBefore = fakes.requests(ModuleType::Push, core::push_action::kConnect).size();
  const auto registrationsBefore =
      fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size();

  // The broker is away until two attempts have registered afresh.
  struct Attempt {
    Clock::time_point at;
    bool stored;
  };
  std::mutex mutex;
  std::vector<Attempt> attempts;
  // Counts the fresh attempts that were answered with a failure; it stops at two.
  int fresh = 0;
  // The function runs for each connect request on a thread other than the test's, so the attempts
  // and the counter are shared under the mutex.
  fakes.script(ModuleType::Push, core::push_action::kConnect, [&](const Json::Value& params) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool stored = params["fromStorage"].asBool();
    EXPECT_EQ(params["PushID"], "push-1");
    attempts.push_back({Clock::now(), stored});
    // The attempt after the second failed fresh one is still recorded above and then succeeds, as
    // a default FakeAnswer stands for success. The run thus ends with three fresh attempts.
    if (fresh == 2) return FakeAnswer{};
    fresh += stored ? 0 : 1;
    return pushConnectFailure(true);
  });
  // Core notes the loss at some moment between these two readings. Time measured from lostBefore
  // is never too short and time measured from lostAfter never too long, so the lower bounds below
  // hold wherever that moment lies.
  const auto lostBefore = Clock::now();
  fakes.ask(core::core_action::kPushConnectionLost, Json::Value(), ModuleType::Push);
  const auto lostAfter = Clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        // The condition is met as soon as the second fresh attempt has failed, before the
        // successful one; the wait for push to be up covers the rest. Testing fresh first also
        // keeps back() from being called on an empty vector.
        std::lock_guard<std::mutex> lock(mutex);
        return fresh == 2 && !attempts.back().stored;
      },
      milliseconds(60000)));
  EXPECT_TRUE(
      eventually([&] { return core::ServiceHealth::get(core::ServiceHealth::Part::Push).up; }));

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(attempts.size(), 3u);
  // Stored registrations first, then fresh ones only, each fresh one a controller call.
  std::size_t firstFresh = 0;
  while (firstFresh < attempts.size() && attempts[firstFresh].stored) ++firstFresh;
  // Up to 400 ms away a quarter is at most 100 ms, so the waits stay at the shortest and several
  // stored attempts fit in before the limit is reached.
  EXPECT_GE(firstFresh, 2u) << "the first attempts use the stored registration";
  for (std::size_t i = firstFresh; i < attempts.size(); ++i) {
    EXPECT_FALSE(attempts[i].stored) << "attempt " << i;
  }
  // Fresh attempts cost one controller call apiece and stored ones none, so the number of added
  // registrations must equal the attempts from firstFresh on.
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size(),
            registrationsBefore + (attempts.size() - firstFresh));
  // A fresh registration only once a quarter of the time away reached the longest wait.
  EXPECT_GE(attempts[firstFresh].at - lostBefore, 4 * kLongest + kLongest);
  // Each wait is at least the shortest and at least a quarter of the time away so far (the
  // jitter only lengthens it).
  EXPECT_GE(attempts[0].at - lostBefore, kShortest);
  // Core counts the time away in whole milliseconds and its quarter in whole milliseconds too:
  // its wait may fall short of this clock's quarter by up to 2 ms.
  constexpr milliseconds kRounding{2};
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    // The time away as it was when the previous attempt failed, since that is when the next wait
    // is chosen. At 200 ms the quarter is 50, raised to 100; at 1000 ms it is 250; at 4000 ms it
    // is 1000, cut to 800.
    const auto away = attempts[i - 1].at - lostAfter;
    const auto gap = attempts[i].at - attempts[i - 1].at;
    EXPECT_GE(gap + kRounding,
              std::max<Clock::duration>(kShortest, std::min<Clock::duration>(kLongest, away / 4)))
        << "attempt " << i;
  }
  // Every connect since the loss is in the list, and none followed the one that succeeded.
  EXPECT_EQ(fakes.requests(ModuleType::Push, core::push_action::kConnect).size(),
            connectsBefore + attempts.size());
}

// A stored registration that the broker refuses (its certificate, its password) is given up at
// once for a fresh one from the controller; one that met no broker is kept and tried again.
TEST(CorePushReconnectTest, OnlyARefusedStoredRegistrationIsReplacedAtOnce) {
  // Runs the same loss twice, with the first reconnect refused by the broker and then with the
  // broker not reached; the second reconnect succeeds in both.
  for (const bool notReached : {false, true}) {
    SCOPED_TRACE(notReached ? "broker not reached" : "broker refused");
    TempWorkDir dir;
    Json::Value overrides;
    overrides["Core"]["PushReconnectDelay"] = 50;
    SessionFakes fakes("", {}, overrides);
    fakes.startCore();
    Json::Value login;
    login["loginKey"] = "key-1";
    ASSERT_TRUE(fakes.ask(core::core_action::kLogin, login).status);
    const auto connectsBefore =
        fakes.requests(ModuleType::Push, core::push_action::kConnect).size();
    const auto registrationsBefore =
        fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size();
    // Tells the first reconnect from the later ones; atomic because it is raised on the fake's
    // side, not by the test's thread.
    std::atomic<int> calls{0};
    fakes.script(ModuleType::Push, core::push_action::kConnect, [&](const Json::Value&) {
      return ++calls == 1 ? pushConnectFailure(notReached) : FakeAnswer{};
    });
    fakes.ask(core::core_action::kPushConnectionLost, Json::Value(), ModuleType::Push);
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect,
                                      connectsBefore + 2, milliseconds(30000)));
    ASSERT_TRUE(fakes.flush(ModuleType::Server));
    const auto connects = fakes.requests(ModuleType::Push, core::push_action::kConnect);
    // The entries before index connectsBefore belong to the login, so this is the first reconnect,
    // and it tries the stored registration in either case.
    EXPECT_EQ(connects[connectsBefore].params["fromStorage"], true);
    // The second reconnect uses the stored registration again if the broker was not reached, and a
    // fresh one if it was refused.
    EXPECT_EQ(connects[connectsBefore + 1].params["fromStorage"].asBool(), notReached);
    EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size(),
              registrationsBefore + (notReached ? 0 : 1));
  }
}

TEST(CoreErrorEventsTest, EventsAndCrashWhileLoggedOutReachTheControllerAfterRestartAndLogin) {
  TempWorkDir dir;
  // Kept outside the block so that the path survives the first session and the second can be
  // opened on the same storage.
  std::string storage;
  {
    // The block is the first run of the service; leaving it destroys the fakes, and whatever is
    // still pending has to have been stored by then.
    SessionFakes fakes;
    storage = fakes.storageFile();
    fakes.startCore();
    for (const char* id : {"e1", "e2", "e3"}) {
      Json::Value event;
      event["errorId"] = id;
      event["level"] = 3;
      fakes.ask(core::core_action::kErrorEvent, event, ModuleType::Server);
    }
    Json::Value crash;
    crash["log"] = "status check failed: timeout";
    fakes.ask(core::core_action::kCrashLog, crash);
    EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kSendClientError).empty());
  }
  SessionFakes fakes(storage);
  fakes.startCore();
  Json::Value params;
  params["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, params).status);
  // Three events and the crash make four. They are sent by the login alone, with no tick or
  // further request.
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendClientError, 4));
  // Only these (and the crash) were waiting: nothing else went wrong on the way.
  EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kSendClientError).size(), 4u);
  std::vector<std::string> ids;
  for (const auto& s : fakes.requests(ModuleType::Server, core::server_action::kSendClientError)) {
    ids.push_back(s.params["errorId"].asString());
  }
  // The held-back events in arrival order; the crash report comes back through Core's own
  // error-event action and so arrives after them.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "crash"}));
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Logger, core::logger_action::kNamedEvent, 1));
  EXPECT_EQ(fakes.requests(ModuleType::Logger, core::logger_action::kNamedEvent)[0].params["name"],
            "crash");
  Json::Value onDisk;
  // After delivery the file must hold an empty array and not be missing or keep old entries, or
  // the same reports would go out again after the next start.
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk(core::PendingReports::kEventsFile, onDisk));
  EXPECT_TRUE(onDisk.isArray() && onDisk.empty());
}

// A change of the machine's network: a logged-in, awake Core makes the push connection anew at
// once (a reconnection scheduled before it is spent) and hands the change to LinkManager;
// asleep or logged out, nothing happens.
TEST(CoreNetworkChangeTest, PushConnectionIsMadeAnewAtOnceWhileLoggedInAndAwake) {
  TempWorkDir dir;
  Json::Value overrides;
  // Long enough to tell the two connections apart: the one caused by the network change is awaited
  // for at most 1000 ms, and the scheduled one cannot come before 1500 ms.
  overrides["Core"]["PushReconnectDelay"] = 1500;
  SessionFakes fakes("", {}, overrides);
  fakes.startCore();
  Json::Value login;
  login["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, login).status);
  // The broker was lost: a reconnection waits its 1.5 s at least.
  fakes.ask(core::core_action::kPushConnectionLost, Json::Value(), ModuleType::Push);
  // Counted after the loss was reported, while the scheduled reconnect is still waiting, so one
  // more connect can only be the immediate one.
  const auto connectsBefore = fakes.requests(ModuleType::Push, core::push_action::kConnect).size();

  // Taken before the change is reported, so it lies before the connection Core is about to make.
  // The same value is sent again later, and this order is what lets Core see that its connection
  // is already newer than the change.
  const std::int64_t changeBegan = core::steadyMs();
  Json::Value change(Json::objectValue);
  change["since"] = Json::Int64(changeBegan);
  change["summary"] = "10.99.1.1 gone from eth0; 10.99.1.50 added on eth0";
  change["addressesGone"].append("10.99.1.1");
  change["addressesAdded"].append("10.99.1.50");
  EXPECT_TRUE(fakes.ask(core::core_action::kNetworkChanged, change).status);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Push, core::push_action::kConnect,
                                    connectsBefore + 1, milliseconds(1000)))
      << "no reconnection at once";
  EXPECT_EQ(
      fakes.requests(ModuleType::Push, core::push_action::kConnect).back().params["fromStorage"],
      true);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::LinkManager,
                                    core::link_manager_action::kNetworkChanged, 1));
  EXPECT_EQ(fakes.requests(ModuleType::LinkManager, core::link_manager_action::kNetworkChanged)
                .back()
                .params["addressesGone"][0],
            "10.99.1.1");
  // The reconnection scheduled before the change is spent when its time comes.
  std::this_thread::sleep_for(milliseconds(3000));
  // The 3000 ms just waited are well past the scheduled time of the old reconnect, so had it still
  // been valid, its request would be counted now.
  ASSERT_TRUE(fakes.flush(ModuleType::Push));
  EXPECT_EQ(fakes.requests(ModuleType::Push, core::push_action::kConnect).size(),
            connectsBefore + 1);
  // A further report of the same change (its burst began before that connection was made)
  // keeps the connection, which is on the new network already; LinkManager still hears of it.
  EXPECT_TRUE(fakes.ask(core::core_action::kNetworkChanged, change).status);
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::LinkManager,
                                    core::link_manager_action::kNetworkChanged, 2));
  // The flush gives a second connect the chance to show; the count must stay at one added although
  // the change was reported twice.
  ASSERT_TRUE(fakes.flush(ModuleType::Push));
  EXPECT_EQ(fakes.requests(ModuleType::Push, core::push_action::kConnect).size(),
            connectsBefore + 1);
}

TEST(CoreNetworkChangeTest, NothingHappensWhileAsleepOrLoggedOut) {
  for (const bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "asleep" : "logged out");
    TempWorkDir dir;
    SessionFakes fakes;
    fakes.startCore();
    if (loggedIn) {
      Json::Value login;
      login["loginKey"] = "key-1";
      ASSERT_TRUE(fakes.ask(core::core_action::kLogin, login).status);
      ASSERT_TRUE(fakes.ask(core::core_action::kSleep, Json::Value(Json::objectValue)).status);
    }
    // Taken after the login and the sleep, since the login makes a connection and a registration
    // of its own.
    const auto connectsBefore =
        fakes.requests(ModuleType::Push, core::push_action::kConnect).size();
    const auto registrationsBefore =
        fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size();
    Json::Value change(Json::objectValue);
    change["addressesGone"].append("10.99.1.1");
    // The report is answered with success even when Core does nothing about it, so the sender need
    // not know the state of the session.
    EXPECT_TRUE(fakes.ask(core::core_action::kNetworkChanged, change).status);
    ASSERT_TRUE(fakes.flush(ModuleType::Push));
    ASSERT_TRUE(fakes.flush(ModuleType::LinkManager));
    EXPECT_EQ(fakes.requests(ModuleType::Push, core::push_action::kConnect).size(), connectsBefore);
    EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kRegisterPush).size(),
              registrationsBefore);
    // Unlike a repeated report in a live session, one that arrives asleep or logged out is not
    // even passed on to LinkManager.
    EXPECT_TRUE(fakes.requests(ModuleType::LinkManager, core::link_manager_action::kNetworkChanged)
                    .empty());
  }
}

// A flood of proxy invalidations costs the controller two requests: the first at once, one
// more after its answer for all that came meanwhile; then none.
TEST_F(CoreSessionTest, AFloodOfProxyInvalidationsAsksTheControllerTwice) {
  login();
  constexpr int kServer = ModuleType::Server;
  constexpr int kAsk = core::server_action::kGetProxyConfiguration;
  // Requests that the login may have left on their way are settled first, so that neither the hold
  // nor the count below includes them.
  ASSERT_TRUE(fakes.flush(kServer));
  // Holding the answer keeps the first request open during the whole flood, which is the state in
  // which further invalidations have to be gathered.
  fakes.hold(kServer, kAsk);
  const std::size_t before = fakes.requests(kServer, kAsk).size();
  Json::Value push;
  push["topic"] = "org";
  // The message is JSON text inside a string member, so Core has to parse it a second time to find
  // the message type.
  push["message"] = R"({"contextType":"orgs","messageType":"AllProxyInvalidateMsg"})";
  std::uint64_t last = 0;
  for (int i = 0; i < 300; ++i) {
    // Sent one after the other without waiting for answers; the tag of the last one is enough to
    // know when Core has got through the flood.
    last = fakes.fake(ModuleType::Push)
               ->sendCBT(ModuleType::Core, core::push_action::kPushMessage, push)
               ->getTag();
  }
  ASSERT_TRUE(fakes.answerOf(last, ModuleType::Push).status);
  ASSERT_TRUE(fakes.flush(kServer));
  // All 300 have been taken in, yet one request is open: the other 299 are merely noted.
  EXPECT_EQ(fakes.requests(kServer, kAsk).size(), before + 1);

  // The return value is the number of answers released, so this also checks that one request was
  // waiting. Answering with a failure shows that the follow-up goes out even when the first
  // request did not succeed.
  ASSERT_EQ(fakes.release(kServer, kAsk, false, Json::Value()), 1);
  ASSERT_TRUE(fakes.waitForRequests(kServer, kAsk, before + 2));
  // Nothing arrived since the follow-up was sent, so its failed answer must not lead to a third
  // request.
  ASSERT_EQ(fakes.release(kServer, kAsk, false, Json::Value()), 1);
  ASSERT_TRUE(fakes.flush(kServer));
  EXPECT_EQ(fakes.requests(kServer, kAsk).size(), before + 2);
  EXPECT_EQ(fakes.heldCount(kServer, kAsk), 0);
}

}  // namespace
}  // namespace orvane::test
