/*
 * Runs recording modules in a kernel harness and checks how a module's handle queues, delays,
 * tracks and frees requests and runs its timer. Tests send requests through a module or its
 * handle, wait until the modules have recorded enough, and judge the records. A closed gate holds
 * a worker inside one request, so a known queue can build up behind it. Hooks run on module
 * threads, so the times and counters they share with a test are atomic or under a mutex, and are
 * declared before the harness so that they outlive it.
 */
#include "runtime/cfx_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "runtime/sys_exception.h"
#include "support/runtime/test_modules.h"
#include "support/thread_wakeups.h"

namespace {

using core::CBTPtr;
using core::ModuleType;
using orvane::test::eventually;
using orvane::test::KernelHarness;
using orvane::test::LogCapture;
using orvane::test::RecordingModule;
using orvane::test::Seen;
using std::chrono::milliseconds;

// The configuration is one object for the whole process, so this setting reaches every module and
// stays until it is replaced.
void setPriorities(const Json::Value& list) {
  Json::Value overrides;
  overrides["General"]["PriorityCbtActions"] = list;
  core::Configuration::getInstance().setOverrides(overrides);
}

std::vector<int> actionsOf(const std::vector<Seen>& seen) {
  std::vector<int> out;
  for (const auto& s : seen) out.push_back(s.action);
  return out;
}

class CfxHandleTest : public ::testing::Test {
 protected:
  // 200 is the number of kLogin, so in these tests logins have priority and the small action
  // numbers are ordinary. The list is in place before a test body builds its harness.
  void SetUp() override {
    Json::Value list(Json::arrayValue);
    list.append(200);
    setPriorities(list);
  }
  // An empty list takes the priority away again; otherwise it would leak into later tests in the
  // same process.
  void TearDown() override { setPriorities(Json::Value(Json::arrayValue)); }
  orvane::test::TempWorkDir dir;
};

TEST_F(CfxHandleTest, PriorityRequestsOvertakeNewestFirst) {
  KernelHarness h;
  RecordingModule* server = h.start(ModuleType::Server);
  RecordingModule* core = h.start(ModuleType::Core);
  server->closeGate();
  // This request only keeps the worker busy. Without it the worker could take the first of the
  // next four before the others are queued, and the order would depend on timing.
  core->sendCBT(ModuleType::Server, 1, Json::Value());
  ASSERT_TRUE(server->waitUntilBlocked());
  // Ordinary requests join at the back and priority ones at the front. The queue grows as 5; then
  // b, 5; then b, 5, 7; then d, b, 5, 7.
  const auto a = core->sendCBT(ModuleType::Server, 5, Json::Value());
  const auto b = core->sendCBT(ModuleType::Server, core::server_action::kLogin, Json::Value());
  const auto c = core->sendCBT(ModuleType::Server, 7, Json::Value());
  const auto d = core->sendCBT(ModuleType::Server, core::server_action::kLogin, Json::Value());
  // The request the worker is holding no longer counts as queued, hence four and not five.
  ASSERT_EQ(4u, h.handle(ModuleType::Server)->queuedCount());
  server->openGate();
  ASSERT_TRUE(server->waitForCount(5));
  const auto seen = server->seen();
  EXPECT_EQ((std::vector<int>{1, core::server_action::kLogin, core::server_action::kLogin, 5, 7}),
            actionsOf(seen));
  EXPECT_EQ(d->getTag(), seen[1].tag) << "the newest priority CBT goes first";
  EXPECT_EQ(b->getTag(), seen[2].tag);
  EXPECT_EQ(a->getTag(), seen[3].tag);
  EXPECT_EQ(c->getTag(), seen[4].tag);
  ASSERT_TRUE(core->waitForCount(5)) << "every request is answered";
}

TEST_F(CfxHandleTest, AnswersToPriorityRequestsGoToTheFront) {
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  auto handle = h.handle(ModuleType::Core);
  core->closeGate();
  // Goes straight into Core's queue as if a Server had sent it, although no Server runs here. It
  // blocks the worker so that both answers wait together.
  handle->submitCBT(
      std::make_shared<core::CBT>(ModuleType::Server, ModuleType::Core, 1, Json::Value()));
  ASSERT_TRUE(core->waitUntilBlocked());
  auto ordinary = core->createCBT(ModuleType::Core, ModuleType::Server, 5, Json::Value());
  auto priority = core->createCBT(ModuleType::Core, ModuleType::Server, core::server_action::kLogin,
                                  Json::Value());
  // Both requests are created by Core and answered by hand. The ordinary one is submitted first,
  // so only the priority rule can bring the other ahead of it.
  for (const auto& cbt : {ordinary, priority}) {
    cbt->setResponse(true);
    cbt->markCompleted();
    handle->submitCBT(cbt);
  }
  core->openGate();
  ASSERT_TRUE(core->waitForCount(3));
  const auto seen = core->seen();
  EXPECT_EQ(priority->getTag(), seen[1].tag);
  EXPECT_TRUE(seen[1].isResponse);
  EXPECT_EQ(ordinary->getTag(), seen[2].tag);
  // The module may record an answer before the handle lets go of it, so the count is polled and
  // not read once.
  EXPECT_TRUE(eventually([&] { return handle->ownedCount() == 0; })) << "answers are freed";
}

TEST_F(CfxHandleTest, DelayedCBTsLeaveInDueOrderAndEqualDueInSubmissionOrder) {
  KernelHarness h;
  RecordingModule* server = h.start(ModuleType::Server);
  RecordingModule* core = h.start(ModuleType::Core);
  auto handle = h.handle(ModuleType::Core);
  // One shared instant makes the three due times exactly equal. Separate calls to now() would
  // differ slightly and would not test the tie.
  const auto due = std::chrono::steady_clock::now() + milliseconds(300);
  for (int action : {11, 12, 13}) {
    handle->scheduleCBTAt(core->createCBT(ModuleType::Core, ModuleType::Server, action, {}), due);
  }
  handle->scheduleCBTAt(core->createCBT(ModuleType::Core, ModuleType::Server, 10, {}),
                        due - milliseconds(100));
  // The delays are given out of order on purpose: 700, 0, then 600 ms. Together with action 10 at
  // 200 ms and the three at 300 ms, sorting by due time gives 20, 10, 11, 12, 13, 21, 22.
  core->sendCBTDelayed(ModuleType::Server, 22, {}, 700);
  core->sendCBTDelayed(ModuleType::Server, 20, {}, 0);
  core->sendCBTDelayed(ModuleType::Server, 21, {}, 600);
  ASSERT_TRUE(server->waitForCount(7));
  EXPECT_EQ((std::vector<int>{20, 10, 11, 12, 13, 21, 22}), actionsOf(server->seen()));
  EXPECT_EQ(0, core->timerCalls()) << "a module without interval never ticks";
}

TEST_F(CfxHandleTest, InitializeWithDelayedCBTKeepsOneTickChain) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  // The argument is the length of one interval unit in milliseconds, so short ticks are possible:
  // 5 units make 50 ms.
  KernelHarness h(10);
  h.start(ModuleType::Server);
  RecordingModule::Setup setup;
  setup.type = ModuleType::LinkManager;
  setup.timerInterval = 5;  // 50 ms
  // Sending a delayed request during initialize puts the timer to work before the module's ticks
  // are set up. The set-up must not then add a second series of ticks.
  setup.onInitialize = [](RecordingModule& m) {
    m.sendCBTDelayed(ModuleType::Server, 1, Json::Value(), 0);
  };
  setup.onTimer = [&](RecordingModule&) {
    std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(std::chrono::steady_clock::now());
  };
  const auto started = std::chrono::steady_clock::now();
  RecordingModule* lm = h.start(setup);
  ASSERT_TRUE(lm->waitForCount(1)) << "the delayed CBT was answered";
  std::this_thread::sleep_for(milliseconds(500));
  // After the stop no tick can add to the list while the gaps are checked.
  h.shutdown();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(ticks.empty());
  EXPECT_GE(ticks.front() - started, milliseconds(45)) << "first tick one interval after start";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    // Two series of 50 ms ticks would fall between each other and leave a gap shorter than one
    // interval. The limit is 45 ms to allow for small differences in measuring.
    EXPECT_GE(ticks[i] - ticks[i - 1], milliseconds(45)) << "two tick chains at tick " << i;
  }
}

