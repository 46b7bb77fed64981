// The engine interface module on the real kernel: requests become engine controls, answers given
// at once, later from another thread or never (failed after the bound) complete each CBT exactly
// once, notifications are published as action 105, and the real engine facade answers through it.
#include "linkmanager/skiffen_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/skiffen.h"
#include "engine/tunables.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/configuration.h"
#include "runtime/json_utils.h"
#include "runtime/service_health.h"
#include "support/engine/engine_fakes.h"
#include "support/json_text.h"
#include "support/linkmanager/scripted_engine.h"
#include "support/runtime/test_modules.h"

namespace {

using core::ModuleType;
using orvane::test::RecordingModule;
using orvane::test::Seen;
using testsupport::ScriptedEngine;
using Reply = ScriptedEngine::Reply;
using namespace std::chrono_literals;

// Ceiling for the polling waits. It is far above the bounds of 0.2 and 0.3 s that some tests set,
// so a slow machine does not fail them, and far below the fixture's 120 s, so an answer that
// arrives within it did not come from that bound.
constexpr auto kWait = std::chrono::milliseconds(20000);

Json::Value parseInterfaceJson(const std::string& text) { return testsupport::parseJson(text); }

// The response data as the requester reads it (core::CBT::Response::getDataString).
std::string interfaceDataText(const Seen& seen) {
  // Rebuilding a Response sends the recorded data through the same conversion a requester uses:
  // text comes back bare, while an object comes back as compact JSON with a line break at its end.
  return core::CBT::Response(seen.status, ModuleType::Tap, ModuleType::LinkManager, seen.data)
      .getDataString();
}

// The configuration is one instance for the whole process, so a value set here outlives the test
// that set it. Tests that need a shorter bound call this before startScripted().
void setRequestTimeout(double seconds) {
  Json::Value overrides;
  overrides["Tap"]["EngineRequestTimeout"] = seconds;
  core::Configuration::getInstance().setOverrides(overrides);
}

class SkiffenInterfaceTest : public ::testing::Test {
 protected:
  // 120 s is longer than kWait, so in a test that keeps this value no request can expire while the
  // test waits for its answer.
  void SetUp() override { setRequestTimeout(120); }
  // Puts the long bound back, so a test that shortened it does not leave 0.3 s behind for other
  // tests in this process.
  void TearDown() override { setRequestTimeout(120); }

  // Starts Tap over `host`, then a LinkManager stand-in subscribed to 105, a Dns stand-in
  // subscribed to the tunnel states alone and a Core stand-in that receives the error events.
  void start(std::shared_ptr<core::EngineHost> host) {
    // The factory hands the module to the kernel as a unique_ptr, so the raw pointer kept in tap
    // is the only way for the test to reach it later. The check at the end of start() catches a
    // factory that never ran.
    kernel.kernel().startModule([&](core::CfxHandle* handle) {
      auto module = std::make_unique<core::SkiffenInterface>(handle, host);
      tap = module.get();
      return module;
    });
    RecordingModule::Setup setup;
    setup.type = ModuleType::LinkManager;
    setup.onInitialize = [](RecordingModule& m) {
      m.getHandle()->subscribe(ModuleType::Tap, core::tap_action::kNotification);
    };
    linkManager = kernel.start(setup);
    RecordingModule::Setup dnsSetup;
    dnsSetup.type = ModuleType::Dns;
    dnsSetup.onInitialize = [](RecordingModule& m) {
      m.getHandle()->subscribe(ModuleType::Tap, core::tap_action::kTunnelState);
    };
    dns = kernel.start(dnsSetup);
    core = kernel.start(ModuleType::Core);
    ASSERT_NE(tap, nullptr);
    ASSERT_NE(linkManager, nullptr);
  }
  void startScripted() { start(engine); }

  std::uint64_t send(int action, const Json::Value& params) {
    return linkManager->sendCBT(ModuleType::Tap, action, params)->getTag();
  }

