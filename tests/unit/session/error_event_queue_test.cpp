// Error events on their way to the controller: one in flight at a time, a bounded queue, and
// one summary of what did not fit.
#include "session/error_event_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using core::ErrorEventQueue;
using ::testing::HasSubstr;

// The id goes into errorId, by which the dropped summary groups its counts, and n into msg as
// text, so a test can tell from msg which push an event came from.
Json::Value queuedEvent(const std::string& errorId, int n) {
  Json::Value event(Json::objectValue);
  event["errorId"] = errorId;
  event["msg"] = std::to_string(n);
  return event;
}

TEST(ErrorEventQueueTest, OneEventInFlightAtATimeInArrivalOrder) {
  ErrorEventQueue queue(10);
  for (int i = 0; i < 3; ++i) queue.push(queuedEvent("a", i));
  auto first = queue.next();
  ASSERT_TRUE(first);
  EXPECT_EQ("0", (*first)["msg"].asString());
  EXPECT_FALSE(queue.next()) << "the first is not answered yet";
  queue.answered();
  // The result is dereferenced unchecked, which holds only because answered() has just freed the
  // single place in flight and event 1 is waiting.
  EXPECT_EQ("1", (*queue.next())["msg"].asString());
  queue.answered();
  EXPECT_EQ("2", (*queue.next())["msg"].asString());
  queue.answered();
  EXPECT_FALSE(queue.next());
  EXPECT_FALSE(queue.inFlight());
}

TEST(ErrorEventQueueTest, AFloodIsBoundedAndSummedUpOnceThereIsRoom) {
  ErrorEventQueue queue(10);
  // Even and odd numbers give 3000 events of each id. Ten are kept, five of each id, so 3000 - 5 =
  // 2995 of each are dropped, 5990 together.
  for (int i = 0; i < 6000; ++i) queue.push(queuedEvent(i % 2 ? "handlePush split" : "other", i));
  EXPECT_EQ(10u, queue.waiting());
  EXPECT_FALSE(queue.takeDroppedSummary()) << "no summary while the queue is full";
  // Sending five of the ten makes the room without which takeDroppedSummary returns nothing.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue.next());
    queue.answered();
  }
  const auto summary = queue.takeDroppedSummary();
  ASSERT_TRUE(summary);
  EXPECT_THAT(*summary, HasSubstr("5990 error events not sent: more than 10 were waiting "
                                  "(handlePush split 2995, other 2995)"));
  EXPECT_FALSE(queue.takeDroppedSummary()) << "the count starts afresh";
  // Events that could not be kept elsewhere are counted the same way.
  queue.countDropped(queuedEvent("crash", 1));
  // countDropped needs no full queue: the event was never pushed, yet it makes a summary due. The
  // 1 also shows that the 5990 already reported are gone from the count.
  EXPECT_THAT(*queue.takeDroppedSummary(), HasSubstr("1 error events not sent"));
}

TEST(ErrorEventQueueTest, ALostAnswerDoesNotStopTheQueueForGood) {
  ErrorEventQueue queue(10);
  queue.push(queuedEvent("a", 0));
  queue.push(queuedEvent("a", 1));
  // A fixed time is handed to next, so the timeout is tested without sleeping.
  const auto t = ErrorEventQueue::Clock::now();
  ASSERT_TRUE(queue.next(t));
  EXPECT_FALSE(queue.next(t + ErrorEventQueue::kAnswerTimeout - std::chrono::seconds(1)));
  // The limit itself counts as expired. Event 0 is given up, not sent again: event 1 comes out
  // although answered() was never called.
  const auto late = queue.next(t + ErrorEventQueue::kAnswerTimeout);
  ASSERT_TRUE(late);
  EXPECT_EQ("1", (*late)["msg"].asString());
}

TEST(ErrorEventQueueTest, WaitingEventsAreHandedBackWhole) {
  ErrorEventQueue queue(10);
  for (int i = 0; i < 4; ++i) queue.push(queuedEvent("a", i));
  ASSERT_TRUE(queue.next());
  // Event 0 is in flight and so not among the waiting: three of the four come back, beginning with
  // 1.
  const auto waiting = queue.takeWaiting();
  ASSERT_EQ(3u, waiting.size());
  EXPECT_EQ("1", waiting.front()["msg"].asString());
  EXPECT_EQ(0u, queue.waiting());
}

}  // namespace
