// The connection history module on a real kernel: appends survive a restart through the
// integrity-protected file, a damaged file gives an empty history, the limit drops the oldest
// event, and "since" queries compare whole seconds and skip events without a readable time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "api/connection_history_module.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/runtime/test_modules.h"

namespace {

using core::ConnectionHistoryModule;
using orvane::test::KernelHarness;
using orvane::test::RecordingModule;
using orvane::test::Seen;

constexpr int kRequester = 7;  // Core sends history events
constexpr int kHistory = 8;

// A kernel with the history module and a requester, started on construction.
class HistoryRun {
 public:
  explicit HistoryRun(Json::Value maxEvents = Json::Value(), Json::Value maxBytes = Json::Value()) {
    Json::Value overrides;
    if (!maxEvents.isNull()) overrides["ConnectionHistory"]["MaxHistoryDbEvents"] = maxEvents;
    if (!maxBytes.isNull()) overrides["ConnectionHistory"]["MaxHistoryDbBytes"] = maxBytes;
    core::Configuration::getInstance().loadDefaults();
    core::Configuration::getInstance().setOverrides(overrides);
    kernel_.kernel().startModule(
        [](core::CfxHandle* handle) { return std::make_unique<ConnectionHistoryModule>(handle); });
    requester_ = kernel_.start(kRequester);
  }
  ~HistoryRun() {
    kernel_.shutdown();
    kernel_.destroy();
    core::Configuration::getInstance().setOverrides(Json::Value());
  }

  Seen ask(int action, const Json::Value& params = Json::Value()) {
    return testsupport::askModule(*requester_, kHistory, action, params);
  }

  void append(const Json::Value& event) {
    ASSERT_TRUE(ask(core::connection_history_action::kAppend, event).status);
  }

  Json::Value since(const std::string& time) {
    Json::Value params;
    params["time"] = time;
    return ask(core::connection_history_action::kFetchSince, params).data;
  }

 private:
  KernelHarness kernel_;
  RecordingModule* requester_ = nullptr;
};

Json::Value event(std::int64_t seconds, const std::string& type) {
  Json::Value e;
  e["time_stamp"] = core::CoreUtils::timeToString(seconds);
  e["event_type"] = type;
  e["event"]["n"] = Json::Int64(seconds);
  return e;
}

const std::string kFile = ConnectionHistoryModule::kFileName;

TEST(ConnectionHistory, SurvivesARestartWithoutItsUpdateTime) {
  orvane::test::TempWorkDir dir;
  {
    // A first start has no history file yet: that is no error.
    orvane::test::LogCapture logs;
    HistoryRun run;
    EXPECT_FALSE(logs.contains("failed to read connection history db"));
    EXPECT_TRUE(run.ask(core::connection_history_action::kFetchAll).data["events"].isNull());
    run.append(event(1000, "Login"));
    run.append(event(1001, "LinkUp"));
    const Json::Value all = run.ask(core::connection_history_action::kFetchAll).data;
    EXPECT_EQ(all["events"].size(), 2u);
    EXPECT_FALSE(all["lastUpdateTime"].asString().empty());
    EXPECT_EQ(run.ask(core::connection_history_action::kLastUpdate).data["lastUpdateTime"],
              all["lastUpdateTime"]);
  }
  HistoryRun again;
  const Json::Value all = again.ask(core::connection_history_action::kFetchAll).data;
  ASSERT_EQ(all["events"].size(), 2u);
  EXPECT_EQ(all["events"][0], event(1000, "Login"));
  EXPECT_EQ(all["lastUpdateTime"], "");
  EXPECT_EQ(again.ask(core::connection_history_action::kLastUpdate).data["lastUpdateTime"], "");
  const Seen status = again.ask(core::connection_history_action::kStatus);
  EXPECT_TRUE(status.status);
  EXPECT_TRUE(status.data.isNull());
}

TEST(ConnectionHistory, ADamagedFileGivesAnEmptyHistoryAndIsKeptAside) {
  orvane::test::TempWorkDir dir;
  {
    HistoryRun run;
    run.append(event(1000, "Login"));
  }
  std::string bytes;
  {
    std::ifstream in(kFile, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 10u);
  bytes[3] = bytes[3] == 'x' ? 'y' : 'x';
  std::ofstream(kFile, std::ios::binary | std::ios::trunc) << bytes;
  orvane::test::LogCapture logs;
  HistoryRun run;
  EXPECT_TRUE(run.ask(core::connection_history_action::kFetchAll).data["events"].isNull());
  EXPECT_TRUE(logs.contains("ConnectionHistory: failed to read connection history db"));
  bool keptAside = false;
  const std::filesystem::path file(kFile);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    keptAside = keptAside || name.rfind(file.filename().string() + ".damaged-", 0) == 0;
  }
  EXPECT_TRUE(keptAside);
  EXPECT_TRUE(logs.contains("the connection history starts empty"));
  run.append(event(2000, "Logout"));
  EXPECT_EQ(run.ask(core::connection_history_action::kFetchAll).data["events"].size(), 1u);
}

TEST(ConnectionHistory, TheLimitDropsTheOldestEvent) {
  orvane::test::TempWorkDir dir;
  {
    HistoryRun run(3);
    for (int i = 0; i < 5; ++i) run.append(event(1000 + i, "LinkUp"));
    const Json::Value events = run.ask(core::connection_history_action::kFetchAll).data["events"];
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], event(1002, "LinkUp"));
    EXPECT_EQ(events[2], event(1004, "LinkUp"));
  }
  {
    // A smaller limit later: one event goes per append, so the file keeps its length.
    HistoryRun smaller(1);
    smaller.append(event(1005, "LinkDown"));
    EXPECT_EQ(smaller.ask(core::connection_history_action::kFetchAll).data["events"].size(), 3u);
  }
  std::filesystem::remove(kFile);
  HistoryRun none(0);
  none.append(event(1, "Login"));
  none.append(event(2, "Logout"));
  const Json::Value events = none.ask(core::connection_history_action::kFetchAll).data["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event(2, "Logout"));
}

