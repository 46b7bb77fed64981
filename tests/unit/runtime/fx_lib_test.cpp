/*
 * These tests drive the kernel through KernelHarness and RecordingModule: requests and their
 * answers, publications, parent requests with children, shut-down, and the registration of
 * modules. The modules work concurrently with the test, so a test first waits for a count or a
 * condition and only then looks at what was recorded. Tags tell in which order CBTs were built,
 * and the order numbers compare records of different modules. Where something must not arrive, a
 * later request serves as a barrier, because a module handles its queue in order.
 */
#include "runtime/fx_lib.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/cfx_subscription.h"
#include "runtime/configuration.h"
#include "support/runtime/test_modules.h"

namespace {

using core::CBTPtr;
using core::ModuleType;
using orvane::test::CallLog;
using orvane::test::eventually;
using orvane::test::KernelHarness;
using orvane::test::LogCapture;
using orvane::test::RecordingModule;
using orvane::test::Seen;
using std::chrono::milliseconds;

// Kernel tests run in a temporary working directory (the configuration reads its file there).
class FxLib : public ::testing::Test {
 protected:
  // As a fixture member it is destroyed after the test body, so a harness local to the test is
  // gone before its working directory is.
  orvane::test::TempWorkDir dir;
};

// Returns a pointer into the given vector, or null when no entry has the tag. The vector must
// outlive the pointer, which is why a caller that keeps the result first stores seen() in a
// variable.
const Seen* findTag(const std::vector<Seen>& seen, std::uint64_t tag) {
  for (const auto& s : seen) {
    if (s.tag == tag) return &s;
  }
  return nullptr;
}

TEST_F(FxLib, RequestToUnregisteredModuleIsAnsweredFalseAtOnce) {
  KernelHarness h;
  RecordingModule* core = h.start(ModuleType::Core);
  // Dns is a real module that has not been started yet, while None is never a recipient with a
  // module; both must be answered in the same way.
  for (int recipient : {static_cast<int>(ModuleType::Dns), static_cast<int>(ModuleType::None)}) {
    const auto cbt = core->sendCBT(recipient, core::dns_action::kApplyConfiguration, Json::Value());
    EXPECT_TRUE(cbt->isCompleted()) << "answered during the send itself";
    // Waits for this request's tag and not for a count, because Core's record also holds the
    // answer from the previous round of the loop.
    ASSERT_TRUE(core->waitUntil(
        [&](const std::vector<Seen>& s) { return findTag(s, cbt->getTag()) != nullptr; }));
    const auto all = core->seen();
    const Seen* seen = findTag(all, cbt->getTag());
    EXPECT_TRUE(seen->isResponse);
    EXPECT_FALSE(seen->status);
    EXPECT_TRUE(seen->data.isNull());
  }
  // Once the module exists the same request reaches it.
  RecordingModule* dns = h.start(ModuleType::Dns);
  const auto cbt =
      core->sendCBT(ModuleType::Dns, core::dns_action::kApplyConfiguration, Json::Value());
  ASSERT_TRUE(dns->waitForCount(1));
  // The status is true this time, in contrast to the two refusals above, so the answer is the one
  // Dns gave.
  ASSERT_TRUE(core->waitUntil([&](const std::vector<Seen>& s) {
    const Seen* e = findTag(s, cbt->getTag());
    return e && e->status;
  }));
}

TEST_F(FxLib, KernelCBTsAnswersAreDiscarded) {
  KernelHarness h;
  RecordingModule* ui = h.start(ModuleType::UI);
  RecordingModule* core = h.start(ModuleType::Core);
  // These four calls give Core four requests, in the order of the calls, and UI a single one.
  h.kernel().sendLoginKey("key-1");
  h.kernel().sendCrashLog("crash text");
  h.kernel().sendSuspend();
  h.kernel().sendResume();
  ASSERT_TRUE(core->waitForCount(4));
  ASSERT_TRUE(ui->waitForCount(1));
  const auto seen = core->seen();
  EXPECT_EQ(core::core_action::kLogin, seen[0].action);
  EXPECT_EQ("key-1", seen[0].params["loginKey"].asString());
  // Initiator 0 is ModuleType::None: the kernel sends these itself, so there is no module to which
  // an answer could be delivered.
  EXPECT_EQ(0, seen[0].initiator);
  EXPECT_EQ("crash text", seen[1].params["log"].asString());
  EXPECT_EQ(core::core_action::kSleep, seen[2].action);
  EXPECT_EQ(core::core_action::kWakeup, seen[3].action);
  EXPECT_EQ(core::ui_action::kHeadless, ui->seen()[0].action);
  EXPECT_GT(ui->seen()[0].tag, seen[0].tag) << "UI's request is built after Core's";
  // A barrier: Core handles its CBTs one at a time, in order. It answered the fourth before
  // it saw the fifth, so an answer to any of the first four would come before the sixth.
  h.kernel().sendSuspend();
  ASSERT_TRUE(core->waitForCount(5));
  h.kernel().sendResume();
  ASSERT_TRUE(core->waitForCount(6));
  for (const auto& s : core->seen()) {
    EXPECT_FALSE(s.isResponse) << "answers addressed to None never come back (action " << s.action
                               << ")";
  }
}

TEST_F(FxLib, PublicationsReachSubscribersInSubscriptionOrder) {
  KernelHarness h;
  std::shared_ptr<core::CFxSubscription> subscription;
  RecordingModule::Setup push;
  push.type = ModuleType::Push;
  push.onInitialize = [&subscription](RecordingModule& m) {
    subscription = m.getHandle()->createSubscription(core::push_action::kPushMessage);
  };
  // Push has to start before its subscribers, since subscribe only takes effect on a publication
  // that already exists; the Server part below shows the opposite order.
  RecordingModule* publisher = h.start(push);
  // Server subscribes to a publication whose publisher does not exist yet: no effect.
  RecordingModule::Setup early;
  early.type = ModuleType::Server;
  early.onInitialize = [](RecordingModule& m) {
    m.getHandle()->subscribe(ModuleType::LinkManager, core::link_manager_action::kLinkEvent);
  };
  RecordingModule* server = h.start(early);
  std::vector<RecordingModule*> subscribers;
  // The start order sets the subscription order. It differs on purpose from the numeric order of
  // the types (Logger is 1, Core 7, Dns 9), so delivery sorted by type would fail the tag
  // comparisons below.
  for (int type : {ModuleType::Core, ModuleType::Logger, ModuleType::Dns}) {
    RecordingModule::Setup s;
    s.type = type;
    s.onInitialize = [](RecordingModule& m) {
      m.getHandle()->subscribe(ModuleType::Push, core::push_action::kPushMessage);
    };
    subscribers.push_back(h.start(s));
  }
  // LinkManager creates its publication only now, after Server tried to subscribe to it, so
  // publishing on links must not reach Server.
  std::shared_ptr<core::CFxSubscription> links;
  RecordingModule::Setup lm;
  lm.type = ModuleType::LinkManager;
  lm.onInitialize = [&links](RecordingModule& m) {
    links = m.getHandle()->createSubscription(core::link_manager_action::kLinkEvent);
  };
  h.start(lm);

  // The kernel hands out the very object that the publisher created, while an action without a
  // created publication gives null.
  ASSERT_EQ(subscription,
            h.kernel().findSubscription(ModuleType::Push, core::push_action::kPushMessage));
  EXPECT_EQ(nullptr, h.kernel().findSubscription(ModuleType::Push, core::push_action::kStatus));
  Json::Value params;
  params["msg"] = "hello";
  subscription->publish(params);
  links->publish(params);
  // Every subscriber gets a CBT of its own. Tags grow as CBTs are built, so rising tags show that
  // publish went through the subscribers in the order they subscribed.
  std::vector<std::uint64_t> tags;
  for (auto* s : subscribers) {
    ASSERT_TRUE(s->waitForCount(1));
    EXPECT_EQ(core::push_action::kPushMessage, s->seen()[0].action);
    EXPECT_EQ(ModuleType::Push, s->seen()[0].initiator);
    EXPECT_EQ("hello", s->seen()[0].params["msg"].asString());
    tags.push_back(s->seen()[0].tag);
  }
  EXPECT_LT(tags[0], tags[1]) << "Core subscribed first";
  EXPECT_LT(tags[1], tags[2]);
  ASSERT_TRUE(publisher->waitForCount(3)) << "the publisher receives the answers";
  // A barrier: the publications were queued to their subscribers while publish ran, and
  // Server handles its queue in order, so once it has seen a request sent now, it has seen
  // anything published to it before.
  const auto marker = subscribers[0]->sendCBT(ModuleType::Server,
                                              core::dns_action::kApplyConfiguration, Json::Value());
  ASSERT_TRUE(server->waitForCount(1));
  const auto serverSeen = server->seen();
  ASSERT_EQ(serverSeen.size(), 1u) << "subscribing before the publisher has no effect";
  // The one request Server saw is the marker itself, which rules out that the single entry was the
  // publication.
  EXPECT_EQ(serverSeen[0].tag, marker->getTag());
  // Once the three answers are handled, the publisher must hold no CBTs. This is polled, as a CBT
  // may be released shortly after its answer was recorded.
  EXPECT_TRUE(eventually([&] { return h.handle(ModuleType::Push)->ownedCount() == 0; }));
}

TEST_F(FxLib, ParentCompletesAfterItsLastChildWithTheFailedStatus) {
  // Declared before the harness and so destroyed after it: the modules, whose hooks refer to both
  // variables, are gone first.
  std::mutex mutex;
  std::map<std::uint64_t, bool> status;  // parent tag -> all children ok so far
  KernelHarness h;
  RecordingModule::Setup dnsSetup;
  dnsSetup.type = ModuleType::Dns;
  // Dns copies the "ok" parameter into the status of its answer, so the sender decides which child
  // fails.
  dnsSetup.onRequest = [](RecordingModule& m, CBTPtr& cbt) {
    cbt->setResponse(true == cbt->getRequest().getParams()["ok"].asBool());
    m.completeCBT(cbt);
  };
  RecordingModule* dns = h.start(dnsSetup);
  RecordingModule::Setup serverSetup;
  serverSetup.type = ModuleType::Server;
  // Server leaves the parent open here; it is completed in onResponse, once no child remains.
  serverSetup.onRequest = [&](RecordingModule& m, CBTPtr& parent) {
    {
      // The entry has to be true before an answer is combined with it. A key missing from the map
      // would start as false, and the parent would then fail even if all its children succeeded.
      std::lock_guard<std::mutex> lock(mutex);
      status[parent->getTag()] = true;
    }
    // The failure sits in the middle so that a later success could hide it. With answers handled
    // in this order the combined status goes true, false, false; keeping only the last child's
    // status would end in true.
    for (bool ok : {true, false, true}) {
      Json::Value p;
      p["ok"] = ok;
      m.sendLinkedCBT(parent, ModuleType::Dns, core::dns_action::kDisable, p);
    }
  };
  serverSetup.onResponse = [&](RecordingModule& m, CBTPtr& child) {
    // The parent and the child's status are both read before freeCBT, after which the child can no
    // longer be relied on.
    CBTPtr parent = child->getParent();
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ok = (status[parent->getTag()] = status[parent->getTag()] && child->getResponse()->status);
    }
    m.freeCBT(child);
    // Checked after the child was freed, so that the child just handled no longer counts. For the
    // third child the count is then 0, and the parent is completed exactly once.
    if (parent->getChildCount() == 0) {
      parent->setResponse(ok);
      m.completeCBT(parent);
    }
  };
  RecordingModule* server = h.start(serverSetup);
  RecordingModule* core = h.start(ModuleType::Core);
  const auto request =
      core->sendCBT(ModuleType::Server, core::server_action::kLogin, Json::Value());
  ASSERT_TRUE(core->waitForCount(1));
  ASSERT_TRUE(dns->waitForCount(3));
  const Seen answer = core->seen()[0];
  EXPECT_EQ(request->getTag(), answer.tag);
  EXPECT_FALSE(answer.status) << "the failed child's status reaches the parent";
  const auto serverSeen = server->seen();
  // Server's record holds the request from Core and the three answers from Dns, so entry 3 is the
  // last child's answer.
  ASSERT_EQ(4u, serverSeen.size());
  EXPECT_LT(serverSeen[3].order, answer.order) << "completed only after the last child";
  EXPECT_TRUE(eventually([&] { return h.handle(ModuleType::Server)->ownedCount() == 0; }));
}

