/*
 * Checks how SplitMessageAssembler joins the pieces of a split push, what it passes through or
 * refuses, and what it gives up at its amount, byte and age limits. The tests feed generated
 * pieces or raw JSON through the fixture's add, which hands over the current limits and a clock
 * that stands still until a test moves it. They compare the returned status, text and dropped list
 * with bufferCount and bufferedBytes, the state that lasts between calls. Several end by
 * completing a message stored earlier, which shows that the input in between left it intact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/split_message_assembler.h"

namespace {

using core::SplitMessageAssembler;
using Status = SplitMessageAssembler::Status;
using ::testing::HasSubstr;

// Takes curr and amount as Json::Value so that int literals and unsigned values up to 4294967295
// are written as given. No SenderId is set, so ids alone tell the messages of these tests apart.
std::string pieceText(const std::string& id, const std::string& split, Json::Value curr,
                      Json::Value amount) {
  Json::Value piece;
  piece["id"] = id;
  piece["PushSplit"] = split;
  piece["curr"] = curr;
  piece["amount"] = amount;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, piece);
}

// The pieces a sender makes of `message` with at most `size` bytes each.
std::vector<std::string> cut(const std::string& id, const std::string& message, std::size_t size) {
  // Rounds up so that a short last piece is counted: 5000 bytes cut at 1800 give 6799 / 1800 = 3
  // pieces, the last of 1400 bytes. size must not be 0.
  const std::size_t amount = (message.size() + size - 1) / size;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < amount; ++i) {
    pieces.push_back(
        pieceText(id, message.substr(i * size, size), Json::UInt(i), Json::UInt(amount)));
  }
  return pieces;
}

std::string bigMessage(std::size_t size) {
  // The loop leaves room for the two closing characters, so the result has exactly size bytes
  // unless size is below the fixed parts. Letters follow the position modulo 26; as 1800 is no
  // multiple of 26, pieces joined in the wrong order give a different text.
  std::string text = R"({"contextType":"orgs","data":")";
  while (text.size() + 2 < size) text += static_cast<char>('a' + text.size() % 26);
  return text + "\"}";
}

class SplitMessageTest : public ::testing::Test {
 protected:
  // Reads limits and now afresh on each call, so a test can tighten a limit or move the time
  // between two pieces.
  SplitMessageAssembler::Result add(const std::string& text) {
    return assembler.add(text, limits, now);
  }

  SplitMessageAssembler assembler;
  SplitMessageAssembler::Limits limits;
  SplitMessageAssembler::Clock::time_point now = SplitMessageAssembler::Clock::now();
};

TEST_F(SplitMessageTest, ThreePiecesOutOfOrderArePublishedOnceWhole) {
  const std::string message = bigMessage(5000);
  const auto pieces = cut("6f1c2a9e-0d3b-4c55-9a0e-2b7f7c1d9e01", message, 1800);
  ASSERT_EQ(3u, pieces.size());
  // The last piece comes first, so the slots have to be laid out from amount and curr, not from
  // the order of arrival.
  EXPECT_EQ(Status::Stored, add(pieces[2]).status);
  EXPECT_EQ(Status::Stored, add(pieces[0]).status);
  const auto last = add(pieces[1]);
  EXPECT_EQ(Status::Complete, last.status);
  EXPECT_EQ(message, last.text);
  EXPECT_EQ(0u, assembler.bufferCount());
  EXPECT_EQ(0u, assembler.bufferedBytes());
}

TEST_F(SplitMessageTest, RepeatedPieceReplacesTheStoredOne) {
  EXPECT_EQ(Status::Stored, add(pieceText("m", "old", 0, 2)).status);
  // Slot 0 is overwritten and not counted as a second piece; otherwise the message would already
  // be complete here, with slot 1 still missing.
  EXPECT_EQ(Status::Stored, add(pieceText("m", "AB", 0, 2)).status);
  const auto done = add(pieceText("m", "CD", 1, 2));
  EXPECT_EQ(Status::Complete, done.status);
  EXPECT_EQ("ABCD", done.text);
  // A late repeat starts a new message that needs every piece again.
  EXPECT_EQ(Status::Stored, add(pieceText("m", "CD", 1, 2)).status);
  EXPECT_EQ(1u, assembler.bufferCount());
}

TEST_F(SplitMessageTest, TextsThatAreNoPiecesPassUnchanged) {
  // The first three texts are not valid JSON, yet they come back as Whole and not Unparsable,
  // because none of them contains the member name.
  for (const std::string text : {"", "PushSpl", "12345678", R"({"contextType":"SIP"})"}) {
    const auto r = add(text);
    EXPECT_EQ(Status::Whole, r.status) << text;
    EXPECT_EQ(text, r.text);
  }
}

// Only an object with the member is a piece: a push that mentions the word anywhere else (a
// text, a name, a nested object, an array) is published as it is, and a stored message waits on.
TEST_F(SplitMessageTest, PushesThatMerelyMentionTheMemberAreWholeMessages) {
  // The nested case below carries id keep, curr 1 and amount 2: read as a piece, it would complete
  // this message with "a" in place of the "?" sent at the end.
  ASSERT_EQ(Status::Stored, add(pieceText("keep", "x", 0, 2)).status);
  const std::string cases[] = {
      R"({"contextType":"orgs","note":"PushSplit"})",
      R"({"contextType":"logs","data":{"PushSplit":"a","id":"keep","curr":1,"amount":2}})",
      R"({"contextType":"devices","PushSplitCount":3})",
      R"({"contextType":"devices","names":["PushSplit"]})",
      R"(["PushSplit"])",
      R"("PushSplit")",
  };
  for (const std::string& text : cases) {
    const auto r = add(text);
    EXPECT_EQ(Status::Whole, r.status) << text;
    EXPECT_EQ(text, r.text);
  }
  EXPECT_EQ(1u, assembler.bufferCount());
  EXPECT_EQ("x?", add(pieceText("keep", "?", 1, 2)).text);
}

TEST_F(SplitMessageTest, InvalidPiecesChangeNothing) {
  ASSERT_EQ(Status::Stored, add(pieceText("keep", "x", 0, 2)).status);
  const std::size_t bytes = assembler.bufferedBytes();
  // Cases with id keep could overwrite slot 0 or fill slot 1 of the stored message, and those with
  // id new could open a second buffer. The counts and the final "x?" after the loop would reveal
  // either.
  const std::string cases[] = {
      R"({"PushSplit":"a","curr":0,"amount":2})",     // no id
      R"({"id":"keep","PushSplit":"a","amount":2})",  // no curr
      R"({"id":"keep","PushSplit":"a","curr":0})",    // no amount
      R"({"id":null,"PushSplit":"a","curr":0,"amount":2})",
      R"({"id":7,"PushSplit":"a","curr":0,"amount":2})",
      R"({"id":"keep","PushSplit":"a","curr":"1","amount":2})",
      R"({"id":"keep","PushSplit":"a","curr":1.5,"amount":2})",
      R"({"id":"keep","PushSplit":"a","curr":-1,"amount":2})",
      R"({"id":"keep","PushSplit":"a","curr":0,"amount":-2})",
      R"({"id":"keep","PushSplit":{"x":1},"curr":1,"amount":2})",
      R"({"id":"keep","PushSplit":"a","curr":2,"amount":2})",  // curr == amount
      R"({"id":"new","PushSplit":"a","curr":5,"amount":3})",   // curr > amount
      R"({"id":"new","PushSplit":"a","curr":0,"amount":0})",
  };
  for (const auto& text : cases) {
    const auto r = add(text);
    EXPECT_EQ(Status::Invalid, r.status) << text;
    EXPECT_FALSE(r.text.empty()) << text;
  }
  EXPECT_EQ(1u, assembler.bufferCount());
  EXPECT_EQ(bytes, assembler.bufferedBytes());
  EXPECT_EQ("x?", add(pieceText("keep", "?", 1, 2)).text);
}

TEST_F(SplitMessageTest, UnparsablePieceCarriesTheParserMessage) {
  const auto r = add(R"({"PushSplit": )");
  EXPECT_EQ(Status::Unparsable, r.status);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(0u, assembler.bufferCount());
}

TEST_F(SplitMessageTest, BufferGrowsToTheLargestAmountSeen) {
  EXPECT_EQ(Status::Stored, add(pieceText("g", "A", 0, 2)).status);
  // Amount 3 has to widen the buffer made for 2; without that, slots 0 and 1 would both be filled
  // and "AB" would be returned as complete.
  EXPECT_EQ(Status::Stored, add(pieceText("g", "B", 1, 3)).status);
  // curr 2 is inside the grown buffer although this piece says amount 2.
  const auto done = add(pieceText("g", "C", 2, 2));
  EXPECT_EQ(Status::Complete, done.status);
  EXPECT_EQ("ABC", done.text);
}

// An empty split fills no slot: although both positions have arrived, slot 0 still counts as
// missing and the message goes on waiting.
TEST_F(SplitMessageTest, EmptyPieceLeavesTheMessageIncomplete) {
  EXPECT_EQ(Status::Stored, add(pieceText("e", "", 0, 2)).status);
  EXPECT_EQ(Status::Stored, add(pieceText("e", "B", 1, 2)).status);
  EXPECT_EQ(1u, assembler.bufferCount());
}

TEST_F(SplitMessageTest, AmountAboveTheCapIsRefusedWithoutBuffer) {
  limits.maxAmount = 100;
  // Takes the first value above the cap and the largest 32-bit one. The refusal has to come before
  // slots are allocated, or a single small piece could demand billions of them. The cap itself,
  // 100, is still accepted below.
  for (const Json::UInt amount : {101u, 4294967295u}) {
    const auto r = add(pieceText("huge", "a", 0, amount));
    EXPECT_EQ(Status::OverLimit, r.status);
    EXPECT_THAT(r.text, HasSubstr("amount " + std::to_string(amount)));
  }
  EXPECT_EQ(0u, assembler.bufferCount());
  EXPECT_EQ(0u, assembler.bufferedBytes());
  EXPECT_EQ(Status::Stored, add(pieceText("ok", "a", 0, 100)).status);
}

TEST_F(SplitMessageTest, MessageLargerThanTheByteCapIsDropped) {
  limits.maxBufferedBytes = 1000;
  EXPECT_EQ(Status::Stored, add(pieceText("big", std::string(400, 'a'), 0, 3)).status);
  // 400 + 700 bytes pass the cap of 1000 and there is no other message to give up, so the piece is
  // refused and the stored part goes with it. The dropped text says 1 of 3 because the refused
  // piece is not counted.
  const auto r = add(pieceText("big", std::string(700, 'b'), 1, 3));
  EXPECT_EQ(Status::OverLimit, r.status);
  ASSERT_EQ(1u, r.dropped.size());
  EXPECT_THAT(r.dropped[0], HasSubstr("big (1 of 3 pieces)"));
  EXPECT_EQ(0u, assembler.bufferCount());
  EXPECT_EQ(0u, assembler.bufferedBytes());
}

TEST_F(SplitMessageTest, OldestIncompleteMessageMakesRoomForANewOne) {
  limits.maxBufferedBytes = 1000;
  add(pieceText("first", std::string(400, 'a'), 0, 2));
  // The fixture's clock does not advance by itself; without this step both messages would have the
  // same age and neither would be the oldest.
  now += std::chrono::seconds(1);
  add(pieceText("second", std::string(400, 'b'), 0, 2));
  now += std::chrono::seconds(1);
  // The texts would add up to 400 + 400 + 300 = 1100 bytes. Giving up first alone brings them to
  // 700, so second has to survive.
  const auto r = add(pieceText("third", std::string(300, 'c'), 0, 2));
  EXPECT_EQ(Status::Stored, r.status);
  ASSERT_EQ(1u, r.dropped.size());
  EXPECT_THAT(r.dropped[0], HasSubstr("first"));
  EXPECT_EQ(2u, assembler.bufferCount());
  EXPECT_LE(assembler.bufferedBytes(), limits.maxBufferedBytes);
  EXPECT_EQ(std::string(400, 'b') + "B", add(pieceText("second", "B", 1, 2)).text);
}

TEST_F(SplitMessageTest, IncompleteMessagesExpire) {
  limits.expiry = std::chrono::seconds(60);
  add(pieceText("stale", "A", 0, 2));
  now += std::chrono::seconds(59);
  add(pieceText("fresh", "X", 0, 2));
  // Now stale is exactly 60 seconds old, which already counts as expired, while fresh is 1 second
  // old and stays.
  now += std::chrono::seconds(1);
  // The stale message is given up before the late piece is handled: it starts over.
  const auto r = add(pieceText("stale", "B", 1, 2));
  EXPECT_EQ(Status::Stored, r.status);
  ASSERT_EQ(1u, r.dropped.size());
  EXPECT_THAT(r.dropped[0], HasSubstr("stale (1 of 2 pieces)"));
  EXPECT_EQ("XY", add(pieceText("fresh", "Y", 1, 2)).text);
}

TEST_F(SplitMessageTest, ByteCountFollowsStoredPieces) {
  add(pieceText("a", std::string(100, 'x'), 0, 2));
  const std::size_t one = assembler.bufferedBytes();
  EXPECT_GE(one, 100u);
  add(pieceText("a", std::string(10, 'x'), 0, 2));
  // Replacing 100 bytes by 10 must lower the count by 90. The test compares with the earlier
  // count, not with 10, because the count may include more than the text.
  EXPECT_EQ(one - 90, assembler.bufferedBytes());
  assembler.clear();
  EXPECT_EQ(0u, assembler.bufferCount());
  EXPECT_EQ(0u, assembler.bufferedBytes());
}

}  // namespace
