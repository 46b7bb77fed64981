// The TurnTest and CancelTurnTest commands of an engine in a namespace whose only way out is
// a second namespace running coturn: a speed test through the relay answers with its
// figures; a cancelled, timed-out, replaced or refused test is answered exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/coturn.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/routed_namespaces.h"
#include "support/eventually.h"
#include "support/netns.h"

using testsupport::EngineHarness;
using testsupport::IsAnswerFor;
using namespace std::chrono_literals;

namespace {

// Runs an engine in one network namespace and coturn in another, joined by a veth pair, and drives
// the engine with JSON commands. Each test sends TurnTest requests with distinct transaction ids,
// then reads the engine's event stream for the matching SkiffenResponse. The TransactionId ties an
// answer to its command, while the TestId names the running test, so cancelling and replacing go
// by TestId. One test lets the relay work and checks the figures; the other freezes coturn first,
// so that no test can finish connecting and each must end some other way. Both count the answers
// per transaction at the end.
class TurnTestCommandTest : public ::testing::Test {
 protected:
  // The order matters: the pair needs both namespaces, coturn listens on the address the pair
  // brings up in c, and the engine comes last, when the relay is already there.
  void SetUp() override {
    a = std::make_unique<testsupport::NetNs>("hmta");
    c = std::make_unique<testsupport::NetNs>("hmtc");
    veth = std::make_unique<testsupport::VethPair>(*a, "hmta0", "192.168.91.1/24", *c, "hmtc0",
                                                   "192.168.91.254/24");
    turn = testsupport::StartTurnServer(*c, "192.168.91.254", false);
    engine = std::make_unique<EngineHarness>(*a, "a", dir);
  }
  void TearDown() override {
    // A stopped process acts on no ordinary signal until it gets SIGCONT, so coturn is resumed
    // before it is torn down below.
    if (frozen) turn->signal(SIGCONT);
    // The log has to be read before engine.reset(). The engine can still be null here, because
    // googletest runs TearDown even after SetUp has failed.
    if (HasFailure() && engine) std::cerr << "--- engine\n" << engine->Log() << "\n";
    engine.reset();
    turn.reset();
    veth.reset();
  }

  // The loop counts are left to the caller: large enough they make a real test, and 0 for both
  // makes a request that the engine refuses.
  Json::Value TurnTest(uint64_t transaction, const std::string& id, int throughputLoop,
                       int latencyLoop) {
    Json::Value r;
    r["Command"] = "TurnTest";
    r["TransactionId"] = Json::UInt64(transaction);
    r["TestId"] = id;
    r["turn"]["Address"] = turn->address();
    r["turn"]["User"] = turn->options().user;
    r["turn"]["Password"] = turn->options().password;
    r["turn"]["Transport"] = "udp";
    r["turn"]["Secure"] = false;
    r["Test"]["ThroughputSize"] = 1000;
    r["Test"]["ThroughputLoop"] = throughputLoop;
    r["Test"]["ThroughputIgnore"] = 2;
    r["Test"]["LatencySize"] = 100;
    r["Test"]["LatencyLoop"] = latencyLoop;
    r["Test"]["LatencyIgnore"] = 1;
    return r;
  }