TEST_F(FxLib, ShutdownStopsAllThenJoinsAllAndDropsQueuedCBTs) {
  LogCapture capture;
  CallLog::instance().clear();
  auto h = std::make_unique<KernelHarness>();
  RecordingModule* logger = h->start(ModuleType::Logger);
  RecordingModule* server = h->start(ModuleType::Server);
  RecordingModule* core = h->start(ModuleType::Core);
  // Taken while the modules exist, because the counts are read after h.reset() has destroyed them.
  const auto counters = {logger->counters(), server->counters(), core->counters()};
  // The gate must close before the first request is sent. Server then blocks on that one, and the
  // three sent after waitUntilBlocked stay in its queue.
  server->closeGate();
  core->sendCBT(ModuleType::Server, 1, Json::Value());
  ASSERT_TRUE(server->waitUntilBlocked());
  for (int i = 0; i < 3; ++i) core->sendCBT(ModuleType::Server, 2, Json::Value());
  // Shut-down has to wait for the blocked Server, so it runs on a thread of its own and leaves
  // this one free to open the gate.
  std::thread stopper([&] { h->shutdown(); });
  // Core was started last and is told to stop last, so its entry means that Server has been told
  // as well. Opening the gate earlier could let Server go on to the queued CBTs.
  ASSERT_TRUE(eventually([] {
    for (const auto& e : CallLog::instance().entries()) {
      if (e == "Core.terminate") return true;
    }
    return false;
  }));
  server->openGate();
  stopper.join();
  // All terminate calls come before the first cleanup, both in start order. Stopping and joining
  // one module after another would put Logger.cleanup ahead of Server.terminate.
  EXPECT_EQ((std::vector<std::string>{"Logger.terminate", "Server.terminate", "Core.terminate",
                                      "Logger.cleanup", "Server.cleanup", "Core.cleanup"}),
            CallLog::instance().entries());
  EXPECT_EQ(1u, server->seen().size()) << "CBTs still queued are never processed";
  core->sendCBT(ModuleType::Server, 3, Json::Value());
  EXPECT_EQ(0u, core->seen().size()) << "nothing is routed after shut-down";
  h->shutdown();  // a second call changes nothing
  h.reset();
  // Shut-down accounts for one call of each and the destruction of the harness for another, hence
  // 2; the next test, which skips shutdown, expects 1.
  for (const auto& c : counters) {
    EXPECT_EQ(2, c->terminate.load());
    EXPECT_EQ(2, c->cleanup.load());
  }
  EXPECT_TRUE(capture.contains("CBT not complete"));
  // Dropped by the orderly stop: expected, so no warning or error.
  EXPECT_EQ(0u, capture.countAtOrAbove(spdlog::level::warn, "CBT not complete"));
  EXPECT_EQ(0u, capture.countAtOrAbove(spdlog::level::warn, "CBTs: "));
  EXPECT_FALSE(core::CBT::inOrderlyStop()) << "ends with the kernel";
}