  // Every answer LinkManager got for that tag.
  std::vector<Seen> answersOf(std::uint64_t tag) {
    // Returns a list instead of the first match because several tests count the answers: a second
    // one for the same tag would break the exactly-once rule.
    std::vector<Seen> out;
    for (const auto& seen : linkManager->seen()) {
      if (seen.isResponse && seen.tag == tag) out.push_back(seen);
    }
    return out;
  }
  Seen answerOf(std::uint64_t tag) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a timeout
    // the failure is recorded and an empty Seen is returned, so front() is never called on an
    // empty list.
    EXPECT_TRUE(linkManager->waitUntil(
        [&](const std::vector<Seen>& all) {
          for (const auto& seen : all) {
            if (seen.isResponse && seen.tag == tag) return true;
          }
          return false;
        },
        kWait))
        << "no answer for tag " << tag;
    const auto answers = answersOf(tag);
    return answers.empty() ? Seen() : answers.front();
  }
  std::vector<Seen> errorEvents() { return core->seenWithAction(core::core_action::kErrorEvent); }

  // Sends a RemoveTunnel that the engine never answers (bound 0.3 s) and checks that it fails
  // with the bound's text, not before the bound. Its tag.
  std::uint64_t removeTunnelFailsAfterTheBound() {
    // The clock is read before the request is sent, so the measured span contains the whole bound
    // and the lower limit of 300 ms holds however slowly the request travels. The upper limit is
    // only the kWait inside answerOf().
    const auto begin = std::chrono::steady_clock::now();
    const std::uint64_t tag =
        send(core::tap_action::kRemoveTunnel, parseInterfaceJson(R"({"TunnelId":"T1"})"));
    const Seen answer = answerOf(tag);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_FALSE(answer.status);
    EXPECT_EQ(interfaceDataText(answer), "The engine did not answer RemoveTunnel within 0.3 s");
    return tag;
  }

  // Members are destroyed in reverse order, so with the engine declared before the kernel harness,
  // the harness goes first and the scripted engine is still there while it is torn down.
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  orvane::test::KernelHarness kernel{10};
  // Not owned here. These pointers are null until start() has run, and they must not be used once
  // the kernel has been destroyed.
  core::SkiffenInterface* tap = nullptr;
  RecordingModule* linkManager = nullptr;
  RecordingModule* dns = nullptr;
  RecordingModule* core = nullptr;
};

TEST_F(SkiffenInterfaceTest, AnswerAtOnceCompletesTheRequest) {
  startScripted();
  engine->script("CreateTunnel",
                 Reply::now(true, parseInterfaceJson(R"({"Ipv4":"100.64.0.5","TunnelId":"T1"})")));
  const std::uint64_t tag =
      send(core::tap_action::kCreateTunnel,
           parseInterfaceJson(R"({"TunnelId":"T1","Mode":"TUN","gateway":false})"));
  const Seen answer = answerOf(tag);
  EXPECT_TRUE(answer.status);
  EXPECT_EQ(parseInterfaceJson(interfaceDataText(answer)),
            parseInterfaceJson(R"({"Ipv4":"100.64.0.5","TunnelId":"T1"})"));
  const auto received = engine->received("CreateTunnel");
  ASSERT_EQ(received.size(), 1u);
  // The CBT tag doubles as the engine's transaction id, both in the call and inside the control.
  // That is how an answer finds its way back to the request it belongs to.
  EXPECT_EQ(received[0].transactionId, tag);
  EXPECT_EQ(received[0].request["TransactionId"].asUInt64(), tag);
  // The requester writes Mode and the engine reads TunnelMode, so the module translates the member
  // and does not pass the parameters through as they are.
  EXPECT_EQ(received[0].request["TunnelMode"], "TUN");
  EXPECT_EQ(tap->awaitingCount(), 0u);
  // Polled instead of read once, so the test does not depend on the kernel's pending count falling
  // before the requester sees the answer.
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return kernel.handle(ModuleType::Tap)->pendingCount() == 0; }));
}

