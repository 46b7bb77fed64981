// The frame pool keeps at most its capacity of idle blocks and hands them out again; the
// frame queue is a bounded FIFO that leaves a refused frame with its caller.
#include "engine/frame_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/frame_queue.h"
#include "engine/tap_frame.h"

namespace {

TEST(FramePool, ReusesUpToItsCapacity) {
  skiffen::FramePool pool(128, 2);
  void* a = pool.Allocate(128);
  void* b = pool.Allocate(128);
  void* c = pool.Allocate(128);
  EXPECT_EQ(3u, pool.GetStats().fresh);
  pool.Release(a, 128);
  pool.Release(b, 128);
  pool.Release(c, 128);  // over capacity: freed
  EXPECT_EQ(2u, pool.GetStats().idle);
  void* again = pool.Allocate(128);
  EXPECT_TRUE(again == a || again == b);
  EXPECT_EQ(1u, pool.GetStats().reused);
  // Other sizes bypass the list.
  void* other = pool.Allocate(64);
  pool.Release(other, 64);
  EXPECT_EQ(1u, pool.GetStats().idle);
  pool.SetCapacity(0);
  EXPECT_EQ(0u, pool.GetStats().idle);
  pool.Release(again, 128);
  EXPECT_EQ(0u, pool.GetStats().idle);
}

// Only blocks that stayed idle for a whole interval are freed: those a flow took and gave back
// meanwhile stay for it, and the oldest go first.
TEST(FramePool, ReleaseUnusedFreesOnlyBlocksIdleSinceTheLastCall) {
  skiffen::FramePool pool(128, 100);
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(pool.Allocate(128));
  for (void* block : blocks) pool.Release(block, 128);
  // Taken down to none before they came back: none was idle the whole time.
  EXPECT_EQ(0u, pool.ReleaseUnused());
  EXPECT_EQ(10u, pool.GetStats().idle);

  // A flow takes three and gives them back: the seven it never touched go.
  std::vector<void*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.Allocate(128));
  for (void* block : taken) pool.Release(block, 128);
  EXPECT_EQ(7u, pool.ReleaseUnused());
  EXPECT_EQ(3u, pool.GetStats().idle);
  void* warm = pool.Allocate(128);
  EXPECT_TRUE(std::find(taken.begin(), taken.end(), warm) != taken.end())
      << "a block the flow used was freed";
  pool.Release(warm, 128);

  // Quiet since: the rest goes too, and the pool still serves.
  EXPECT_EQ(2u, pool.ReleaseUnused());  // one of the three was taken after the last call
  EXPECT_EQ(1u, pool.ReleaseUnused());
  EXPECT_EQ(0u, pool.GetStats().idle);
  void* fresh = pool.Allocate(128);
  ASSERT_NE(fresh, nullptr);
  pool.Release(fresh, 128);
}

TEST(FramePool, ConcurrentFramesComeBackWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5000; ++i) {
        auto frame = std::make_unique<skiffen::TapFrame>();
        frame->data[0] = static_cast<std::uint8_t>(t);
        frame->data[skiffen::TapFrame::kFrameSize - 1] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(t, frame->data[0]);
        ASSERT_EQ(static_cast<std::uint8_t>(i), frame->data[skiffen::TapFrame::kFrameSize - 1]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(skiffen::TapFrame::Pool().GetStats().idle, skiffen::FramePool::kDefaultCapacity);
}

// Frames made on one thread and freed on another, as the engine's threads pass packets on:
// after the first blocks, every frame reuses a block, and the blocks each thread held come
// back to the shared list when it ends.
TEST(FramePool, ThreadCachesReuseBlocksPassedBetweenThreadsAndReturnThemAtExit) {
  constexpr std::size_t kBlock = 256;
  constexpr int kFrames = 20000;
  constexpr std::size_t kInFlight = 8;
  skiffen::FramePool pool(kBlock, 1024, /*threadCaches=*/true);
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<void*> passed;
  std::thread consumer([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return !passed.empty(); });
      void* block = passed.front();
      passed.pop_front();
      lock.unlock();
      cv.notify_all();
      EXPECT_EQ(static_cast<unsigned char*>(block)[0], static_cast<unsigned char>(i));
      pool.Release(block, kBlock);
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      void* block = pool.Allocate(kBlock);
      static_cast<unsigned char*>(block)[0] = static_cast<unsigned char>(i);
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return passed.size() < kInFlight; });
      passed.push_back(block);
      lock.unlock();
      cv.notify_all();
    }
  });
  producer.join();
  consumer.join();
  const auto stats = pool.GetStats();
  // Blocks in flight, in the producer's hand and in the consumer's hand at most.
  EXPECT_LE(stats.fresh, kInFlight + 2 * skiffen::FramePool::kThreadCacheSize + 1);
  EXPECT_EQ(stats.fresh + stats.reused, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.idle, stats.fresh) << "a thread kept blocks after it ended";
}

