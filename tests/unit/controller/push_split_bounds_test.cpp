// Split pieces from many messages and senders: each sender is bounded on its own, all of them
// together too, and what is refused or given up becomes error events at a bounded rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

#include "controller/split_message_assembler.h"

namespace {

using core::SplitMessageAssembler;
using core::SplitRefusalReport;
using BoundStatus = SplitMessageAssembler::Status;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string senderPiece(const std::string& sender, const std::string& id, const std::string& split,
                        Json::UInt curr, Json::UInt amount) {
  Json::Value piece;
  if (!sender.empty()) piece["SenderId"] = sender;
  piece["id"] = id;
  piece["PushSplit"] = split;
  piece["curr"] = curr;
  piece["amount"] = amount;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, piece);
}

class SplitBoundsTest : public ::testing::Test {
 protected:
  SplitMessageAssembler::Result add(const std::string& text) {
    now += 1ms;  // every piece later than the one before: "oldest" is well defined
    return assembler.add(text, limits, now);
  }

  SplitMessageAssembler assembler;
  SplitMessageAssembler::Limits limits;
  SplitMessageAssembler::Clock::time_point now = SplitMessageAssembler::Clock::now();
};

TEST_F(SplitBoundsTest, ASendersFloodGivesUpOnlyItsOwnMessages) {
  limits.maxMessagesPerSender = 4;
  // The controller's own message (no sender) and bob's are under way.
  ASSERT_EQ(BoundStatus::Stored, add(senderPiece("", "ctl", "AB", 0, 2)).status);
  ASSERT_EQ(BoundStatus::Stored, add(senderPiece("bob", "b1", "CD", 0, 2)).status);
  std::size_t dropped = 0;
  for (int i = 0; i < 6000; ++i) {
    const auto r = add(senderPiece("mallory", "m" + std::to_string(i), "x", 0, 2));
    EXPECT_EQ(BoundStatus::Stored, r.status);
    for (const auto& d : r.dropped) EXPECT_THAT(d, HasSubstr("from mallory"));
    dropped += r.dropped.size();
  }
  EXPECT_EQ(6000u - 4u, dropped);
  EXPECT_EQ(2u + 4u, assembler.bufferCount());
  EXPECT_EQ("ABEF", add(senderPiece("", "ctl", "EF", 1, 2)).text);
  EXPECT_EQ("CDGH", add(senderPiece("bob", "b1", "GH", 1, 2)).text);
}

TEST_F(SplitBoundsTest, SendersBytesAreBoundedOnTheirOwn) {
  limits.maxBytesPerSender = 1000;
  ASSERT_EQ(BoundStatus::Stored,
            add(senderPiece("bob", "keep", std::string(600, 'b'), 0, 2)).status);
  ASSERT_EQ(BoundStatus::Stored,
            add(senderPiece("mallory", "old", std::string(600, 'm'), 0, 2)).status);
  // Room for mallory's new message is made among mallory's own.
  const auto r = add(senderPiece("mallory", "new", std::string(600, 'n'), 0, 2));
  EXPECT_EQ(BoundStatus::Stored, r.status);
  ASSERT_EQ(1u, r.dropped.size());
  EXPECT_THAT(r.dropped[0], HasSubstr("old (1 of 2 pieces) from mallory"));
  // A message that alone passes a sender's bound is refused, and what it had is dropped.
  const auto over = add(senderPiece("mallory", "new", std::string(900, 'n'), 1, 2));
  EXPECT_EQ(BoundStatus::OverLimit, over.status);
  EXPECT_EQ(1u, assembler.bufferCount());
  EXPECT_EQ(std::string(600, 'b') + "!", add(senderPiece("bob", "keep", "!", 1, 2)).text);
}

TEST_F(SplitBoundsTest, AllSendersTogetherAreBoundedInMessagesAndBytes) {
  limits.maxMessages = 8;
  limits.maxMessagesPerSender = 8;
  for (int i = 0; i < 100; ++i) {
    add(senderPiece("s" + std::to_string(i), "m", "x", 0, 2));
    EXPECT_LE(assembler.bufferCount(), 8u);
  }
  EXPECT_EQ(8u, assembler.bufferCount());
  // The newest eight are kept.
  EXPECT_EQ(BoundStatus::Complete, add(senderPiece("s99", "m", "y", 1, 2)).status);
  EXPECT_EQ(BoundStatus::Complete, add(senderPiece("s92", "m", "y", 1, 2)).status);
  EXPECT_EQ(BoundStatus::Stored, add(senderPiece("s91", "m", "y", 1, 2)).status);

  assembler.clear();
  limits.maxBufferedBytes = 4000;
  for (int i = 0; i < 50; ++i) {
    add(senderPiece("s" + std::to_string(i), "m", std::string(500, 'z'), 0, 2));
    EXPECT_LE(assembler.bufferedBytes(), limits.maxBufferedBytes);
  }
}

TEST_F(SplitBoundsTest, OneSendersIdDoesNotCompleteAnothersMessage) {
  ASSERT_EQ(BoundStatus::Stored, add(senderPiece("bob", "shared", "AB", 0, 2)).status);
  EXPECT_EQ(BoundStatus::Stored, add(senderPiece("mallory", "shared", "XX", 1, 2)).status);
  EXPECT_EQ("ABCD", add(senderPiece("bob", "shared", "CD", 1, 2)).text);
  EXPECT_EQ(BoundStatus::Invalid,
            add(R"({"SenderId":7,"id":"i","PushSplit":"a","curr":0,"amount":2})").status);
}

