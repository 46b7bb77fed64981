// WakeBurst: what a thread's burst defers is released once at its end, in order; nested
// scopes leave the outer burst open; a thread that ends inside a burst releases on its way out.
#include "engine/wake_burst.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace skiffen {
namespace {

struct Recorder final : WakeTarget {
  Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void ReleaseHeldWake() override { log.push_back(name); }
  std::vector<std::string>& log;
  const std::string name;
};

TEST(WakeBurstTest, DeferredTargetsAreReleasedOnceInOrderWhenTheOuterBurstEnds) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>(log, "a");
  auto b = std::make_shared<Recorder>(log, "b");
  {
    WakeBurst burst;
    ASSERT_TRUE(WakeBurst::Open());
    WakeBurst::Defer(b);
    WakeBurst::Defer(a);
    {
      WakeBurst inner;  // does not end the outer burst
      WakeBurst::Defer(b);
    }
    EXPECT_TRUE(WakeBurst::Open());
    EXPECT_TRUE(log.empty()) << "released before the burst ended";
  }
  EXPECT_FALSE(WakeBurst::Open());
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));

  // Outside a burst nothing is held: released at once.
  log.clear();
  WakeBurst::Defer(a);
  EXPECT_EQ(log, std::vector<std::string>{"a"});

  // A burst that spans callbacks (Begin .. End), as a loop's pass between polls.
  log.clear();
  ASSERT_TRUE(WakeBurst::Begin());
  EXPECT_FALSE(WakeBurst::Begin()) << "a second Begin must not open another burst";
  WakeBurst::Defer(a);
  EXPECT_TRUE(log.empty());
  WakeBurst::End();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

// A loop thread that quits between two polls ends with its pass's burst open: what it held is
// released as the thread ends, not lost.
TEST(WakeBurstTest, AThreadThatEndsInsideABurstReleasesWhatItHeld) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>(log, "a");
  std::thread thread([&] {
    WakeBurst::Begin();
    WakeBurst::Defer(a);
  });
  thread.join();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace skiffen
