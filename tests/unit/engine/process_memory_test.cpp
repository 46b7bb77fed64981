// The process's heap settings: the arena cap left to the environment when it sets one, and
// free memory given back at most once per interval however many parking threads ask.
#include "engine/process_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame_pool.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"
#include "support/eventually.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;

class ProcessMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = getenv("MALLOC_ARENA_MAX");
    hadEnv = env != nullptr;
    if (hadEnv) savedEnv = env;
  }
  void TearDown() override {
    if (hadEnv) {
      setenv("MALLOC_ARENA_MAX", savedEnv.c_str(), 1);
    } else {
      unsetenv("MALLOC_ARENA_MAX");
    }
    Tunables::ResetDefaults();
  }
  bool hadEnv = false;
  std::string savedEnv;
};

struct ArenaCase {
  const char* env;  // null: unset
  uint32_t tunable;
  uint32_t applied;
};

TEST_F(ProcessMemoryTest, ArenaCapFollowsTheTunableUnlessTheEnvironmentSetsOne) {
  const ArenaCase cases[] = {
      {nullptr, 2, 2},  // a cap of the tunable's
      {nullptr, 0, 0},  // glibc's own limit
      {"8", 2, 0},      // the administrator's choice stands
  };
  for (const ArenaCase& c : cases) {
    if (c.env != nullptr) {
      setenv("MALLOC_ARENA_MAX", c.env, 1);
    } else {
      unsetenv("MALLOC_ARENA_MAX");
    }
    Tunables::MallocArenaMax.Set(c.tunable);
    EXPECT_EQ(ProcessMemory::LimitArenas(), c.applied)
        << "env " << (c.env ? c.env : "unset") << ", tunable " << c.tunable;
  }
}

// Threads parking at once (links going idle together) trim once per interval: the trim
// walks every arena under its lock, so it must not run for each of them.
TEST_F(ProcessMemoryTest, FreeMemoryIsReleasedAtMostOncePerInterval) {
  Tunables::MallocTrimMilli.Set(0);
  EXPECT_FALSE(ProcessMemory::ReleaseFree()) << "0 means never";

  // An interval of 1 ms: a call soon trims (another test's thread may have just trimmed).
  Tunables::MallocTrimMilli.Set(1);
  ASSERT_TRUE(orvane::test::eventually([] { return ProcessMemory::ReleaseFree(); }, 10s));

  // Within a long interval, many threads asking at once get no second trim.
  Tunables::MallocTrimMilli.Set(60u * 60 * 1000);
  const uint64_t before = ProcessMemory::Trims();
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) wins += ProcessMemory::ReleaseFree() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 0);
  EXPECT_EQ(ProcessMemory::Trims(), before);
}

// A burst of traffic leaves frame blocks in the pool; once no packet took them for a whole
// interval they go back to the heap, and within an interval a second call frees nothing.
TEST_F(ProcessMemoryTest, IdleFrameBlocksGoBackToTheHeapOncePerInterval) {
  constexpr std::size_t kBurst = 64;
  // The burst runs on a thread of its own: its cached blocks reach the shared list when it ends.
  const auto burst = [] {
    std::thread([] {
      std::vector<std::unique_ptr<TapFrame>> frames;
      for (std::size_t i = 0; i < kBurst; ++i) frames.push_back(std::make_unique<TapFrame>());
    }).join();
  };
  burst();
  const std::size_t held = TapFrame::Pool().GetStats().idle;
  ASSERT_GE(held, kBurst);
  Tunables::FrameIdleReleaseMilli.Set(0);
  EXPECT_EQ(ProcessMemory::ReleaseIdleFrames(), 0u) << "0 means never";
  EXPECT_EQ(TapFrame::Pool().GetStats().idle, held);

  // The first call marks what is idle now, a later one frees what stayed idle since.
  Tunables::FrameIdleReleaseMilli.Set(1);
  ASSERT_TRUE(orvane::test::eventually(
      [] {
        ProcessMemory::ReleaseIdleFrames();
        return TapFrame::Pool().GetStats().idle == 0;
      },
      10s))
      << TapFrame::Pool().GetStats().idle << " blocks still idle";

  Tunables::FrameIdleReleaseMilli.Set(60u * 60 * 1000);
  burst();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ProcessMemory::ReleaseIdleFrames(), 0u);
  EXPECT_GE(TapFrame::Pool().GetStats().idle, kBurst);
}

}  // namespace
}  // namespace skiffen
