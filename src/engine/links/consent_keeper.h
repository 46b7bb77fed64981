// skiffen::ConsentKeeper: decides whether an ICE link keeps its direct pair when the agent
// declares consent lost, from the answers to the link's own pings inside the DTLS session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace skiffen {

// A ping is a DTLS record of one byte: the controlling side's is '0', the controlled side's
// '1' (the TCP link's keep-alive uses the same bytes). Each side echoes the other's ping; its
// own ping coming back is a pong. A pong decrypts under the session, so only the peer can
// make it, and it answers a ping that was sent to the selected pair's remote address: it
// proves that the peer still receives there and wants the traffic.
//
// Threads: Proof runs on whichever thread decrypts (atomic); everything else on the link's
// loop thread.
class ConsentKeeper {
 public:
  enum class Record { NotPing, PeerPing, Pong };
  // Steady clock in milliseconds; replaceable for tests.
  using Clock = std::function<int64_t()>;

  explicit ConsentKeeper(Clock clock = SteadyMs);

  static uint8_t OwnPing(bool controlling) { return controlling ? '0' : '1'; }
  static Record Classify(const uint8_t* data, size_t length, bool controlling);
  static int64_t SteadyMs();
  // How often to ping, from the wanted interval and the proof window (milliseconds): at least
  // three pings per window, so that a pair whose peer answers never lapses between two pings
  // (never below kMinPingMs). 0 (no pings) stays 0; without a window the interval stands.
  static constexpr uint32_t kMinPingMs = 50;
  static uint32_t PingInterval(uint32_t pingMs, uint32_t windowMs);

  // The channel connected: the handshake is the first proof; nothing is kept yet.
  void Start();
  // A pong arrived.
  void Proof();
  // The agent gave up on consent: the pair is kept when a pong came within `windowMs`.
  bool KeepOnConsentLoss(int64_t windowMs);
  bool Kept() const { return kept.load(std::memory_order_relaxed); }
  // The agent is ready again, or the link went down: nothing is kept any more.
  void Release();
  // Kept and no pong for `windowMs`: releases and answers true (once).
  bool Lapsed(int64_t windowMs);
  // Milliseconds since the last proof.
  int64_t SinceProof() const;
  // Periods in which a pair was kept so far.
  uint64_t KeptPeriods() const { return keptPeriods.load(std::memory_order_relaxed); }

 private:
  const Clock clock;
  std::atomic<int64_t> lastProof{0};
  std::atomic<bool> kept{false};
  std::atomic<uint64_t> keptPeriods{0};
};

}  // namespace skiffen