TEST_F(SkiffenInterfaceTest, AnswerLaterFromAnotherThreadCompletesTheRequest) {
  startScripted();
  engine->script("NatTest", Reply::later(true, parseInterfaceJson(R"({"nats":[]})"), 100ms));
  const std::uint64_t tag = send(core::tap_action::kNatTest,
                                 parseInterfaceJson(R"({"TunnelId":"T1","RelayServer":"r:443"})"));
  // The request carries no TestId, so the module fills one in from the tag, as text: tag 7 would
  // give "7".
  EXPECT_EQ(engine->waitFor("NatTest").request["TestId"], std::to_string(tag));
  const Seen answer = answerOf(tag);
  EXPECT_TRUE(answer.status);
  EXPECT_EQ(parseInterfaceJson(interfaceDataText(answer)), parseInterfaceJson(R"({"nats":[]})"));
  // Counting must wait until the engine has nothing left to send. A count taken right after the
  // first answer would miss a duplicate that is still on its way.
  ASSERT_TRUE(engine->waitUntilIdle());
  EXPECT_EQ(answersOf(tag).size(), 1u);
}

TEST_F(SkiffenInterfaceTest, UnansweredRequestFailsAfterTheBound) {
  // Set before the module starts. The text expected by removeTunnelFailsAfterTheBound() names 0.3
  // s, so this number and that text have to change together.
  setRequestTimeout(0.3);
  startScripted();
  engine->script("RemoveTunnel", Reply::never());
  const std::uint64_t tag = removeTunnelFailsAfterTheBound();
  EXPECT_EQ(tap->awaitingCount(), 0u);
  EXPECT_EQ(kernel.handle(ModuleType::Tap)->pendingCount(), 0u);
  // The expiry is also told to Core as an error event. That is a message of its own and may arrive
  // after the answer, hence the wait.
  EXPECT_TRUE(core->waitUntil(
      [](const std::vector<Seen>& all) {
        for (const auto& seen : all) {
          if (seen.action == core::core_action::kErrorEvent &&
              seen.params["errorId"] == "Engine request timeout") {
            return true;
          }
        }
        return false;
      },
      kWait));
  // An answer that comes after the bound is dropped: the requester saw exactly one.
  engine->answer(tag, true, "late");
  EXPECT_EQ(answersOf(tag).size(), 1u);
}

// Answered requests do not wake the expiry thread: it still sleeps until the deadline of one
// answered long ago when the next request comes, and must then move on to that one's deadline.
TEST_F(SkiffenInterfaceTest, RequestAfterAnsweredOnesStillFailsAfterItsOwnBound) {
  setRequestTimeout(0.3);
  startScripted();
  engine->script("CreateTunnel", Reply::now(true, "up"));
  engine->script("RemoveTunnel", Reply::never());
  // For example, with the first request sent at 0 ms and RemoveTunnel at 5 ms, the thread wakes at
  // 300 ms, finds that request long answered, and has to sleep again until 305 ms instead of
  // stopping or failing RemoveTunnel early.
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t tag =
        send(core::tap_action::kCreateTunnel,
             parseInterfaceJson(R"({"TunnelId":"T1","Mode":"TUN","gateway":false})"));
    EXPECT_TRUE(answerOf(tag).status);
  }
  removeTunnelFailsAfterTheBound();
  // And once more after the thread has found nothing left to wait for.
  ASSERT_TRUE(orvane::test::eventually([&] { return tap->awaitingCount() == 0; }));
  EXPECT_EQ(answersOf(removeTunnelFailsAfterTheBound()).size(), 1u);
}