TEST_F(FxLib, DestroyedWithoutShutdownStopsThreadsFirst) {
  auto h = std::make_unique<KernelHarness>(5);
  RecordingModule::Setup setup;
  setup.type = ModuleType::LinkManager;
  setup.timerInterval = 1;
  RecordingModule* lm = h->start(setup);
  RecordingModule* core = h->start(ModuleType::Core);
  auto counters = lm->counters();
  for (int i = 0; i < 20; ++i) core->sendCBT(ModuleType::LinkManager, 1, Json::Value());
  // Two timer calls show that LinkManager is running, with a short timer and up to twenty requests
  // to handle, when the harness is destroyed without a shutdown call.
  ASSERT_TRUE(eventually([&] { return lm->timerCalls() >= 2; }));
  h.reset();
  EXPECT_EQ(1, counters->terminate.load());
  EXPECT_EQ(1, counters->cleanup.load());
}

TEST_F(FxLib, SecondModuleOfATypeIsNotRegistered) {
  KernelHarness h;
  RecordingModule* first = h.start(ModuleType::Core);
  RecordingModule* second = h.start(ModuleType::Core);
  ASSERT_NE(nullptr, second);
  // Starting the second module still returns an object, but the handle for the type stays with the
  // first, so requests to Core do not change their target.
  EXPECT_EQ(first, h.handle(ModuleType::Core)->getModule());
}

TEST_F(FxLib, ModuleWhoseConstructorThrowsIsLeftOut) {
  LogCapture capture;
  KernelHarness h;
  // The factory that throws comes first, so the check on Core shows that startModules carries on
  // with the rest of the list. The text of the exception must appear in the log.
  h.kernel().startModules({
      [](core::CfxHandle*) -> std::unique_ptr<core::ControllerModule> {
        throw std::runtime_error("no memory for you");
      },
      [](core::CfxHandle* handle) -> std::unique_ptr<core::ControllerModule> {
        RecordingModule::Setup s;
        s.type = ModuleType::Core;
        return std::make_unique<RecordingModule>(handle, s);
      },
  });
  EXPECT_NE(nullptr, h.handle(ModuleType::Core));
  EXPECT_TRUE(capture.contains("no memory for you"));
}

}  // namespace
