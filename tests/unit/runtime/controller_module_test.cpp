/*
 * Runs a server module inside a small kernel and checks what its reporting, statistics and logging
 * calls produce. The fixture starts four recording modules, and most tests call a method on the
 * server one, then read the messages that arrived at Core, Logger or ConnectionHistory. Error
 * events go to Core, connection events to the history, and named events to the Logger. Delivery is
 * asynchronous, so a test waits for the expected count before it reads a recorder. The log tests
 * instead read the text of written lines through a capture.
 */
#include "runtime/controller_module.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "support/runtime/test_modules.h"

namespace {

using core::CBTPtr;
using core::EventType;
using core::ModuleType;
using orvane::test::eventually;
using orvane::test::KernelHarness;
using orvane::test::LogCapture;
using orvane::test::RecordingModule;
using orvane::test::Seen;

// The overrides go into the shared configuration instance, so a value set here stays in force
// after the test that set it; TearDown puts a large limit back.
void setMaxErrorEventLen(const Json::Value& value) {
  Json::Value overrides;
  overrides["Logger"]["MaxErrorEventLen"] = value;
  core::Configuration::getInstance().setOverrides(overrides);
}

class ControllerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = h.start(ModuleType::Logger);
    history = h.start(ModuleType::ConnectionHistory);
    core = h.start(ModuleType::Core);
    server = h.start(ModuleType::Server);
  }
  // Without this, the last limit of the truncation test, the text "ten", would carry over into the
  // next test.
  void TearDown() override { setMaxErrorEventLen(100000); }

  orvane::test::TempWorkDir dir;  // first member: the working directory outlives the kernel
  KernelHarness h;
  // Raw pointers to modules that the harness started; the fixture never deletes them.
  RecordingModule* logger = nullptr;
  RecordingModule* history = nullptr;
  RecordingModule* core = nullptr;
  RecordingModule* server = nullptr;
};

// The limit counts the bytes of the message alone, not the prefix. With limit 10 the 11-byte
// "0123456789X" keeps its first 10 bytes and gains "TRUNCATED: " in front, so the result is longer
// than the limit. A negative or non-numeric limit falls back to the default. Each cut also sends a
// named event to the Logger.
TEST_F(ControllerModuleTest, ErrorEventsAreCutAtTheConfiguredLength) {
  struct Case {
    const char* name;
    Json::Value limit;
    std::string message;
    std::string expected;
    bool namedEvent;
  } cases[] = {
      {"exactly the limit", 10, "0123456789", "0123456789", false},
      {"one byte more", 10, "0123456789X", "TRUNCATED: 0123456789", true},
      {"empty message is never cut", 0, "", "", false},
      {"zero limit", 0, "abc", "TRUNCATED: ", true},
      {"negative limit: the default", -5, "abc", "abc", false},
      {"text limit: the default", "ten", "abc", "abc", false},
  };
  // Running totals, because the recorders keep their messages from one case to the next.
  std::size_t events = 0;
  std::size_t named = 0;
  for (const auto& c : cases) {
    setMaxErrorEventLen(c.limit);
    server->sendErrorEvent("testId", core::log_level::kError, c.message);
    ++events;
    if (c.namedEvent) ++named;
    ASSERT_TRUE(core->waitForCount(events)) << c.name;
    // One error event is sent per case, so once the count is reached the newest entry belongs to
    // this case.
    const Seen e = core->seen().back();
    EXPECT_EQ(core::core_action::kErrorEvent, e.action);
    EXPECT_EQ(ModuleType::Server, e.initiator);
    EXPECT_EQ("testId", e.params["errorId"].asString());
    EXPECT_EQ(4, e.params["level"].asInt());
    EXPECT_EQ(c.expected, e.params["msg"].asString()) << c.name;
    EXPECT_TRUE(e.params["ts"].isUInt64());
    // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(e.params["eventUuid"].asString(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}"
                                            "-[0-9a-f]{12}")));
    // For an uncut message the total stays as it was, so the same condition covers both outcomes.
    ASSERT_TRUE(logger->waitUntil([&](const std::vector<Seen>& s) { return s.size() == named; }))
        << c.name;
    if (c.namedEvent) {
      EXPECT_EQ("long_error_event", logger->seen().back().params["name"].asString());
    }
  }
  // Polled, because Core can have seen the last event before its answer is back at the server and
  // released.
  EXPECT_TRUE(eventually([&] { return h.handle(ModuleType::Server)->ownedCount() == 0; }))
      << "event answers are freed";
}

