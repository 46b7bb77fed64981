// The tunnel's message queue: order, the precedence of control frames, the bound of the
// adapter lane while the sending thread is busy, and stopping with messages queued.
#include "engine/tunnel_message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace skiffen {
namespace {

using namespace std::chrono_literals;

QueuedMessage Numbered(uint32_t n, uint32_t kind = 0) {
  QueuedMessage m;
  m.kind = kind;
  m.linkIndex = n;  // the test's sequence number
  m.frame = std::make_unique<TapFrame>();
  return m;
}

// A handler that records what it got and can be held at its first call.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> seen;
  bool hold = false;
  bool held = false;

  void Handle(QueuedMessage& m) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(m.linkIndex);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return seen.size() >= count; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
};

TEST(MessageQueueTest, ManyMessagesArriveOnceAndInOrderAcrossBatches) {
  Recorder recorder;
  MessageQueue queue(4096);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  constexpr uint32_t kCount = 3000;  // many batches, producer racing the thread
  uint32_t refused = 0;
  for (uint32_t n = 0; n < kCount; ++n) refused += !queue.Send(Numbered(n), 4096);
  ASSERT_EQ(refused, 0u);
  ASSERT_TRUE(recorder.WaitFor(kCount));
  queue.Stop();
  ASSERT_EQ(recorder.seen.size(), kCount);
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(recorder.seen[n], n) << "at " << n;
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST(MessageQueueTest, BoundedLaneDropsAndCountsWhileControlFramesStillQueueAndGoFirst) {
  Recorder recorder;
  recorder.hold = true;
  MessageQueue queue(4096);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  ASSERT_TRUE(queue.Send(Numbered(0), 100));
  ASSERT_TRUE(recorder.WaitHeld()) << "the thread took the first message";
  // The thread is busy: 100 packets wait, the 101st is dropped; a control frame still goes.
  int accepted = 0;
  for (uint32_t n = 1; n <= 101; ++n) accepted += queue.Send(Numbered(n), 100);
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_TRUE(queue.Send(Numbered(1000, 1)));
  EXPECT_EQ(queue.Queued(), 101u);
  recorder.Release();
  ASSERT_TRUE(recorder.WaitFor(102));
  queue.Stop();
  ASSERT_EQ(recorder.seen.size(), 102u);
  EXPECT_EQ(recorder.seen[1], 1000u) << "the control frame overtakes waiting packets";
  for (uint32_t n = 1; n <= 100; ++n) EXPECT_EQ(recorder.seen[n + 1], n);
}

TEST(MessageQueueTest, StopDropsWhatIsQueuedJoinsAndRefusesMore) {
  Recorder recorder;
  recorder.hold = true;
  MessageQueue queue(64);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  ASSERT_TRUE(queue.Send(Numbered(0), 64));
  ASSERT_TRUE(recorder.WaitHeld());
  for (uint32_t n = 1; n <= 10; ++n) queue.Send(Numbered(n), 64);
  std::thread stopper([&] { queue.Stop(); });
  // Stop has begun once the queue refuses a control frame (those queued meanwhile go too).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (queue.Send(Numbered(99, 1)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  recorder.Release();  // the handler returns; Stop joins the thread
  stopper.join();
  EXPECT_EQ(recorder.seen.size(), 1u) << "nothing handled after Stop";
  EXPECT_EQ(queue.Queued(), 0u);
  EXPECT_FALSE(queue.Send(Numbered(11), 64));
}

}  // namespace
}  // namespace skiffen
