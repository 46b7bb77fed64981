// The service's heap settings (cmake/jemalloc_conf.c) under thread churn. A link's threads come
// and go with the link, run beside the service's other threads, and each leaves some objects
// behind with owners that outlive it. The pages the allocator hands out for those must follow
// the objects. With an arena per few threads, and per-thread caches that take and give back
// objects in batches, the survivors of threads that ran together were spread over partly used
// pages of every arena and size; the service's resident memory then crept up for hours as the
// kernel mapped the rest of those pages. This program links the service's allocator and its
// settings as the service does.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Small size classes, each with pages of its own: what link threads allocate (records,
// strings, buffers).
constexpr std::array<std::size_t, 11> kSizes{16,  32,   48,   96,   160,  320,
                                             640, 1280, 2560, 5120, 10240};
constexpr int kBurst = 16;  // objects of each size a thread allocates; one of each survives it

std::size_t Stat(const char* name) {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t value = 0;
  size = sizeof(value);
  EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

// The pages the allocator has handed out (not its free pages, not its bookkeeping).
std::size_t ActiveBytes() {
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);  // fails harmlessly without one
  return Stat("stats.active");
}

struct Survivors {
  std::mutex mutex;
  std::vector<void*> blocks;
  std::size_t bytes = 0;
  ~Survivors() {
    for (void* block : blocks) free(block);
  }
};

// One thread's life: a burst of every size, all freed but one object of each size, which is
// handed to an owner that outlives the thread. The threads of a wave are alive together but take
// turns (as a service's threads mostly allocate at different moments), so where each object
// lands does not depend on how the threads happened to be scheduled.
void Burst(Survivors& survivors) {
  std::lock_guard<std::mutex> lock(survivors.mutex);
  std::vector<void*> mine;
  mine.reserve(kSizes.size() * kBurst);
  for (std::size_t size : kSizes) {
    for (int i = 0; i < kBurst; ++i) {
      void* block = malloc(size);
      std::memset(block, 0x5a, size);
      mine.push_back(block);
    }
  }
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (i % kBurst == 0) {
      survivors.blocks.push_back(mine[i]);
      survivors.bytes += kSizes[i / kBurst];
    } else {
      free(mine[i]);
    }
  }
}

// Holds each thread until all of a wave have come.
class Gate {
 public:
  explicit Gate(int count) : waiting_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_;
};

// Waves of threads that run together, as a service's do; each wave ends before the next.
void RunThreads(Survivors& survivors, int waves, int perWave) {
  for (int w = 0; w < waves; ++w) {
    Gate started(perWave), done(perWave);
    std::vector<std::thread> threads;
    for (int t = 0; t < perWave; ++t) {
      threads.emplace_back([&] {
        started.ArriveAndWait();  // all alive at once
        Burst(survivors);
        done.ArriveAndWait();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
}

TEST(AllocatorChurn, ThreadsThatRanTogetherLeavePagesForTheirSurvivorsOnly) {
  Survivors survivors;
  RunThreads(survivors, 1, 1);  // the pages any thread needs: a slab of each size
  const std::size_t activeAfterOne = ActiveBytes();
  const std::size_t liveAfterOne = survivors.bytes;

  RunThreads(survivors, 4, 24);
  const std::size_t activeAfterMany = ActiveBytes();
  const std::size_t liveGrowth = survivors.bytes - liveAfterOne;

  // 96 more threads left 96 objects of each size (about 2 MB): the pages handed out grow by
  // about that. An arena per thread, or per-thread caches, made it 4.5 to 7 MB.
  const std::size_t margin = 1024 * 1024;
  EXPECT_LE(activeAfterMany, activeAfterOne + liveGrowth + margin)
      << "pages handed out grew from " << activeAfterOne << " to " << activeAfterMany
      << " bytes while the survivors grew by " << liveGrowth << " bytes (" << Stat("arenas.narenas")
      << " arenas)";
}

}  // namespace