// The envelopes are built by hand and given to Deliver(), which allows Response members of any
// type. The table shows the rule: only a Success that is the boolean true counts as success, while
// a missing one or the text "true" fails the request but keeps its message.
TEST_F(SkiffenInterfaceTest, AnswerMembersBecomeStatusAndData) {
  startScripted();
  struct Case {
    const char* name;
    const char* response;  // the engine's "Response" object
    bool status;
    const char* data;  // as the requester reads it
    // Whether the answer carries null data. A missing Message arrives as the text null with a line
    // break, which is a string and so not null data; an empty Message arrives as null data, which
    // reads as empty text.
    bool noData;
  } cases[] = {
      {"TextMessage", R"({"Message":"The RemoveLink operation succeeded","Success":true})", true,
       "The RemoveLink operation succeeded", false},
      {"JsonMessage", R"({"Message":{"CAS":"c","CasDone":false,"FPR":"f"},"Success":true})", true,
       "{\"CAS\":\"c\",\"CasDone\":false,\"FPR\":\"f\"}\n", false},
      {"NoMessage", R"({"Success":true})", true, "null\n", false},
      {"NoSuccess", R"({"Message":"m"})", false, "m", false},
      {"TextSuccess", R"({"Message":"m","Success":"true"})", false, "m", false},
      {"EmptyMessage", R"({"Message":"","Success":false})", false, "", true},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // The engine is told to stay silent, so the envelope delivered below is the only answer this
    // request can get.
    engine->scriptOnce("RemoveLink", Reply::never());
    const std::uint64_t tag = send(core::tap_action::kRemoveLink,
                                   parseInterfaceJson(R"({"TunnelId":"T1","LinkId":"L1"})"));
    // The engine keeps the requests of earlier cases in its record, so each round waits for one
    // more RemoveLink than the last and checks that the newest one is its own.
    ASSERT_EQ(engine->waitFor("RemoveLink", ++sent).transactionId, tag);
    Json::Value envelope;
    envelope["ORVANE"]["ProtocolVersion"] = 6;
    // The cast picks the JsonCpp constructor. std::uint64_t can be a different type from
    // Json::UInt64 on some platforms, and the call would then be ambiguous.
    envelope["ORVANE"]["TransactionId"] = Json::UInt64(tag);
    envelope["ORVANE"]["ControlType"] = "SkiffenResponse";
    envelope["ORVANE"]["Response"] = parseInterfaceJson(c.response);
    tap->Deliver(envelope);
    const Seen answer = answerOf(tag);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(interfaceDataText(answer), c.data) << c.name;
    EXPECT_EQ(answer.data.isNull(), c.noData) << c.name;
  }
}