TEST_F(ControllerModuleTest, ReportExceptionJoinsTextAndContext) {
  server->reportException("title", std::runtime_error("bad"), core::log_level::kWarning, "ctx");
  ASSERT_TRUE(core->waitForCount(1));
  EXPECT_EQ("bad: ctx", core->seen()[0].params["msg"].asString());
  EXPECT_EQ(core::log_level::kWarning, core->seen()[0].params["level"].asInt());
}

TEST_F(ControllerModuleTest, HistoryAndNamedEvents) {
  Json::Value event;
  event["k"] = "v";
  server->sendEvent(EventType::Login, event);
  server->sendConnectionEvent("10.1.2.3", "link-1", EventType::LinkUp, event);
  server->sendTurnTestResults(event);
  server->sendNamedEvent("something");
  ASSERT_TRUE(history->waitForCount(3));
  const auto records = history->seen();
  // UTC with whole seconds and an explicit +00:00 offset.
  const std::regex timeText("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\+00:00");
  for (const auto& r : records) {
    EXPECT_EQ(core::connection_history_action::kAppend, r.action);
    EXPECT_TRUE(std::regex_match(r.params["time_stamp"].asString(), timeText))
        << r.params["time_stamp"];
  }
  EXPECT_EQ("Login", records[0].params["event_type"].asString());
  EXPECT_EQ("v", records[0].params["event"]["k"].asString());
  // An event without a peer leaves the field out instead of storing an empty one.
  EXPECT_FALSE(records[0].params.isMember("remote_ip"));
  EXPECT_EQ("LinkUp", records[1].params["event_type"].asString());
  EXPECT_EQ("10.1.2.3", records[1].params["remote_ip"].asString());
  EXPECT_EQ("link-1", records[1].params["link_id"].asString());
  EXPECT_EQ("TurnTestResults", records[2].params["event_type"].asString());
  // Test results are stored under their own key, so a reader of the history must not look for them
  // under "event".
  EXPECT_TRUE(records[2].params.isMember("results"));
  EXPECT_FALSE(records[2].params.isMember("event"));
  ASSERT_TRUE(logger->waitForCount(1));
  EXPECT_EQ(8, logger->seen()[0].action);
  EXPECT_EQ("something", logger->seen()[0].params["name"].asString());
}

TEST_F(ControllerModuleTest, ActionStatistics) {
  Json::Value empty = server->getActionStats();
  EXPECT_EQ("Server", empty["name"].asString());
  EXPECT_FALSE(empty.isMember("actions"));
  server->recordActionTime(core::server_action::kActionStats, 7);
  // A copy taken now, so the references into it are not changed by the times recorded below.
  Json::Value one = server->getActionStats();
  ASSERT_EQ(1u, one["actions"].size());
  const Json::Value& a = one["actions"][0];
  EXPECT_EQ(core::server_action::kActionStats, a["action"].asInt());
  EXPECT_EQ(1u, a["count"].asUInt64());
  EXPECT_EQ(7u, a["min"].asUInt64());
  EXPECT_EQ(7u, a["max"].asUInt64());
  EXPECT_EQ(7u, a["total"].asUInt64());
  // Times 7, 3 and 9 together give count 3, min 3, max 9 and total 19.
  server->recordActionTime(core::server_action::kActionStats, 3);
  server->recordActionTime(core::server_action::kActionStats, 9);
  const Json::Value stats = server->getActionStats();
  const Json::Value& b = stats["actions"][0];
  EXPECT_EQ(3u, b["min"].asUInt64());
  EXPECT_EQ(9u, b["max"].asUInt64());
  EXPECT_EQ(19u, b["total"].asUInt64());
  EXPECT_EQ(3u, b["count"].asUInt64());
}

TEST_F(ControllerModuleTest, WorkerRecordsEveryProcessedCBT) {
  core->sendCBT(ModuleType::Server, core::server_action::kActionStats, Json::Value());
  ASSERT_TRUE(core->waitForCount(1));
  // The answer can reach Core before the server has recorded its time, so the statistics are
  // polled.
  ASSERT_TRUE(eventually([&] { return server->getActionStats().isMember("actions"); }));
  EXPECT_EQ(core::server_action::kActionStats,
            server->getActionStats()["actions"][0]["action"].asInt());
  ASSERT_TRUE(eventually([&] { return core->getActionStats().isMember("actions"); }))
      << "answers are measured too, under the request's action";
  EXPECT_EQ(core::server_action::kActionStats,
            core->getActionStats()["actions"][0]["action"].asInt());
}

