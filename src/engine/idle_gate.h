// skiffen::IdleGate: tells a stage of the data path whether it is idle, so that a packet that
// finds it idle skips the hand-off to the stage's thread, whatever its size, while a bulk
// flow's packets, which would queue behind each other, keep the pipeline.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace skiffen {

class IdleGate {
 public:
  // Monotonic nanoseconds, the same clock in every process of the machine.
  static int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Notes a packet; true when the previous one came at least `idleMicros` before it (always
  // for 0). The clock is read only when idleMicros is above 0 or `stamp` asks for the time
  // (LastNs). Any thread may call it.
  bool Arrive(uint32_t idleMicros, bool stamp = false) noexcept {
    return Arrive(idleMicros, idleMicros, 1, stamp);
  }

  // Notes a packet; true when the stage may take it in place. Packets that come within
  // `busyMicros` of the one before them would queue behind each other once there are more
  // than a few: the stage's thread and its pipeline carry them faster. A burst that finds the
  // stage idle goes in place for its first `burstPackets` packets (the fragments of one
  // datagram, a request of a few packets: a hand-off would cost more than it shares); the
  // next close one makes the stage busy. The stage is idle again once a packet finds it quiet
  // for `idleMicros`. In between, a packet keeps what the stage was: a flow of packets spaced
  // wider than busyMicros (a call, pings, requests) goes on in place, and a bulk flow's
  // packets keep the pipeline through its short pauses. busyMicros at or above idleMicros and
  // burstPackets 1: in place only after a quiet spell. idleMicros 0: always in place.
  // `follows`: the packet is a later piece of the datagram whose first piece came before it
  // (an IP fragment): it goes that piece's way and counts for nothing, so that a datagram
  // larger than the MTU crosses a stage whole, in place or handed over, as one packet would.
  // At most kMaxFollowers such packets in a row follow; past them, they count as any other.
  // `otherWay`: how many datagrams went the other way so far (Starts() of the opposite
  // stage, or what the caller counts as such; kNoOtherWay: not known). A close packet with
  // exactly one datagram the other way since the one before it is the next turn of an
  // exchange (a request after the answer to the last one, an answer after its request):
  // nothing queued behind it, since each waited for the other side. It starts a new burst,
  // and kSettlingTurns such packets in a row make a busy stage idle again: back-to-back
  // requests and answers (a ping flood, a query after each answer) go in place however
  // close they come, while a bulk flow, whose packets run many to one way between the
  // other's, keeps the pipeline.
  bool Arrive(uint32_t idleMicros, uint32_t busyMicros, uint32_t burstPackets, bool stamp,
              bool follows = false, uint64_t otherWay = kNoOtherWay) noexcept {
    if (idleMicros == 0 && !stamp) return true;
    return ArriveAt(NowNs(), idleMicros, busyMicros, burstPackets, follows, otherWay);
  }

  // For a reader that takes what waits in bursts: notes a packet and answers whether it came
  // alone, after a quiet spell, so that the reader stops there instead of reading again (a
  // read that would most often find nothing, one more system call on the packet's round
  // trip). A close packet is read on from, whatever the burst's length. Never with
  // idleMicros 0: where every packet goes in place, bursts are read to their end.
  bool ArriveAlone(uint32_t idleMicros, uint32_t busyMicros) noexcept {
    return idleMicros > 0 && Arrive(idleMicros, busyMicros, 1, false);
  }

  // Arrive at `nowNs` (IdleGate clock). burstPackets 0 counts as 1.
  bool ArriveAt(int64_t nowNs, uint32_t idleMicros, uint32_t busyMicros, uint32_t burstPackets = 1,
                bool follows = false, uint64_t otherWay = kNoOtherWay) noexcept {
    const int64_t previous = last.exchange(nowNs, std::memory_order_relaxed);
    if (idleMicros == 0) return true;
    const int64_t gap = nowNs - previous;
    if (follows && gap < static_cast<int64_t>(idleMicros) * 1000 &&
        followers.fetch_add(1, std::memory_order_relaxed) < kMaxFollowers) {
      return decided.load(std::memory_order_relaxed);
    }
    starts.fetch_add(1, std::memory_order_relaxed);
    const bool turn = TakeTurn(otherWay);
    if (gap >= static_cast<int64_t>(idleMicros) * 1000) {
      busy.store(false, std::memory_order_relaxed);
      burst.store(1, std::memory_order_relaxed);
      return Decide(true, false);
    }
    if (turn) {
      burst.store(1, std::memory_order_relaxed);
      if (turns.fetch_add(1, std::memory_order_relaxed) + 1 >= kSettlingTurns &&
          busy.load(std::memory_order_relaxed)) {
        busy.store(false, std::memory_order_relaxed);
      }
      return Decide(!busy.load(std::memory_order_relaxed), follows);
    }
    if (turns.load(std::memory_order_relaxed) != 0) turns.store(0, std::memory_order_relaxed);
    if (gap < static_cast<int64_t>(busyMicros) * 1000) {
      if (busy.load(std::memory_order_relaxed)) return Decide(false, follows);
      if (burst.fetch_add(1, std::memory_order_relaxed) + 1 <=
          std::max<uint32_t>(burstPackets, 1)) {
        return Decide(true, follows);
      }
      busy.store(true, std::memory_order_relaxed);
      return Decide(false, follows);
    }
    // Spaced wider than a burst: this packet starts the next one.
    burst.store(1, std::memory_order_relaxed);
    return Decide(!busy.load(std::memory_order_relaxed), follows);
  }

  // A datagram of 64 KiB in fragments of the smallest IPv6 MTU is 54 of them.
  static constexpr uint32_t kMaxFollowers = 64;
  // An exchange's turns in a row that make a busy stage idle. A bulk flow acknowledged packet
  // by packet has such runs too: each costs it at most burstPackets packets in place, and
  // only where nothing is queued.
  static constexpr uint32_t kSettlingTurns = 3;
  static constexpr uint64_t kNoOtherWay = ~uint64_t{0};

  // Whether a packet noted now with `otherWay` would be an exchange's next turn.
  bool TurnDue(uint64_t otherWay) const noexcept {
    return NextTurn(otherSeen.load(std::memory_order_relaxed), otherWay);
  }

  // Packets noted that did not follow: the datagrams that went this way, for the gate of
  // the other way (`otherWay`).
  uint64_t Starts() const noexcept { return starts.load(std::memory_order_relaxed); }

  // When the last packet that read the clock came (0: none yet).
  int64_t LastNs() const noexcept { return last.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> last{0};
  // A burst outgrew burstPackets and no packet has found the stage quiet since.
  std::atomic<bool> busy{false};
  // Packets of the current burst (each within the busy spacing of the one before it) so far.
  std::atomic<uint32_t> burst{1};
  // The way the last packet that did not follow was given, and the packets that followed it.
  std::atomic<bool> decided{true};
  std::atomic<uint32_t> followers{0};
  std::atomic<uint64_t> starts{0};
  // The other way's count at the last packet that did not follow, and the turns in a row.
  std::atomic<uint64_t> otherSeen{kNoOtherWay};
  std::atomic<uint32_t> turns{0};

  // Whether exactly one datagram went the other way since the last packet that did not
  // follow; notes the count for the next one. A packet without a count breaks the exchange.
  bool TakeTurn(uint64_t otherWay) noexcept {
    if (otherWay == kNoOtherWay) {
      if (otherSeen.load(std::memory_order_relaxed) != kNoOtherWay) {
        otherSeen.store(kNoOtherWay, std::memory_order_relaxed);
      }
      return false;
    }
    return NextTurn(otherSeen.exchange(otherWay, std::memory_order_relaxed), otherWay);
  }

  // Exactly one datagram went the other way between the counts `seen` and `otherWay`.
  static bool NextTurn(uint64_t seen, uint64_t otherWay) noexcept {
    return seen != kNoOtherWay && otherWay != kNoOtherWay && otherWay - seen == 1;
  }

  // Notes the way given to a packet that starts a datagram (or follows past the limit).
  bool Decide(bool inPlace, bool follows) noexcept {
    if (decided.load(std::memory_order_relaxed) != inPlace) {
      decided.store(inPlace, std::memory_order_relaxed);
    }
    if (!follows && followers.load(std::memory_order_relaxed) != 0) {
      followers.store(0, std::memory_order_relaxed);
    }
    return inPlace;
  }
};

}  // namespace skiffen
