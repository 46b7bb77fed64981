// The process's heap settings: the arena cap left to the environment when it sets one, and
// free memory given back at most once per interval however many parking threads ask.
#include "engine/process_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace skiffen
