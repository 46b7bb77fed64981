// The clocks' helpers: an age and a deadline count on the monotonic clock, whatever the system
// time does; the step watch tells a step of the system time from a suspend.
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace core {
namespace {

class ClockHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ClockSteps::reset(); }
  void TearDown() override { ClockSteps::reset(); }
};

// A table of what the machine's clocks may do: none of it moves an age or a deadline but the
// time that passes (a suspend does not count on the monotonic clock).
TEST_F(ClockHelpersTest, AgesAndDeadlinesCountOnlyTheTimeThatPasses) {
  struct Case {
    const char* what;
    std::int64_t stepMs;
    bool sleep;
  } cases[] = {
      {"step back by 2 h", -7200000, false},   {"step back by 1 s", -1000, false},
      {"step forward by 2 h", 7200000, false}, {"step forward by 1 day", 86400000, false},
      {"suspend for 1 h", 3600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockSteps::reset();
    const Stopwatch age;
    const Deadline deadline = Deadline::afterMs(30000);
    if (c.sleep) {
      ClockSteps::suspend(c.stepMs);
    } else {
      ClockSteps::stepWall(c.stepMs);
    }
    EXPECT_LT(age.elapsedMs(), 1000);
    EXPECT_GE(age.elapsedMs(), 0);
    EXPECT_FALSE(deadline.passed());
    EXPECT_GT(deadline.remainingMs(), 29000);
    ClockSteps::advance(29000);
    EXPECT_FALSE(deadline.passed());
    EXPECT_GE(age.elapsedSeconds(), 29.0);
    ClockSteps::advance(1500);
    EXPECT_TRUE(deadline.passed());
    EXPECT_LT(deadline.remainingMs(), 0);
  }
}

TEST_F(ClockHelpersTest, NeverPassesAndRestartCountsAgain) {
  const Deadline never;
  ClockSteps::advance(86400000);
  EXPECT_FALSE(never.passed());
  EXPECT_TRUE(never.isNever());
  EXPECT_FALSE(Deadline::afterSeconds(1.5).isNever());
  Stopwatch age;
  ClockSteps::advance(5000);
  EXPECT_GE(age.elapsedMs(), 5000);
  age.restart();
  EXPECT_LT(age.elapsedMs(), 1000);
  EXPECT_EQ(Stopwatch::startedAt(steadyMs() - 2000).elapsedMs() / 1000, 2);
}

// A step of the system time is reported once, with its size and sign; a suspend, time that
// passes and a step within the tolerance are not steps.
TEST_F(ClockHelpersTest, StepWatchReportsStepsOnceAndNotASuspend) {
  WallClockStepWatch watch(2000);
  EXPECT_EQ(watch.poll(), 0);
  ClockSteps::advance(60000);
  ClockSteps::suspend(3600000);
  ClockSteps::stepWall(1500);
  EXPECT_EQ(watch.poll(), 0);
  ClockSteps::stepWall(-7200000);
  const std::int64_t back = watch.poll();
  EXPECT_LE(back, -7200000 + 1500 + 50);
  EXPECT_GE(back, -7200000 + 1500 - 50);
  EXPECT_EQ(watch.poll(), 0) << "a step is reported once";
  ClockSteps::stepWall(7200000);
  const std::int64_t forward = watch.poll();
  EXPECT_GE(forward, 7200000 - 50);
  EXPECT_LE(forward, 7200000 + 50);
  EXPECT_EQ(watch.poll(), 0);
}

}  // namespace
}  // namespace core
