// The tunnel's message queue: order, the precedence of control frames, the bound of the
// adapter lane while the sending thread is busy, stopping with messages queued, messages
// handled on the sender's thread when nothing waits, and peers spread over several threads.
#include "engine/tunnel_message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/thread_wakeups.h"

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

// A handler that records what it got and on which thread, and can be held: at every call
// while `hold` is set, or at the message numbered `holdAt`, until released.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> seen;
  std::vector<std::thread::id> seenOn;
  bool hold = false;
  uint32_t holdAt = UINT32_MAX;
  bool held = false;

  void Handle(QueuedMessage& m) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(m.linkIndex);
    seenOn.push_back(std::this_thread::get_id());
    cv.notify_all();
    if (!hold && m.linkIndex != holdAt) return;
    held = true;
    cv.wait(lock, [&] { return !hold && holdAt == UINT32_MAX; });
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return seen.size() >= count; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    holdAt = UINT32_MAX;
    cv.notify_all();
  }
  std::vector<uint32_t> Order() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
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

TEST(MessageQueueTest, IdleQueueHandlesOnTheSendingThreadOnlyWhenAllowed) {
  Recorder recorder;
  MessageQueue queue(64);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  ASSERT_TRUE(queue.SendOrHandle(Numbered(0), 64, true));
  // Handled before SendOrHandle returned, on this thread.
  ASSERT_EQ(recorder.Order(), std::vector<uint32_t>{0});
  EXPECT_EQ(recorder.seenOn[0], std::this_thread::get_id());
  ASSERT_TRUE(queue.SendOrHandle(Numbered(1), 64, false));
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_NE(recorder.seenOn[1], std::this_thread::get_id()) << "not allowed here";
  EXPECT_EQ(queue.HandledInPlace(), 1u);
  queue.Stop();
  EXPECT_FALSE(queue.SendOrHandle(Numbered(2), 64, true)) << "refused once stopped";
  EXPECT_EQ(recorder.Order().size(), 2u);
}

// While the queue's thread sends, a message allowed to run here still queues behind the
// others; while a sender's thread handles one in place, the queue's thread waits for it.
TEST(MessageQueueTest, InPlaceAndQueuedMessagesKeepTheirOrder) {
  {
    Recorder recorder;
    recorder.holdAt = 0;
    MessageQueue queue(64);
    queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
    ASSERT_TRUE(queue.Send(Numbered(0), 64));
    ASSERT_TRUE(recorder.WaitHeld());
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(queue.SendOrHandle(Numbered(n), 64, true));
    EXPECT_EQ(queue.HandledInPlace(), 0u);
    recorder.Release();
    ASSERT_TRUE(recorder.WaitFor(6));
    EXPECT_EQ(recorder.Order(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    for (const auto& thread : recorder.seenOn) EXPECT_NE(thread, std::this_thread::get_id());
    queue.Stop();
  }
  {
    Recorder recorder;
    recorder.holdAt = 0;
    MessageQueue queue(64);
    queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
    std::thread sender([&] { queue.SendOrHandle(Numbered(0), 64, true); });
    ASSERT_TRUE(recorder.WaitHeld());
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(queue.Send(Numbered(n), 64));
    ASSERT_TRUE(queue.Send(Numbered(6, 1)));
    // The queue's thread has been woken; it must leave them until message 0 is done.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.Order(), std::vector<uint32_t>{0});
    recorder.Release();
    sender.join();
    ASSERT_TRUE(recorder.WaitFor(7));
    EXPECT_EQ(recorder.Order(), (std::vector<uint32_t>{0, 6, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.HandledInPlace(), 1u);
    queue.Stop();
  }
}

// Stop returns only once a message handled on a sender's thread is done: the links that
// handler uses may go right after Stop.
TEST(MessageQueueTest, StopWaitsForAMessageHandledInPlace) {
  Recorder recorder;
  recorder.holdAt = 0;
  MessageQueue queue(64);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  std::thread sender([&] { queue.SendOrHandle(Numbered(0), 64, true); });
  ASSERT_TRUE(recorder.WaitHeld());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    queue.Stop();
    stopped = true;
  });
  // Stop has begun once the queue refuses messages.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (queue.Send(Numbered(99, 1)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while the handler still ran";
  recorder.Release();
  sender.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(recorder.Order(), std::vector<uint32_t>{0});
}

// A handler running in place may stop the queue itself without waiting for itself.
TEST(MessageQueueTest, HandlerInPlaceMayStopTheQueue) {
  MessageQueue queue(64);
  std::thread::id handlerThread;
  queue.Start([&](QueuedMessage&) {
    handlerThread = std::this_thread::get_id();
    queue.Stop();
  });
  ASSERT_TRUE(queue.SendOrHandle(Numbered(0), 64, true));
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_FALSE(queue.Send(Numbered(1), 64));
}

}  // namespace
}  // namespace skiffen