// A wake runs the timer method once at its time, on a module without interval (no thread until
// then) as on one with ticks; the earliest asked for stands and a later one adds nothing.
TEST_F(CfxHandleTest, WakeRunsTheTimerMethodOnceAtTheEarliestTimeAskedFor) {
  // 100000 units of 10 ms are about 17 minutes, so a call seen within this short test comes from a
  // wake and not from a regular tick.
  for (const int interval : {0, 100000}) {
    SCOPED_TRACE(interval == 0 ? "no interval" : "a long interval");
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> calls;
    KernelHarness h(10);
    RecordingModule* server = h.start(ModuleType::Server);
    RecordingModule::Setup setup;
    setup.type = ModuleType::Push;
    setup.timerInterval = interval;
    setup.onTimer = [&](RecordingModule&) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::chrono::steady_clock::now());
    };
    RecordingModule* push = h.start(setup);
    auto handle = h.handle(ModuleType::Push);
    const auto begin = std::chrono::steady_clock::now();
    // The first wake is at 400 ms, the second moves it forward to 200 ms, and the third is later
    // than that and is absorbed. A handle that kept all three would run the method three times.
    handle->wakeTimerAt(begin + milliseconds(400));
    handle->wakeTimerAt(begin + milliseconds(200));
    handle->wakeTimerAt(begin + milliseconds(300));
    // A delayed CBT due after every wake asked for: once it is out, any second wake would
    // already have run on the same thread.
    handle->scheduleCBTAt(push->createCBT(ModuleType::Push, ModuleType::Server, 7, {}),
                          begin + milliseconds(500));
    ASSERT_TRUE(server->waitForCount(1));
    // The hook takes the same mutex, so it must not be held while waiting above, or the timer
    // thread would stall.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(calls.front() - begin, milliseconds(200)) << "not before its time";
  }
}

