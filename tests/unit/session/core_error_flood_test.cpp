// A flood of error events while logged in: the Core module keeps one of them at the Server
// module at a time, keeps a bounded number waiting, and sums up the rest in one event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/enums.h"
#include "session/pac_file.h"
#include "support/session/session_fakes.h"
#include "support/session/session_setup.h"

namespace orvane::test {
namespace {

using core::ModuleType;

TEST(CoreErrorFloodTest, OneEventAtTheServerAtATimeAndTheRestBoundedAndSummedUp) {
  SessionFakes fakes;
  fakes.startCore();
  Json::Value params;
  params["loginKey"] = "key-1";
  ASSERT_TRUE(fakes.ask(core::core_action::kLogin, params).status);
  fakes.hold(ModuleType::Server, core::server_action::kSendClientError);

  for (int i = 0; i < 300; ++i) {
    Json::Value event;
    event["errorId"] = "flood";
    event["level"] = 4;
    event["msg"] = std::to_string(i);
    fakes.ask(core::core_action::kErrorEvent, event, ModuleType::Push);
  }
  ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kSendClientError, 1));
  EXPECT_EQ(1u, fakes.requests(ModuleType::Server, core::server_action::kSendClientError).size())
      << "one in flight";

  // Answered one by one, the waiting events follow in order, then the summary.
  std::size_t answered = 0;
  while (answered < 200 &&
         fakes.waitForRequests(ModuleType::Server, core::server_action::kSendClientError,
                               answered + 1, std::chrono::seconds(5))) {
    EXPECT_EQ(1, fakes.heldCount(ModuleType::Server, core::server_action::kSendClientError));
    ASSERT_EQ(1, fakes.release(ModuleType::Server, core::server_action::kSendClientError, true,
                               Json::Value()));
    ++answered;
  }
  const auto sent = fakes.requests(ModuleType::Server, core::server_action::kSendClientError);
  ASSERT_EQ(102u, sent.size()) << "the first, the 100 that waited and the summary";
  for (std::size_t i = 0; i < 101; ++i) {
    EXPECT_EQ(std::to_string(i), sent[i].params["msg"].asString());
  }
  EXPECT_EQ("error events dropped", sent[101].params["errorId"].asString());
  EXPECT_THAT(sent[101].params["msg"].asString(),
              ::testing::HasSubstr("199 error events not sent: more than 100 were waiting "
                                   "(flood 199)"));
}

}  // namespace
}  // namespace orvane::test