std::size_t fileSize() {
  std::error_code error;
  const auto size = std::filesystem::file_size(kFile, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

// An event brings texts partly from peers: a 300 kB link id grows the file by a few hundred
// bytes, and the file stays within its byte bound whatever the events hold.
TEST(ConnectionHistory, EventsCarryBoundedTextsAndTheFileItsByteBound) {
  orvane::test::TempWorkDir dir;
  HistoryRun run(Json::Value(), 16 * 1024);
  run.append(event(1000, "Login"));
  const std::size_t before = fileSize();
  Json::Value huge = event(1001, "LinkFailed");
  huge["link_id"] = std::string(300 * 1024, 'x');
  huge["event"]["reason"] = std::string(100 * 1024, 'y');
  Json::Value deep = Json::Value(Json::arrayValue);
  for (int i = 0; i < 100; ++i) {
    Json::Value outer(Json::arrayValue);
    outer.append(deep);
    deep = outer;
  }
  huge["event"]["deep"] = deep;
  for (int i = 0; i < 1000; ++i) huge["event"]["many"].append(i);
  run.append(huge);
  EXPECT_LT(fileSize() - before, 2000u) << fileSize() - before;
  const Json::Value stored = run.ask(core::connection_history_action::kFetchAll).data["events"][1];
  EXPECT_EQ(stored["event_type"].asString(), "LinkFailed");
  EXPECT_LT(stored["link_id"].asString().size(), 300u);
  EXPECT_EQ(stored["link_id"].asString().substr(0, 10), "xxxxxxxxxx");
  EXPECT_LE(stored["event"]["many"].size(), 64u);

  // Many events of the largest kind: the file never passes its bound, the newest stay.
  for (int i = 0; i < 200; ++i) {
    huge["time_stamp"] = core::CoreUtils::timeToString(2000 + i);
    run.append(huge);
    ASSERT_LE(fileSize(), 16u * 1024 + 200) << i;
  }
  const Json::Value events = run.ask(core::connection_history_action::kFetchAll).data["events"];
  ASSERT_GT(events.size(), 1u);
  EXPECT_EQ(events[events.size() - 1]["time_stamp"].asString(),
            core::CoreUtils::timeToString(2199));
}

// A service runs for weeks and each link made or lost adds events: past its count the
// history holds what it held at its count, about the bytes of its file, and its file body is
// the list's styled text, as if written whole.
TEST(ConnectionHistory, TextsHoldTheSameMemoryPastTheirCount) {
  Json::Value link = event(1000, "LinkUp");
  link["link_id"] = "0a5f897d-199c-4fd2-8c8b-5631b1462cad";
  link["event"]["remote_device_id"] = "17da71ba-ac8c-42e6-81dc-1e07dd1492f1";
  link["event"]["v2lan_name"] = "office";
  core::HistoryTexts texts;
  std::size_t atCount = 0;
  Json::Value newest(Json::arrayValue);
  for (int i = 0; i < 5000; ++i) {
    link["event"]["n"] = i;
    texts.push(link, 500, 512 * 1024);
    if (i == 499) atCount = texts.heldBytes();
    if (i >= 4997) newest.append(link);
  }
  EXPECT_EQ(texts.size(), 500u);
  // Event numbers grow from three digits to four: a few bytes more per event.
  EXPECT_LE(texts.heldBytes(), atCount + 500 * 8);
  const std::size_t perEvent = core::CoreUtils::styledJson(link).size() + 2 * sizeof(std::string);
  EXPECT_LE(texts.heldBytes(), 500 * perEvent);

  Json::Value all = texts.events([](const Json::Value&) { return true; });
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(texts.fileBody(), core::CoreUtils::styledJson(all));
  Json::Value last(Json::arrayValue);
  for (Json::ArrayIndex i = 497; i < 500; ++i) last.append(all[i]);
  EXPECT_EQ(last, newest);
  texts.clear();
  EXPECT_EQ(texts.fileBody(), "[]\n");
}

TEST(ConnectionHistory, SinceReturnsLaterEventsAndSkipsUnreadableTimes) {
  orvane::test::TempWorkDir dir;
  HistoryRun run;
  run.append(event(1000, "Login"));
  Json::Value broken = event(1500, "LinkUp");
  broken["time_stamp"] = "yesterday";
  run.append(broken);
  run.append(event(2000, "LinkUp"));

  const Json::Value afterFirst = run.since(core::CoreUtils::timeToString(1000));
  ASSERT_EQ(afterFirst["events"].size(), 1u);
  EXPECT_EQ(afterFirst["events"][0], event(2000, "LinkUp"));
  EXPECT_EQ(run.since(core::CoreUtils::timeToString(999))["events"].size(), 2u);
  EXPECT_TRUE(run.since(core::CoreUtils::timeToString(2000))["events"].isNull());
  // Milliseconds, rounded down to the second.
  EXPECT_EQ(run.since("1999999")["events"].size(), 1u);
  EXPECT_EQ(run.since("1999999")["events"][0], event(2000, "LinkUp"));

  Json::Value bad;
  bad["time"] = "not a time";
  EXPECT_FALSE(run.ask(core::connection_history_action::kFetchSince, bad).status);
  EXPECT_FALSE(run.ask(core::connection_history_action::kFetchSince, Json::Value()).status);
  EXPECT_FALSE(run.ask(899).status);
}

}  // namespace