// A changed timer interval applies at once: a module whose tick was an hour away ticks at its
// new short interval, in one chain; set to 0, its ticks stop.
TEST_F(CfxHandleTest, AChangedIntervalAppliesWithoutARestart) {
  std::atomic<int> interval{360000};  // an hour in the harness's 10 ms units
  std::atomic<int> ticks{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  KernelHarness h(10);
  RecordingModule::Setup setup;
  setup.type = ModuleType::Push;
  // The interval is read through this function, so the module reports the current value whenever
  // the handle asks. Changing the number alone wakes nobody; retimeTicks makes the handle look
  // again.
  setup.intervalSource = [&] { return interval.load(); };
  setup.onTimer = [&](RecordingModule&) {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    ++ticks;
  };
  h.start(setup);
  auto handle = h.handle(ModuleType::Push);
  handle->retimeTicks();  // nothing changed: still an hour away
  interval = 5;           // 50 ms
  const auto changed = std::chrono::steady_clock::now();
  handle->retimeTicks();
  // A handle still waiting out the old hour would fail here after 20 seconds.
  ASSERT_TRUE(eventually([&] { return ticks >= 4; }, std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(times.front() - changed, milliseconds(45)) << "one new interval after the change";
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], milliseconds(45)) << "two tick chains at tick " << i;
    }
  }
  interval = 0;
  handle->retimeTicks();
  // A tick under way when the interval went to 0 may still run; none after it.
  const int atStop = ticks;
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(ticks - atStop, 1);
  h.shutdown();
}

// A wake far ahead holds neither the stop nor the join, and never runs after them.
TEST_F(CfxHandleTest, StopDiscardsAPendingWake) {
  KernelHarness h(10);
  RecordingModule* push = h.start(ModuleType::Push);
  h.handle(ModuleType::Push)->wakeTimerAt(std::chrono::steady_clock::now() + std::chrono::hours(1));
  h.shutdown();
  // The module has no interval, so the wake was the only thing that could have called its timer
  // method.
  EXPECT_EQ(push->timerCalls(), 0);
}

// Runs a LinkManager with a 30 ms tick whose Logger stand-in holds every log request, so a
// log request of the map check stays owned; records the owned count at each tick.
struct MapCheckRun {
  std::mutex mutex;
  std::vector<std::size_t> ownedAtTick;  // index 0 = tick 1
};