  // Scans everything received so far without waiting, so a count is only meaningful once late
  // duplicates have had time to arrive.
  std::vector<Json::Value> Answers(uint64_t transaction) const {
    std::vector<Json::Value> out;
    for (const auto& e : engine->Events()) {
      if (e["ControlType"] == "SkiffenResponse" && e["TransactionId"].asUInt64() == transaction) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Returns a null value when no answer comes in time, which callers check with isNull().
  Json::Value WaitAnswer(uint64_t transaction, std::chrono::milliseconds timeout = 30s) const {
    return engine->WaitFor(
        [transaction](const Json::Value& e) {
          return e["ControlType"] == "SkiffenResponse" &&
                 e["TransactionId"].asUInt64() == transaction;
        },
        timeout);
  }

  // SIGSTOP keeps the process and its socket in place but silent, so requests meet no reply rather
  // than a refusal. The flag tells TearDown to resume it.
  void Freeze() {
    turn->signal(SIGSTOP);
    frozen = true;
  }

  // Declared first and so destroyed last, after the engine that was given it.
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::NetNs> a, c;
  std::unique_ptr<testsupport::VethPair> veth;
  std::unique_ptr<testsupport::Coturn> turn;
  std::unique_ptr<EngineHarness> engine;
  bool frozen = false;
};

TEST_F(TurnTestCommandTest, SpeedTestThroughTheRelayAnswersWithFigures) {
  engine->Send(TurnTest(501, "speed", 40, 20));
  const Json::Value answer = WaitAnswer(501, 60s);
  ASSERT_FALSE(answer.isNull()) << "no answer";
  const Json::Value& response = answer["Response"];
  ASSERT_TRUE(response["Success"].asBool()) << answer.toStyledString();
  const Json::Value& throughput = response["Message"]["throughput"];
  const Json::Value& latency = response["Message"]["latency"];
  for (const char* key : {"Time", "NetTime", "Error"}) {
    EXPECT_TRUE(throughput[key].isUInt64()) << key << "\n" << answer.toStyledString();
  }
  for (const char* key :
       {"avgMs", "minMs", "maxMs", "p50Ms", "p90Ms", "p95Ms", "p99Ms", "p999Ms", "Error"}) {
    EXPECT_TRUE(latency[key].isUInt64()) << key << "\n" << answer.toStyledString();
  }
  EXPECT_TRUE(latency["jitter"].isNumeric());
  // 40 is the ThroughputLoop requested above: partial loss over UDP is tolerated, a total loss is
  // not.
  EXPECT_LT(throughput["Error"].asUInt(), 40u) << "nothing crossed the relay";
  EXPECT_GE(throughput["Time"].asUInt64(), throughput["NetTime"].asUInt64());
  EXPECT_LT(latency["Error"].asUInt(), 18u) << "no latency message crossed the relay";
  EXPECT_LE(latency["minMs"].asUInt64(), latency["avgMs"].asUInt64());
  EXPECT_LE(latency["avgMs"].asUInt64(), latency["maxMs"].asUInt64());
  EXPECT_LE(latency["p50Ms"].asUInt64(), latency["p999Ms"].asUInt64());
  // Leaves time for a wrongly repeated answer to show up before the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Answers(501).size(), 1u);
  EXPECT_EQ(engine->Quit(), 0);
}

TEST_F(TurnTestCommandTest, CancelTimeoutReplaceAndRefusalAreEachAnsweredOnce) {
  Freeze();  // allocations go unanswered: every test stays connecting
  engine->Send(TurnTest(601, "cancelled", 10, 10));
  engine->Send(TurnTest(602, "replaced", 10, 10));
  // Gives 602 time to be under way before 603 arrives with the same TestId and takes its place.
  std::this_thread::sleep_for(500ms);
  engine->Send(TurnTest(603, "replaced", 10, 10));
  Json::Value cancel;
  cancel["Command"] = "CancelTurnTest";
  cancel["TransactionId"] = 604;
  cancel["TestId"] = "cancelled";
  engine->Send(cancel);
  Json::Value bad = TurnTest(605, "bad", 0, 0);
  engine->Send(bad);

  const Json::Value cancelled = WaitAnswer(601, 10s);
  ASSERT_FALSE(cancelled.isNull());
  EXPECT_FALSE(cancelled["Response"]["Success"].asBool());
  EXPECT_EQ(cancelled["Response"]["Message"]["Error"].asString(), "cancel");
  // The cancel command has an answer of its own, 604, besides the one that ends test 601. If it
  // never came, the null value would read as false and fail the next check.
  const Json::Value status = WaitAnswer(604, 10s);
  EXPECT_TRUE(status["Response"]["Success"].asBool()) << status.toStyledString();

  const Json::Value replaced = WaitAnswer(602, 10s);
  ASSERT_FALSE(replaced.isNull());
  EXPECT_FALSE(replaced["Response"]["Success"].asBool());
  EXPECT_EQ(replaced["Response"]["Message"]["Error"].asString(), "Replaced by a later TurnTest");

  const Json::Value refused = WaitAnswer(605, 10s);
  ASSERT_FALSE(refused.isNull());
  EXPECT_FALSE(refused["Response"]["Success"].asBool());
  EXPECT_NE(refused["Response"]["Message"]["Error"].asString().find("invalid test params"),
            std::string::npos);

  // The test that replaced the other one runs until its connection time is up.
  Json::Value shorter;
  shorter["Command"] = "UpdateMetadata";
  // The limit counts for tests started after it: 606 runs out after 1.5 s, whereas 603, started
  // earlier, must still be running when the tunnel is removed below.
  shorter["TurnTestConnectionExpirationMilli"] = 1500;
  engine->Send(shorter);
  engine->Send(TurnTest(606, "timed-out", 10, 10));
  const Json::Value timedOut = WaitAnswer(606, 15s);
  ASSERT_FALSE(timedOut.isNull());
  EXPECT_FALSE(timedOut["Response"]["Success"].asBool());
  EXPECT_EQ(timedOut["Response"]["Message"]["Error"].asString(), "establish timeout");

  // Removing a tunnel, even an unknown one, ends every test still running, and each of
  // them is answered.
  shorter["TurnTestConnectionExpirationMilli"] = 15000;
  // Raised again so that 607 cannot run into the 1.5 s limit before RemoveTunnel stops it.
  engine->Send(shorter);
  engine->Send(TurnTest(607, "other", 10, 10));
  Json::Value remove;
  remove["Command"] = "RemoveTunnel";
  remove["TransactionId"] = 608;
  remove["TunnelId"] = "none";
  engine->Send(remove);
  for (uint64_t id : {603, 607}) {
    const Json::Value stopped = WaitAnswer(id, 10s);
    ASSERT_FALSE(stopped.isNull()) << "transaction " << id;
    EXPECT_FALSE(stopped["Response"]["Success"].asBool());
    EXPECT_EQ(stopped["Response"]["Message"]["Error"].asString(), "stopped");
  }

  // Nothing is ever answered twice, also not when the engine goes.
  EXPECT_EQ(engine->Quit(), 0);
  // Counted after Quit, so answers sent during shutdown are included. 604 and 608 are the answers
  // to the cancel and remove commands themselves.
  for (uint64_t id : {601, 602, 603, 604, 605, 606, 607, 608}) {
    EXPECT_EQ(Answers(id).size(), 1u) << "transaction " << id;
  }
}

}  // namespace
