/*
 * Lengthens a retry delay by a random share, drawn from a generator that belongs to the calling
 * thread and so needs no lock.
 */
#include "runtime/backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace core {

int Backoff::withJitter(int baseMs, double fraction) {
  if (baseMs <= 0 || !(fraction > 0.0)) return baseMs;
  fraction = std::min(fraction, 1.0);
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_real_distribution<double> share(0.0, fraction);
  const double delay = baseMs + baseMs * share(generator);
  // With a large baseMs the sum can reach nearly twice the int range, so it is capped before the
  // cast.
  const double limit = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<int>(std::min(std::floor(delay), limit));
}

}  // namespace core