TEST_F(CfxHandleTest, PendingMapIsReportedOnTenthTicksFromFiftyOn) {
  // 49 and 50 lie on either side of the limit: the same set-up must stay silent for the first and
  // report for the second.
  for (int requests : {49, 50}) {
    MapCheckRun run;  // outlives the kernel, whose timer thread writes it
    KernelHarness h(10);
    RecordingModule* logger = h.start(ModuleType::Logger);
    RecordingModule* core = h.start(ModuleType::Core);
    // The held Logger answers nothing, so the log request sent by the check stays owned by
    // LinkManager and shows up in the count.
    logger->closeGate();
    RecordingModule::Setup setup;
    setup.type = ModuleType::LinkManager;
    setup.timerInterval = 3;
    // The hook neither answers nor frees, so the requests stay pending at LinkManager. They are
    // owned by Core, which sent them, and do not count in LinkManager's own number.
    setup.onRequest = [](RecordingModule&, CBTPtr&) {};  // parked: stays pending
    // The map check runs before this hook in the same tick, so the record of tick 10 already
    // includes the log request of that tick.
    setup.onTimer = [&run](RecordingModule& m) {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.ownedAtTick.push_back(m.getHandle()->ownedCount());
    };
    RecordingModule* lm = h.start(setup);
    for (int i = 0; i < requests; ++i) core->sendCBT(ModuleType::LinkManager, 77, Json::Value());
    ASSERT_TRUE(lm->waitForCount(requests));
    // 22 ticks cover the checks on ticks 10 and 20 and leave two more in which a wrong extra
    // report could appear.
    ASSERT_TRUE(eventually([&] { return lm->timerCalls() >= 22; }, milliseconds(30000)));
    logger->openGate();
    if (requests == 50) {
      // The log requests reach the records only after the gate opens, so they are waited for.
      ASSERT_TRUE(logger->waitUntil([](const std::vector<Seen>& s) { return s.size() >= 2; }));
      {
        std::lock_guard<std::mutex> lock(run.mutex);
        for (int tick = 1; tick <= 9; ++tick) {
          EXPECT_EQ(0u, run.ownedAtTick[tick - 1]) << "no check before tick 10, tick " << tick;
        }
        EXPECT_GE(run.ownedAtTick[9], 1u) << "the check ran on tick 10";
      }
      const auto logs = logger->seenWithAction(3);
      ASSERT_EQ(2u, logs.size()) << "ticks 10 and 20 only";
      EXPECT_EQ("pendingCBTs length=50", logs[0].params["DATA_TAG"].asString());
      ASSERT_TRUE(core->waitUntil([](const std::vector<Seen>& s) {
        for (const auto& e : s) {
          if (e.action == core::core_action::kErrorEvent &&
              e.params["errorId"] == "checkContainerBounds pendingCBTs") {
            // The message gives the total, then the module with its action numbers and how many
            // requests each has: all 50 have action 77.
            return e.params["msg"] == "length=50 LinkManager 77:50" && e.params["level"] == 3;
          }
        }
        return false;
      }));
    } else {
      // Nothing can be waited for when nothing should come, so a short pause gives a wrong report
      // the time to arrive.
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_TRUE(logger->seen().empty()) << "49 pending CBTs are not reported";
      EXPECT_TRUE(core->seenWithAction(core::core_action::kErrorEvent).empty());
    }
  }
}

