// The record layer's replay window: every number is taken at most once, numbers within the
// window behind the highest one are still taken, and numbers behind it are refused as late.
#include "engine/links/replay_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace skiffendtls {
namespace {

using Verdict = ReplayWindow::Verdict;
constexpr uint64_t kWindow = ReplayWindow::kRecords;
// The ring's size in numbers (its bits), which the window's positions repeat after.
constexpr uint64_t kRing = kWindow + 64;
constexpr uint64_t kLastSequence = (uint64_t{1} << 48) - 1;

const char* NameOf(Verdict v) {
  switch (v) {
    case Verdict::Fresh:
      return "fresh";
    case Verdict::Replayed:
      return "replayed";
    case Verdict::Late:
      return "late";
  }
  return "?";
}

// A record offered: checked, and taken when fresh (as an authentic record is).
Verdict Offer(ReplayWindow& window, uint64_t sequence) {
  const Verdict verdict = window.Check(sequence);
  if (verdict == Verdict::Fresh) window.Take(sequence);
  return verdict;
}

struct Step {
  uint64_t sequence;
  Verdict expect;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(ReplayWindow, ListedArrivals) {
  constexpr auto F = Verdict::Fresh;
  constexpr auto R = Verdict::Replayed;
  constexpr auto L = Verdict::Late;
  const uint64_t top = 100000;
  const uint64_t jump = uint64_t{1} << 40;
  const std::vector<Case> cases = {
      {"in order, each once", {{0, F}, {1, F}, {2, F}, {3, F}, {2, R}, {0, R}}},
      {"the first record may start anywhere", {{top, F}, {top, R}, {top - 1, F}, {top + 1, F}}},
      {"reordered within the window",
       {{top, F},
        {top - 1, F},
        {top - 64, F},
        {top - 65, F},
        {top - 1000, F},
        {top - kWindow + 1, F},
        {top - kWindow + 1, R},
        {top - 1000, R},
        {top - 64, R}}},
      {"exact duplicates of a burst",
       {{top, F}, {top + 1, F}, {top + 2, F}, {top, R}, {top + 1, R}, {top + 2, R}}},
      {"behind the window is late, taken or not",
       {{top - kWindow, F},
        {top, F},
        {top - kWindow, L},
        {top - kWindow - 1, L},
        {0, L},
        {top - kWindow + 1, F}}},
      {"a record that overtook thousands: the ones it passed still arrive",
       {{top, F}, {top + 5000, F}, {top + 1, F}, {top + 4999, F}, {top + 1, R}, {top + 5000, R}}},
      {"a huge jump ahead leaves everything before it late",
       {{top, F}, {top + jump, F}, {top, L}, {top + 1, L}, {top + jump - 1, F}, {top + jump, R}}},
      {"a jump of exactly the window",
       {{top, F}, {top + kWindow, F}, {top, L}, {top + 1, F}, {top + 1, R}}},
      {"the ring wraps: a number one ring ahead shares a bit with a taken one",
       {{top, F},
        {top + kRing + 10, F},
        {top + kRing, F},
        {top + kRing, R},
        {top + 2 * kRing, F},
        {top + 2 * kRing - 1, F},
        {top + 2 * kRing - 1, R},
        {top + kRing + 10, L},
        {top + 2 * kRing - kWindow + 1, F},
        {top + kRing, L}}},
      {"the ring wraps word by word",
       {{63, F},
        {64, F},
        {65, F},
        {64 + kRing + 5, F},
        {64 + kRing, F},
        {63 + kRing, F},
        {65 + kRing, F},
        {64 + kRing, R},
        {64, L}}},
      {"near the epoch's last sequence number",
       {{kLastSequence - 2, F},
        {kLastSequence, F},
        {kLastSequence - 1, F},
        {kLastSequence - 1, R},
        {kLastSequence, R},
        {kLastSequence - kWindow + 1, F},
        {kLastSequence - kWindow, L}}},
      {"from zero straight to the epoch's last",
       {{0, F}, {kLastSequence, F}, {0, L}, {kLastSequence - 5, F}, {kLastSequence - 5, R}}},
  };
  for (const Case& c : cases) {
    ReplayWindow window;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_STREQ(NameOf(Offer(window, step.sequence)), NameOf(step.expect))
          << c.what << ", step " << i << " (sequence " << step.sequence << ")";
    }
  }
}

// Arrivals as a reordering, duplicating path makes them, against a plain model of what the
// window must answer: every number at most once; within kWindow of the highest taken one,
// fresh unless taken; behind that, late.
TEST(ReplayWindow, AgreesWithAModelOverReorderedDuplicatedArrivals) {
  std::mt19937_64 random(7);
  for (const uint64_t spread : {uint64_t{100}, uint64_t{3000}, kWindow, uint64_t{3 * kWindow}}) {
    ReplayWindow window;
    std::set<uint64_t> taken;
    uint64_t highest = 0;
    uint64_t next = 0;
    uint64_t fresh = 0;
    for (int i = 0; i < 200000; ++i) {
      uint64_t sequence;
      const uint64_t roll = random() % 100;
      if (roll < 5 && !taken.empty()) {
        sequence = *taken.lower_bound(random() % (highest + 1));  // a replay of a taken one
      } else if (roll < 6) {
        next += random() % (4 * kRing);  // a gap: records lost on the way
        sequence = next++;
      } else {
        // Mostly in order, some held back by up to `spread` records.
        sequence = next++;
        if (roll < 40 && sequence > spread) sequence -= random() % spread;
      }
      Verdict expect;
      if (taken.empty() || sequence > highest) {
        expect = Verdict::Fresh;
      } else if (highest - sequence >= kWindow) {
        expect = Verdict::Late;
      } else {
        expect = taken.count(sequence) != 0 ? Verdict::Replayed : Verdict::Fresh;
      }
      const Verdict got = Offer(window, sequence);
      ASSERT_STREQ(NameOf(got), NameOf(expect))
          << "spread " << spread << ", arrival " << i << ", sequence " << sequence << ", highest "
          << highest;
      if (got == Verdict::Fresh) {
        taken.insert(sequence);
        if (sequence > highest || taken.size() == 1) highest = sequence;
        ++fresh;
      }
    }
    EXPECT_GT(fresh, 100000u) << "spread " << spread;
  }
}

TEST(ReplayWindow, ResetForgetsEverything) {
  ReplayWindow window;
  EXPECT_FALSE(window.Any());
  window.Take(500);
  window.Take(12);
  EXPECT_TRUE(window.Any());
  EXPECT_EQ(window.Top(), 500u);
  window.Reset();
  EXPECT_FALSE(window.Any());
  EXPECT_EQ(Offer(window, 12), Verdict::Fresh);
  EXPECT_EQ(Offer(window, 500), Verdict::Fresh);
  EXPECT_EQ(Offer(window, 12), Verdict::Replayed);
}

}  // namespace
}  // namespace skiffendtls