TEST_F(ControllerModuleTest, UnsupportedActionIsRefused) {
  LogCapture capture;
  RecordingModule::Setup setup;
  setup.type = ModuleType::Dns;
  // Stands for a module whose handler knows no action and passes each request to
  // unsupportedAction.
  setup.onRequest = [](RecordingModule& m, CBTPtr& cbt) { m.unsupportedAction(cbt); };
  h.start(setup);
  const auto cbt = core->sendCBT(ModuleType::Dns, 999, Json::Value());
  ASSERT_TRUE(core->waitForCount(1));
  const Seen answer = core->seen()[0];
  EXPECT_FALSE(answer.status);
  // rfind with position 0 tests for a prefix; the rest of the CBT's dump is left unchecked. The
  // tag ties the refusal to the request sent above.
  EXPECT_EQ(0u, answer.data["DATA_TAG"].asString().rfind(
                    "Unsupported CBT action: CBT<tag=" + std::to_string(cbt->getTag()), 0));
  EXPECT_TRUE(capture.contains("Dns: Unsupported CBT action: CBT<"));
}

TEST_F(ControllerModuleTest, LogLevels) {
  LogCapture capture;
  // The levels just outside the four write nothing.
  server->log(core::log_level::kDebug - 1, "level-zero");
  server->log(core::log_level::kError + 1, "level-five");
  server->log(core::log_level::kInfo, "text", 42, true, 2.5, std::string("s"));
  EXPECT_FALSE(capture.contains("level-zero"));
  EXPECT_FALSE(capture.contains("level-five"));
  // Pieces are separated by one blank, with one more after the last, and true is written as 1.
  EXPECT_TRUE(capture.contains("Server: text 42 1 2.5 s "));
}

// A line at a level the logger does not write costs nothing: its pieces are not made into
// text (a CBT dump, a JSON tree written out), neither those passed as objects nor those passed
// as functions that make their text.
struct CountedPiece {
  // Mutable, since the stream operator receives the piece as a const reference and still has to
  // count.
  mutable int written = 0;
};
std::ostream& operator<<(std::ostream& out, const CountedPiece& piece) {
  ++piece.written;
  return out << "counted";
}

TEST_F(ControllerModuleTest, PiecesOfALineAtALevelNotWrittenAreNotMade) {
  LogCapture capture;
  spdlog::default_logger_raw()->set_level(spdlog::level::info);
  int made = 0;
  // The function itself is passed to log, so its counter rises only if log calls it.
  const auto lazy = [&made] {
    ++made;
    return std::string("made");
  };
  CountedPiece counted;
  server->log(core::log_level::kDebug, "quiet", lazy, counted);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(counted.written, 0);
  EXPECT_FALSE(capture.contains("quiet"));

  server->log(core::log_level::kInfo, "said", lazy, counted);
  // Lowering the threshold lets the same debug level through, so the info and debug lines together
  // bring each counter to 2.
  spdlog::default_logger_raw()->set_level(spdlog::level::trace);
  server->log(core::log_level::kDebug, "debug", lazy, counted);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(counted.written, 2);
  EXPECT_TRUE(capture.contains("Server: said made counted "));
  EXPECT_TRUE(capture.contains("Server: debug made counted "));
}

// The pieces of a line are joined as a sentence's words: no blank after an opening bracket,
// none before a closing one or a punctuation mark.
TEST_F(ControllerModuleTest, LogPiecesJoinWithoutStrayBlanks) {
  LogCapture capture;
  // The first text ends in an opening bracket, so 2 follows it directly; "in a row)" starts with a
  // word and gets its blank.
  server->log(core::log_level::kInfo, "peer", "100.64.10.2", "does not answer (", 2,
              "in a row); a packet for it makes a new link in", 1093, "ms");
  server->log(core::log_level::kInfo, "list", "(", "a", ")", ",", "next", ";", "end", ".");
  // A bracket as the first piece still keeps the blank after the module name.
  server->log(core::log_level::kInfo, "(", "opens");
  EXPECT_TRUE(
      capture.contains("Server: peer 100.64.10.2 does not answer (2 in a row); a packet "
                       "for it makes a new link in 1093 ms "));
  EXPECT_TRUE(capture.contains("Server: list (a), next; end. "));
  EXPECT_TRUE(capture.contains("Server: (opens "));
}

}  // namespace
