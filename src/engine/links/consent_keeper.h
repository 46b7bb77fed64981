// skiffen::ConsentKeeper: decides whether an ICE link keeps its direct pair when the agent
// declares consent lost, from the answers to the link's own pings inside the DTLS session,
// and how often the link pings: often while it carries data, seldom while it is idle.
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
// Pacing: a link that carries data, whose pair is kept, or whose last ping went unanswered
// pings every `busyMs`; one that has carried nothing but pings for `idleAfterMs` pings every
// `idleMs`, and looks for the answer one busy interval after each such ping, so that a ping
// that goes unanswered brings the busy interval back at once. The peer never depends on how
// often this side pings: it echoes whatever comes, and judges its pair by its own pings.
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
  // The agent gave up on consent: the pair is kept when a pong came within `windowMs`. An
  // idle link pings seldom, so its last pong may be older although the peer answered every
  // ping: such a pair, whose last ping was answered, is kept for `probeMs` more (the link
  // then pings at once and at the busy interval), and lapses unless a pong comes meanwhile.
  bool KeepOnConsentLoss(int64_t windowMs, int64_t probeMs = 0);
  bool Kept() const { return kept.load(std::memory_order_relaxed); }
  // The agent is ready again, or the link went down: nothing is kept any more.
  void Release();
  // Kept and no pong for `windowMs` (nor within the probe): releases and answers true (once).
  bool Lapsed(int64_t windowMs);

  struct Pacing {
    uint32_t busyMs;       // interval while busy; 0: no pings
    uint32_t idleMs;       // interval while idle; not above busyMs: always busyMs
    uint32_t idleAfterMs;  // no data for this long: idle
  };
  struct Step {
    bool ping;        // send a ping now
    uint32_t nextMs;  // the next tick
  };
  // A ping went out.
  void Sent();
  // One tick of the link's ping timer; `data`: whether the link carried data (more than
  // pings) since the last tick. Answers whether to ping now and when to tick again.
  Step Tick(bool data, const Pacing& pacing);
  // Whether the last tick chose the idle interval.
  bool Idle() const { return idle.load(std::memory_order_relaxed); }
  // The pong of an idle ping came while its answer check waits: that check has nothing left
  // to find, and the link sleeps until its next idle ping. Answers the milliseconds until
  // that ping is due (at least 1), or -1 when no check waits or the ping is unanswered.
  int64_t AnsweredIdlePing(const Pacing& pacing);
  // The peer's ping came while this idle link waits for its own next ping: whether to send it
  // now, with the echo, rather than at its own time. Both ends then ping at the same moments
  // and wake together, while each still pings once per idle interval: it moves its ping
  // forward only when at least half an idle interval has passed since its last one, so a
  // peer that pings more often costs it at most twice its own rate.
  bool PingWithPeer(const Pacing& pacing) const;
  // Whether an own ping is unanswered for at least `ms`.
  bool Unanswered(int64_t ms) const;
  // Whether every own ping sent for at least `ms` went unanswered: the first ping after the
  // last proof left that long ago. The pings of an idle link are far apart, but the first
  // unanswered one brings the busy pace back, so this counts busy pings, not the idle gap.
  bool Silent(int64_t ms) const;
  // At each tick: the link's count of what it received from the peer, on any of its receive
  // paths. A count that moved since the last look is news from the peer, stamped with
  // `heardAtMs`, when the receive paths last saw a datagram of the peer (CoarseSteadyMs), or
  // with the time of the look when that is not known (0): late by up to one tick, never early.
  void Heard(uint64_t received, int64_t heardAtMs = 0);
  // Monotonic milliseconds of the kernel's coarse clock: SteadyMs's clock, a few milliseconds
  // behind it at most, and cheap enough to stamp every datagram.
  static int64_t CoarseSteadyMs();
  // Milliseconds since the count last moved, as of the last look.
  int64_t SinceHeard() const;
  // At each look: the count of the peer's records that the session opened (pongs, the peer's
  // pings, data). A datagram from the pair's address may come from anyone, and records that
  // pile up in front of the decryption may be dropped unread: only an opened record proves
  // that the peer itself still sends there. Stamped like Heard.
  void Opened(uint64_t records);
  // Milliseconds since that count last moved, as of the last look.
  int64_t SinceOpened() const;
  // The peer is gone: the link carried data within the last `ms`, nothing at all came from the
  // peer for `ms`, and every own ping sent for at least half of it went unanswered. A process
  // that died sends nothing; a live peer on an overrun path still gets most of its datagrams
  // (its pings, its answers, its data) through, and one held back for a moment answers the
  // pings waiting for it as soon as it runs again.
  bool Gone(int64_t ms) const;
  // Whether a tick saw the link carry data within the last `ms`.
  bool CarriedDataWithin(int64_t ms) const;
  // Milliseconds since the last proof.
  int64_t SinceProof() const;
  // Periods in which a pair was kept so far.
  uint64_t KeptPeriods() const { return keptPeriods.load(std::memory_order_relaxed); }

 private:
  const Clock clock;
  std::atomic<int64_t> lastProof{0};
  std::atomic<bool> kept{false};
  std::atomic<uint64_t> keptPeriods{0};
  // Used on the loop thread, and reset by Start on the thread that connected the channel.
  std::atomic<int64_t> lastSent{0};         // the last own ping; 0: none since Start
  std::atomic<int64_t> firstUnanswered{0};  // the first own ping after the last proof
  std::atomic<int64_t> probeUntil{0};       // a pair kept on probation lapses only after this
  std::atomic<int64_t> lastData{0};         // the last tick that saw data
  std::atomic<int64_t> lastHeard{0};        // the last look that saw the receive count move
  std::atomic<uint64_t> heardCount{0};      // the receive count at the last look
  std::atomic<int64_t> lastOpened{0};       // the last look that saw the opened count move
  std::atomic<uint64_t> openedCount{0};     // the opened count at the last look
  std::atomic<bool> idle{false};            // pinging at the idle interval
  std::atomic<bool> answerCheck{false};     // the next tick looks for the answer to an idle ping
};

}  // namespace skiffen