TEST_F(SkiffenInterfaceTest, SentControlIsLoggedOnOneLineWithoutSecrets) {
  startScripted();
  // Capturing starts after the modules are up, so lines from their start do not get in.
  orvane::test::LogCapture log;
  const std::uint64_t tag = send(
      core::tap_action::kTurnTest,
      parseInterfaceJson(
          R"({"TestId":"t-1","turn":{"Address":"t:443","User":"relay-user","Password":"relay-secret"}})"));
  answerOf(tag);
  std::string line;
  for (const auto& entry : log.lines()) {
    if (entry.find("Tap: SEND: ") != std::string::npos) line = entry;
  }
  // The searches for the user and the password expect to find nothing, and on an empty line they
  // would pass without proving anything. This check makes sure that a SEND line was really
  // captured.
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("\"TurnTest\""), std::string::npos) << line;
  EXPECT_EQ(line.find("relay-secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("relay-user"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << "more than one line: " << line;
  // The engine itself gets the credentials.
  EXPECT_EQ(engine->received("TurnTest")[0].request["turn"]["Password"], "relay-secret");
}

TEST_F(SkiffenInterfaceTest, ActionsWithoutEngineCommand) {
  startScripted();
  const Seen status = answerOf(send(core::tap_action::kStatus, Json::Value()));
  EXPECT_TRUE(status.status);
  EXPECT_EQ(status.data, parseInterfaceJson(R"({"tunnelDown":false})"));
  // Notification and tunnel state are actions the module publishes itself. Sent to it as requests
  // they are refused like a number it does not handle, and the refusal is a normal failed answer,
  // so the requester does not have to wait for the bound.
  for (int action : {103, core::tap_action::kNotification, 112, core::tap_action::kTunnelState}) {
    const Seen answer = answerOf(send(action, Json::Value()));
    EXPECT_FALSE(answer.status) << action;
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix; the rest of the text is left open.
    EXPECT_EQ(interfaceDataText(answer).rfind("Unsupported CBT action: ", 0), 0u)
        << interfaceDataText(answer);
  }
  const Seen stats = answerOf(send(core::tap_action::kActionStats, Json::Value()));
  EXPECT_TRUE(stats.status);
  EXPECT_EQ(stats.data["name"], "Tap");
  // Asked without a command name, received() covers whatever reached the engine, so this holds for
  // the requests above taken together.
  EXPECT_TRUE(engine->received().empty()) << "the engine was sent something";
}

TEST_F(SkiffenInterfaceTest, ParametersOfTheWrongTypeFailBeforeTheEngineSeesThem) {
  startScripted();
  // TunnelId is valid and only gateway has the wrong type, text in place of a boolean. The request
  // fails while its control is being built, so nothing is left waiting that could expire later and
  // answer it again.
  const Seen answer = answerOf(send(core::tap_action::kCreateTunnel,
                                    parseInterfaceJson(R"({"TunnelId":"T1","gateway":"yes"})")));
  EXPECT_FALSE(answer.status);
  EXPECT_TRUE(engine->received().empty());
  EXPECT_EQ(tap->awaitingCount(), 0u);
}

TEST_F(SkiffenInterfaceTest, DispatcherExceptionFailsTheRequestAtOnce) {
  startScripted();
  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not fit a script that returns a Reply.
  engine->scriptWith("UpdateRules", [](const ScriptedEngine::Received&) -> Reply {
    throw std::runtime_error("dispatcher broke");
  });
  const Seen answer = answerOf(send(core::tap_action::kUpdateRules,
                                    parseInterfaceJson(R"({"TunnelId":"T1","LinkId":"L1"})")));
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(interfaceDataText(answer), "sendControl exception: dispatcher broke");
  // The failed request must also leave the waiting list. If it stayed there, the expiry check
  // would answer it a second time after the bound.
  EXPECT_EQ(tap->awaitingCount(), 0u);
}

TEST_F(SkiffenInterfaceTest, NotificationIsPublishedUnchanged) {
  startScripted();
  // The TransactionId in this document matches no request of the test. It must travel along as
  // plain data and must not make the module treat the notification as an answer.
  const Json::Value notification = parseInterfaceJson(
      R"({"Command":"LinkStateChange","TunnelId":"T1","LinkId":"L1","Data":"LINK_STATE_UP","P2P":true,"TCP":false,"RelayServer":"","TransactionId":9})");
  engine->notify(notification);
  ASSERT_TRUE(linkManager->waitUntil(
      [](const std::vector<Seen>& all) {
        for (const auto& seen : all) {
          if (!seen.isResponse && seen.action == core::tap_action::kNotification) return true;
        }
        return false;
      },
      kWait));
  const auto published = linkManager->seenWithAction(core::tap_action::kNotification);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published[0].params, notification);
  EXPECT_EQ(published[0].initiator, ModuleType::Tap);
}