TEST_F(CfxHandleTest, StuckActionIsDroppedOnceAndReported) {
  std::atomic<std::size_t> ownedAfterRefill{0};
  KernelHarness h(10);
  RecordingModule* logger = h.start(ModuleType::Logger);
  RecordingModule* core = h.start(ModuleType::Core);
  logger->closeGate();  // log requests stay owned, so the descriptions are exact
  RecordingModule::Setup setup;
  setup.type = ModuleType::LinkManager;
  setup.timerInterval = 3;
  setup.onInitialize = [](RecordingModule& m) {
    // The counts add up to 50, enough for a report. Action 42 has 11 requests and is dropped,
    // while 43 to 45 with 10 each stay, so the limit for one action is tested from both sides.
    const std::pair<int, int> counts[] = {{42, 11}, {43, 10}, {44, 10}, {45, 10}, {46, 9}};
    for (const auto& c : counts) {
      // Creating a request is enough to make the module its owner. None of these is sent, so no
      // answer ever removes them.
      for (int i = 0; i < c.second; ++i) m.createCBT(ModuleType::LinkManager, 9, c.first, {});
    }
  };
  setup.onTimer = [&](RecordingModule& m) {
    // Tick 12 lies between the checks on ticks 10 and 20. The first check leaves 39 of the 50, and
    // these 11 bring the number back to 50, with 42 over its limit again.
    if (m.timerCalls() == 12) {
      for (int i = 0; i < 11; ++i) m.createCBT(ModuleType::LinkManager, 9, 42, {});
    }
    // Read after the check on tick 20: had that one dropped action 42 a second time, the count
    // would be well under 50.
    if (m.timerCalls() == 21) ownedAfterRefill = m.getHandle()->ownedCount();
  };
  RecordingModule* lm = h.start(setup);
  ASSERT_TRUE(eventually([&] { return lm->timerCalls() >= 22; }, milliseconds(30000)));
  logger->openGate();
  // Two reports are needed, one from each check, to compare the state before the drop with the
  // state after the refill.
  ASSERT_TRUE(core->waitUntil([](const std::vector<Seen>& s) {
    int owned = 0;
    for (const auto& e : s) owned += e.params["errorId"] == "checkContainerBounds ownedCBTs";
    return owned >= 2;
  }));
  std::vector<std::string> messages;
  for (const auto& e : core->seenWithAction(core::core_action::kErrorEvent)) {
    if (e.params["errorId"] == "checkContainerBounds ownedCBTs") {
      messages.push_back(e.params["msg"].asString());
    }
  }
  EXPECT_EQ("length=51 LinkManager 3:1 42:11 43:10 44:10 45:10 46:9", messages[0])
      << "described before the drop, the log request counted";
  EXPECT_NE(std::string::npos, messages[1].find(" 42:11 43:10")) << messages[1];
  ASSERT_TRUE(logger->waitUntil([](const std::vector<Seen>& s) {
    for (const auto& e : s) {
      if (e.action == 8) return true;
    }
    return false;
  }));
  const auto named = logger->seenWithAction(8);
  int stuck = 0;
  // The comparison counts as 1 or 0, so the sum is the number of stuck events. Other events under
  // the same action do not disturb it.
  for (const auto& e : named) stuck += e.params["name"] == "LinkManager_module_stuck";
  EXPECT_EQ(1, stuck) << "the stuck event is sent once";
  EXPECT_GE(ownedAfterRefill.load(), 50u) << "the refilled action is not dropped again";
}

TEST_F(CfxHandleTest, ExceptionInProcessCBTAnswersFalseAndReportsToCore) {
  LogCapture capture;
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  RecordingModule::Setup setup;
  setup.type = ModuleType::Server;
  // One hook covers both failures: action 5 throws while handling a request, and any other action
  // sends a request to Core whose answer then throws in onResponse.
  setup.onRequest = [](RecordingModule& m, CBTPtr& cbt) {
    if (cbt->getRequest().getAction() == 5) throw std::runtime_error("boom");
    m.sendCBT(ModuleType::Core, 6, Json::Value());  // its answer throws below
    cbt->setResponse(true);
    m.completeCBT(cbt);
  };
  setup.onResponse = [](RecordingModule& m, CBTPtr& cbt) {
    if (cbt->getRequest().getAction() == 6) throw std::runtime_error("answer boom");
    m.freeCBT(cbt);
  };
  RecordingModule* server = h.start(setup);
  const auto request = core->sendCBT(ModuleType::Server, 5, Json::Value());
  // An answer carries the tag of its request, which is how it is told apart from the error event
  // that also goes to Core.
  ASSERT_TRUE(core->waitUntil([&](const std::vector<Seen>& s) {
    for (const auto& e : s) {
      if (e.tag == request->getTag()) return e.isResponse;
    }
    return false;
  }));
  for (const auto& e : core->seen()) {
    if (e.tag == request->getTag()) {
      EXPECT_FALSE(e.status);
    }
  }
  // The error event is a separate request, so it may be recorded before or after the answer and
  // needs its own wait.
  ASSERT_TRUE(core->waitUntil([](const std::vector<Seen>& s) {
    for (const auto& e : s) {
      if (e.action == core::core_action::kErrorEvent &&
          e.params["errorId"] == "Process CBT exception")
        return true;
    }
    return false;
  }));
  const auto events = core->seenWithAction(core::core_action::kErrorEvent);
  EXPECT_EQ(3, events[0].params["level"].asInt());
  // rfind with start 0 returns 0 only if the message begins with this text; the dump after it
  // contains a changing tag.
  EXPECT_EQ(0u, events[0].params["msg"].asString().rfind("boom: CBT<tag=", 0));
  // The warning says what failed for a person; the request's dump is at debug alone.
  EXPECT_EQ(capture.countAtOrAbove(spdlog::level::warn, "Server: request 5 from Core failed: boom"),
            1u);
  EXPECT_EQ(capture.countAtOrAbove(spdlog::level::info, "CBT<"), 0u);
  EXPECT_TRUE(capture.contains("Server: Process CBT exception: boom CBT<tag="));

  // Action 1 takes the other branch of the hook, so now the answer to the module's own request
  // fails.
  core->sendCBT(ModuleType::Server, 1, Json::Value());
  ASSERT_TRUE(eventually([&] { return capture.contains("answer boom"); }));
  // The throw comes before freeCBT in the hook, so the handle itself has to release the request.
  // Otherwise each failing answer would leave one behind.
  EXPECT_TRUE(eventually([&] { return h.handle(ModuleType::Server)->ownedCount() == 0; }))
      << "the module's own CBT is freed after the exception";
  (void)server;
}

