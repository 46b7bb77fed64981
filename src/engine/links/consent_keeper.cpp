#include "engine/links/consent_keeper.h"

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
  lastProof = clock();
}

void ConsentKeeper::Proof() { lastProof.store(clock(), std::memory_order_relaxed); }

bool ConsentKeeper::KeepOnConsentLoss(int64_t windowMs) {
  if (SinceProof() > windowMs) return false;
  if (!kept.exchange(true)) keptPeriods.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ConsentKeeper::Release() { kept = false; }

bool ConsentKeeper::Lapsed(int64_t windowMs) {
  if (!Kept() || SinceProof() <= windowMs) return false;
  return kept.exchange(false);
}

int64_t ConsentKeeper::SinceProof() const {
  return clock() - lastProof.load(std::memory_order_relaxed);
}

}  // namespace skiffen