TEST_F(SkiffenInterfaceTest, TheStatusSaysATunnelIsDownFromItsLossUntilItIsBackOrRemoved) {
  startScripted();
  // The lambda's return type is deduced as a Json::Value by value, so the member is copied out
  // before the local status goes away.
  auto tunnelDown = [&] {
    const Seen status = answerOf(send(core::tap_action::kStatus, Json::Value()));
    EXPECT_TRUE(status.status);
    return status.data["tunnelDown"];
  };
  auto state = [&](const std::string& tunnel, const std::string& data) {
    Json::Value n(Json::objectValue);
    n["Command"] = "TunnelState";
    n["TunnelId"] = tunnel;
    n["TunnelName"] = "orvane0";
    n["Data"] = data;
    // Still published: whoever follows the engine's notifications sees it too. The same
    // notification comes twice in this test, so the wait is for one more of it.
    auto published = [&](const std::vector<Seen>& all) {
      std::size_t count = 0;
      for (const auto& seen : all) count += !seen.isResponse && seen.params == n;
      return count;
    };
    // Both counts are taken before notify(). Taken afterwards, they could already include the new
    // publication, and the waits for one more would run into their timeout.
    const std::size_t before = published(linkManager->seen());
    const std::size_t toDns = published(dns->seen());
    engine->notify(n);
    EXPECT_TRUE(linkManager->waitUntil(
        [&](const std::vector<Seen>& all) { return published(all) > before; }, kWait));
    // Those who follow the tunnel device alone get it on its own publication.
    EXPECT_TRUE(dns->waitUntil([&](const std::vector<Seen>& all) { return published(all) > toDns; },
                               kWait));
  };
  // Other notifications do not reach the tunnel states' subscribers (checked at the end: what
  // comes before a tunnel state arrives before it).
  engine->notify(
      parseInterfaceJson(R"({"Command":"LinkStateChange","TunnelId":"T1","LinkId":"L1"})"));
  using core::ServiceHealth;
  // The health state is shared by the whole process, so whatever earlier tests left in it is
  // cleared before the first check.
  ServiceHealth::clear();
  EXPECT_EQ(tunnelDown(), false);
  state("T1", "TUNNEL_DOWN");
  EXPECT_EQ(tunnelDown(), true);
  // The session's status names the tunnel as the part that is down.
  const ServiceHealth::State lost = ServiceHealth::get(ServiceHealth::Part::Tunnel);
  EXPECT_FALSE(lost.up);
  EXPECT_NE(lost.reason.find("tunnel device orvane0 is gone"), std::string::npos) << lost.reason;
  state("T1", "TUNNEL_UP");
  EXPECT_EQ(tunnelDown(), false);
  EXPECT_TRUE(ServiceHealth::get(ServiceHealth::Part::Tunnel).up);
  // Down, then removed (logged out meanwhile): no longer down.
  state("T1", "TUNNEL_DOWN");
  EXPECT_EQ(tunnelDown(), true);
  // No TUNNEL_UP follows this time. The successful removal alone has to clear the down mark, both
  // in the module's status and in the service health.
  engine->script("RemoveTunnel", Reply::now(true, Json::Value()));
  Json::Value remove(Json::objectValue);
  remove["TunnelId"] = "T1";
  EXPECT_TRUE(answerOf(send(core::tap_action::kRemoveTunnel, remove)).status);
  EXPECT_EQ(tunnelDown(), false);
  EXPECT_TRUE(ServiceHealth::get(ServiceHealth::Part::Tunnel).up);
  for (const Seen& seen : dns->seen()) {
    if (seen.isResponse) continue;
    EXPECT_EQ(seen.action, core::tap_action::kTunnelState);
    EXPECT_EQ(seen.params["Command"], "TunnelState") << seen.params;
  }
}

TEST_F(SkiffenInterfaceTest, BrokenControlIsReportedOnlyWhileRunning) {
  startScripted();
  orvane::test::LogCapture log;
  // Deliver() runs on the test's own thread, so the log line can be checked as soon as it returns.
  // The error event for Core goes through the kernel and has to be waited for.
  tap->Deliver(parseInterfaceJson(R"({"NOT_ORVANE":{}})"));
  EXPECT_TRUE(log.contains("Control Listener exception:"));
  EXPECT_TRUE(core->waitUntil(
      [](const std::vector<Seen>& all) {
        for (const auto& seen : all) {
          if (seen.params["errorId"] == "Control Listener exception") return true;
        }
        return false;
      },
      kWait));
  kernel.shutdown();  // terminates the module; the object lives until the kernel goes
  // The first broken control has already logged one line, so the check after the stop compares
  // with this count and not with zero.
  const std::size_t before = log.count("Control Listener exception:");
  tap->Deliver(parseInterfaceJson(R"({"NOT_ORVANE":{}})"));
  EXPECT_EQ(log.count("Control Listener exception:"), before);
  EXPECT_FALSE(engine->started());
}