TEST_F(CfxHandleTest, ExceptionInTimerAndInitializeIsReported) {
  LogCapture capture;
  KernelHarness h(10);
  RecordingModule* core = h.start(ModuleType::Core);
  RecordingModule::Setup setup;
  setup.type = ModuleType::Dns;
  setup.timerInterval = 2;
  // A failure in initialize is reported, but the module keeps running and its ticks still begin.
  setup.onInitialize = [](RecordingModule&) { throw std::runtime_error("init failed"); };
  setup.onTimer = [](RecordingModule&) { throw std::runtime_error("tick failed"); };
  RecordingModule* dns = h.start(setup);
  ASSERT_TRUE(eventually([&] { return dns->timerCalls() >= 3; })) << "ticks go on";
  ASSERT_TRUE(core->waitUntil([](const std::vector<Seen>& s) {
    // The two reports are looked for independently, so their order does not matter. They differ in
    // level: 4 for initialize, 3 for the timer method.
    bool init = false, timer = false;
    for (const auto& e : s) {
      init = init || (e.params["errorId"] == "initialize" && e.params["level"] == 4 &&
                      e.params["msg"] == "init failed: Dns");
      timer = timer || (e.params["errorId"] == "Timer Method exception" && e.params["level"] == 3 &&
                        e.params["msg"] == "tick failed: Dns");
    }
    return init && timer;
  }));
  // Every tick throws, so the number of warnings depends on how many ticks have run; only a lower
  // bound can be checked.
  EXPECT_GE(capture.countAtOrAbove(spdlog::level::warn, "Dns: periodic work failed: tick failed"),
            1u);
  EXPECT_TRUE(capture.contains("Dns: Timer Method exception: tick failed"));
}

TEST_F(CfxHandleTest, CompletingAParentWithChildrenStillAnswersTheRequester) {
  LogCapture capture;
  // Keeps the child alive for the checks at the end, whatever the server module does with it, and
  // outlives the harness because it is declared first.
  CBTPtr child;
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  RecordingModule::Setup setup;
  setup.type = ModuleType::Server;
  setup.onRequest = [&child](RecordingModule& m, CBTPtr& cbt) {
    // The open child makes the completion invalid. Instead of leaving the requester without an
    // answer, completeCBT turns the true set below into a false with a reason and cuts the link to
    // the child.
    child = m.createLinkedCBT(cbt);
    cbt->setResponse(true);
    m.completeCBT(cbt);
  };
  h.start(setup);
  const auto request = core->sendCBT(ModuleType::Server, 5, Json::Value());
  ASSERT_TRUE(core->waitUntil([&](const std::vector<Seen>& s) {
    for (const auto& e : s) {
      if (e.tag == request->getTag()) return true;
    }
    return false;
  }));
  for (const auto& e : core->seen()) {
    if (e.tag != request->getTag()) continue;
    EXPECT_FALSE(e.status);
    EXPECT_EQ("completeCBT: cbt has children", e.data["DATA_TAG"].asString());
  }
  EXPECT_EQ(nullptr, child->getParent()) << "the child was unlinked";
  EXPECT_EQ(0u, request->getChildCount());
  EXPECT_TRUE(capture.contains("completeCBT: cbt has children"));
  // The module never finished the child, so it is completed by hand; an unfinished request
  // complains when it is destroyed.
  child->setResponse(true);
  child->markCompleted();
}

