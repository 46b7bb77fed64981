// skiffen::TcpPathWatch: decides, from what the kernel tells of the TCP link's data connection,
// whether the way to the relay died under a link that carries data (its NAT lost the
// connection's mapping, say): nothing at all came from the relay for the short window, not
// even an ACK, while data that the link sent waited all that time unacknowledged. Such a
// connection dies without a sign; its keep-alive alone would take many times the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace skiffen {

// One look at a TCP connection (TCP_INFO).
struct TcpPathSample {
  uint64_t acked = 0;           // bytes the other end acknowledged so far
  bool inFlight = false;        // bytes sent and not acknowledged
  bool queued = false;          // bytes not sent yet (the other end's window may be closed)
  int64_t sinceAckMs = 0;       // since any ACK came (a duplicate, a window probe's answer)
  int64_t sinceReceivedMs = 0;  // since the last segment with data came
  int64_t sinceSentMs = 0;      // since the last segment with data left
};

// Reads the sample of connected TCP socket `fd`; false when the kernel does not say.
bool ReadTcpPathSample(int fd, TcpPathSample& sample);

// A live path, however slow or lossy, keeps answering: any ACK (a duplicate, say) or any byte
// from the relay within the window keeps the link. A relay that takes nothing more (its window
// closed) has acknowledged all it was sent, and answers the kernel's probes ever more seldom:
// nothing is in flight, and the link is kept. A link that carries nothing but its keep-alive
// is left to the keep-alive. A link that only receives (its peer's data came for a window
// after anything of its own left) has nothing waiting for an ACK: when nothing came for half
// the window it sends a ping, whose ACK then tells. A link that also sends needs none: its
// next data tells.
//
// Threads: everything runs on the link's receive thread but LastAckMs, which any thread reads.
class TcpPathWatch {
 public:
  enum class Verdict {
    kNone,    // nothing to do
    kProbe,   // send one ping now: the link only receives, and nothing came for a while
    kDown,    // the way to the relay died: the link goes down (another kind heard the peer)
    kSilent,  // the same, and no other kind heard the peer either: the way out may have lost
              // its state (VirtualLink::TakeWentSilent)
  };
  // Looks are a quarter of the window apart while the link carries data, at least this far.
  static constexpr int64_t kMinLookMs = 50;
  static int64_t LookIntervalMs(int64_t windowMs);

  // Milliseconds until the next look is due (0: now), or -1 when none is wanted: the window is
  // off (0), or the link carried no data within it and no stall is being watched. `lastDataMs`:
  // when the link last carried data either way (steady milliseconds; 0: never).
  int64_t UntilNextLookMs(int64_t nowMs, int64_t lastDataMs, int64_t windowMs) const;
  // One look. `lastHeardMs`: when the link last read bytes from the connection (0: never).
  // `othersHeard` (may be empty: none) answers whether another kind of the bundle heard the
  // peer within the window; it is asked only when the way to the relay died.
  Verdict Look(int64_t nowMs, const TcpPathSample& sample, int64_t lastDataMs, int64_t lastHeardMs,
               int64_t windowMs, const std::function<bool()>& othersHeard);
  // Forgets what the looks saw (the link went down or came up again).
  void Reset();

  // As of the last look: how long data waited unacknowledged (0: none), and how long nothing
  // at all came from the relay.
  int64_t StalledMs() const { return stalledMs; }
  int64_t QuietMs() const { return quietMs; }
  // When the last ACK came, as of the last look (steady milliseconds; 0: never looked).
  int64_t LastAckMs() const { return lastAckMs.load(std::memory_order_relaxed); }

 private:
  int64_t lastLook = -1;
  int64_t stallFrom = -1;  // the first look that saw this stall's data waiting
  uint64_t stallAcked = 0;
  int64_t lastProbe = -1;
  int64_t stalledMs = 0;
  int64_t quietMs = 0;
  std::atomic<int64_t> lastAckMs{0};
};

}  // namespace skiffen