// One bound on a message's size, whether it comes whole or in pieces: a whole text is
// refused before it is parsed, a split one once its pieces pass the bound (and what it had
// is given up).
TEST_F(SplitBoundsTest, AMessageIsBoundedInBytesWholeOrSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // in arrival order
    BoundStatus last;
    std::size_t droppedAtLast;
  };
  const std::string whole = R"({"contextType":"orgs","x":")";
  const auto wholeOf = [&](std::size_t size) {
    return whole + std::string(size - whole.size() - 2, 'w') + "\"}";
  };
  const Case cases[] = {
      {"whole at the bound", {wholeOf(1000)}, BoundStatus::Whole, 0},
      {"whole above it", {wholeOf(1001)}, BoundStatus::OverLimit, 0},
      {"not JSON above it", {std::string(5000, '{')}, BoundStatus::OverLimit, 0},
      {"a piece's text above it",
       {senderPiece("bob", "p", std::string(1200, 'p'), 0, 2)},
       BoundStatus::OverLimit,
       0},
      {"pieces adding up to the bound",
       {senderPiece("bob", "s", std::string(500, 'a'), 0, 2),
        senderPiece("bob", "s", std::string(500, 'b'), 1, 2)},
       BoundStatus::Complete,
       0},
      {"pieces passing it",
       {senderPiece("bob", "s", std::string(500, 'a'), 0, 2),
        senderPiece("bob", "s", std::string(501, 'b'), 1, 2)},
       BoundStatus::OverLimit,
       1},
      {"a repeated piece passing it",
       {senderPiece("", "r", std::string(400, 'a'), 0, 3),
        senderPiece("", "r", std::string(400, 'b'), 1, 3),
        senderPiece("", "r", std::string(700, 'c'), 0, 3)},
       BoundStatus::OverLimit,
       1},
  };
  for (const Case& c : cases) {
    assembler.clear();
    limits.maxMessageBytes = 1000;
    SplitMessageAssembler::Result r;
    for (const std::string& text : c.texts) r = add(text);
    EXPECT_EQ(c.last, r.status) << c.name << ": " << r.text;
    EXPECT_EQ(c.droppedAtLast, r.dropped.size()) << c.name;
    EXPECT_EQ(0u, assembler.bufferCount()) << c.name << ": nothing is left waiting";
  }
}

TEST(SplitRefusalReportTest, FirstIsReportedAtOnceTheRestAsOneSummaryPerInterval) {
  SplitRefusalReport report;
  auto t = SplitRefusalReport::Clock::now();
  const auto interval = 60s;
  auto first =
      report.note("invalid", {"handlePush split invalid", "invalid split message: a"}, interval, t);
  ASSERT_TRUE(first);
  EXPECT_EQ("handlePush split invalid", first->errorId);
  EXPECT_EQ("invalid split message: a", first->text);
  EXPECT_FALSE(report.pending()) << "reported at once: nothing waits";
  EXPECT_FALSE(report.summaryDueAt(interval)) << "no wake-up needed";

  // 6,000 more within the interval: nothing, however many.
  for (int i = 0; i < 6000; ++i) {
    const std::string kind = i % 3 == 0   ? "not JSON"
                             : i % 3 == 1 ? "over a limit"
                                          : "message dropped";
    EXPECT_FALSE(report.note(kind, {"id", "text " + std::to_string(i) + std::string(500, '.')},
                             interval, t + 1s + std::chrono::milliseconds(i)));
  }
  EXPECT_TRUE(report.pending());
  EXPECT_EQ(report.summaryDueAt(interval), t + 60s) << "one interval after the last event";
  EXPECT_FALSE(report.due(interval, t + 59s));
  const auto summary = report.due(interval, t + 60s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(SplitRefusalReport::kSummaryErrorId, summary->errorId);
  EXPECT_THAT(summary->text, HasSubstr("in the last 60 s: 6000 (message dropped 2000, not JSON "
                                       "2000, over a limit 2000); last: text 5999"));
  EXPECT_LT(summary->text.size(), 500u);
  EXPECT_FALSE(report.due(interval, t + 600s)) << "nothing left to report";
  EXPECT_FALSE(report.pending());
  EXPECT_FALSE(report.summaryDueAt(interval));

  // The next refusal within the summary's interval is counted, and a refusal after it has
  // passed brings the summary out.
  EXPECT_FALSE(report.note("invalid", {"id", "b"}, interval, t + 61s));
  const auto late = report.note("invalid", {"id", "c"}, interval, t + 121s);
  ASSERT_TRUE(late);
  EXPECT_THAT(late->text, HasSubstr(": 2 (invalid 2); last: c"));
  // After a quiet interval a refusal is reported on its own again.
  const auto alone = report.note("invalid", {"id", "d"}, interval, t + 200s);
  ASSERT_TRUE(alone);
  EXPECT_EQ("d", alone->text);
}

TEST(SplitRefusalReportTest, ZeroIntervalReportsEveryRefusal) {
  SplitRefusalReport report;
  const auto t = SplitRefusalReport::Clock::now();
  for (int i = 0; i < 3; ++i) {
    const auto event = report.note("invalid", {"id", std::to_string(i)}, 0s, t);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::to_string(i), event->text);
  }
}

}  // namespace