TEST_F(CfxHandleTest, AddPendingKeepsTheFirstAndFreeWithChildrenThrows) {
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  auto handle = h.handle(ModuleType::Core);
  auto first = core->createCBT(ModuleType::Core, ModuleType::Server, 1, {});
  auto second = core->createCBT(ModuleType::Core, ModuleType::Server, 2, {});
  handle->addPendingCBT(99, first);
  // The key is already taken, so the second request is ignored and the lookup still finds the
  // first. An unknown key gives null, not an error.
  handle->addPendingCBT(99, second);
  EXPECT_EQ(first, handle->findPendingCBT(99));
  EXPECT_EQ(nullptr, handle->findPendingCBT(98));

  auto child = core->createLinkedCBT(first);
  EXPECT_EQ(1u, first->getChildCount());
  // freeCBT sets the pointer it is given to null when it succeeds, so it gets a copy and first can
  // still be examined.
  CBTPtr parentRef = first;
  EXPECT_THROW(core->freeCBT(parentRef), skiffen::SysException);
  // Freeing the child lowers the parent's child count to 0, and only then can the parent be freed.
  // The order cannot be swapped, as the throw above shows.
  core->freeCBT(child);
  EXPECT_EQ(nullptr, child);
  EXPECT_EQ(0u, first->getChildCount());
  core->freeCBT(parentRef);
  EXPECT_EQ(nullptr, parentRef);
  // Freeing does not complete a request, so both are marked here to keep their destruction quiet.
  for (const auto& cbt : {first, second}) cbt->markCompleted();
}

TEST_F(CfxHandleTest, NewUuidIsVersionFourLowerCase) {
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  const std::string a = core->newUuid();
  ASSERT_EQ(36u, a.size());
  // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23. The
  // version digit then opens the third group at 14 and the variant digit the fourth at 19.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ('-', a[i]) << a;
  EXPECT_EQ('4', a[14]) << a;
  EXPECT_NE(std::string::npos, std::string("89ab").find(a[19])) << a;
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef-")) << a;
  EXPECT_NE(a, core->newUuid());
}

// Idle workers sleep until a CBT or the stop arrives: over a quiet window they do not wake at
// all, yet a CBT sent afterwards is served at once and the stop still ends them.
TEST_F(CfxHandleTest, IdleWorkersSleepUntilWorkOrStop) {
  KernelHarness h(10);
  RecordingModule* server = h.start(ModuleType::Server);
  RecordingModule::Setup setup;
  setup.type = ModuleType::Core;
  // Three workers here and one for Server make the four threads expected below.
  setup.workers = 3;
  RecordingModule* core = h.start(setup);
  auto isWorker = [](const std::string& name) { return name == "w:Server" || name == "w:Core"; };
  std::map<int, orvane::test::ThreadSample> before;
  // The workers name themselves once they run.
  ASSERT_TRUE(eventually([&] {
    // Each try overwrites the sample, so the one that remains was taken with all four workers
    // running and serves as the starting point for the count.
    before = orvane::test::sampleThreads();
    int workers = 0;
    for (const auto& entry : before) workers += isWorker(entry.second.name) ? 1 : 0;
    return workers == 4;
  })) << orvane::test::threadNames(before);
  // The window is long enough for a polling wait to show: one that woke every second would already
  // give two wake-ups per thread.
  std::this_thread::sleep_for(milliseconds(2500));
  const auto after = orvane::test::sampleThreads();
  // A futex wait has no spurious wake-ups in practice; one is tolerated, a wait in slices of
  // any length under a second gives several per thread.
  EXPECT_LE(orvane::test::wakeupsBetween(before, after, isWorker), 1);

  // Shows that the quiet threads were asleep and not stuck: the request wakes Server and its
  // answer wakes a Core worker.
  core->sendCBT(ModuleType::Server, 42, Json::Value());
  ASSERT_TRUE(server->waitForCount(1));
  ASSERT_TRUE(core->waitForCount(1)) << "the answer came back";
  h.shutdown();  // the workers end on the stop alone: a missed signal would hang here
}

}  // namespace
