// core::Backoff: the random share added to a retry delay, so that the devices of an
// organisation that lost the same server at the same moment do not all come back in the same
// second.
#pragma once

namespace core {

class Backoff {
 public:
  Backoff() = delete;

  // baseMs plus a random share of it, uniform in [0, fraction x baseMs]; the result never falls
  // below baseMs, so a back-off never gets shorter than configured. A fraction at or below 0
  // (or not a number) gives baseMs unchanged; one above 1 counts as 1.
  static int withJitter(int baseMs, double fraction);
};

}  // namespace core