namespace skiffen {
namespace {

// Waits for a condition that another thread brings about, for at most 30 s.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<QueuedMessage> Group(uint32_t first, uint32_t size) {
  std::vector<QueuedMessage> group;
  for (uint32_t n = first; n < first + size; ++n) group.push_back(Numbered(n));
  return group;
}

TEST(MessageQueueTest, GroupsAreAdmittedWholeAndCountOnceAgainstTheBound) {
  Recorder recorder;
  recorder.hold = true;
  MessageQueue queue(128);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  ASSERT_TRUE(queue.Send(Numbered(0), 3));
  ASSERT_TRUE(recorder.WaitHeld());
  std::vector<QueuedMessage> group = Group(1, 45);
  EXPECT_EQ(0u, queue.SendGroup(group, 3));
  EXPECT_TRUE(group.empty());
  group = Group(46, 45);
  EXPECT_EQ(0u, queue.SendGroup(group, 3));
  EXPECT_TRUE(queue.Send(Numbered(91), 3)) << "two groups count as two";
  EXPECT_FALSE(queue.Send(Numbered(92), 3)) << "the bound of 3 is reached";
  group = Group(93, 10);
  EXPECT_EQ(10u, queue.SendGroup(group, 3)) << "refused whole";
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(11u, queue.Dropped());
  recorder.Release();
  ASSERT_TRUE(recorder.WaitFor(92));
  // Drained: a whole group that would not fit the ring is refused; then the bound is free.
  group = Group(200, 129);
  EXPECT_EQ(129u, queue.SendGroup(group, 3));
  EXPECT_TRUE(queue.Send(Numbered(300), 1));
  ASSERT_TRUE(recorder.WaitFor(93));
  queue.Stop();
  group = Group(400, 2);
  EXPECT_EQ(2u, queue.SendGroup(group, 3)) << "refused once stopped";
  const std::vector<uint32_t> order = recorder.Order();
  ASSERT_EQ(93u, order.size());
  for (uint32_t n = 0; n < 92; ++n) EXPECT_EQ(n, order[n]);
  EXPECT_EQ(300u, order[92]);
}

// The adapter lane's frame bound: what would take the lane past it is refused at once, or,
// with a wait, admitted as soon as the queue's thread makes room; a stop ends the wait.
TEST(MessageQueueTest, AdapterLaneHoldsAtMostItsFramesAndASenderWaitsForRoom) {
  Recorder recorder;
  recorder.hold = true;
  MessageQueue queue(4096);
  queue.Start([&](QueuedMessage& m) { recorder.Handle(m); });
  const MessageQueue::Admission atOnce{12, 0us};
  ASSERT_TRUE(queue.SendOrHandle(Numbered(0), 100, false, atOnce));
  ASSERT_TRUE(recorder.WaitHeld());  // taken out: the lane is empty again
  std::vector<QueuedMessage> group = Group(1, 10);
  EXPECT_EQ(0u, queue.SendGroup(group, 100, atOnce));
  group = Group(11, 3);
  EXPECT_EQ(3u, queue.SendGroup(group, 100, atOnce)) << "13 frames are more than 12";
  EXPECT_TRUE(queue.SendOrHandle(Numbered(14), 100, false, atOnce));
  EXPECT_TRUE(queue.SendOrHandle(Numbered(15), 100, false, atOnce));
  EXPECT_FALSE(queue.SendOrHandle(Numbered(16), 100, false, atOnce)) << "12 frames queued";
  EXPECT_EQ(12u, queue.Queued());
  const MessageQueue::Admission waiting{12, std::chrono::minutes(10)};
  group = Group(17, 13);
  EXPECT_EQ(13u, queue.SendGroup(group, 100, waiting)) << "never fits: refused without waiting";

  // A full lane: the sender waits until the thread takes messages out, then gets in.
  std::atomic<int> admitted{-1};
  std::thread sender([&] {
    std::vector<QueuedMessage> late = Group(30, 4);
    admitted = queue.SendGroup(late, 100, waiting) == 0 ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return queue.SendersWaiting() == 1; }));
  EXPECT_EQ(-1, admitted.load());
  recorder.Release();
  sender.join();
  EXPECT_EQ(1, admitted.load());
  ASSERT_TRUE(recorder.WaitFor(17));
  std::vector<uint32_t> expected = {0};
  for (uint32_t n = 1; n <= 10; ++n) expected.push_back(n);
  for (uint32_t n : {14, 15, 30, 31, 32, 33}) expected.push_back(n);
  EXPECT_EQ(expected, recorder.Order());

