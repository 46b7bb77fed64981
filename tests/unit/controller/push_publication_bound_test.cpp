// Pushes the broker sends faster than the modules handle them: what waits for the modules
// stays bounded, the excess is dropped with one warning, and pushes flow again once the
// modules have caught up.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "controller/push_module.h"
#include "runtime/actions/push_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/enums.h"
#include "support/eventually.h"
#include "support/runtime/test_modules.h"

namespace {

using core::PushModule;
using orvane::test::KernelHarness;
using orvane::test::LogCapture;
using orvane::test::RecordingModule;
using orvane::test::Seen;

constexpr int kPush = core::ModuleType::Push;
constexpr int kCore = core::ModuleType::Core;
constexpr const char* kTopic = "v2lans/n1";

std::string networkPush(int n) {
  return R"({"contextType":"v2lans","messageType":"V2lanUpdateMsg","n":)" + std::to_string(n) + "}";
}

TEST(PushPublicationBound, AFloodWaitsBoundedAndPushesFlowAgainAfterIt) {
  LogCapture logs;
  KernelHarness harness;
  harness.kernel().startModule(
      [](core::CfxHandle* handle) { return std::make_unique<PushModule>(handle); });
  auto* push = static_cast<PushModule*>(harness.handle(kPush)->getModule());
  RecordingModule::Setup setup;
  setup.type = kCore;
  setup.onInitialize = [](RecordingModule& m) {
    m.getHandle()->subscribe(kPush, core::push_action::kPushMessage);
  };
  RecordingModule* subscriber = harness.start(setup);
  const auto publications = [&] {
    std::size_t count = 0;
    for (const Seen& s : subscriber->seenWithAction(core::push_action::kPushMessage)) {
      count += s.isResponse ? 0 : 1;
    }
    return count;
  };

  // A network topic may carry network pushes once a module registered it.
  Json::Value topic;
  topic["topic"] = kTopic;
  subscriber->sendCBT(kPush, core::push_action::kRegisterTopic, topic).reset();
  ASSERT_TRUE(orvane::test::eventually([&] { return !push->registeredTopics().empty(); }))
      << "the topic was not registered";

  // The subscriber stops at its first push; the rest wait in its queue.
  subscriber->closeGate();
  push->handlePush(kTopic, networkPush(0));
  ASSERT_TRUE(subscriber->waitUntilBlocked());
  const int flood = 3 * static_cast<int>(PushModule::kMaxUnanswered);
  for (int i = 1; i <= flood; ++i) push->handlePush(kTopic, networkPush(i));
  EXPECT_LE(harness.handle(kPush)->ownedCount(), PushModule::kMaxUnanswered)
      << "pushes waiting for the subscriber";
  EXPECT_EQ(1u, logs.count("push dropped: 1024 pushes and requests wait for the modules"))
      << "one warning for the whole flood";

  subscriber->openGate();
  ASSERT_TRUE(orvane::test::eventually([&] { return harness.handle(kPush)->ownedCount() == 0; },
                                       std::chrono::seconds(30)))
      << "the subscriber's answers came back";
  EXPECT_EQ(PushModule::kMaxUnanswered, publications());
  push->handlePush(kTopic, networkPush(flood + 1));
  EXPECT_TRUE(orvane::test::eventually([&] {
    return publications() == PushModule::kMaxUnanswered + 1;
  })) << "a push after the flood is published";

  harness.shutdown();
  harness.destroy();
}

// Pushes may be megabytes each: what waits for the modules is bounded in bytes too, so that a
// flood of large pushes holds tens of MB, not a thousand copies; the count goes back to
// nothing as the modules answer, and pushes flow again.
TEST(PushPublicationBound, LargePushesWaitBoundedInBytes) {
  LogCapture logs;
  KernelHarness harness;
  harness.kernel().startModule(
      [](core::CfxHandle* handle) { return std::make_unique<PushModule>(handle); });
  auto* push = static_cast<PushModule*>(harness.handle(kPush)->getModule());
  RecordingModule::Setup setup;
  setup.type = kCore;
  setup.onInitialize = [](RecordingModule& m) {
    m.getHandle()->subscribe(kPush, core::push_action::kPushMessage);
  };
  RecordingModule* subscriber = harness.start(setup);
  Json::Value topic;
  topic["topic"] = kTopic;
  subscriber->sendCBT(kPush, core::push_action::kRegisterTopic, topic).reset();
  ASSERT_TRUE(orvane::test::eventually([&] { return !push->registeredTopics().empty(); }));

  constexpr std::size_t kBytes = 1024 * 1024;
  const std::string large =
      R"({"contextType":"v2lans","blob":")" + std::string(kBytes - 40, 'b') + "\"}";
  subscriber->closeGate();
  push->handlePush(kTopic, networkPush(0));
  ASSERT_TRUE(subscriber->waitUntilBlocked());
  for (int i = 0; i < 80; ++i) push->handlePush(kTopic, large);
  const std::size_t waiting = harness.handle(kPush)->ownedCount();
  EXPECT_LE(waiting, 1 + PushModule::kMaxWaitingBytes / large.size()) << "large pushes waiting";
  EXPECT_EQ(1u, logs.count("KB of pushes")) << "one warning for the whole flood";

  subscriber->openGate();
  ASSERT_TRUE(orvane::test::eventually([&] { return harness.handle(kPush)->ownedCount() == 0; },
                                       std::chrono::seconds(60)));
  push->handlePush(kTopic, large);
  push->handlePush(kTopic, networkPush(1));
  EXPECT_TRUE(orvane::test::eventually([&] {
    std::size_t after = 0;
    for (const Seen& s : subscriber->seenWithAction(core::push_action::kPushMessage)) {
      if (!s.isResponse) ++after;
    }
    return after == waiting + 2;
  })) << "pushes after the flood are published";

  harness.shutdown();
  harness.destroy();
}

}  // namespace
