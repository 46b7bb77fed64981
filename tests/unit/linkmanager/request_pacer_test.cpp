#include "linkmanager/request_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace core {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point fakeNow;
std::chrono::steady_clock::time_point clockNow() { return fakeNow; }

int takeMany(RequestPacer& pacer, const std::string& party, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += pacer.take(party) ? 1 : 0;
  return taken;
}

// Each party has its burst and then one per interval; the parties together have theirs.
TEST(RequestPacer, EachPartyAndAllTogetherArePaced) {
  fakeNow = std::chrono::steady_clock::time_point(1h);
  RequestPacer pacer({3, 1000ms}, {5, 100ms}, &clockNow);
  EXPECT_EQ(takeMany(pacer, "a", 100), 3);
  EXPECT_EQ(takeMany(pacer, "b", 100), 2) << "the pace in all";
  fakeNow += 999ms;
  // All together: 9 more in 999 ms (capped at the burst of 5); a: none yet.
  EXPECT_EQ(takeMany(pacer, "a", 100), 0);
  fakeNow += 1ms;
  EXPECT_EQ(takeMany(pacer, "a", 100), 1);
  EXPECT_EQ(takeMany(pacer, "b", 100), 2) << "b's own allowance grew back meanwhile";
  EXPECT_EQ(takeMany(pacer, "c", 100), 2);
  EXPECT_EQ(takeMany(pacer, "d", 100), 0) << "all together spent";
  fakeNow += 1h;
  EXPECT_EQ(takeMany(pacer, "a", 100), 3) << "a party's burst is whole again, no more";
}

// Invented parties beyond the table's size are not let through for free: a newcomer is refused
// while every kept party still counts, and parties whose allowance is whole again make room.
TEST(RequestPacer, ManyInventedPartiesGetNoMoreThanThePaceInAll) {
  fakeNow = std::chrono::steady_clock::time_point(1h);
  RequestPacer pacer({1, 60s}, {100000, 1ms}, &clockNow);
  int taken = 0;
  for (int i = 0; i < 5000; ++i) taken += pacer.take("party-" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(taken, 1024) << "the table holds 1024 parties";
  EXPECT_FALSE(pacer.take("party-0"));
  fakeNow += 60s;
  EXPECT_TRUE(pacer.take("newcomer")) << "parties at rest make room";
  EXPECT_TRUE(pacer.take("party-1"));
}

}  // namespace
}  // namespace core