  // Stopping wakes a waiting sender, which is then refused.
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.hold = true;
  }
  ASSERT_TRUE(queue.SendOrHandle(Numbered(40), 100, false, atOnce));
  ASSERT_TRUE(recorder.WaitFor(18));
  group = Group(41, 12);
  ASSERT_EQ(0u, queue.SendGroup(group, 100, atOnce));
  std::atomic<int> refused{-1};
  std::thread blocked([&] { refused = queue.SendOrHandle(Numbered(60), 100, false, waiting); });
  ASSERT_TRUE(WaitUntil([&] { return queue.SendersWaiting() == 1; }));
  std::thread stopper([&] { queue.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return refused.load() != -1; })) << "Stop must end the wait";
  EXPECT_EQ(0, refused.load());
  recorder.Release();
  stopper.join();
  blocked.join();
}

// Stands for a peer's bundle: only its address matters to the queue (never dereferenced).
std::shared_ptr<V2LANLink> FakeBundle(uintptr_t n) {
  return std::shared_ptr<V2LANLink>(std::shared_ptr<void>(),
                                    reinterpret_cast<V2LANLink*>(0x10000 + n * 0x1a40));
}

// With several threads, each peer's messages stay on one thread and in order (control frames
// and packets alike), the peers are spread over the threads, and a peer whose sending is held
// up does not hold up the peers of the other threads.
// Polls `done` for up to 30 s.
template <typename Done>
bool PollQueueFor(Done done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A one-thread queue whose handler only counts and checks the order (messages numbered from
// 0), so that nothing but the queue itself makes its thread wait; its thread's wake-ups are
// counted from /proc.
struct CountingQueue {
  std::atomic<uint32_t> handled{0};
  std::atomic<bool> inOrder{true};
  MessageQueue queue{4096};

  CountingQueue() {
    queue.Start([this](QueuedMessage& m) {
      if (m.linkIndex != handled.load()) inOrder = false;
      handled.fetch_add(1);
    });
  }
  static bool IsQueue(const std::string& name) { return name == "tunnel-queue"; }
  // Waits until the thread runs and then sleeps in its wait.
  bool WaitAsleep() {
    std::map<int, orvane::test::ThreadSample> sample;
    const bool started = PollQueueFor([&] {
      sample = orvane::test::sampleThreads();
      return std::any_of(sample.begin(), sample.end(),
                         [&](const auto& entry) { return IsQueue(entry.second.name); });
    });
    if (!started) ADD_FAILURE() << orvane::test::threadNames(sample);
    std::this_thread::sleep_for(200ms);
    return started;
  }
  static long WakeupsSince(const std::map<int, orvane::test::ThreadSample>& before) {
    return orvane::test::wakeupsBetween(before, orvane::test::sampleThreads(), IsQueue);
  }
};

TEST(MessageQueueTest, MessagesSentAllAtOnceWakeTheThreadOnceAndKeepTheirOrder) {
  // A link test's plan: forty frames at once.
  CountingQueue counting;
  auto& handled = counting.handled;
  auto& queue = counting.queue;
  // Asleep in its wait before the plan comes.
  ASSERT_TRUE(counting.WaitAsleep());
  const auto before = orvane::test::sampleThreads();
  constexpr uint32_t kPlan = 40;
  std::vector<QueuedMessage> plan;
  for (uint32_t n = 0; n < kPlan; ++n) plan.push_back(Numbered(n, QueuedMessage::kOnLinkAtIndex));
  ASSERT_TRUE(queue.SendAll(plan));
  EXPECT_TRUE(plan.empty());
  ASSERT_TRUE(PollQueueFor([&] { return handled.load() == kPlan; })) << handled.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(counting.inOrder);
  // One wake-up for the plan; one more is tolerated (a preempted wait), one per frame not.
  EXPECT_LE(CountingQueue::WakeupsSince(before), 2);

  // Stopped: refused and counted, and nothing is handled.
  queue.Stop();
  for (uint32_t n = 0; n < 3; ++n) plan.push_back(Numbered(n));
  EXPECT_FALSE(queue.SendAll(plan));
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(queue.Dropped(), 3u);
  EXPECT_EQ(handled.load(), kPlan);
}

TEST(MessageQueueTest, PeersAreSpreadOverTheThreadsEachInOrderOnOne) {
  constexpr uintptr_t kPeers = 16;
  constexpr uint32_t kPerPeer = 200;
  std::mutex mutex;
  std::condition_variable cv;
  std::map<const V2LANLink*, std::vector<uint32_t>> seen;
  std::map<const V2LANLink*, std::set<std::thread::id>> threads;
  bool holdFirst = true;
  size_t handled = 0;
  const auto first = FakeBundle(0);
  MessageQueue queue(4096, 4);
  ASSERT_EQ(queue.Workers(), 4u);
  queue.Start([&](QueuedMessage& m) {
    std::unique_lock<std::mutex> lock(mutex);
    seen[m.bundle.get()].push_back(m.linkIndex);
    threads[m.bundle.get()].insert(std::this_thread::get_id());
    ++handled;
    cv.notify_all();
    if (m.bundle.get() == first.get()) cv.wait(lock, [&] { return !holdFirst; });
  });
  for (uint32_t n = 0; n < kPerPeer; ++n) {
    for (uintptr_t p = 0; p < kPeers; ++p) {
      QueuedMessage m = Numbered(n);
      m.bundle = FakeBundle(p);
      // Every fourth one through the control lane.
      if (n % 4 == 3) {
        ASSERT_TRUE(queue.Send(std::move(m)));
      } else {
        ASSERT_TRUE(queue.SendOrHandle(std::move(m), 1000000, false));
      }
    }
  }
  {
    // The first peer's thread is held at its first message; the other threads finish theirs.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s,
                            [&] {
                              size_t done = 0;
                              for (const auto& [bundle, numbers] : seen)
                                done += numbers.size() == kPerPeer;
                              return done >= kPeers / 2;
                            }))
        << handled << " handled while the first peer is held";
    holdFirst = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return handled == kPeers * kPerPeer; }));
  }
  queue.Stop();
  std::set<std::thread::id> used;
  for (uintptr_t p = 0; p < kPeers; ++p) {
    const V2LANLink* bundle = FakeBundle(p).get();
    ASSERT_EQ(threads[bundle].size(), 1u) << "peer " << p;
    used.insert(*threads[bundle].begin());
    std::vector<uint32_t> order = seen[bundle];
    ASSERT_EQ(order.size(), kPerPeer);
    // Control frames go before queued packets, so only each peer's packets and its control
    // frames are each in order.
    std::vector<uint32_t> packets, control;
    for (uint32_t n : order) (n % 4 == 3 ? control : packets).push_back(n);
    EXPECT_TRUE(std::is_sorted(packets.begin(), packets.end())) << "peer " << p;
    EXPECT_TRUE(std::is_sorted(control.begin(), control.end())) << "peer " << p;
  }
  EXPECT_EQ(used.size(), 4u);
}