TEST_F(SkiffenInterfaceTest, EngineThatCannotStartFailsEveryRequest) {
  // Start() throws while the module is being initialized. The module must survive this: it does
  // not report itself as loaded, but it stays registered and fails requests at once with a clear
  // text, so requesters are not left waiting for the bound.
  struct BrokenEngine : core::EngineHost {
    void Start(skiffen::QuonControllerLink*) override {
      throw std::runtime_error("maintenance thread cannot start");
    }
    void Shutdown() override {}
  };
  orvane::test::LogCapture log;
  start(std::make_shared<BrokenEngine>());
  EXPECT_FALSE(log.contains("Tap: Module Loaded"));
  const Seen answer =
      answerOf(send(core::tap_action::kCreateTunnel, parseInterfaceJson(R"({"TunnelId":"T1"})")));
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(interfaceDataText(answer), "The tunnel engine is not running");
  EXPECT_EQ(tap->awaitingCount(), 0u);
}

TEST_F(SkiffenInterfaceTest, ShutDownWithRequestsStillWaiting) {
  startScripted();  // the bound is 120 s: the stop must not wait for it
  engine->script("NatTest", Reply::never());
  send(core::tap_action::kNatTest, parseInterfaceJson(R"({"TunnelId":"T1"})"));
  // The request is handled on another thread. Only once the engine has it is the waiting count of
  // 1 below a sure thing.
  engine->waitFor("NatTest");
  EXPECT_EQ(tap->awaitingCount(), 1u);
  const auto begin = std::chrono::steady_clock::now();
  kernel.shutdown();
  kernel.destroy();
  // Half of the 120 s bound: a stop that waited for the request's deadline would take about twice
  // as long as this allows.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
  EXPECT_FALSE(engine->started());
}

// Answers from the engine's thread race the expiry check: every request is answered exactly
// once, by whichever comes first.
TEST_F(SkiffenInterfaceTest, EveryRequestIsAnsweredExactlyOnceUnderRaces) {
  // Later answers are delayed by 0 to 399 ms, so with a bound of 200 ms about half of them come in
  // time and half too late, and some fall close to the deadline, where both sides compete.
  setRequestTimeout(0.2);
  startScripted();
  // The fixed seed repeats the same sequence of draws in each run; the thread timing still varies.
  std::mt19937 random(17);
  std::mutex randomMutex;
  engine->scriptWith("CreateLink", [&](const ScriptedEngine::Received&) {
    // The generator is not thread-safe, so the lock keeps the draws apart if the script is run
    // from more than one thread.
    std::lock_guard<std::mutex> lock(randomMutex);
    const int kind = static_cast<int>(random() % 4);
    if (kind == 0) return Reply::now(true, "now");
    if (kind == 1) return Reply::never();
    return Reply::later(true, "later", std::chrono::milliseconds(random() % 400));
  });
  constexpr int kRequests = 200;
  std::set<std::uint64_t> tags;
  for (int i = 0; i < kRequests; ++i) {
    // The raw strings are split around the number: i = 7 gives the LinkId "L7".
    tags.insert(
        send(core::tap_action::kCreateLink,
             parseInterfaceJson(R"({"TunnelId":"T1","LinkId":"L)" + std::to_string(i) + R"("})")));
  }
  ASSERT_TRUE(linkManager->waitUntil(
      [&](const std::vector<Seen>& all) {
        std::size_t answered = 0;
        for (const auto& seen : all) answered += seen.isResponse && tags.count(seen.tag);
        // This counts answers and not distinct tags, so duplicates could stand in for missing
        // ones. It only decides when to stop waiting; the exact check per tag follows below.
        return answered >= tags.size();
      },
      kWait));
  ASSERT_TRUE(engine->waitUntilIdle());
  // A multiset keeps repeated tags, so an answer given twice shows up as a count of 2.
  std::multiset<std::uint64_t> answered;
  for (const auto& seen : linkManager->seen()) {
    if (seen.isResponse) answered.insert(seen.tag);
  }
  for (std::uint64_t tag : tags) EXPECT_EQ(answered.count(tag), 1u) << "tag " << tag;
  EXPECT_EQ(tap->awaitingCount(), 0u);
  EXPECT_EQ(kernel.handle(ModuleType::Tap)->pendingCount(), 0u);
}

