#include "engine/links/consent_keeper.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "engine/idle_gate.h"

namespace skiffen {

ConsentKeeper::ConsentKeeper(Clock clockIn) : clock(std::move(clockIn)) {}

int64_t ConsentKeeper::SteadyMs() { return IdleGate::NowNs() / 1000000; }

uint32_t ConsentKeeper::PingInterval(uint32_t pingMs, uint32_t windowMs) {
  if (pingMs == 0 || windowMs == 0) return pingMs;
  return std::min(pingMs, std::max(kMinPingMs, windowMs / 3));
}

ConsentKeeper::Record ConsentKeeper::Classify(const uint8_t* data, size_t length,
                                              bool controlling) {
  if (length != 1) return Record::NotPing;
  if (data[0] == OwnPing(controlling)) return Record::Pong;
  if (data[0] == OwnPing(!controlling)) return Record::PeerPing;
  return Record::NotPing;
}

void ConsentKeeper::Start() {
  kept = false;
  const int64_t now = clock();
  lastProof = now;
  lastData = now;
  lastHeard = now;
  lastOpened = now;
  lastSent = 0;
  firstUnanswered = 0;
  probeUntil = 0;
  idle = false;
  answerCheck = false;
}

void ConsentKeeper::Proof() { lastProof.store(clock(), std::memory_order_relaxed); }

bool ConsentKeeper::KeepOnConsentLoss(int64_t windowMs, int64_t probeMs) {
  if (SinceProof() > windowMs) {
    // Stale only because an idle link pinged seldom: the peer answered the last ping.
    if (probeMs <= 0 || !idle || Unanswered(probeMs)) return false;
    probeUntil = clock() + probeMs;
  }
  if (!kept.exchange(true)) keptPeriods.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ConsentKeeper::Release() { kept = false; }

bool ConsentKeeper::Lapsed(int64_t windowMs) {
  if (!Kept() || SinceProof() <= windowMs || clock() <= probeUntil) return false;
  return kept.exchange(false);
}

void ConsentKeeper::Sent() {
  const int64_t now = clock();
  lastSent = now;
  // A proof stamped in the same millisecond as the first ping answers it.
  if (firstUnanswered.load(std::memory_order_relaxed) <=
      lastProof.load(std::memory_order_relaxed)) {
    firstUnanswered = now;
  }
}

bool ConsentKeeper::Silent(int64_t ms) const {
  const int64_t first = firstUnanswered.load(std::memory_order_relaxed);
  return first > lastProof.load(std::memory_order_relaxed) && clock() - first >= ms;
}

namespace {

// A count that moved since the last look stamps `stamp` with the time of this look.
void Look(std::atomic<uint64_t>& mark, std::atomic<int64_t>& stamp, uint64_t count,
          const ConsentKeeper::Clock& clock) {
  if (mark.exchange(count, std::memory_order_relaxed) != count) {
    stamp.store(clock(), std::memory_order_relaxed);
  }
}

}  // namespace

void ConsentKeeper::Heard(uint64_t received, int64_t heardAtMs) {
  if (heardCount.exchange(received, std::memory_order_relaxed) == received) return;
  const int64_t now = clock();
  const int64_t at = heardAtMs > 0 ? std::min(heardAtMs, now) : now;
  if (at > lastHeard.load(std::memory_order_relaxed)) {
    lastHeard.store(at, std::memory_order_relaxed);
  }
}

int64_t ConsentKeeper::CoarseSteadyMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t ConsentKeeper::SinceHeard() const {
  return clock() - lastHeard.load(std::memory_order_relaxed);
}

void ConsentKeeper::Opened(uint64_t records) { Look(openedCount, lastOpened, records, clock); }

int64_t ConsentKeeper::SinceOpened() const {
  return clock() - lastOpened.load(std::memory_order_relaxed);
}

bool ConsentKeeper::Gone(int64_t ms) const {
  return Silent(ms / 2) && CarriedDataWithin(ms) && SinceHeard() >= ms;
}

bool ConsentKeeper::CarriedDataWithin(int64_t ms) const {
  return clock() - lastData.load(std::memory_order_relaxed) <= ms;
}

bool ConsentKeeper::Unanswered(int64_t ms) const {
  // A pong stamped in the same millisecond as its ping answers it.
  return lastSent > lastProof.load(std::memory_order_relaxed) && clock() - lastSent >= ms;
}

ConsentKeeper::Step ConsentKeeper::Tick(bool data, const Pacing& pacing) {
  const int64_t now = clock();
  if (data) lastData = now;
  const bool wasIdle = idle.load(std::memory_order_relaxed);
  // The last ping must have been answered by now, however soon the timer fired: a whole-
  // second timer may run a little before a whole busy interval has passed since the ping.
  const bool nowIdle = pacing.busyMs > 0 && pacing.idleMs > pacing.busyMs && !Kept() &&
                       !Unanswered(0) && now - lastData >= pacing.idleAfterMs;
  idle.store(nowIdle, std::memory_order_relaxed);
  if (!nowIdle) {
    answerCheck = false;
    return {pacing.busyMs > 0, pacing.busyMs};
  }
  if (wasIdle && answerCheck) {
    // The idle ping was answered (else the link would be busy again): quiet until the next.
    answerCheck = false;
    return {false, pacing.idleMs - pacing.busyMs};
  }
  answerCheck = true;
  return {true, pacing.busyMs};
}

int64_t ConsentKeeper::AnsweredIdlePing(const Pacing& pacing) {
  if (!Idle() || !answerCheck.load(std::memory_order_relaxed) || Unanswered(0)) return -1;
  answerCheck = false;
  const int64_t due = lastSent.load(std::memory_order_relaxed) + pacing.idleMs - clock();
  return std::max<int64_t>(1, due);
}

bool ConsentKeeper::PingWithPeer(const Pacing& pacing) const {
  if (!Idle() || answerCheck.load(std::memory_order_relaxed) || Kept()) return false;
  return clock() - lastSent.load(std::memory_order_relaxed) >= pacing.idleMs / 2;
}

int64_t ConsentKeeper::SinceProof() const {
  return clock() - lastProof.load(std::memory_order_relaxed);
}

}  // namespace skiffen