// A device reader's burst: messages sent inside the thread's WakeBurst wake the sleeping
// thread once, when the burst ends (or every kWakeEvery messages), and none is left behind:
// not past the bound, not when a sender has to wait for room.
TEST(MessageQueueTest, ABurstWithHeldWakeUpsWakesTheThreadOnceAndLeavesNothingBehind) {
  CountingQueue counting;
  auto& handled = counting.handled;
  auto& queue = counting.queue;
  ASSERT_TRUE(counting.WaitAsleep());
  const MessageQueue::Admission burst;

  // A slow burst (a packet every 2 ms): without the hold every packet would wake the thread.
  constexpr uint32_t kBurst = 10;
  static_assert(kBurst < MessageQueue::kWakeEvery, "the burst stays below the bound");
  const auto before = orvane::test::sampleThreads();
  ASSERT_TRUE(WakeBurst::Begin());
  for (uint32_t n = 0; n < kBurst; ++n) {
    ASSERT_TRUE(queue.SendOrHandle(Numbered(n), 1000, false, burst));
    std::this_thread::sleep_for(2ms);
  }
  WakeBurst::End();
  ASSERT_TRUE(PollQueueFor([&] { return handled.load() == kBurst; })) << handled.load();
  std::this_thread::sleep_for(200ms);
  // One wake-up for the burst; one more is tolerated (a preempted wait), one per packet not.
  EXPECT_LE(CountingQueue::WakeupsSince(before), 2);
  EXPECT_EQ(kBurst, handled.load());

  // A long burst is taken every kWakeEvery messages, even before it ends: fewer than that
  // wait for its end (the count starts again whenever the thread takes messages out).
  const uint32_t longEnd = kBurst + 3 * MessageQueue::kWakeEvery + 5;
  {
    WakeBurst scope;
    for (uint32_t n = kBurst; n < longEnd; ++n) {
      ASSERT_TRUE(queue.SendOrHandle(Numbered(n), 1000, false, burst));
    }
    ASSERT_TRUE(PollQueueFor([&] { return handled.load() + MessageQueue::kWakeEvery > longEnd; }))
        << handled.load();
  }
  ASSERT_TRUE(PollQueueFor([&] { return handled.load() == longEnd; })) << handled.load();

  // A full lane: the sender that waits for room wakes the thread itself, so the burst goes
  // on without its end.
  MessageQueue::Admission small = burst;
  small.frames = 3;
  small.wait = std::chrono::minutes(10);
  std::atomic<bool> admitted{false};
  std::thread sender([&] {
    WakeBurst scope;
    for (uint32_t n = longEnd; n < longEnd + 4; ++n) {
      if (!queue.SendOrHandle(Numbered(n), 1000, false, small)) return;
    }
    admitted = true;
    // The last ones wait for the burst's end, which comes when this thread leaves it.
  });
  ASSERT_TRUE(PollQueueFor([&] { return admitted.load(); })) << handled.load();
  sender.join();
  ASSERT_TRUE(PollQueueFor([&] { return handled.load() == longEnd + 4; })) << handled.load();
  EXPECT_TRUE(counting.inOrder);
  EXPECT_EQ(0u, queue.Dropped());
}

// A queue that goes while a sender's burst still holds its wake-up: the burst's end reaches
// nothing of it.
TEST(MessageQueueTest, AQueueDestroyedInsideABurstIsForgottenByIt) {
  WakeBurst burst;
  {
    MessageQueue queue(64);
    std::atomic<uint32_t> handled{0};
    queue.Start([&](QueuedMessage&) { ++handled; });
    // Queued behind a message handled elsewhere, so that the hold applies.
    for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(queue.SendOrHandle(Numbered(n), 64, false));
  }
  // The burst ends here, after the queue: it must not call into it.
}

}  // namespace
}  // namespace skiffen