// --- the real engine facade ----------------------------------------------------------------

class RealEngineTest : public SkiffenInterfaceTest {
 protected:
  // The fake links and the fake adapter must be in place before start() hands the engine to the
  // module; otherwise the first CreateTunnel would go to a real device.
  void SetUp() override {
    SkiffenInterfaceTest::SetUp();
    registry.Install();
    host->engine().SetAdapterFactory([] { return std::make_unique<testsupport::FakeTapDev>(); });
    start(host);
  }
  void TearDown() override {
    // The kernel must go first. The registry and the host belong to this derived class and would
    // otherwise be destroyed before the base class's kernel, while the module still uses the
    // engine. The fakes and the tunables are reset only once nothing runs on them.
    kernel.destroy();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
    SkiffenInterfaceTest::TearDown();
  }

  testsupport::FakeLinkRegistry registry;
  std::shared_ptr<core::SkiffenEngineHost> host = std::make_shared<core::SkiffenEngineHost>();
};

TEST_F(RealEngineTest, TunnelLinkAndNotificationsThroughTheEngine) {
  const Seen created = answerOf(send(
      core::tap_action::kCreateTunnel,
      parseInterfaceJson(
          R"({"Mode":"TUN","Name":"orv-t1","IP4":"100.64.0.5","mask":24,"TunnelId":"T1","gateway":false})")));
  // ASSERT, because everything below needs the tunnel to exist.
  ASSERT_TRUE(created.status) << interfaceDataText(created);
  EXPECT_EQ(parseInterfaceJson(interfaceDataText(created))["Ipv4"], "100.64.0.5");

  // CreateLink is answered later, when the link has its first candidates.
  const std::uint64_t link =
      send(core::tap_action::kCreateLink,
           parseInterfaceJson(
               R"({"TunnelId":"T1","LinkId":"L1","LinkRemoteIpv4":"100.64.0.9","v2lan":{}})"));
  // The module's one worker answers the statistics request (not a priority action) after the
  // CreateLink call returned, so the links the engine made are in the registry before the test
  // reads it.
  answerOf(send(core::tap_action::kActionStats, Json::Value()));
  ASSERT_NE(registry.Kind("P2P"), nullptr);
  // The link exists but has no candidate yet, so the request must still be open. The Gather() call
  // below is what lets the engine answer it.
  EXPECT_TRUE(answersOf(link).empty());
  registry.Kind("P2P")->Gather("cand-1", false);
  const Seen linkAnswer = answerOf(link);
  EXPECT_TRUE(linkAnswer.status);
  EXPECT_NE(parseInterfaceJson(interfaceDataText(linkAnswer))["CAS"].asString().find("cand-1"),
            std::string::npos);

  // A later candidate is a notification, published as 105.
  registry.Kind("P2P")->Gather("cand-2", true);
  ASSERT_TRUE(linkManager->waitUntil(
      [](const std::vector<Seen>& all) {
        for (const auto& seen : all) {
          if (seen.action == core::tap_action::kNotification &&
              seen.params["Command"] == "CasUpdate") {
            return true;
          }
        }
        return false;
      },
      kWait));

  const Seen removed =
      answerOf(send(core::tap_action::kRemoveTunnel, parseInterfaceJson(R"({"TunnelId":"T1"})")));
  EXPECT_TRUE(removed.status);
  EXPECT_EQ(interfaceDataText(removed), "The RemoveTunnel operation succeeded.");
  // Asked without parameters and after the only tunnel is gone: having nothing to report is still
  // a success.
  const Seen stats = answerOf(send(core::tap_action::kQueryLinkStats, Json::Value()));
  EXPECT_TRUE(stats.status) << interfaceDataText(stats);
  EXPECT_EQ(tap->awaitingCount(), 0u);
}

}  // namespace