// A destructor that runs at a thread's end after the thread's cache has gone (a thread_local
// made before the thread's first frame) still gives its block back, once.
TEST(FramePool, AFrameFreedAfterTheThreadsCacheEndedGoesBackToTheList) {
  constexpr std::size_t kBlock = 256;
  static skiffen::FramePool pool(kBlock, 1024, /*threadCaches=*/true);
  std::thread thread([] {
    struct Holder {
      void* block = nullptr;
      ~Holder() { pool.Release(block, kBlock); }
    };
    thread_local Holder holder;  // made first, so destroyed after the cache
    void* kept[3];
    for (void*& block : kept) block = pool.Allocate(kBlock);
    pool.Release(kept[0], kBlock);
    pool.Release(kept[1], kBlock);
    holder.block = kept[2];
  });
  thread.join();
  const auto stats = pool.GetStats();
  EXPECT_EQ(stats.fresh, 3u);
  EXPECT_EQ(stats.idle, 3u) << "a block stayed with the ended thread";
}

// A thread that runs the tasks it is given one at a time, and stays until destroyed: a pool's
// thread cache lives as long as its thread.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `task` on the worker's thread and returns when it is done.
  void Run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = &task;
    cv_.notify_all();
    cv_.wait(lock, [this] { return task_ == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || task_ != nullptr; });
      if (task_ == nullptr) return;
      (*task_)();
      task_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

// Threads that free frames other threads made (a link's sender frees what the device's reader
// made) have no use for the blocks: each keeps less than a batch while it frees, and after the
// idle release its next use gives the rest back. A thread that also takes blocks keeps its
// cache through one release (its packets stay off the lock), and gives it back once a whole
// interval passed in which it took none. The threads stay alive throughout, as a service's do.
TEST(FramePool, ThreadsThatOnlyFreeKeepLessThanABatchAndGiveItBackAfterTheIdleRelease) {
  using skiffen::FramePool;
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kFreers = 4;
  constexpr std::size_t kEach = 40;  // two batches and a half
  FramePool pool(kBlock, 4096, /*threadCaches=*/true);
  std::vector<void*> made;  // blocks handed out and not given back yet
  // Blocks in the threads' caches: neither in the shared list nor handed out.
  const auto cached = [&] {
    const auto stats = pool.GetStats();
    return stats.fresh - stats.freed - stats.idle - made.size();
  };
  const auto freeSome = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      pool.Release(made.back(), kBlock);
      made.pop_back();
    }
  };
  Worker maker;
  maker.Run([&] {
    for (std::size_t i = 0; i < (kFreers + 1) * (kEach + 3); ++i) {
      made.push_back(pool.Allocate(kBlock));
    }
  });
  std::vector<std::unique_ptr<Worker>> freers;
  for (std::size_t i = 0; i < kFreers; ++i) {
    freers.push_back(std::make_unique<Worker>());
    freers.back()->Run([&] { freeSome(kEach); });
  }
  EXPECT_LE(cached(), kFreers * (FramePool::kThreadCacheBatch - 1))
      << "threads that only free kept blocks beyond a batch";

  Worker taker;
  const std::uint64_t beforeTaker = cached();
  taker.Run([&] {
    pool.Release(pool.Allocate(kBlock), kBlock);
    freeSome(kEach);
  });
  const std::uint64_t takerHeld = cached() - beforeTaker;
  ASSERT_GE(takerHeld, FramePool::kThreadCacheBatch);

  pool.ReleaseUnused();
  for (auto& freer : freers) freer->Run([&] { freeSome(1); });
  taker.Run([&] { freeSome(1); });
  // Each freer holds at most the block it just freed; the taker all it held, and that block.
  EXPECT_LE(cached(), kFreers + takerHeld + 1) << "a freer kept its cache after the release";
  EXPECT_GE(cached(), takerHeld) << "a thread that takes blocks lost its cache";

  pool.ReleaseUnused();
  taker.Run([&] { freeSome(1); });
  EXPECT_LE(cached(), kFreers + 1) << "a thread that took nothing for an interval kept its cache";

  maker.Run([&] { freeSome(made.size()); });
}

TEST(FrameQueue, BoundedFifo) {
  skiffen::FrameQueue queue(3);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto frame = std::make_unique<skiffen::TapFrame>();
    frame->data[0] = i;
    ASSERT_TRUE(queue.Push(frame));
    EXPECT_EQ(nullptr, frame);
  }
  auto extra = std::make_unique<skiffen::TapFrame>();
  EXPECT_FALSE(queue.Push(extra));
  ASSERT_NE(nullptr, extra) << "a refused frame stays with the caller";
  // Wrap around the ring: take one, add one, and the order holds.
  EXPECT_EQ(0, queue.Pop()->data[0]);
  extra->data[0] = 3;
  ASSERT_TRUE(queue.Push(extra));
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(i, queue.Pop()->data[0]);
  EXPECT_EQ(nullptr, queue.Pop());
  EXPECT_TRUE(queue.Empty());
}

}  // namespace
